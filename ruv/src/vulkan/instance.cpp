/*
 * Creates the Vulkan instance with the surface extensions for the display kind plus debug utils
 * and get_physical_device_properties2, and routes every validation and driver message through
 * debug_callback into the log. Picking a physical device runs in three steps. physical_devices
 * lists the handles, describe_physical_device gathers the queue families and extension names of
 * one device, and choose_device takes the first device and graphics family that has every required
 * extension and can present. pick_physical_device wires these to a real surface, while
 * choose_device itself takes only plain callbacks.
 */
#include "ruv/src/vulkan/instance.hpp"

#include <algorithm>
#include <string_view>

#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/log.hpp"
#include "ruv/src/platform/utf8.hpp"

namespace ruv::vulkan {
namespace {

constexpr std::string_view log_target = "ruv::vulkan";
constexpr std::string_view fallback_target = "ruv::vulkan::instance";

}  // namespace

std::vector<const char*> surface_extensions(platform::DisplayKind kind) {
    using platform::DisplayKind;
    switch (kind) {
        // Each kind needs the generic surface extension plus its own platform one.
        case DisplayKind::Windows: return {"VK_KHR_surface", "VK_KHR_win32_surface"};
        case DisplayKind::Xlib: return {"VK_KHR_surface", "VK_KHR_xlib_surface"};
        case DisplayKind::Xcb: return {"VK_KHR_surface", "VK_KHR_xcb_surface"};
        case DisplayKind::Wayland: return {"VK_KHR_surface", "VK_KHR_wayland_surface"};
        case DisplayKind::Android: return {"VK_KHR_surface", "VK_KHR_android_surface"};
        case DisplayKind::AppKit:
        // AppKit and UiKit share the Metal surface extension.
        case DisplayKind::UiKit: return {"VK_KHR_surface", "VK_EXT_metal_surface"};
        // Unknown kinds give an empty list, which Instance::create turns into an error.
        default: return {};
    }
}

std::shared_ptr<Instance> Instance::create(const Entry& entry, platform::DisplayKind display_kind) {
    // These strings must outlive vkCreateInstance, which reads them through c_str pointers.
    const std::string application_name = "ruv";
    const std::string engine_name = "Ruv";
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = application_name.c_str();
    application.applicationVersion = 0;
    application.pEngineName = engine_name.c_str();
    application.engineVersion = 0;
    application.apiVersion = VK_API_VERSION_1_0;

    std::vector<const char*> extensions = surface_extensions(display_kind);
    // With no surface extension, check receives VK_ERROR_EXTENSION_NOT_PRESENT before any instance
    // is created.
    if (extensions.empty()) check(VK_ERROR_EXTENSION_NOT_PRESENT);
    extensions.push_back("VK_EXT_debug_utils");
    extensions.push_back("VK_KHR_get_physical_device_properties2");

    VkInstanceCreateInfo create_info{};
    create_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    create_info.flags = 0;
    create_info.pApplicationInfo = &application;
    create_info.enabledLayerCount = 0;
    create_info.ppEnabledLayerNames = nullptr;
    create_info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    create_info.ppEnabledExtensionNames = extensions.data();

    std::shared_ptr<Instance> instance(new Instance);
    instance->entry_ = entry;
    check(entry.global.vkCreateInstance(&create_info, nullptr, &instance->instance_), "Instance creation error");
    // Instance-level and debug utils commands are loaded through the new handle, so
    // vkCreateInstance must have succeeded first.
    instance->commands_ = load_instance_commands(entry, instance->instance_);
    instance->debug_utils_ = load_debug_utils_commands(entry, instance->instance_);

    VkDebugUtilsMessengerCreateInfoEXT messenger_info{};
    messenger_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messenger_info.flags = 0;
    // All four severities and all three message types are requested, so debug_callback sees
    // everything from verbose upward.
    messenger_info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger_info.pfnUserCallback = &debug_callback;
    messenger_info.pUserData = nullptr;
    check(instance->debug_utils_.vkCreateDebugUtilsMessengerEXT(instance->instance_, &messenger_info, nullptr,
                                                                &instance->debug_messenger_),
          "Failed to create debug utils messenger");
    return instance;
}

Instance::~Instance() {
    if (debug_messenger_ != VK_NULL_HANDLE)
        debug_utils_.vkDestroyDebugUtilsMessengerEXT(instance_, debug_messenger_, nullptr);
    if (instance_ != VK_NULL_HANDLE) commands_.vkDestroyInstance(instance_, nullptr);
}

VKAPI_ATTR VkBool32 VKAPI_CALL debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT types,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // The prefix is added only when the type is exactly the validation bit; validation combined
    // with another type bit gets none.
    const std::string_view prefix =
        types == VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT ? "[Validation] " : "";
    // Null callback data or a null message becomes empty text.
    const std::string_view text = data != nullptr && data->pMessage != nullptr ? data->pMessage : "";
    // A message that is not valid UTF-8 goes to fatal instead of being logged.
    if (!valid_utf8(text)) fatal("Debug message is not valid UTF-8");
    switch (severity) {
        case VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT: RUV_DEBUG(log_target, "{}{}", prefix, text); break;
        case VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT: RUV_INFO(log_target, "{}{}", prefix, text); break;
        case VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT: RUV_WARN(log_target, "{}{}", prefix, text); break;
        case VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT: RUV_ERROR(log_target, "{}{}", prefix, text); break;
        // Any other severity value is logged as a warning under the fallback target, with a space
        // between prefix and text.
        default: RUV_WARN(fallback_target, "{} {}", prefix, text); break;
    }
    // Returning VK_FALSE tells Vulkan not to abort the call that produced the message.
    return VK_FALSE;
}

