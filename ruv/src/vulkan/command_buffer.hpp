#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "ruv/src/vulkan/vk.hpp"

namespace ruv::vulkan {

class CommandPool;
class Device;
class Image;
class Pipeline;
class Resource;

// A primary command buffer that keeps every pipeline bound into it alive until
// it is begun again (or released). Its Vulkan buffer goes back only with the pool.
class CommandBuffer {
public:
    static std::shared_ptr<CommandBuffer> create(std::shared_ptr<Device> device, const CommandPool& pool);
    ~CommandBuffer();
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    VkCommandBuffer handle() const noexcept { return handle_; }
    const std::shared_ptr<Device>& device() const noexcept { return device_; }

    void begin();
    void end();
    void bind_pipeline(const Pipeline& pipeline);
    void push_constants(const Pipeline& pipeline, VkShaderStageFlags stage_flags, std::uint32_t offset,
                        std::span<const std::byte> data);
    void bind_push_descriptor_images(const Pipeline& pipeline, std::span<const Image* const> images);
    void dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z);

    // How many references the buffer keeps alive now (for tests and diagnostics).
    std::size_t tracked_count() const;

private:
    class TrackedLock;
    CommandBuffer() = default;
    std::shared_ptr<Device> device_;
    VkCommandBuffer handle_ = VK_NULL_HANDLE;
    mutable std::mutex tracked_mutex_;
    // Set when a holder of the lock left by an exception: the list may be half-emptied.
    bool tracked_broken_ = false;
    std::vector<std::shared_ptr<Resource>> tracked_;
};

}  // namespace ruv::vulkan
