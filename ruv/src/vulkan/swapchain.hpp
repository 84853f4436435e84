#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "ruv/src/app/window.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/src/vulkan/instance.hpp"
#include "ruv/src/vulkan/surface.hpp"
#include "ruv/src/vulkan/vk.hpp"

namespace ruv::vulkan {

// The swapchain and one view per image, made once at start-up and never
// re-created. Shared; the last reference destroys the views, then the swapchain.
class Swapchain {
public:
    // Stops the program on every failure.
    static std::shared_ptr<Swapchain> create(const Instance& instance, VkPhysicalDevice physical_device,
                                             std::shared_ptr<Device> device, const app::WindowInfo& window_info,
                                             const Surface& surface, VkPresentModeKHR present_mode);
    ~Swapchain();
    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    // The index of the acquired image; a suboptimal swapchain stays in use.
    std::uint32_t acquire_next_image(VkSemaphore semaphore) const;
    void present(VkQueue queue, VkSemaphore wait_semaphore, std::uint32_t image_index) const;

    VkSwapchainKHR handle() const noexcept { return handle_; }
    const std::vector<VkImage>& images() const noexcept { return images_; }
    const std::vector<VkImageView>& image_views() const noexcept { return image_views_; }
    VkExtent2D extent() const noexcept { return extent_; }
    VkSurfaceFormatKHR surface_format() const noexcept { return surface_format_; }
    VkPresentModeKHR present_mode() const noexcept { return present_mode_; }
    const std::shared_ptr<Device>& device() const noexcept { return device_; }
    const SwapchainCommands& loader() const noexcept { return loader_; }

private:
    Swapchain() = default;
    std::shared_ptr<Device> device_;  // declared first: released after the teardown in ~Swapchain
    std::vector<VkImage> images_;
    std::vector<VkImageView> image_views_;
    SwapchainCommands loader_;
    VkSwapchainKHR handle_ = VK_NULL_HANDLE;
    VkExtent2D extent_{};
    VkSurfaceFormatKHR surface_format_{};
    VkPresentModeKHR present_mode_ = VK_PRESENT_MODE_FIFO_KHR;
};

// The choices of Swapchain::create, over the surface's plain answers.

// R8G8B8A8_UNORM with SRGB_NONLINEAR, else B8G8R8A8_UNORM with SRGB_NONLINEAR,
// else the first entry. Stops with "No surface format found" on an empty list.
VkSurfaceFormatKHR choose_surface_format(std::span<const VkSurfaceFormatKHR> formats);
// "SurfaceFormatKHR { format: R8G8B8A8_UNORM, color_space: SRGB_NONLINEAR }"
std::string surface_format_text(VkSurfaceFormatKHR format);
// The requested mode when offered, else FIFO.
VkPresentModeKHR choose_present_mode(std::span<const VkPresentModeKHR> modes, VkPresentModeKHR requested);
// currentExtent, or the window size when the surface leaves it to the
// swapchain (width 0xFFFFFFFF); clamped to the surface's extent limits.
VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& capabilities, std::uint32_t window_width,
                         std::uint32_t window_height);
// minImageCount + 1, held to maxImageCount when there is one.
std::uint32_t choose_image_count(const VkSurfaceCapabilitiesKHR& capabilities);
// Acquire and present accept VK_SUCCESS and VK_SUBOPTIMAL_KHR; anything else
// stops with "<message>: <result name>".
void check_presentation(VkResult result, std::string_view message,
                        std::source_location where = std::source_location::current());
// IDENTITY when supported, else the current transform.
VkSurfaceTransformFlagBitsKHR choose_pre_transform(const VkSurfaceCapabilitiesKHR& capabilities);

}  // namespace ruv::vulkan