DeviceChoice choose_device(std::size_t device_count, const std::function<DeviceCandidate(std::size_t)>& describe,
                           const std::function<bool(std::size_t, std::uint32_t)>& can_present) {
    // Devices are tried in index order, and families in order within each, so the first match
    // wins. For example, if device 0 lacks a required extension and device 1 has families [compute
    // only, graphics] where family 1 can present, the result is {1, 1}.
    for (std::size_t d = 0; d < device_count; ++d) {
        const DeviceCandidate device = describe(d);
        // A device Device::create would reject must not hide a later one that works.
        const bool has_extensions = std::all_of(
            std::begin(required_device_extensions), std::end(required_device_extensions), [&](const char* name) {
                return std::find(device.extensions.begin(), device.extensions.end(), name) != device.extensions.end();
            });
        if (!has_extensions) continue;
        for (std::uint32_t f = 0; f < device.queue_families.size(); ++f) {
            // Families without the graphics bit are never passed to can_present.
            if ((device.queue_families[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) continue;
            if (can_present(d, f)) return DeviceChoice{d, f};
        }
    }
    // Reached when no device has both every required extension and a graphics family that can
    // present, including when device_count is zero.
    fatal("Couldn't find a suitable device.");
}

std::vector<VkPhysicalDevice> physical_devices(const Instance& instance) {
    std::vector<VkPhysicalDevice> devices;
    check(enumerate<VkPhysicalDevice>(
              [&](std::uint32_t* count, VkPhysicalDevice* data) {
                  return instance.commands().vkEnumeratePhysicalDevices(instance.handle(), count, data);
              },
              devices),
          "Failed to enumerate physical devices.");
    return devices;
}

DeviceCandidate describe_physical_device(const Instance& instance, VkPhysicalDevice physical_device) {
    DeviceCandidate candidate;
    check(enumerate<VkQueueFamilyProperties>(
        [&](std::uint32_t* count, VkQueueFamilyProperties* data) {
            // This query returns nothing, so the lambda reports VK_SUCCESS to fit the shape
            // enumerate expects.
            instance.commands().vkGetPhysicalDeviceQueueFamilyProperties(physical_device, count, data);
            return VK_SUCCESS;
        },
        candidate.queue_families));
    std::vector<VkExtensionProperties> extensions;
    check(enumerate<VkExtensionProperties>(
              [&](std::uint32_t* count, VkExtensionProperties* data) {
                  return instance.commands().vkEnumerateDeviceExtensionProperties(physical_device, nullptr, count,
                                                                                   data);
              },
              extensions),
          "Failed to enumerate device extensions");
    // Only the names are kept; choose_device compares them with required_device_extensions.
    for (const auto& extension : extensions) candidate.extensions.emplace_back(extension.extensionName);
    return candidate;
}

std::pair<VkPhysicalDevice, std::uint32_t> pick_physical_device(const Instance& instance, const Entry& entry,
                                                                VkSurfaceKHR surface) {
    const std::vector<VkPhysicalDevice> devices = physical_devices(instance);
    const SurfaceCommands surface_commands = load_surface_commands(entry, instance.handle());
    const auto choice = choose_device(
        devices.size(), [&](std::size_t d) { return describe_physical_device(instance, devices[d]); },
        [&](std::size_t d, std::uint32_t family) {
            VkBool32 supported = VK_FALSE;
            // The support query runs per device and family, and only for graphics families of
            // devices that passed the extension check.
            check(surface_commands.vkGetPhysicalDeviceSurfaceSupportKHR(devices[d], family, surface, &supported));
            return supported == VK_TRUE;
        });
    // The chosen index maps back to a handle in the same list that describe and can_present used.
    return {devices[choice.device_index], choice.queue_family_index};
}

}  // namespace ruv::vulkan
