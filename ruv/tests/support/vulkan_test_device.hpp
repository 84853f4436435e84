// A headless Vulkan device for tests: no window and no surface.
//
//     auto& vk = ruv::testing::VulkanTestDevice::get();
//     vk.device->commands().vkCreateFence(vk.device->handle(), ...);
//     vk.device->submit_single_time(vk.queue, *command_buffer);
//
// `get()` brings everything up on first use and returns the same object for the
// rest of the process; it is torn down at process exit (device, then instance),
// so the validation layer still reports objects a test forgot to destroy.
// Bring-up failures stop the test process like the program would (exit 101).
//
// - `entry`: the loader entry (`Entry::load()`).
// - `instance`: created for `DisplayKind::Xlib` (the surface extensions of the
//   X11 path are enabled, though no surface is made), with the debug messenger,
//   so driver and validation messages reach the log.
// - `physical_device`, `queue_family_index`: the first device the driver lists
//   that has the framework's device extensions, and its first graphics family
//   (present support is not asked: there is no surface).
// - `device`: the shared `Device` for that device and family.
// - `queue`: queue 0 of that family.
#pragma once

#include <cstdint>
#include <memory>

#include "ruv/src/vulkan/device.hpp"
#include "ruv/src/vulkan/instance.hpp"
#include "ruv/src/vulkan/vk.hpp"

namespace ruv::testing {

struct VulkanTestDevice {
    vulkan::Entry entry;
    std::shared_ptr<vulkan::Instance> instance;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    std::uint32_t queue_family_index = 0;
    std::shared_ptr<vulkan::Device> device;
    VkQueue queue = VK_NULL_HANDLE;

    static VulkanTestDevice& get();
};

}  // namespace ruv::testing
