/*
 * Builds the swapchain for the window's surface and one 2D colour view per swapchain image, and
 * wraps acquire and present. The free choose_ functions turn the surface's formats, present modes
 * and capabilities into the values that create fills in. create queries the surface, applies those
 * choices and creates the swapchain, then takes hold of the device so the destructor can destroy
 * views before the swapchain. Acquire and present treat a suboptimal result as success; every
 * other failure stops the program.
 */
#include "ruv/src/vulkan/swapchain.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/log.hpp"

namespace ruv::vulkan {
namespace {

constexpr std::string_view log_target = "ruv::vulkan";

bool same(VkSurfaceFormatKHR a, VkFormat format, VkColorSpaceKHR color_space) {
    return a.format == format && a.colorSpace == color_space;
}

}  // namespace

// The preference list is the outer loop, so R8G8B8A8 wins even when B8G8R8A8 comes first in the
// list. A list like [R8G8B8A8_SRGB], with neither match, yields that first entry.
VkSurfaceFormatKHR choose_surface_format(std::span<const VkSurfaceFormatKHR> formats) {
    if (formats.empty()) fatal("No surface format found");
    // Frames are blitted from UNORM storage images; an sRGB swapchain would
    // encode them a second time and brighten every colour.
    for (VkFormat preferred : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM})
        for (const VkSurfaceFormatKHR& format : formats)
            if (same(format, preferred, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)) return format;
    return formats.front();
}

std::string surface_format_text(VkSurfaceFormatKHR format) {
    return fmt::format("SurfaceFormatKHR {{ format: {}, color_space: {} }}", format_name(format.format),
                       color_space_name(format.colorSpace));
}

VkPresentModeKHR choose_present_mode(std::span<const VkPresentModeKHR> modes, VkPresentModeKHR requested) {
    // FIFO is the fallback because Vulkan requires every surface to support it; e.g. MAILBOX
    // requested against [FIFO, IMMEDIATE] gives FIFO.
    return std::find(modes.begin(), modes.end(), requested) != modes.end() ? requested : VK_PRESENT_MODE_FIFO_KHR;
}

VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& capabilities, std::uint32_t window_width,
                         std::uint32_t window_height) {
    VkExtent2D extent = capabilities.currentExtent;
    // A current width of 0xFFFFFFFF means the surface takes its size from the swapchain.
    if (extent.width == 0xFFFFFFFFu) extent = {window_width, window_height};
    // Outside the limits vkCreateSwapchainKHR is invalid usage.
    const auto clamp = [](std::uint32_t value, std::uint32_t low, std::uint32_t high) {
        // If low exceeds high, low wins. Example: a window of 3000x2000 with a max extent of
        // 2560x1600 gives 2560x1600.
        return std::max(low, std::min(value, high));
    };
    extent.width = clamp(extent.width, capabilities.minImageExtent.width, capabilities.maxImageExtent.width);
    extent.height = clamp(extent.height, capabilities.minImageExtent.height, capabilities.maxImageExtent.height);
    return extent;
}

std::uint32_t choose_image_count(const VkSurfaceCapabilitiesKHR& capabilities) {
    // One image above the minimum: min 2, max 3 gives 3; min 3, max 3 also gives 3; and max 0,
    // which means no upper limit, leaves min + 1.
    const std::uint32_t count = capabilities.minImageCount + 1;
    if (capabilities.maxImageCount != 0 && count >= capabilities.maxImageCount) return capabilities.maxImageCount;
    return count;
}

VkSurfaceTransformFlagBitsKHR choose_pre_transform(const VkSurfaceCapabilitiesKHR& capabilities) {
    if (capabilities.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
        return VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    return capabilities.currentTransform;
}

void check_presentation(VkResult result, std::string_view message, std::source_location where) {
    // Out-of-date and surface-lost results stop too, since nothing here re-creates the swapchain.
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) fatal(message, result_name(result), where);
}

