/*
 * Creates and owns the window's Vulkan presentation surface, and answers surface queries for a
 * physical device. The constructor loads the surface commands for the instance, then makes the
 * surface through the platform path matching the window's display kind; here only the Xlib kind
 * produces one. The instance handle is kept solely so the destructor can destroy the surface. The
 * three queries each stop the program on a failing result.
 */
#include "ruv/src/vulkan/surface.hpp"

#include <string>

#include <X11/Xlib.h>
#include <vulkan/vulkan_xlib.h>

#include "ruv/src/platform/log.hpp"

namespace ruv::vulkan {
namespace {

constexpr std::string_view log_target = "ruv::vulkan";

VkResult create_xlib_surface(const Entry& entry, VkInstance instance, const app::WindowInfo& window_info,
                             VkSurfaceKHR* surface) {
    // The create command is looked up through the instance. A null pointer, as when the Xlib
    // surface extension was not enabled, becomes VK_ERROR_EXTENSION_NOT_PRESENT, so the
    // constructor's check stops with its message.
    const auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
        entry.get_instance_proc_addr(instance, "vkCreateXlibSurfaceKHR"));
    if (create == nullptr) return VK_ERROR_EXTENSION_NOT_PRESENT;
    VkXlibSurfaceCreateInfoKHR create_info{};
    create_info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
    create_info.flags = 0;
    create_info.dpy = static_cast<Display*>(window_info.display_handle.display);
    create_info.window = static_cast<::Window>(window_info.window_handle.window);
    return create(instance, &create_info, nullptr, surface);
}

VkResult create_platform_surface(const Entry& entry, VkInstance instance, const app::WindowInfo& window_info,
                                 VkSurfaceKHR* surface) {
    // A window and display of different kinds cannot make a surface, and are reported the same way
    // as an unsupported kind.
    if (window_info.window_handle.kind != window_info.display_handle.kind) return VK_ERROR_EXTENSION_NOT_PRESENT;
    switch (window_info.display_handle.kind) {
        case platform::DisplayKind::Xlib: return create_xlib_surface(entry, instance, window_info, surface);
        // Only the X11 path is built on this platform.
        default: return VK_ERROR_EXTENSION_NOT_PRESENT;
    }
}

}  // namespace

Surface::Surface(const Entry& entry, const Instance& instance, const app::WindowInfo& window_info)
    : loader_(load_surface_commands(entry, instance.handle())), instance_(instance.handle()) {
    check(create_platform_surface(entry, instance_, window_info, &handle_), "Failed to get surface.");
    RUV_TRACE(log_target, "Created surface: {}", handle_text(handle_));
}

Surface::~Surface() {
    if (handle_ == VK_NULL_HANDLE) return;
    // The handle's text is taken before destruction so that the trace can still name it
    // afterwards.
    const std::string text = handle_text(handle_);
    loader_.vkDestroySurfaceKHR(instance_, handle_, nullptr);
    RUV_TRACE(log_target, "Destroyed surface: [{}]", text);
}

std::vector<VkSurfaceFormatKHR> Surface::formats(VkPhysicalDevice physical_device) const {
    std::vector<VkSurfaceFormatKHR> formats;
    // enumerate drives the count-then-data query through this lambda and fills formats, and check
    // stops on a failing result; present_modes below works the same way.
    check(enumerate<VkSurfaceFormatKHR>(
        [&](std::uint32_t* count, VkSurfaceFormatKHR* data) {
            return loader_.vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, handle_, count, data);
        },
        formats));
    return formats;
}

std::vector<VkPresentModeKHR> Surface::present_modes(VkPhysicalDevice physical_device) const {
    std::vector<VkPresentModeKHR> modes;
    check(enumerate<VkPresentModeKHR>(
        [&](std::uint32_t* count, VkPresentModeKHR* data) {
            return loader_.vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, handle_, count, data);
        },
        modes));
    return modes;
}

VkSurfaceCapabilitiesKHR Surface::capabilities(VkPhysicalDevice physical_device) const {
    VkSurfaceCapabilitiesKHR capabilities{};
    check(loader_.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device, handle_, &capabilities));
    return capabilities;
}

}  // namespace ruv::vulkan
