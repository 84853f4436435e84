#pragma once

#include <vector>

#include "ruv/src/app/window.hpp"
#include "ruv/src/vulkan/instance.hpp"
#include "ruv/src/vulkan/vk.hpp"

namespace ruv::vulkan {

// The presentation surface of the window. Owned (not shared) and holding no
// reference to the instance: its owner destroys it before the instance.
class Surface {
public:
    // Stops with "Failed to get surface." when the platform surface cannot be made.
    Surface(const Entry& entry, const Instance& instance, const app::WindowInfo& window_info);
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    VkSurfaceKHR handle() const noexcept { return handle_; }
    const SurfaceCommands& loader() const noexcept { return loader_; }

    // The surface's answers on one physical device. Stop on failure.
    std::vector<VkSurfaceFormatKHR> formats(VkPhysicalDevice physical_device) const;
    std::vector<VkPresentModeKHR> present_modes(VkPhysicalDevice physical_device) const;
    VkSurfaceCapabilitiesKHR capabilities(VkPhysicalDevice physical_device) const;

private:
    SurfaceCommands loader_;
    VkInstance instance_ = VK_NULL_HANDLE;  // for vkDestroySurfaceKHR only
    VkSurfaceKHR handle_ = VK_NULL_HANDLE;
};

}  // namespace ruv::vulkan
