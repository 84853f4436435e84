/*
 * Creates the logical device with one queue and the required extensions, loading its device-level
 * and push-descriptor commands through the instance's vkGetDeviceProcAddr. Other objects share it
 * and reach Vulkan through commands(). Before destruction it waits for the GPU to go idle, and it
 * keeps the instance alive until then. submit pairs wait semaphores with stage masks and signals
 * an optional fence, while submit_single_time blocks on a fence of its own.
 */
#include "ruv/src/vulkan/device.hpp"

#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/log.hpp"
#include "ruv/src/vulkan/command_buffer.hpp"

namespace ruv::vulkan {
namespace {
constexpr std::string_view log_target = "ruv::vulkan";
}  // namespace

std::shared_ptr<Device> Device::create(std::shared_ptr<Instance> instance, VkPhysicalDevice physical_device,
                                       std::uint32_t queue_family_index) {
    // vkCreateDevice reads priority through a pointer, so it must live until that call.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.flags = 0;
    queue_info.queueFamilyIndex = queue_family_index;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;

    VkPhysicalDeviceFeatures features{};
    features.shaderClipDistance = VK_TRUE;

    VkDeviceCreateInfo create_info{};
    create_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    create_info.flags = 0;
    create_info.queueCreateInfoCount = 1;
    create_info.pQueueCreateInfos = &queue_info;
    create_info.enabledLayerCount = 0;
    create_info.ppEnabledLayerNames = nullptr;
    create_info.enabledExtensionCount = static_cast<std::uint32_t>(std::size(required_device_extensions));
    create_info.ppEnabledExtensionNames = required_device_extensions;
    create_info.pEnabledFeatures = &features;

    // The object is made first so vkCreateDevice writes straight into device_.
    std::shared_ptr<Device> device(new Device);
    check(instance->commands().vkCreateDevice(physical_device, &create_info, nullptr, &device->device_));
    device->get_device_proc_addr_ = instance->commands().vkGetDeviceProcAddr;
    device->commands_ = load_device_commands(device->get_device_proc_addr_, device->device_);
    RUV_TRACE(log_target, "Created device: {}", handle_text(device->device_));
    device->push_descriptor_ = load_push_descriptor_commands(device->get_device_proc_addr_, device->device_);
    device->queue_family_index_ = queue_family_index;
    device->physical_device_ = physical_device;
    // The instance is stored last, after every use of the parameter above.
    device->instance_ = std::move(instance);
    return device;
}

Device::~Device() {
    // A Device whose device_ was never filled has nothing to wait for or destroy.
    if (device_ == VK_NULL_HANDLE) return;
    const std::string text = handle_text(device_);
    check(commands_.vkDeviceWaitIdle(device_));
    commands_.vkDestroyDevice(device_, nullptr);
    RUV_TRACE(log_target, "Destroyed device: [{}]", text);
    // instance_ is released after this body: the instance outlives the device.
}

void Device::wait_idle() const { check(commands_.vkDeviceWaitIdle(device_)); }

void Device::wait_for_fence(VkFence fence) const {
    // VK_TRUE with a single fence just waits for that fence; UINT64_MAX means the wait has no
    // timeout.
    check(commands_.vkWaitForFences(device_, 1, &fence, VK_TRUE, UINT64_MAX), "Failed to wait for fence");
}

void Device::reset_fence(VkFence fence) const { check(commands_.vkResetFences(device_, 1, &fence)); }

void Device::submit(VkQueue queue, const CommandBuffer& command_buffer,
                    std::span<const VkSemaphore> wait_semaphores, std::span<const VkPipelineStageFlags> wait_stages,
                    std::span<const VkSemaphore> signal_semaphores, VkFence fence) const {
    // Vulkan reads one stage mask for each wait semaphore, so a mismatch such as two semaphores
    // with one mask is refused here.
    if (wait_stages.size() != wait_semaphores.size())
        fatal("Every wait semaphore needs one wait stage mask");
    // A local copy gives pCommandBuffers an address that stays valid through the submit.
    const VkCommandBuffer handle = command_buffer.handle();
    VkSubmitInfo submit_info{};
    submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit_info.waitSemaphoreCount = static_cast<std::uint32_t>(wait_semaphores.size());
    submit_info.pWaitSemaphores = wait_semaphores.data();
    submit_info.pWaitDstStageMask = wait_stages.data();
    submit_info.commandBufferCount = 1;
    submit_info.pCommandBuffers = &handle;
    submit_info.signalSemaphoreCount = static_cast<std::uint32_t>(signal_semaphores.size());
    submit_info.pSignalSemaphores = signal_semaphores.data();
    check(commands_.vkQueueSubmit(queue, 1, &submit_info, fence));
}

void Device::submit_single_time(VkQueue queue, const CommandBuffer& command_buffer) const {
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Flags of zero create the fence unsignaled, so the wait below returns only once this submit
    // has completed.
    fence_info.flags = 0;
    VkFence fence = VK_NULL_HANDLE;
    check(commands_.vkCreateFence(device_, &fence_info, nullptr, &fence), "Failed to create fence");

    const VkCommandBuffer handle = command_buffer.handle();
    VkSubmitInfo submit_info{};
    submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit_info.commandBufferCount = 1;
    submit_info.pCommandBuffers = &handle;
    check(commands_.vkQueueSubmit(queue, 1, &submit_info, fence));
    wait_for_fence(fence);
    // The fence is destroyed only after the wait, when the GPU no longer uses it.
    commands_.vkDestroyFence(device_, fence, nullptr);
}

}  // namespace ruv::vulkan
