/*
 * Creates descriptor set layouts from a span of bindings and destroys each one when its last
 * shared reference goes. The push-descriptor variant only adds the push flag.
 */
#include "ruv/src/vulkan/descriptor_set_layout.hpp"

#include "ruv/src/platform/log.hpp"
#include "ruv/src/vulkan/device.hpp"

namespace ruv::vulkan {
namespace {
constexpr const char* target = "ruv::vulkan";
}

std::shared_ptr<DescriptorSetLayout> DescriptorSetLayout::create(
    std::shared_ptr<Device> device, VkDescriptorSetLayoutCreateFlags flags,
    std::span<const VkDescriptorSetLayoutBinding> bindings) {
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.flags = flags;
    info.bindingCount = static_cast<std::uint32_t>(bindings.size());
    // An empty span gives a count of zero and a null pointer.
    info.pBindings = bindings.empty() ? nullptr : bindings.data();
    VkDescriptorSetLayout handle = VK_NULL_HANDLE;
    check(device->commands().vkCreateDescriptorSetLayout(device->handle(), &info, nullptr, &handle),
          "Failed to create descriptor set layout");
    RUV_TRACE(target, "Created descriptor set layout: {}", handle_text(handle));

    // The constructor is private, so the object is built with new rather than make_shared.
    std::shared_ptr<DescriptorSetLayout> layout(new DescriptorSetLayout);
    layout->device_ = std::move(device);
    layout->handle_ = handle;
    return layout;
}

std::shared_ptr<DescriptorSetLayout> DescriptorSetLayout::create_push_descriptor(
    std::shared_ptr<Device> device, std::span<const VkDescriptorSetLayoutBinding> bindings) {
    return create(std::move(device), VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR, bindings);
}

DescriptorSetLayout::~DescriptorSetLayout() {
    // The text is taken before the handle is destroyed so the log line can still name it.
    const std::string text = handle_text(handle_);
    device_->commands().vkDestroyDescriptorSetLayout(device_->handle(), handle_, nullptr);
    RUV_TRACE(target, "Destroyed descriptor set layout: [{}]", text);
    device_.reset();
}

void release_layout_list(std::vector<std::shared_ptr<DescriptorSetLayout>>& layouts) {
    // Resetting one by one destroys each layout that has no other owner in list order, before the
    // vector is cleared and its storage released.
    for (auto& layout : layouts) layout.reset();
    layouts.clear();
    layouts.shrink_to_fit();
}

}  // namespace ruv::vulkan
