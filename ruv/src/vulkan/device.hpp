#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "ruv/src/vulkan/instance.hpp"
#include "ruv/src/vulkan/vk.hpp"

namespace ruv::vulkan {

class CommandBuffer;

// The logical device with its one queue family; the door to every
// device-level command. Shared by everything made from it.
class Device {
public:
    // Stops the program on every failure.
    static std::shared_ptr<Device> create(std::shared_ptr<Instance> instance, VkPhysicalDevice physical_device,
                                          std::uint32_t queue_family_index);
    // Waits for the device to go idle, then destroys it; the instance reference goes last.
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    VkDevice handle() const noexcept { return device_; }
    const DeviceCommands& commands() const noexcept { return commands_; }
    const PushDescriptorCommands& push_descriptor() const noexcept { return push_descriptor_; }
    std::uint32_t queue_family_index() const noexcept { return queue_family_index_; }
    VkPhysicalDevice physical_device() const noexcept { return physical_device_; }
    const std::shared_ptr<Instance>& instance() const noexcept { return instance_; }
    // For loading further device-level commands (the swapchain's).
    PFN_vkGetDeviceProcAddr get_device_proc_addr() const noexcept { return get_device_proc_addr_; }

    void wait_idle() const;
    void wait_for_fence(VkFence fence) const;
    void reset_fence(VkFence fence) const;
    void submit(VkQueue queue, const CommandBuffer& command_buffer, std::span<const VkSemaphore> wait_semaphores,
                std::span<const VkPipelineStageFlags> wait_stages, std::span<const VkSemaphore> signal_semaphores,
                VkFence fence) const;
    // Submits an ended command buffer and returns once the GPU has finished it.
    void submit_single_time(VkQueue queue, const CommandBuffer& command_buffer) const;

private:
    Device() = default;
    std::shared_ptr<Instance> instance_;
    VkDevice device_ = VK_NULL_HANDLE;
    DeviceCommands commands_;
    PushDescriptorCommands push_descriptor_;
    std::uint32_t queue_family_index_ = 0;
    VkPhysicalDevice physical_device_ = VK_NULL_HANDLE;
    PFN_vkGetDeviceProcAddr get_device_proc_addr_ = nullptr;
};

}  // namespace ruv::vulkan
