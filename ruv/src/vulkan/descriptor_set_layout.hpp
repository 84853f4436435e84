#pragma once

#include <memory>
#include <span>
#include <vector>

#include "ruv/src/vulkan/vk.hpp"

namespace ruv::vulkan {

class Device;

// A descriptor set layout, destroyed when its last reference goes.
class DescriptorSetLayout {
public:
    // Stops with "Failed to create descriptor set layout" when Vulkan refuses.
    static std::shared_ptr<DescriptorSetLayout> create(std::shared_ptr<Device> device,
                                                       VkDescriptorSetLayoutCreateFlags flags,
                                                       std::span<const VkDescriptorSetLayoutBinding> bindings);
    // For descriptors pushed with vkCmdPushDescriptorSetKHR.
    static std::shared_ptr<DescriptorSetLayout> create_push_descriptor(
        std::shared_ptr<Device> device, std::span<const VkDescriptorSetLayoutBinding> bindings);
    // Destroys the layout, then lets the device go.
    ~DescriptorSetLayout();
    DescriptorSetLayout(const DescriptorSetLayout&) = delete;
    DescriptorSetLayout& operator=(const DescriptorSetLayout&) = delete;

    VkDescriptorSetLayout handle() const noexcept { return handle_; }
    const std::shared_ptr<Device>& device() const noexcept { return device_; }

private:
    DescriptorSetLayout() = default;
    std::shared_ptr<Device> device_;
    VkDescriptorSetLayout handle_ = VK_NULL_HANDLE;
};

// Releases every reference in list order, then the list's storage.
void release_layout_list(std::vector<std::shared_ptr<DescriptorSetLayout>>& layouts);

}  // namespace ruv::vulkan
