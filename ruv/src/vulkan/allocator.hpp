// GPU memory: a block sub-allocator over vkAllocateMemory (MemoryAllocator)
// and the shared, locked object the framework hands around (Allocator).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ruv/src/vulkan/vk.hpp"

namespace ruv::vulkan {

class Device;

enum class MemoryLocation : std::uint8_t {
    GpuOnly,   // device-local, never mapped
    CpuToGpu,  // host-visible and coherent, device-local preferred; mapped
    GpuToCpu,  // host-visible and coherent, host-cached preferred; mapped
};

enum class AllocationPlacement : std::uint8_t {
    Managed,    // inside a shared memory block
    Dedicated,  // a device-memory object of its own
};

struct AllocatorDebugSettings {
    bool log_memory_information = false;  // memory types and heaps at creation (debug level)
    bool log_leaks_on_shutdown = false;   // allocations still live at destruction (warn level)
    bool store_stack_traces = false;      // not supported; ignored
    bool log_allocations = false;         // every allocation (debug level)
    bool log_frees = false;               // every free (debug level)
};

// The memory calls the allocator makes. Left unset they are resolved from the
// description's handles; tests may stand in for the driver.
struct MemoryFunctions {
    PFN_vkGetPhysicalDeviceProperties get_physical_device_properties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties get_physical_device_memory_properties = nullptr;
    PFN_vkAllocateMemory allocate_memory = nullptr;
    PFN_vkFreeMemory free_memory = nullptr;
    PFN_vkMapMemory map_memory = nullptr;
    PFN_vkUnmapMemory unmap_memory = nullptr;
};

inline constexpr VkDeviceSize mebibyte = 1024 * 1024;

struct AllocatorDescription {
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    AllocatorDebugSettings debug_settings;
    bool buffer_device_address = false;
    VkDeviceSize device_memblock_size = 256 * mebibyte;  // GpuOnly blocks
    VkDeviceSize host_memblock_size = 64 * mebibyte;     // CpuToGpu and GpuToCpu blocks
    std::optional<MemoryFunctions> functions;
};

// The renderer's settings for a device: its handles, only the leak report on,
// no buffer device addresses, 256 MiB device-local and 64 MiB host-visible blocks.
AllocatorDescription standard_allocator_description(const Device& device);

struct Allocation {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    // Unique within its memory block and positive; none for a dedicated allocation.
    std::optional<std::uint64_t> id;
    // The host address of `offset` for the mapped locations, else null.
    void* mapped = nullptr;
    std::uint32_t memory_type_index = 0;
};

// "<memory handle text>, Some(<id>)" or "<memory handle text>, None".
std::string allocation_text(const Allocation& allocation);

// Places allocations in device-memory blocks, one list of blocks per memory type
// and per mapped-or-not; not locked (the shared Allocator locks around it).
class MemoryAllocator {
public:
    // The error text when the description cannot work.
    static std::variant<std::unique_ptr<MemoryAllocator>, std::string> create(const AllocatorDescription& description);
    // Reports live allocations (when asked to) and frees every block.
    ~MemoryAllocator();
    MemoryAllocator(const MemoryAllocator&) = delete;
    MemoryAllocator& operator=(const MemoryAllocator&) = delete;

    std::variant<Allocation, std::string> allocate(std::string_view name, const VkMemoryRequirements& requirements,
                                                   MemoryLocation location, bool linear,
                                                   AllocationPlacement placement);
    // Nothing when freed; otherwise why not.
    std::optional<std::string> free(const Allocation& allocation);

    struct LiveAllocation {
        std::string name;
        VkDeviceMemory memory;
        VkDeviceSize offset;
        VkDeviceSize size;
        bool linear;
        std::optional<std::uint64_t> id;
    };
    std::vector<LiveAllocation> live_allocations() const;
    std::size_t block_count() const noexcept { return blocks_.size(); }
    VkDeviceSize buffer_image_granularity() const noexcept { return granularity_; }

private:
    struct Chunk {
        VkDeviceSize size = 0;
        bool used = false;
        bool linear = false;
        std::uint64_t id = 0;
        std::string name;
    };
    struct Block {
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkDeviceSize size = 0;
        std::uint32_t memory_type_index = 0;
        bool mapped_pool = false;
        bool dedicated = false;   // one allocation, no identifier
        bool standalone = false;  // freed as soon as it is empty
        void* mapped = nullptr;
        std::uint64_t next_id = 1;
        std::size_t used_count = 0;
        std::map<VkDeviceSize, Chunk> chunks;  // by offset; neighbouring free chunks are merged
    };

    explicit MemoryAllocator(const AllocatorDescription& description, const MemoryFunctions& functions);
    std::optional<std::uint32_t> memory_type_for(std::uint32_t type_bits, MemoryLocation location) const;
    std::variant<Block*, std::string> new_block(std::uint32_t memory_type_index, VkDeviceSize size,
                                                bool mapped_pool);
    std::optional<Allocation> place(Block& block, std::string_view name, const VkMemoryRequirements& requirements,
                                    bool linear);
    void release_block(std::size_t index);

    VkDevice device_ = VK_NULL_HANDLE;
    MemoryFunctions functions_;
    AllocatorDebugSettings debug_;
    bool buffer_device_address_ = false;
    VkDeviceSize device_block_size_ = 0;
    VkDeviceSize host_block_size_ = 0;
    VkDeviceSize granularity_ = 1;
    VkPhysicalDeviceMemoryProperties memory_properties_{};
    std::vector<std::unique_ptr<Block>> blocks_;
};

// The framework's one GPU memory allocator: shared, one lock held around
// each single allocate or free.
class Allocator {
public:
    // Stops with "Failed to create allocator: <error>" when the description cannot work.
    static std::shared_ptr<Allocator> create(std::shared_ptr<Device> device, AllocatorDescription description);
    // Logs "Destroyed allocator", frees the memory blocks, and only then lets the device go.
    ~Allocator();
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    std::variant<Allocation, std::string> allocate(std::string_view name, const VkMemoryRequirements& requirements,
                                                   MemoryLocation location, bool linear,
                                                   AllocationPlacement placement);
    std::optional<std::string> free(const Allocation& allocation);

    std::vector<MemoryAllocator::LiveAllocation> live_allocations() const;
    std::size_t block_count() const;
    const std::shared_ptr<Device>& device() const noexcept { return device_; }

private:
    Allocator() = default;
    std::shared_ptr<Device> device_;
    mutable std::mutex mutex_;
    std::unique_ptr<MemoryAllocator> allocator_;
};

}  // namespace ruv::vulkan
