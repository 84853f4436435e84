/*
 * Wraps one VkCommandPool for a single queue family and holds the device so the destructor can
 * still reach its commands. The pool is destroyed before that device reference is let go.
 */
#include "ruv/src/vulkan/command_pool.hpp"

#include "ruv/src/platform/log.hpp"
#include "ruv/src/vulkan/device.hpp"

namespace ruv::vulkan {
namespace {
constexpr const char* target = "ruv::vulkan";
}

CommandPool::CommandPool(std::shared_ptr<Device> device, std::uint32_t queue_family_index) {
    VkCommandPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Command buffers are re-recorded every frame; beginning one resets it.
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    info.queueFamilyIndex = queue_family_index;
    check(device->commands().vkCreateCommandPool(device->handle(), &info, nullptr, &handle_),
          "Failed to create command pool");
    RUV_TRACE(target, "Created command pool: {}", handle_text(handle_));
    // The device is moved in only after the parameter's last use above.
    device_ = std::move(device);
}

CommandPool::~CommandPool() {
    const std::string text = handle_text(handle_);
    device_->commands().vkDestroyCommandPool(device_->handle(), handle_, nullptr);
    RUV_TRACE(target, "Destroyed command pool: [{}]", text);
    device_.reset();
}

}  // namespace ruv::vulkan
