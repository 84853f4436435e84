/*
 * Creates a Vulkan buffer of the given size and usage, asks the device what memory it needs, takes
 * that memory from the shared allocator as GpuToCpu with mapping requested, and binds the two. The
 * destructor undoes this in reverse: the buffer goes first, then its allocation is returned.
 * Holding the device and allocator as shared pointers keeps both alive for as long as any
 * HostBuffer uses them. Any failed step stops the program through check or fatal, so a constructed
 * HostBuffer always has a bound, mapped allocation.
 */
#include "ruv/tests/support/host_buffer.hpp"

#include <string>
#include <variant>

#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/vulkan/device.hpp"

namespace ruv::testing {

HostBuffer::HostBuffer(std::shared_ptr<vulkan::Device> device, std::shared_ptr<vulkan::Allocator> allocator,
                       VkDeviceSize size, VkBufferUsageFlags usage)
    : device_(std::move(device)), allocator_(std::move(allocator)) {
    const auto& vk = device_->commands();
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Exclusive sharing is enough here because the buffer is only used from the single queue
    // family the tests submit to.
    vulkan::check(vk.vkCreateBuffer(device_->handle(), &info, nullptr, &buffer_), "Failed to create host buffer");

    VkMemoryRequirements requirements{};
    vk.vkGetBufferMemoryRequirements(device_->handle(), buffer_, &requirements);
    // The name labels the allocation inside the allocator. The true argument asks for a mapped
    // allocation, and mapped() hands that pointer out.
    auto allocated = allocator_->allocate("HostBuffer", requirements, vulkan::MemoryLocation::GpuToCpu, true,
                                          vulkan::AllocationPlacement::Managed);
    // The allocator reports failure as a string in the variant. fatal ends the program there, so
    // the std::get below only runs on success.
    if (auto* error = std::get_if<std::string>(&allocated)) fatal("Failed to allocate host buffer", *error);
    allocation_ = std::get<vulkan::Allocation>(allocated);
    vulkan::check(vk.vkBindBufferMemory(device_->handle(), buffer_, allocation_.memory, allocation_.offset),
                  "Failed to bind host buffer");
}

HostBuffer::~HostBuffer() {
    device_->commands().vkDestroyBuffer(device_->handle(), buffer_, nullptr);
    // The buffer is destroyed before its memory is freed, so no live buffer is ever left bound to
    // freed memory.
    if (auto error = allocator_->free(allocation_)) fatal("Failed to free host buffer", *error);
}

}  // namespace ruv::testing
