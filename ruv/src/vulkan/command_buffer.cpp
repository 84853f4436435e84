/*
 * Records compute work into one primary Vulkan command buffer and keeps the pipelines it binds
 * alive through a list of tracked resources. begin clears that list, since the caller has already
 * waited for the previous submission. bind_pipeline adds to the list, and the destructor drops it.
 * TrackedLock guards the list with a mutex and marks it broken when a holder leaves by an
 * exception; after that, any attempt to lock ends the program.
 */
#include "ruv/src/vulkan/command_buffer.hpp"

#include <exception>

#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/vulkan/command_pool.hpp"
#include "ruv/src/vulkan/compute_pipeline.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/src/vulkan/image.hpp"

namespace ruv::vulkan {

// The tracked list's lock; a holder that leaves by an exception marks it broken,
// and every later attempt stops the program.
class CommandBuffer::TrackedLock {
public:
    // const_cast lets the const tracked_count lock too. The mutex is released before fatal, so it
    // is not left held.
    explicit TrackedLock(const CommandBuffer& buffer)
        : buffer_(const_cast<CommandBuffer&>(buffer)), lock_(buffer_.tracked_mutex_),
          exceptions_(std::uncaught_exceptions()) {
        if (buffer_.tracked_broken_) {
            lock_.unlock();
            fatal("Failed to lock mutex");
        }
    }
    ~TrackedLock() {
        // A rise in the count of uncaught exceptions since construction means this scope is
        // unwinding, and the list may be half-changed.
        if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) buffer_.tracked_broken_ = true;
    }
    TrackedLock(const TrackedLock&) = delete;
    TrackedLock& operator=(const TrackedLock&) = delete;

private:
    CommandBuffer& buffer_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

std::shared_ptr<CommandBuffer> CommandBuffer::create(std::shared_ptr<Device> device, const CommandPool& pool) {
    VkCommandBufferAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    info.commandPool = pool.handle();
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer handle = VK_NULL_HANDLE;
    // Allocation failure stops through check before any CommandBuffer exists, so there is no
    // half-built object.
    check(device->commands().vkAllocateCommandBuffers(device->handle(), &info, &handle),
          "Failed to allocate command buffers");

    std::shared_ptr<CommandBuffer> buffer(new CommandBuffer);
    buffer->device_ = std::move(device);
    buffer->handle_ = handle;
    return buffer;
}

CommandBuffer::~CommandBuffer() {
    // The Vulkan command buffer stays in its pool until the pool goes.
    device_.reset();
    // Tracked resources are dropped one by one and the storage is freed. The Vulkan handle itself
    // is never freed here.
    for (auto& resource : tracked_) resource.reset();
    tracked_.clear();
    tracked_.shrink_to_fit();
}

void CommandBuffer::begin() {
    VkCommandBufferBeginInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    info.flags = 0;
    check(device_->commands().vkBeginCommandBuffer(handle_, &info), "Failed to begin command buffer");

    // The caller has waited for the previous submission, so what it bound may go now.
    TrackedLock lock(*this);
    for (auto& resource : tracked_) resource.reset();
    tracked_.clear();  // keeps the storage for the next recording
}

void CommandBuffer::end() {
    check(device_->commands().vkEndCommandBuffer(handle_), "Failed to end command buffer");
}

void CommandBuffer::bind_pipeline(const Pipeline& pipeline) {
    device_->commands().vkCmdBindPipeline(handle_, pipeline.bind_point(), pipeline.handle());
    TrackedLock lock(*this);
    // The pipeline stays referenced until the next begin or destruction, so it outlives the
    // commands that use it.
    tracked_.push_back(pipeline.as_resource());
}

void CommandBuffer::push_constants(const Pipeline& pipeline, VkShaderStageFlags stage_flags, std::uint32_t offset,
                                   std::span<const std::byte> data) {
    device_->commands().vkCmdPushConstants(handle_, pipeline.layout(), stage_flags, offset,
                                           static_cast<std::uint32_t>(data.size()), data.data());
}

void CommandBuffer::bind_push_descriptor_images(const Pipeline& pipeline, std::span<const Image* const> images) {
    std::vector<VkDescriptorImageInfo> infos;
    infos.reserve(images.size());
    // Each image becomes a storage-image descriptor in the general layout, written at binding 0 of
    // set 0 in the order given.
    for (const Image* image : images)
        infos.push_back({image->sampler(), image->view(), VK_IMAGE_LAYOUT_GENERAL});

    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = VK_NULL_HANDLE;  // ignored for pushed descriptors
    write.dstBinding = 0;
    write.dstArrayElement = 0;
    write.descriptorCount = static_cast<std::uint32_t>(infos.size());
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    write.pImageInfo = infos.data();
    device_->push_descriptor().vkCmdPushDescriptorSetKHR(handle_, pipeline.bind_point(), pipeline.layout(), 0, 1,
                                                         &write);
}

void CommandBuffer::dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    device_->commands().vkCmdDispatch(handle_, x, y, z);
}

std::size_t CommandBuffer::tracked_count() const {
    TrackedLock lock(*this);
    return tracked_.size();
}

}  // namespace ruv::vulkan