std::shared_ptr<Swapchain> Swapchain::create(const Instance&, VkPhysicalDevice physical_device,
                                             std::shared_ptr<Device> device, const app::WindowInfo& window_info,
                                             const Surface& surface, VkPresentModeKHR present_mode) {
    std::shared_ptr<Swapchain> swapchain(new Swapchain);
    Swapchain& s = *swapchain;
    // The swapchain commands are loaded through the device's own proc address function for this
    // device handle.
    s.loader_ = load_swapchain_commands(device->get_device_proc_addr(), device->handle());

    const std::vector<VkSurfaceFormatKHR> formats = surface.formats(physical_device);
    s.surface_format_ = choose_surface_format(formats);
    RUV_INFO(log_target, "Using swapchain surface format: {}", surface_format_text(s.surface_format_));

    const VkSurfaceCapabilitiesKHR capabilities = surface.capabilities(physical_device);
    s.present_mode_ = choose_present_mode(surface.present_modes(physical_device), present_mode);
    s.extent_ = choose_extent(capabilities, window_info.width, window_info.height);

    VkSwapchainCreateInfoKHR create_info{};
    create_info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    create_info.flags = 0;
    create_info.surface = surface.handle();
    create_info.minImageCount = choose_image_count(capabilities);
    create_info.imageFormat = s.surface_format_.format;
    create_info.imageColorSpace = s.surface_format_.colorSpace;
    create_info.imageExtent = s.extent_;
    create_info.imageArrayLayers = 1;
    // Transfer-destination use lets finished frames be blitted into the images; colour-attachment
    // use allows rendering into them directly.
    create_info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Exclusive sharing needs no queue family list, so the count and the indices stay empty.
    create_info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    create_info.queueFamilyIndexCount = 0;
    create_info.pQueueFamilyIndices = nullptr;
    create_info.preTransform = choose_pre_transform(capabilities);
    create_info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    create_info.presentMode = s.present_mode_;
    create_info.clipped = VK_TRUE;
    create_info.oldSwapchain = VK_NULL_HANDLE;
    check(s.loader_.vkCreateSwapchainKHR(device->handle(), &create_info, nullptr, &s.handle_));
    // Set before the steps that can still stop, so the destructor frees whatever exists by then.
    s.device_ = std::move(device);

    // The images belong to the swapchain and are never destroyed here; only the views made from
    // them are.
    check(enumerate<VkImage>(
        [&](std::uint32_t* count, VkImage* data) {
            return s.loader_.vkGetSwapchainImagesKHR(s.device_->handle(), s.handle_, count, data);
        },
        s.images_));

    // Views are pushed in image order, so image_views()[i] views images()[i].
    s.image_views_.reserve(s.images_.size());
    for (VkImage image : s.images_) {
        VkImageViewCreateInfo view_info{};
        view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view_info.flags = 0;
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = s.surface_format_.format;
        view_info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
        // Colour aspect, one mip level and one array layer, matching imageArrayLayers above.
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        check(s.device_->commands().vkCreateImageView(s.device_->handle(), &view_info, nullptr, &view));
        s.image_views_.push_back(view);
    }
    return swapchain;
}

Swapchain::~Swapchain() {
    // Without a device the swapchain was never created. Views go first because they refer to the
    // swapchain's images; device_ itself is released only after this body returns.
    if (!device_) return;
    for (VkImageView view : image_views_) device_->commands().vkDestroyImageView(device_->handle(), view, nullptr);
    if (handle_ != VK_NULL_HANDLE) loader_.vkDestroySwapchainKHR(device_->handle(), handle_, nullptr);
}

std::uint32_t Swapchain::acquire_next_image(VkSemaphore semaphore) const {
    std::uint32_t index = 0;
    // UINT64_MAX waits without a timeout; only the semaphore is signalled, with no fence.
    const VkResult result =
        loader_.vkAcquireNextImageKHR(device_->handle(), handle_, UINT64_MAX, semaphore, VK_NULL_HANDLE, &index);
    check_presentation(result, "Failed to acquire next image");
    return index;
}

void Swapchain::present(VkQueue queue, VkSemaphore wait_semaphore, std::uint32_t image_index) const {
    VkResult image_result = VK_SUCCESS;
    VkPresentInfoKHR present_info{};
    present_info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present_info.waitSemaphoreCount = 1;
    present_info.pWaitSemaphores = &wait_semaphore;
    present_info.swapchainCount = 1;
    present_info.pSwapchains = &handle_;
    present_info.pImageIndices = &image_index;
    present_info.pResults = &image_result;
    // Presentation waits on wait_semaphore, then shows image_index on this one swapchain.
    const VkResult result = loader_.vkQueuePresentKHR(queue, &present_info);
    check_presentation(result, "Failed to present queue");
}

}  // namespace ruv::vulkan
