#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ruv/src/platform/window_handles.hpp"
#include "ruv/src/vulkan/vk.hpp"

namespace ruv::vulkan {

// The one Vulkan instance and its debug messenger. Shared: the renderer and
// every device hold it, so it goes last.
class Instance {
public:
    // Stops the program on every failure.
    static std::shared_ptr<Instance> create(const Entry& entry, platform::DisplayKind display_kind);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    VkInstance handle() const noexcept { return instance_; }
    const InstanceCommands& commands() const noexcept { return commands_; }
    const DebugUtilsCommands& debug_utils() const noexcept { return debug_utils_; }
    VkDebugUtilsMessengerEXT debug_messenger() const noexcept { return debug_messenger_; }
    const Entry& entry() const noexcept { return entry_; }

private:
    Instance() = default;
    Entry entry_;
    VkInstance instance_ = VK_NULL_HANDLE;
    InstanceCommands commands_;
    DebugUtilsCommands debug_utils_;
    VkDebugUtilsMessengerEXT debug_messenger_ = VK_NULL_HANDLE;
};

// The instance extensions a display kind needs for its surface, in order;
// empty for a kind without surface support.
std::vector<const char*> surface_extensions(platform::DisplayKind kind);

VKAPI_ATTR VkBool32 VKAPI_CALL debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT types,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data,
                                              void* user_data);

// The device extensions `Device::create` enables, in order.
inline constexpr const char* required_device_extensions[] = {"VK_KHR_swapchain", "VK_KHR_push_descriptor"};

// What the device choice reads of one physical device.
struct DeviceCandidate {
    std::vector<VkQueueFamilyProperties> queue_families;
    std::vector<std::string> extensions;
};

// The choice itself, over what the driver says: devices are described one at a
// time, in the given order, and the walk stops at the first that offers every
// required device extension and has a graphics family for which
// can_present(device index, family index) says yes; later devices are never
// described, so their failures cannot stop the program. can_present is asked
// only about graphics families of such devices, in order, and the first yes
// wins. Stops with "Couldn't find a suitable device." when none does.
struct DeviceChoice {
    std::size_t device_index;
    std::uint32_t queue_family_index;
    bool operator==(const DeviceChoice&) const = default;
};
DeviceChoice choose_device(std::size_t device_count, const std::function<DeviceCandidate(std::size_t)>& describe,
                           const std::function<bool(std::size_t, std::uint32_t)>& can_present);

// Every physical device, in the driver's order. Stops on failure.
std::vector<VkPhysicalDevice> physical_devices(const Instance& instance);
// Queue families and device extension names of one physical device. Stops on failure.
DeviceCandidate describe_physical_device(const Instance& instance, VkPhysicalDevice physical_device);

// The first device, in the driver's order, with a graphics queue family that
// can present to the surface (and the device extensions the framework needs).
std::pair<VkPhysicalDevice, std::uint32_t> pick_physical_device(const Instance& instance, const Entry& entry,
                                                                VkSurfaceKHR surface);

}  // namespace ruv::vulkan
