/*
 * Brings up a headless Vulkan device once per process and hands the same one to every test.
 * bring_up loads the loader, creates an Xlib-kind instance, and lists the physical devices. It
 * lets choose_device pick a device and family, then creates the Device and fetches queue 0 of that
 * family. get keeps the result in a static, so it is destroyed at exit in reverse member order.
 */
#include "ruv/tests/support/vulkan_test_device.hpp"

#include <vector>


namespace ruv::testing {
namespace {

std::unique_ptr<VulkanTestDevice> bring_up() {
    auto vk = std::make_unique<VulkanTestDevice>();
    vk->entry = vulkan::Entry::load();
    vk->instance = vulkan::Instance::create(vk->entry, platform::DisplayKind::Xlib);

    const std::vector<VkPhysicalDevice> devices = vulkan::physical_devices(*vk->instance);
    const auto choice = vulkan::choose_device(
        devices.size(), [&](std::size_t d) { return vulkan::describe_physical_device(*vk->instance, devices[d]); },
        [](std::size_t, std::uint32_t) { return true; });

    vk->physical_device = devices[choice.device_index];
    vk->queue_family_index = choice.queue_family_index;
    vk->device = vulkan::Device::create(vk->instance, vk->physical_device, vk->queue_family_index);
    // Queue index 0 is always valid, because every queue family has at least one queue.
    vk->device->commands().vkGetDeviceQueue(vk->device->handle(), vk->queue_family_index, 0, &vk->queue);
    return vk;
}

}  // namespace

VulkanTestDevice& VulkanTestDevice::get() {
    // Destroyed at exit: the device goes before the instance (member order).
    static const std::unique_ptr<VulkanTestDevice> vk = bring_up();
    return *vk;
}

}  // namespace ruv::testing
