// A buffer the host reads back, its memory from the framework's own allocator.
#pragma once

#include <memory>

#include "ruv/src/vulkan/allocator.hpp"
#include "ruv/src/vulkan/vk.hpp"

namespace ruv::vulkan {
class Device;
}

namespace ruv::testing {

class HostBuffer {
public:
    // Stops the program when the buffer or its memory cannot be made.
    HostBuffer(std::shared_ptr<vulkan::Device> device, std::shared_ptr<vulkan::Allocator> allocator,
               VkDeviceSize size, VkBufferUsageFlags usage);
    // Destroys the buffer and frees its memory; the GPU must be done with it.
    ~HostBuffer();
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    VkBuffer handle() const noexcept { return buffer_; }
    // Host-coherent and mapped for the buffer's whole life.
    void* mapped() const noexcept { return allocation_.mapped; }

private:
    std::shared_ptr<vulkan::Device> device_;
    std::shared_ptr<vulkan::Allocator> allocator_;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    vulkan::Allocation allocation_;
};

}  // namespace ruv::testing
