#pragma once

#include <cstdint>
#include <memory>

#include "ruv/src/vulkan/vk.hpp"

namespace ruv::vulkan {

class Device;

// Owned by the renderer; frees every command buffer allocated from it when destroyed.
class CommandPool {
public:
    CommandPool(std::shared_ptr<Device> device, std::uint32_t queue_family_index);
    ~CommandPool();
    CommandPool(const CommandPool&) = delete;
    CommandPool& operator=(const CommandPool&) = delete;

    VkCommandPool handle() const noexcept { return handle_; }
    const std::shared_ptr<Device>& device() const noexcept { return device_; }

private:
    std::shared_ptr<Device> device_;
    VkCommandPool handle_ = VK_NULL_HANDLE;
};

}  // namespace ruv::vulkan
