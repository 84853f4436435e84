/*
 * Sub-allocates Vulkan device memory. MemoryAllocator resolves the memory entry points, picks a
 * memory type for each location, and carves allocations out of large blocks whose chunk maps hold
 * used and free ranges by offset. For managed placement, allocate tries existing blocks of the
 * same type and mapped-or-not pool through place, and makes a new block when none fits. free
 * checks the allocation's memory, offset and id, merges the released chunk with free neighbours,
 * and releases empty blocks beyond one per pool. Allocator wraps one MemoryAllocator behind a
 * mutex and holds the device, so the blocks are returned before the device can go.
 */
#include "ruv/src/vulkan/allocator.hpp"

#include <bit>

#include "ruv/src/platform/debug_text.hpp"
#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/log.hpp"
#include "ruv/src/vulkan/device.hpp"

namespace ruv::vulkan {
namespace {

constexpr const char* target = "ruv::vulkan";
constexpr const char* allocator_target = "ruv::vulkan::allocator";

// Needs a power-of-two alignment for the mask to work. For example, align_up(13, 8) = (13 + 7) &
// ~7 = 16.
constexpr VkDeviceSize align_up(VkDeviceSize value, VkDeviceSize alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Whether the last byte of one range and the first byte of the next share a
// bufferImageGranularity page.
constexpr bool same_page(VkDeviceSize last_byte, VkDeviceSize first_byte, VkDeviceSize granularity) {
    // With granularity 1024, bytes 1023 and 1024 fall on pages 0 and 1, while bytes 1500 and 1600
    // both fall on page 1.
    return last_byte / granularity == first_byte / granularity;
}

// The fallback covers values outside the three enumerators, which the switch does not handle.
const char* location_name(MemoryLocation location) {
    switch (location) {
        case MemoryLocation::GpuOnly: return "GpuOnly";
        case MemoryLocation::CpuToGpu: return "CpuToGpu";
        case MemoryLocation::GpuToCpu: return "GpuToCpu";
    }
    return "Unknown";
}

template <class F>
F resolve_instance(VkInstance instance, const char* name) {
    // Gives null when the loader cannot resolve the name; create rejects any null entry point
    // later.
    return reinterpret_cast<F>(vkGetInstanceProcAddr(instance, name));
}

}  // namespace

AllocatorDescription standard_allocator_description(const Device& device) {
    AllocatorDescription description;
    description.instance = device.instance()->handle();
    description.device = device.handle();
    description.physical_device = device.physical_device();
    description.debug_settings.log_leaks_on_shutdown = true;
    description.buffer_device_address = false;
    description.device_memblock_size = 256 * mebibyte;
    description.host_memblock_size = 64 * mebibyte;
    return description;
}

std::string allocation_text(const Allocation& allocation) {
    if (allocation.id) return fmt::format("{}, Some({})", handle_text(allocation.memory), *allocation.id);
    return fmt::format("{}, None", handle_text(allocation.memory));
}

// ---------------------------------------------------------------------------
// MemoryAllocator

std::variant<std::unique_ptr<MemoryAllocator>, std::string> MemoryAllocator::create(
    const AllocatorDescription& description) {
    // These handles and sizes are checked before anything is resolved. The instance is only needed
    // when the caller gives no functions.
    if (description.device == VK_NULL_HANDLE) return std::string("no device given");
    if (description.physical_device == VK_NULL_HANDLE) return std::string("no physical device given");
    for (VkDeviceSize size : {description.device_memblock_size, description.host_memblock_size})
        if (size == 0) return std::string("memory block size 0");

    MemoryFunctions functions;
    // Functions supplied by the caller are used as they stand; they still pass the null check
    // below.
    if (description.functions) {
        functions = *description.functions;
    } else {
        if (description.instance == VK_NULL_HANDLE) return std::string("no instance given");
        VkInstance instance = description.instance;
        functions.get_physical_device_properties =
            resolve_instance<PFN_vkGetPhysicalDeviceProperties>(instance, "vkGetPhysicalDeviceProperties");
        functions.get_physical_device_memory_properties = resolve_instance<PFN_vkGetPhysicalDeviceMemoryProperties>(
            instance, "vkGetPhysicalDeviceMemoryProperties");
        // Device-level calls go through vkGetDeviceProcAddr. If that cannot be resolved, they stay
        // null and the check below fails.
        auto get_device_proc_addr = resolve_instance<PFN_vkGetDeviceProcAddr>(instance, "vkGetDeviceProcAddr");
        if (get_device_proc_addr) {
            VkDevice device = description.device;
            functions.allocate_memory =
                reinterpret_cast<PFN_vkAllocateMemory>(get_device_proc_addr(device, "vkAllocateMemory"));
            functions.free_memory = reinterpret_cast<PFN_vkFreeMemory>(get_device_proc_addr(device, "vkFreeMemory"));
            functions.map_memory = reinterpret_cast<PFN_vkMapMemory>(get_device_proc_addr(device, "vkMapMemory"));
            functions.unmap_memory =
                reinterpret_cast<PFN_vkUnmapMemory>(get_device_proc_addr(device, "vkUnmapMemory"));
        }
    }
    if (!functions.get_physical_device_properties || !functions.get_physical_device_memory_properties ||
        !functions.allocate_memory || !functions.free_memory || !functions.map_memory || !functions.unmap_memory)
        return std::string("memory functions could not be loaded");

    // The constructor is private, so this cannot use make_unique. memoryTypeCount can only be
    // checked after the constructor has queried it.
    std::unique_ptr<MemoryAllocator> allocator(new MemoryAllocator(description, functions));
    if (allocator->memory_properties_.memoryTypeCount == 0) return std::string("the device has no memory types");
    return allocator;
}

MemoryAllocator::MemoryAllocator(const AllocatorDescription& description, const MemoryFunctions& functions)
    : device_(description.device),
      functions_(functions),
      debug_(description.debug_settings),
      buffer_device_address_(description.buffer_device_address),
      device_block_size_(description.device_memblock_size),
      host_block_size_(description.host_memblock_size) {
    VkPhysicalDeviceProperties properties{};
    functions_.get_physical_device_properties(description.physical_device, &properties);
    // At least 1 because same_page divides by it, and rounded up to a power of two because
    // align_up masks with it. For example, 3000 becomes 4096.
    granularity_ = std::max<VkDeviceSize>(1, properties.limits.bufferImageGranularity);
    if (!std::has_single_bit(granularity_)) granularity_ = std::bit_ceil(granularity_);
    functions_.get_physical_device_memory_properties(description.physical_device, &memory_properties_);

    if (debug_.log_memory_information) {
        for (std::uint32_t i = 0; i < memory_properties_.memoryHeapCount; ++i)
            RUV_DEBUG(allocator_target, "Memory heap {}: {} bytes, flags {:#x}", i,
                      memory_properties_.memoryHeaps[i].size, memory_properties_.memoryHeaps[i].flags);
        for (std::uint32_t i = 0; i < memory_properties_.memoryTypeCount; ++i)
            RUV_DEBUG(allocator_target, "Memory type {}: heap {}, flags {:#x}", i,
                      memory_properties_.memoryTypes[i].heapIndex, memory_properties_.memoryTypes[i].propertyFlags);
    }
}

// Leaks are reported before any block goes. Releasing from the back keeps each erase at the end of
// blocks_.
MemoryAllocator::~MemoryAllocator() {
    if (debug_.log_leaks_on_shutdown) {
        for (const auto& live : live_allocations())
            RUV_WARN(allocator_target, "Leak detected: {} of {} bytes at offset {} in memory {} ({})",
                     debug_text(live.name), live.size, live.offset, handle_text(live.memory),
                     live.linear ? "linear" : "non-linear");
    }
    while (!blocks_.empty()) release_block(blocks_.size() - 1);
}

// Tries the required and preferred flags together, then the required flags alone, taking the
// lowest allowed index each time. For CpuToGpu with types 1 (visible and coherent) and 2 (visible,
// coherent and device-local), bits 0b110 give type 2, and bits 0b010 give type 1. GpuOnly requires
// nothing, so it fails only when no allowed type exists.
std::optional<std::uint32_t> MemoryAllocator::memory_type_for(std::uint32_t type_bits,
                                                             MemoryLocation location) const {
    VkMemoryPropertyFlags required = 0;
    VkMemoryPropertyFlags preferred = 0;
    switch (location) {
        case MemoryLocation::GpuOnly:
            preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            break;
        case MemoryLocation::CpuToGpu:
            required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            break;
        case MemoryLocation::GpuToCpu:
            required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
            break;
    }
    auto find = [&](VkMemoryPropertyFlags wanted) -> std::optional<std::uint32_t> {
        for (std::uint32_t i = 0; i < memory_properties_.memoryTypeCount; ++i) {
            // Bit i of memoryTypeBits says memory type i is acceptable for the resource.
            if (!(type_bits & (1u << i))) continue;
            if ((memory_properties_.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
        }
        return std::nullopt;
    };
    if (auto index = find(required | preferred)) return index;
    return find(required);
}

std::variant<MemoryAllocator::Block*, std::string> MemoryAllocator::new_block(std::uint32_t memory_type_index,
                                                                             VkDeviceSize size, bool mapped_pool) {
    VkMemoryAllocateFlagsInfo flags_info{};
    flags_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    flags_info.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The device-address flag is chained only when buffer device addresses were asked for.
    info.pNext = buffer_device_address_ ? &flags_info : nullptr;
    info.allocationSize = size;
    info.memoryTypeIndex = memory_type_index;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkResult result = functions_.allocate_memory(device_, &info, nullptr, &memory);
    if (result != VK_SUCCESS)
        return fmt::format("Failed to allocate a memory block of {} bytes of memory type {}: {}", size,
                           memory_type_index, result_name(result));

    auto block = std::make_unique<Block>();
    block->memory = memory;
    block->size = size;
    block->memory_type_index = memory_type_index;
    block->mapped_pool = mapped_pool;
    // Mapped pools map the whole block once at creation, and each allocation's pointer is an
    // offset into that mapping. If mapping fails, the memory is freed and the block is never
    // listed.
    if (mapped_pool) {
        result = functions_.map_memory(device_, memory, 0, VK_WHOLE_SIZE, 0, &block->mapped);
        if (result != VK_SUCCESS) {
            functions_.free_memory(device_, memory, nullptr);
            return fmt::format("Failed to map a memory block of {} bytes: {}", size, result_name(result));
        }
    }
    // A new block starts as one free chunk at offset 0 that spans it all.
    block->chunks.emplace(0, Chunk{size, false, false, 0, {}});
    blocks_.push_back(std::move(block));
    // The Block is heap-held, so this pointer survives growth of blocks_ until release_block
    // erases the block.
    return blocks_.back().get();
}

void MemoryAllocator::release_block(std::size_t index) {
    Block& block = *blocks_[index];
    // The block is unmapped before its memory is freed.
    if (block.mapped) functions_.unmap_memory(device_, block.memory);
    functions_.free_memory(device_, block.memory, nullptr);
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(index));
}

// First fit: chunks are tried in offset order, and the first free chunk that holds the aligned
// request, with the granularity rules kept, is split.
std::optional<Allocation> MemoryAllocator::place(Block& block, std::string_view name,
                                                 const VkMemoryRequirements& requirements, bool linear) {
    const VkDeviceSize alignment = std::max<VkDeviceSize>(1, requirements.alignment);
    for (auto it = block.chunks.begin(); it != block.chunks.end(); ++it) {
        const VkDeviceSize chunk_offset = it->first;
        Chunk& chunk = it->second;
        // A chunk smaller than the request cannot fit even before alignment, so it is skipped
        // cheaply.
        if (chunk.used || chunk.size < requirements.size) continue;
        const VkDeviceSize chunk_end = chunk_offset + chunk.size;

        // A zero alignment was turned into 1 above. Moving start to a granularity boundary keeps
        // linear and non-linear resources off a shared page. For example, with granularity 1024, a
        // linear neighbour ending at byte 511, a chunk at 512 and alignment 256, start moves from
        // 512 to 1024.
        VkDeviceSize start = align_up(chunk_offset, alignment);
        // Free chunks are merged, so a neighbour of a free chunk is in use.
        if (it != block.chunks.begin() && granularity_ > 1) {
            auto previous = std::prev(it);
            if (previous->second.linear != linear &&
                same_page(previous->first + previous->second.size - 1, start, granularity_))
                start = align_up(start, std::max(alignment, granularity_));
        }
        // Testing start >= chunk_end first keeps chunk_end - start from wrapping around below
        // zero.
        if (start >= chunk_end || chunk_end - start < requirements.size) continue;
        const VkDeviceSize end = start + requirements.size;
        // The end cannot be moved away from a conflicting next neighbour, so the whole chunk is
        // passed over.
        auto next = std::next(it);
        if (next != block.chunks.end() && granularity_ > 1 && next->second.linear != linear &&
            same_page(end - 1, next->first, granularity_))
            continue;

        // Split: [chunk_offset, start) free, [start, end) used, [end, chunk_end) free.
        if (end < chunk_end) block.chunks.emplace(end, Chunk{chunk_end - end, false, false, 0, {}});
        // Ids come from a per-block counter that starts at 1, so a managed allocation's id is
        // positive and differs from any earlier one in the block.
        Chunk used{requirements.size, true, linear, block.next_id++, std::string(name)};
        // A leading gap stays in the original entry as a smaller free chunk; otherwise that entry
        // itself becomes the used chunk.
        if (start > chunk_offset) {
            chunk.size = start - chunk_offset;
            block.chunks.emplace(start, std::move(used));
        } else {
            chunk = std::move(used);
        }
        ++block.used_count;

        Allocation allocation;
        allocation.memory = block.memory;
        allocation.offset = start;
        allocation.size = requirements.size;
        // The id is read back from the map because `used` was moved from.
        allocation.id = block.chunks.at(start).id;
        allocation.mapped = block.mapped ? static_cast<std::byte*>(block.mapped) + start : nullptr;
        allocation.memory_type_index = block.memory_type_index;
        return allocation;
    }
    return std::nullopt;
}

std::variant<Allocation, std::string> MemoryAllocator::allocate(std::string_view name,
                                                                const VkMemoryRequirements& requirements,
                                                                MemoryLocation location, bool linear,
                                                                AllocationPlacement placement) {
    // A zero size is rejected, while a zero alignment is accepted and treated as 1 by place.
    if (requirements.size == 0) return fmt::format("Invalid allocation {}: size 0", debug_text(name));
    if (requirements.alignment != 0 && !std::has_single_bit(requirements.alignment))
        return fmt::format("Invalid allocation {}: alignment {} is not a power of two", debug_text(name),
                           requirements.alignment);
    auto type = memory_type_for(requirements.memoryTypeBits, location);
    if (!type)
        return fmt::format("No compatible memory type for {} (memory type bits {:#x}, location {})",
                           debug_text(name), requirements.memoryTypeBits, location_name(location));
    // Every location except GpuOnly is mapped, and the two kinds of pool use different block
    // sizes.
    const bool mapped_pool = location != MemoryLocation::GpuOnly;
    const VkDeviceSize block_size = mapped_pool ? host_block_size_ : device_block_size_;

    std::optional<Allocation> allocation;
    if (placement == AllocationPlacement::Dedicated) {
        // A dedicated block is sized to the request, so placing at offset 0 always fits. Its id is
        // cleared, and the dedicated flag keeps managed requests out of the block.
        auto made = new_block(*type, requirements.size, mapped_pool);
        if (auto* error = std::get_if<std::string>(&made)) return std::move(*error);
        Block& block = *std::get<Block*>(made);
        block.dedicated = true;
        block.standalone = true;
        allocation = place(block, name, requirements, linear);
        allocation->id.reset();
    } else {
        for (auto& block : blocks_) {
            // Only blocks of the chosen memory type and the same mapped-or-not pool are tried.
            if (block->dedicated || block->memory_type_index != *type || block->mapped_pool != mapped_pool) continue;
            if ((allocation = place(*block, name, requirements, linear))) break;
        }
        if (!allocation) {
            // A request larger than a block gets a block of its own.
            const bool oversize = requirements.size > block_size;
            // For example, with 64 MiB host blocks, a 100 MiB request gets a block of exactly 100
            // MiB, marked standalone so it is released once empty.
            auto made = new_block(*type, oversize ? requirements.size : block_size, mapped_pool);
            if (auto* error = std::get_if<std::string>(&made)) return std::move(*error);
            Block& block = *std::get<Block*>(made);
            block.standalone = oversize;
            // The fresh block is one free chunk at offset 0 no smaller than the request, so this
            // placement succeeds.
            allocation = place(block, name, requirements, linear);
        }
    }
    if (debug_.log_allocations)
        RUV_DEBUG(allocator_target, "Allocated {}: {} bytes at offset {} in memory {}", debug_text(name),
                  allocation->size, allocation->offset, handle_text(allocation->memory));
    return *allocation;
}

// Finds the owning block by a linear search on the memory handle.
std::optional<std::string> MemoryAllocator::free(const Allocation& allocation) {
    std::size_t index = 0;
    while (index < blocks_.size() && blocks_[index]->memory != allocation.memory) ++index;
    if (index == blocks_.size())
        return fmt::format("Failed to free: memory {} does not belong to this allocator",
                           handle_text(allocation.memory));
    Block& block = *blocks_[index];
    auto it = block.chunks.find(allocation.offset);
    // Rejects a missing offset, a chunk already free, or an id that does not match. Freeing twice
    // finds a free chunk. A stale handle whose space was reused at the same offset carries an
    // older id. A dedicated block expects no id.
    if (it == block.chunks.end() || !it->second.used ||
        (block.dedicated ? allocation.id.has_value() : allocation.id != it->second.id))
        return fmt::format("Failed to free: no live allocation at offset {} in memory {}", allocation.offset,
                           handle_text(allocation.memory));

    if (debug_.log_frees)
        RUV_DEBUG(allocator_target, "Freed {}: {} bytes at offset {} in memory {}", debug_text(it->second.name),
                  it->second.size, it->first, handle_text(block.memory));
    // Resetting the chunk also drops its name and linear flag, so a free chunk never causes a
    // granularity conflict.
    it->second = Chunk{it->second.size, false, false, 0, {}};
    --block.used_count;
    // Merging with the next chunk first, then folding into the previous one, keeps no two free
    // chunks adjacent. `it` is not used after it may be erased.
    auto next = std::next(it);
    if (next != block.chunks.end() && !next->second.used) {
        it->second.size += next->second.size;
        block.chunks.erase(next);
    }
    if (it != block.chunks.begin()) {
        auto previous = std::prev(it);
        if (!previous->second.used) {
            previous->second.size += it->second.size;
            block.chunks.erase(it);
        }
    }

    // Standalone blocks, whether dedicated or oversize, are always released. A shared block stays
    // only if no other empty shared block of its pool exists, so a second empty 256 MiB device
    // block is released.
    if (block.used_count == 0) {
        // One empty block per pool stays for the next allocation; the rest go.
        bool keep = !block.standalone;
        if (keep) {
            for (const auto& other : blocks_) {
                if (other.get() != &block && !other->standalone &&
                    other->memory_type_index == block.memory_type_index && other->mapped_pool == block.mapped_pool &&
                    other->used_count == 0) {
                    keep = false;
                    break;
                }
            }
        }
        // release_block erases the block, so `block` is not touched after this.
        if (!keep) release_block(index);
    }
    return std::nullopt;
}

std::vector<MemoryAllocator::LiveAllocation> MemoryAllocator::live_allocations() const {
    std::vector<LiveAllocation> live;
    for (const auto& block : blocks_)
        for (const auto& [offset, chunk] : block->chunks)
            if (chunk.used)
                live.push_back({chunk.name, block->memory, offset, chunk.size, chunk.linear,
                                block->dedicated ? std::nullopt : std::optional<std::uint64_t>(chunk.id)});
    return live;
}

// ---------------------------------------------------------------------------
// Allocator

std::shared_ptr<Allocator> Allocator::create(std::shared_ptr<Device> device, AllocatorDescription description) {
    // The constructor is private, so this cannot use make_shared.
    std::shared_ptr<Allocator> allocator(new Allocator);
    allocator->device_ = std::move(device);
    auto made = MemoryAllocator::create(description);
    // A creation error ends the program through fatal, so the lines after it run only with a
    // working MemoryAllocator.
    if (auto* error = std::get_if<std::string>(&made)) fatal("Failed to create allocator", *error);
    allocator->allocator_ = std::move(std::get<std::unique_ptr<MemoryAllocator>>(made));
    RUV_TRACE(target, "Created allocator");
    return allocator;
}

Allocator::~Allocator() {
    // Returns early when no MemoryAllocator was ever attached, without logging.
    if (!allocator_) return;
    RUV_TRACE(target, "Destroyed allocator");
    // The blocks go back while the device is certainly alive: this may hold its last reference.
    allocator_.reset();
    // The device reference is dropped only after every block has gone back.
    device_.reset();
}

std::variant<Allocation, std::string> Allocator::allocate(std::string_view name,
                                                          const VkMemoryRequirements& requirements,
                                                          MemoryLocation location, bool linear,
                                                          AllocationPlacement placement) {
    // The lock is held for the whole allocate or free, so calls from different threads run one at
    // a time.
    std::lock_guard lock(mutex_);
    return allocator_->allocate(name, requirements, location, linear, placement);
}

std::optional<std::string> Allocator::free(const Allocation& allocation) {
    std::lock_guard lock(mutex_);
    return allocator_->free(allocation);
}

std::vector<MemoryAllocator::LiveAllocation> Allocator::live_allocations() const {
    std::lock_guard lock(mutex_);
    return allocator_->live_allocations();
}

std::size_t Allocator::block_count() const {
    std::lock_guard lock(mutex_);
    return allocator_->block_count();
}

}  // namespace ruv::vulkan
