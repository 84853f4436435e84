// The GPU memory allocator: placement on real lavapipe memory, and a thin
// stand-in for the driver's memory calls where it makes a fault visible.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ruv/src/vulkan/allocator.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/tests/support/log_capture.hpp"
#include "ruv/tests/support/vulkan_test_device.hpp"

namespace {

using ruv::testing::LogCapture;
using ruv::testing::VulkanTestDevice;
using namespace ruv::vulkan;

// Block and request sizes below are written in KiB.
constexpr VkDeviceSize KiB = 1024;

// Every use goes through install, so the capture is in place before any test logs.
LogCapture& capture() { return LogCapture::install(); }

// The shared test device; tests that need to release a device create one of their own.
std::shared_ptr<Device> test_device() { return VulkanTestDevice::get().device; }

// The standard description with smaller blocks, so tests fill a block with few allocations.
AllocatorDescription small_blocks(VkDeviceSize device_block, VkDeviceSize host_block) {
    AllocatorDescription description = standard_allocator_description(*test_device());
    description.device_memblock_size = device_block;
    description.host_memblock_size = host_block;
    return description;
}

std::unique_ptr<MemoryAllocator> make_memory_allocator(const AllocatorDescription& description) {
    auto made = MemoryAllocator::create(description);
    // On an error the failure is recorded, and std::get below then throws because the variant
    // holds the text.
    if (auto* error = std::get_if<std::string>(&made)) ADD_FAILURE() << *error;
    return std::move(std::get<std::unique_ptr<MemoryAllocator>>(made));
}

// On an error a failure is recorded and a default Allocation is returned, so the test continues.
Allocation must(std::variant<Allocation, std::string> result) {
    if (auto* error = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << *error;
        return {};
    }
    return std::get<Allocation>(result);
}

// Fields in VkMemoryRequirements order; all type bits set by default, so any memory type
// qualifies.
VkMemoryRequirements requirements(VkDeviceSize size, VkDeviceSize alignment, std::uint32_t type_bits = ~0u) {
    return {size, alignment, type_bits};
}

// ---------------------------------------------------------------------------
// A stand-in for the driver's memory calls: one memory type, a chosen
// bufferImageGranularity, handles counted up, failures on request.

struct FakeDriver {
    // Reported as bufferImageGranularity through fake_properties.
    VkDeviceSize granularity = 1024;
    VkMemoryPropertyFlags type_flags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                       VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Each allocation adds 0x10 before use, so the first handle is 0x1010.
    std::uint64_t next_handle = 0x1000;
    // Counts down on each allocate call; allocation fails once it reaches 0.
    int allocations_left = 1 << 30;
    // Handles allocated and not yet freed; fake_free checks every free against this map.
    std::map<std::uint64_t, VkDeviceSize> live;  // handle -> size
    std::vector<std::uint64_t> freed;
    // How many "Destroyed device" lines the log held at each free.
    std::vector<std::size_t> device_lines_at_free;
};
// Global because the driver functions are plain function pointers with no user data.
FakeDriver fake;

// Counts the destruction lines logged so far under ruv::vulkan.
std::size_t destroyed_device_lines() {
    std::size_t count = 0;
    for (const auto& message : capture().messages("ruv::vulkan"))
        if (message.starts_with("Destroyed device: [")) ++count;
    return count;
}

// Everything zero except the chosen granularity.
VKAPI_ATTR void VKAPI_CALL fake_properties(VkPhysicalDevice, VkPhysicalDeviceProperties* properties) {
    *properties = {};
    properties->limits.bufferImageGranularity = fake.granularity;
}
// One memory type with the chosen flags, in one device-local heap of 4 GiB.
VKAPI_ATTR void VKAPI_CALL fake_memory_properties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* properties) {
    *properties = {};
    properties->memoryTypeCount = 1;
    properties->memoryTypes[0] = {fake.type_flags, 0};
    properties->memoryHeapCount = 1;
    properties->memoryHeaps[0] = {VkDeviceSize{1} << 32, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
}
VKAPI_ATTR VkResult VKAPI_CALL fake_allocate(VkDevice, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks*,
                                             VkDeviceMemory* memory) {
    // Post-decrement: with allocations_left at 0 the very first call fails.
    if (fake.allocations_left-- <= 0) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const std::uint64_t handle = fake.next_handle += 0x10;
    fake.live[handle] = info->allocationSize;
    *memory = reinterpret_cast<VkDeviceMemory>(handle);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_free(VkDevice, VkDeviceMemory memory, const VkAllocationCallbacks*) {
    const auto handle = reinterpret_cast<std::uint64_t>(memory);
    // erase returns 0 for a handle that is not live, so a double free or a foreign handle fails
    // the test.
    EXPECT_EQ(fake.live.erase(handle), 1u) << "freed memory that was not live";
    fake.freed.push_back(handle);
    // Recorded at every free for FreesItsBlocksBeforeReleasingTheDevice.
    fake.device_lines_at_free.push_back(destroyed_device_lines());
}
// Mapped blocks are never written through in these tests.
VKAPI_ATTR VkResult VKAPI_CALL fake_map(VkDevice, VkDeviceMemory, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags,
                                        void** data) {
    *data = nullptr;
    // The pointer handed back is null; nothing writes through it.
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_unmap(VkDevice, VkDeviceMemory) {}

AllocatorDescription fake_description(VkDeviceSize granularity, VkDeviceSize block_size) {
    // Resets every counter and the live map, so each description starts with a fresh fake driver.
    fake = FakeDriver{};
    fake.granularity = granularity;
    AllocatorDescription description;
    // Non-null handles; the fake functions ignore them.
    description.instance = reinterpret_cast<VkInstance>(std::uintptr_t{1});
    description.device = reinterpret_cast<VkDevice>(std::uintptr_t{2});
    description.physical_device = reinterpret_cast<VkPhysicalDevice>(std::uintptr_t{3});
    description.device_memblock_size = block_size;
    description.host_memblock_size = block_size;
    // The leak tests rely on this being on unless they turn it off.
    description.debug_settings.log_leaks_on_shutdown = true;
    description.functions =
        MemoryFunctions{fake_properties, fake_memory_properties, fake_allocate, fake_free, fake_map, fake_unmap};
    return description;
}

// ---------------------------------------------------------------------------

TEST(Allocator, LogsItsCreationAndDestruction) {
    // Creates the shared device first, so its own creation lines are cleared below and not
    // counted.
    test_device();
    capture().clear();
    {
        auto allocator = Allocator::create(test_device(), standard_allocator_description(*test_device()));
        EXPECT_EQ(capture().messages("ruv::vulkan"), std::vector<std::string>{"Created allocator"});
    }
    EXPECT_EQ(capture().messages("ruv::vulkan"),
              (std::vector<std::string>{"Created allocator", "Destroyed allocator"}));
}

TEST(Allocator, StandardDescriptionHasTheRendererSettings) {
    const auto description = standard_allocator_description(*test_device());
    EXPECT_EQ(description.instance, test_device()->instance()->handle());
    EXPECT_EQ(description.device, test_device()->handle());
    EXPECT_EQ(description.physical_device, test_device()->physical_device());
    EXPECT_TRUE(description.debug_settings.log_leaks_on_shutdown);
    EXPECT_FALSE(description.debug_settings.log_memory_information);
    EXPECT_FALSE(description.debug_settings.store_stack_traces);
    EXPECT_FALSE(description.debug_settings.log_allocations);
    EXPECT_FALSE(description.debug_settings.log_frees);
    EXPECT_FALSE(description.buffer_device_address);
    EXPECT_EQ(description.device_memblock_size, 268435456u);
    EXPECT_EQ(description.host_memblock_size, 67108864u);
}

TEST(AllocatorDeathTest, UnusableDescriptionStops) {
    // The threadsafe style runs the child by re-executing the test binary, which is safer where
    // threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with code 101 and print the message; the allocator refuses a null
    // device.
    EXPECT_EXIT(
        {
            AllocatorDescription description = standard_allocator_description(*test_device());
            description.device = VK_NULL_HANDLE;
            Allocator::create(test_device(), description);
        },
        testing::ExitedWithCode(101), "Failed to create allocator: no device given");
}

TEST(MemoryAllocator, HonoursAlignmentAndTypeBitsOnLavapipe) {
    // 4 MiB device blocks and 1 MiB host blocks, large enough for the 65536 alignment case.
    auto allocator = make_memory_allocator(small_blocks(4 * 1024 * KiB, 1024 * KiB));
    struct Case {
        VkDeviceSize size, alignment;
        MemoryLocation location;
        bool linear;
    };
    const Case cases[] = {
        {1, 1, MemoryLocation::GpuOnly, false},         {3, 16, MemoryLocation::GpuOnly, true},
        {100, 256, MemoryLocation::GpuOnly, false},     {4097, 4096, MemoryLocation::GpuOnly, true},
        {17, 65536, MemoryLocation::GpuOnly, false},    {5, 64, MemoryLocation::CpuToGpu, true},
        {1000, 1024, MemoryLocation::GpuToCpu, true},   {12, 4, MemoryLocation::GpuToCpu, false},
    };
    std::vector<Allocation> live;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
        VkMemoryRequirements req{};
        // Real requirements name the allowed types; lavapipe has one.
        req = requirements(c.size, c.alignment, 1u);
        Allocation allocation = must(allocator->allocate("Aligned", req, c.location, c.linear,
                                                         AllocationPlacement::Managed));
        EXPECT_EQ(allocation.offset % c.alignment, 0u);
        EXPECT_EQ(allocation.size, c.size);
        EXPECT_EQ(allocation.memory_type_index, 0u);
        EXPECT_TRUE(allocation.id.has_value());
        EXPECT_GT(allocation.id.value_or(0), 0u);
        // Host-visible locations come mapped, device-only ones do not.
        EXPECT_EQ(allocation.mapped != nullptr, c.location != MemoryLocation::GpuOnly);
        live.push_back(allocation);
    }
    // The mapping really is the memory: write through one mapping, read it back.
    for (const Allocation& allocation : live)
        if (allocation.mapped) std::memset(allocation.mapped, 0x5a, allocation.size);
    for (const Allocation& allocation : live)
        if (allocation.mapped) EXPECT_EQ(static_cast<unsigned char*>(allocation.mapped)[allocation.size - 1], 0x5a);
    // free gives nullopt on success and error text otherwise.
    for (const Allocation& allocation : live) EXPECT_EQ(allocator->free(allocation), std::nullopt);
    // All frees done, the allocator must report no live allocations.
    EXPECT_TRUE(allocator->live_allocations().empty());
}

TEST(MemoryAllocator, KeepsLinearAndNonLinearNeighboursOnSeparatePages) {
    // Granularity 1024: byte offset / 1024 is the page, and linear and non-linear allocations may
    // not share one.
    auto allocator = make_memory_allocator(fake_description(1024, 64 * KiB));
    ASSERT_EQ(allocator->buffer_image_granularity(), 1024u);
    auto take = [&](const char* name, VkDeviceSize size, bool linear) {
        return must(allocator->allocate(name, requirements(size, 4), MemoryLocation::GpuOnly, linear,
                                        AllocationPlacement::Managed));
    };
    // A change of kind moves to the next page; the same kind packs tightly.
    const Allocation a = take("a", 100, true);
    const Allocation c = take("c", 100, false);
    const Allocation d = take("d", 100, false);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(c.offset, 1024u);
    EXPECT_EQ(d.offset, 1124u);
    // A linear resource fits beside 'a' as long as it ends before the page of 'c'.
    const Allocation e = take("e", 100, true);
    EXPECT_EQ(e.offset, 100u);
    // A non-linear one cannot go there: it lands after 'd'.
    const Allocation f = take("f", 100, false);
    EXPECT_EQ(f.offset, 1224u);
    // g packs after e at [200, 300) on the linear page 0.
    const Allocation g = take("g", 100, true);
    EXPECT_EQ(g.offset, 200u);
    // Too big for the rest of page 0, and 'f' is non-linear: the next page.
    const Allocation h = take("h", 900, true);
    EXPECT_EQ(h.offset, 2048u);

    // A hole between two linear neighbours on one page takes no non-linear resource.
    ASSERT_EQ(allocator->free(e), std::nullopt);
    const Allocation i = take("i", 50, false);
    // i is non-linear, so it cannot take the hole on page 0.
    EXPECT_GE(i.offset, 1024u);
    EXPECT_NE(i.offset, 100u);
    // Freeing 'c' merges its range with the free rest of page 0; a non-linear
    // resource goes to the page line.
    ASSERT_EQ(allocator->free(c), std::nullopt);
    const Allocation j = take("j", 50, false);
    const Allocation k = take("k", 50, true);
    EXPECT_EQ(j.offset, 1024u);
    // k takes the first free range that fits, the hole at 100.
    EXPECT_EQ(k.offset, 100u) << "the hole left by 'e' takes a linear resource again";
    for (const Allocation& x : {a, d, f, g, h, i, j, k}) EXPECT_EQ(allocator->free(x), std::nullopt);
}

// granularity applies only to the fake driver; the lavapipe case takes the driver's value.
struct RandomCase {
    const char* name;
    bool fake_driver;
    VkDeviceSize granularity;  // for the fake driver
};

class MemoryAllocatorRandom : public testing::TestWithParam<RandomCase> {};

// Random allocations and frees, each checked against a model of live intervals.
TEST_P(MemoryAllocatorRandom, NeverOverlapsAndHonoursAlignmentAndGranularity) {
    const RandomCase& param = GetParam();
    // 1 MiB blocks for both device and host memory.
    const VkDeviceSize block = 1024 * KiB;
    auto allocator = make_memory_allocator(param.fake_driver ? fake_description(param.granularity, block)
                                                             : small_blocks(block, block));
    // The allocator's own value, so the lavapipe case checks the driver's real granularity.
    const VkDeviceSize granularity = allocator->buffer_image_granularity();
    struct Live {
        Allocation allocation;
        bool linear;
        MemoryLocation location;
    };
    std::vector<Live> live;
    // A fixed seed makes every run draw the same sequence.
    std::mt19937 random(1234);
    std::size_t oversize = 0;

    // Checks the fresh allocation against each live one in the same memory: no overlap, distinct
    // identifiers, and different kinds never on one page. With granularity 256, lo at [0, 256)
    // ends on page 0 and hi at 256 starts page 1, which is allowed.
    auto check_against_model = [&](const Live& fresh) {
        const Allocation& x = fresh.allocation;
        for (const Live& other : live) {
            const Allocation& y = other.allocation;
            if (y.memory != x.memory) continue;
            ASSERT_TRUE(x.offset + x.size <= y.offset || y.offset + y.size <= x.offset)
                << "[" << x.offset << ", " << x.offset + x.size << ") overlaps [" << y.offset << ", "
                << y.offset + y.size << ")";
            ASSERT_NE(x.id, y.id) << "identifier reused within a block";
            if (other.linear != fresh.linear) {
                const auto& [lo, hi] = x.offset < y.offset ? std::pair(x, y) : std::pair(y, x);
                ASSERT_NE((lo.offset + lo.size - 1) / granularity, hi.offset / granularity)
                    << "linear and non-linear share a granularity page";
            }
        }
    };

    for (int step = 0; step < 3000; ++step) {
        // About 45% of steps free a random live allocation when any exists.
        const bool do_free = !live.empty() && random() % 100 < 45;
        if (do_free) {
            const std::size_t index = random() % live.size();
            ASSERT_EQ(allocator->free(live[index].allocation), std::nullopt);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
            continue;
        }
        // Alignment is a power of two from 1 to 4096.
        const VkDeviceSize alignment = VkDeviceSize{1} << (random() % 13);
        // One size in eight is up to 256 KiB, the rest up to 8 KiB.
        VkDeviceSize size = 1 + random() % (random() % 8 == 0 ? 256 * KiB : 8 * KiB);
        // About one request in 200 is larger than a block, to exercise oversize blocks.
        if (random() % 200 == 0) {
            size = block + 1 + random() % block;  // larger than any block
            ++oversize;
        }
        const bool linear = random() % 2 == 0;
        // About a third are CpuToGpu, so mapped and unmapped pools both fill.
        const MemoryLocation location = random() % 3 == 0 ? MemoryLocation::CpuToGpu : MemoryLocation::GpuOnly;
        Live fresh{must(allocator->allocate("random", requirements(size, alignment, 1u), location, linear,
                                            AllocationPlacement::Managed)),
                   linear, location};
        ASSERT_NE(fresh.allocation.memory, VkDeviceMemory{VK_NULL_HANDLE});
        ASSERT_EQ(fresh.allocation.offset % alignment, 0u);
        ASSERT_GT(fresh.allocation.id.value_or(0), 0u);
        // Requests that fit a block must end inside it.
        if (size <= block) ASSERT_LE(fresh.allocation.offset + size, block);
        // GpuOnly and CpuToGpu allocations must never share a block.
        for (const Live& other : live)
            if (other.allocation.memory == fresh.allocation.memory)
                ASSERT_EQ(other.location == MemoryLocation::GpuOnly, location == MemoryLocation::GpuOnly)
                    << "mapped and unmapped allocations share a block";
        check_against_model(fresh);
        // An ASSERT inside the lambda only returns from the lambda; this ends the test after a
        // fatal failure there.
        if (testing::Test::HasFatalFailure()) return;
        live.push_back(fresh);
    }
    // Shows the seed drew at least one oversize request, so that path was covered.
    EXPECT_GT(oversize, 0u);

    // The allocator's own view agrees with the model.
    auto reported = allocator->live_allocations();
    ASSERT_EQ(reported.size(), live.size());
    // Memory plus offset identifies an allocation; both lists are sorted before comparing.
    auto key = [](VkDeviceMemory memory, VkDeviceSize offset) {
        return std::pair(reinterpret_cast<std::uint64_t>(memory), offset);
    };
    std::vector<std::pair<std::uint64_t, VkDeviceSize>> model_keys, reported_keys;
    for (const Live& l : live) model_keys.push_back(key(l.allocation.memory, l.allocation.offset));
    for (const auto& r : reported) reported_keys.push_back(key(r.memory, r.offset));
    std::sort(model_keys.begin(), model_keys.end());
    std::sort(reported_keys.begin(), reported_keys.end());
    EXPECT_EQ(model_keys, reported_keys);

    for (const Live& l : live) ASSERT_EQ(allocator->free(l.allocation), std::nullopt);
    // At most one empty block per pool stays.
    EXPECT_LE(allocator->block_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, MemoryAllocatorRandom,
                         testing::Values(RandomCase{"Lavapipe", false, 0}, RandomCase{"Granularity256", true, 256},
                                         RandomCase{"Granularity4096", true, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// 1 MiB blocks of 256-byte-aligned requests: 256 KiB pieces pack at 0, 256 KiB and 512 KiB.
TEST(MemoryAllocator, ReusesFreedSpaceAndMergesNeighbours) {
    auto allocator = make_memory_allocator(small_blocks(1024 * KiB, 1024 * KiB));
    auto take = [&](const char* name, VkDeviceSize size) {
        return must(allocator->allocate(name, requirements(size, 256, 1u), MemoryLocation::GpuOnly, false,
                                        AllocationPlacement::Managed));
    };
    const Allocation a = take("a", 256 * KiB);
    const Allocation b = take("b", 256 * KiB);
    const Allocation c = take("c", 256 * KiB);
    ASSERT_EQ(a.memory, b.memory);
    ASSERT_EQ(b.memory, c.memory);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(b.offset, 256 * KiB);
    EXPECT_EQ(c.offset, 512 * KiB);

    ASSERT_EQ(allocator->free(b), std::nullopt);
    // The freed range [256 KiB, 512 KiB) is the first fit for a request of the same size.
    const Allocation b2 = take("b2", 256 * KiB);
    EXPECT_EQ(b2.memory, a.memory);
    EXPECT_EQ(b2.offset, 256 * KiB) << "the freed range is reused";
    EXPECT_NE(b2.id, b.id) << "a new allocation gets a new identifier";

    // Freeing a, then b2 merges [0, 512 KiB): a request of that size fits there.
    ASSERT_EQ(allocator->free(a), std::nullopt);
    ASSERT_EQ(allocator->free(b2), std::nullopt);
    // 512 KiB fits at 0 only if the two freed neighbours were merged.
    const Allocation ab = take("ab", 512 * KiB);
    EXPECT_EQ(ab.memory, a.memory);
    EXPECT_EQ(ab.offset, 0u);

    // Freeing everything merges the whole block again.
    ASSERT_EQ(allocator->free(ab), std::nullopt);
    ASSERT_EQ(allocator->free(c), std::nullopt);
    // The whole 1 MiB block fits only once every freed range has been merged back.
    const Allocation whole = take("whole", 1024 * KiB);
    EXPECT_EQ(whole.memory, a.memory);
    EXPECT_EQ(whole.offset, 0u);
    EXPECT_EQ(allocator->block_count(), 1u);
    ASSERT_EQ(allocator->free(whole), std::nullopt);
}

TEST(MemoryAllocator, OpensANewBlockWhenOneIsFull) {
    auto allocator = make_memory_allocator(small_blocks(1024 * KiB, 1024 * KiB));
    std::vector<Allocation> first;
    // Four 256 KiB pieces fill the 1 MiB block exactly.
    for (int i = 0; i < 4; ++i)
        first.push_back(must(allocator->allocate("quarter", requirements(256 * KiB, 256, 1u),
                                                 MemoryLocation::GpuOnly, false, AllocationPlacement::Managed)));
    EXPECT_EQ(allocator->block_count(), 1u);
    // No room left in the first block, so a second one is opened.
    const Allocation overflow = must(allocator->allocate("overflow", requirements(256 * KiB, 256, 1u),
                                                         MemoryLocation::GpuOnly, false,
                                                         AllocationPlacement::Managed));
    EXPECT_NE(overflow.memory, first[0].memory);
    EXPECT_EQ(overflow.offset, 0u);
    EXPECT_EQ(allocator->block_count(), 2u);

    // An empty block stays for reuse, but never two of them.
    ASSERT_EQ(allocator->free(overflow), std::nullopt);
    // After freeing overflow its empty block stays; freeing the first four then leaves two empty
    // blocks, and one is released.
    EXPECT_EQ(allocator->block_count(), 2u);
    for (const Allocation& a : first) ASSERT_EQ(allocator->free(a), std::nullopt);
    EXPECT_EQ(allocator->block_count(), 1u);
}

TEST(MemoryAllocator, GivesAnOversizeRequestABlockOfItsOwn) {
    auto allocator = make_memory_allocator(small_blocks(1024 * KiB, 1024 * KiB));
    const Allocation small = must(allocator->allocate("small", requirements(KiB, 256, 1u), MemoryLocation::GpuOnly,
                                                      false, AllocationPlacement::Managed));
    // 3 MiB is larger than any 1 MiB block, so it gets a block of its own.
    const Allocation big = must(allocator->allocate("big", requirements(3 * 1024 * KiB, 256, 1u),
                                                    MemoryLocation::GpuOnly, false, AllocationPlacement::Managed));
    EXPECT_NE(big.memory, small.memory);
    EXPECT_EQ(big.offset, 0u);
    // The oversize allocation is the first in its own block and is expected to get identifier 1,
    // even though small was made first.
    EXPECT_EQ(big.id, std::optional<std::uint64_t>(1));
    EXPECT_EQ(allocator->block_count(), 2u);
    ASSERT_EQ(allocator->free(big), std::nullopt);
    EXPECT_EQ(allocator->block_count(), 1u) << "the oversize block goes with its allocation";
    ASSERT_EQ(allocator->free(small), std::nullopt);
}

TEST(MemoryAllocator, DedicatedAllocationHasMemoryOfItsOwnAndNoIdentifier) {
    auto allocator = make_memory_allocator(small_blocks(1024 * KiB, 1024 * KiB));
    const Allocation dedicated = must(allocator->allocate("dedicated", requirements(4 * KiB, 256, 1u),
                                                          MemoryLocation::GpuOnly, false,
                                                          AllocationPlacement::Dedicated));
    EXPECT_EQ(dedicated.offset, 0u);
    EXPECT_EQ(dedicated.id, std::nullopt);
    // The text is the memory handle, then None for dedicated memory or Some(id) for managed
    // memory.
    EXPECT_EQ(allocation_text(dedicated), handle_text(dedicated.memory) + ", None");
    const Allocation managed = must(allocator->allocate("managed", requirements(4 * KiB, 256, 1u),
                                                        MemoryLocation::GpuOnly, false,
                                                        AllocationPlacement::Managed));
    EXPECT_NE(managed.memory, dedicated.memory) << "nothing else goes into dedicated memory";
    EXPECT_EQ(allocation_text(managed),
              handle_text(managed.memory) + ", Some(" + std::to_string(*managed.id) + ")");
    ASSERT_EQ(allocator->free(dedicated), std::nullopt);
    ASSERT_EQ(allocator->free(managed), std::nullopt);
}

TEST(MemoryAllocator, RefusesBadRequestsAndBadFrees) {
    auto allocator = make_memory_allocator(small_blocks(1024 * KiB, 1024 * KiB));
    auto error_of = [](std::variant<Allocation, std::string> result) {
        return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : std::string("(none)");
    };
    // A size of 0 is refused with the name of the request.
    EXPECT_EQ(error_of(allocator->allocate("empty", requirements(0, 1), MemoryLocation::GpuOnly, false,
                                           AllocationPlacement::Managed)),
              "Invalid allocation \"empty\": size 0");
    // Alignment 3 is not a power of two and is refused.
    EXPECT_EQ(error_of(allocator->allocate("odd", requirements(16, 3), MemoryLocation::GpuOnly, false,
                                           AllocationPlacement::Managed)),
              "Invalid allocation \"odd\": alignment 3 is not a power of two");
    // No type bits set means no memory type qualifies.
    EXPECT_EQ(error_of(allocator->allocate("none", requirements(16, 4, 0u), MemoryLocation::GpuOnly, false,
                                           AllocationPlacement::Managed)),
              "No compatible memory type for \"none\" (memory type bits 0x0, location GpuOnly)");

    const Allocation keep = must(allocator->allocate("keep", requirements(64, 64, 1u), MemoryLocation::GpuOnly,
                                                     false, AllocationPlacement::Managed));
    const Allocation once = must(allocator->allocate("once", requirements(64, 64, 1u), MemoryLocation::GpuOnly,
                                                     false, AllocationPlacement::Managed));
    ASSERT_EQ(allocator->free(once), std::nullopt);
    // A second free of the same allocation finds nothing live at that offset.
    EXPECT_EQ(allocator->free(once), "Failed to free: no live allocation at offset " + std::to_string(once.offset) +
                                         " in memory " + handle_text(once.memory));
    Allocation stranger = keep;
    // A handle this allocator never made.
    stranger.memory = reinterpret_cast<VkDeviceMemory>(std::uintptr_t{0xdead0});
    EXPECT_EQ(allocator->free(stranger), "Failed to free: memory 0xdead0 does not belong to this allocator");
    Allocation stale = keep;
    // The memory and offset match a live allocation but the identifier does not; the free is
    // refused and keep stays live.
    stale.id = *keep.id + 100;
    EXPECT_TRUE(allocator->free(stale).has_value()) << "an identifier that does not match is refused";
    EXPECT_EQ(allocator->live_allocations().size(), 1u);
    ASSERT_EQ(allocator->free(keep), std::nullopt);
}

TEST(MemoryAllocator, ReportsDriverFailureAsText) {
    // Granularity 1 and 64 KiB blocks on the fake driver.
    auto allocator = make_memory_allocator(fake_description(1, 64 * KiB));
    fake.allocations_left = 0;
    auto result = allocator->allocate("starved", requirements(16, 16), MemoryLocation::GpuOnly, false,
                                      AllocationPlacement::Managed);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    // The error names the block size, 65536 bytes (64 KiB), not the 16 bytes asked for, since a
    // whole block is allocated.
    EXPECT_EQ(std::get<std::string>(result),
              "Failed to allocate a memory block of 65536 bytes of memory type 0: VK_ERROR_OUT_OF_DEVICE_MEMORY");
    // The failed block is not counted.
    EXPECT_EQ(allocator->block_count(), 0u);
}

TEST(MemoryAllocator, LeakReportNamesEveryLiveAllocation) {
    capture().clear();
    VkDeviceSize first_offset = 0, second_offset = 0;
    {
        auto allocator = make_memory_allocator(fake_description(1, 64 * KiB));
        // Allocated and freed before shutdown, so it must not appear in the report.
        const Allocation freed = must(allocator->allocate("Freed", requirements(100, 16), MemoryLocation::GpuOnly,
                                                          false, AllocationPlacement::Managed));
        const Allocation first = must(allocator->allocate("Left behind", requirements(300, 16),
                                                          MemoryLocation::GpuOnly, false,
                                                          AllocationPlacement::Managed));
        const Allocation second = must(allocator->allocate("Image", requirements(4096, 256),
                                                           MemoryLocation::GpuOnly, false,
                                                           AllocationPlacement::Managed));
        ASSERT_EQ(allocator->free(freed), std::nullopt);
        first_offset = first.offset;
        second_offset = second.offset;
    }
    std::vector<std::string> warnings;
    for (const auto& line : capture().lines())
        if (line.level == ruv::log::Level::Warn && line.target == "ruv::vulkan::allocator")
            warnings.push_back(line.message);
    // One warning for each allocation left behind; the test expects them in the order they were
    // made.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("\"Left behind\" of 300 bytes at offset " + std::to_string(first_offset)),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[1].find("\"Image\" of 4096 bytes at offset " + std::to_string(second_offset)),
              std::string::npos)
        << warnings[1];
    // The fake driver holds no live memory afterwards, so shutdown freed the blocks despite the
    // leaks.
    EXPECT_TRUE(fake.live.empty()) << "the blocks are freed even with allocations live";
}

TEST(MemoryAllocator, NoLeakReportWhenNotAsked) {
    capture().clear();
    {
        AllocatorDescription description = fake_description(1, 64 * KiB);
        // Leak reporting is off, so the allocation left behind produces no warning.
        description.debug_settings.log_leaks_on_shutdown = false;
        auto allocator = make_memory_allocator(description);
        must(allocator->allocate("quiet", requirements(16, 16), MemoryLocation::GpuOnly, false,
                                 AllocationPlacement::Managed));
    }
    for (const auto& line : capture().lines()) EXPECT_NE(line.level, ruv::log::Level::Warn) << line.message;
}

// The allocator may hold the last reference to its device: its blocks must go
// back before the device is destroyed.
TEST(Allocator, FreesItsBlocksBeforeReleasingTheDevice) {
    auto& vk = VulkanTestDevice::get();
    capture().clear();
    {
        // A device of the test's own, so that its destruction can be observed.
        auto device = Device::create(vk.instance, vk.physical_device, vk.queue_family_index);
        AllocatorDescription description = fake_description(1, 64 * KiB);
        auto allocator = Allocator::create(device, description);
        // From here the allocator's reference is the only one keeping the device alive.
        device.reset();  // the allocator's reference is the last one now
        // A block that stays after its only allocation is freed.
        const Allocation a = must(allocator->allocate("a", requirements(64, 64), MemoryLocation::GpuOnly, false,
                                                      AllocationPlacement::Managed));
        ASSERT_EQ(allocator->free(a), std::nullopt);
        ASSERT_EQ(allocator->block_count(), 1u);
        // Dropping the allocator frees its empty block and then lets the device go.
        allocator.reset();
    }
    // Exactly one block was freed, and at that moment no device destruction had been logged.
    ASSERT_EQ(fake.device_lines_at_free.size(), 1u);
    EXPECT_EQ(fake.device_lines_at_free[0], 0u) << "a memory block was freed after its device was destroyed";
    const auto messages = capture().messages("ruv::vulkan");
    const auto allocator_line = std::find(messages.begin(), messages.end(), "Destroyed allocator");
    const auto device_line = std::find_if(messages.begin(), messages.end(),
                                          [](const std::string& m) { return m.starts_with("Destroyed device: ["); });
    ASSERT_NE(allocator_line, messages.end());
    ASSERT_NE(device_line, messages.end());
    // The allocator's destruction is logged before the device's.
    EXPECT_LT(allocator_line, device_line);
}

// The same on real memory: the validation layer would report memory freed on
// a destroyed device, or a device destroyed with memory still allocated.
TEST(Allocator, RealBlocksGoBackBeforeTheDevice) {
    auto& vk = VulkanTestDevice::get();
    auto device = Device::create(vk.instance, vk.physical_device, vk.queue_family_index);
    auto allocator = Allocator::create(device, standard_allocator_description(*device));
    // The allocator again holds the last reference to the device.
    device.reset();
    const Allocation a = must(allocator->allocate("a", requirements(4096, 256, 1u), MemoryLocation::GpuOnly, false,
                                                  AllocationPlacement::Managed));
    ASSERT_EQ(allocator->free(a), std::nullopt);
    // The block stays after its only allocation is freed, so destroying the allocator still has
    // real memory to give back before the device.
    EXPECT_EQ(allocator->block_count(), 1u);
    allocator.reset();
}

}  // namespace
