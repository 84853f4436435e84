// Storage images, descriptor set layouts, the command pool and command buffers
// on lavapipe, ending with a pushed-descriptor dispatch whose output is read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ruv/src/vulkan/allocator.hpp"
#include "ruv/src/vulkan/command_buffer.hpp"
#include "ruv/src/vulkan/command_pool.hpp"
#include "ruv/src/vulkan/compute_pipeline.hpp"
#include "ruv/src/vulkan/descriptor_set_layout.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/src/vulkan/image.hpp"
#include "ruv/tests/support/log_capture.hpp"
#include "ruv/tests/support/vulkan_test_device.hpp"

namespace {

using ruv::testing::LogCapture;
using ruv::testing::VulkanTestDevice;
using namespace ruv::vulkan;

constexpr VkImageUsageFlags storage_usage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
// Must equal the shader's images[3] array size and the descriptor count in image_array_binding.
// The dispatch test makes this many images and this many copy regions in the readback buffer.
constexpr std::uint32_t image_count = 3;

// Tests reach the log capture and the shared device only through these helpers. Before the part
// they check, they clear the capture so earlier messages do not count.
LogCapture& capture() { return LogCapture::install(); }
VulkanTestDevice& vk() { return VulkanTestDevice::get(); }
std::shared_ptr<Device> device() { return vk().device; }

// Each call makes a fresh allocator on the shared device, so live_allocations and the "Destroyed
// allocator" line in each test belong to that test alone.
std::shared_ptr<Allocator> make_allocator() {
    return Allocator::create(device(), standard_allocator_description(*device()));
}

// Only messages under the ruv::vulkan target are returned. Several tests compare this list for
// exact equality, so any other such message logged between a clear and a check would make them
// fail.
std::vector<std::string> vulkan_lines() { return capture().messages("ruv::vulkan"); }

// Counts the lines that begin with the prefix. Tests use this where the handles or the order are
// not known up front, such as the six images of the move test.
std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// ---------------------------------------------------------------------------
// A compute shader writing three storage images, compiled once per run.

constexpr const char* shader_source = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, rgba8) uniform writeonly image2D images[3];
layout(push_constant) uniform Push { uint value; } push;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    vec4 c = vec4(float(p.x) / 255.0, float(p.y) / 255.0, float(push.value) / 255.0, 1.0);
    imageStore(images[0], p, c);
    imageStore(images[1], p, c.bgra);
    imageStore(images[2], p, vec4(float(push.value + 1u) / 255.0));
}
)";

// The function-local static compiles the shader once per process. It writes the GLSL under
// RESOURCES_WORK_DIR and runs GLSLANG_VALIDATOR with -V to emit SPIR-V into fill.spv. Compiler
// output goes to glslang.log instead of the test output. On failure it records a test failure and
// caches an empty vector, which every later TestPipeline then receives.
const std::vector<std::uint32_t>& shader_words() {
    static const std::vector<std::uint32_t> words = [] {
        const std::filesystem::path dir = std::filesystem::path(RESOURCES_WORK_DIR) / "resources_shader";
        std::filesystem::create_directories(dir);
        const auto source = dir / "fill.comp";
        const auto spirv = dir / "fill.spv";
        std::ofstream(source) << shader_source;
        const std::string command = std::string(GLSLANG_VALIDATOR) + " -V -o " + spirv.string() + " " +
                                    source.string() + " > " + (dir / "glslang.log").string() + " 2>&1";
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "glslangValidator failed: " << command;
            return std::vector<std::uint32_t>{};
        }
        std::ifstream in(spirv, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // SPIR-V is a stream of 32-bit words, so the byte count is divided by four. Copying into
        // uint32 storage gives pCode the word-aligned data Vulkan requires.
        std::vector<std::uint32_t> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }();
    return words;
}

// One binding at slot 0 holding image_count storage images, visible to the compute stage, with no
// immutable samplers. This matches the shader's binding = 0 images[3] declaration.
std::vector<VkDescriptorSetLayoutBinding> image_array_binding() {
    return {{0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, image_count, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
}

// A compute pipeline made with raw calls that counts its own destruction.
class TestPipeline final : public Pipeline, public Resource, public std::enable_shared_from_this<TestPipeline> {
public:
    // Builds a shader module from shader_words, a pipeline layout with the given set layout and a
    // 4-byte push range, then the compute pipeline. The module is destroyed as soon as the
    // pipeline exists, since the pipeline no longer needs it. destroyed points at a counter owned
    // by the caller, here the fixture, which outlives every pipeline.
    TestPipeline(std::shared_ptr<Device> device, const DescriptorSetLayout& set_layout, int* destroyed)
        : device_(std::move(device)), destroyed_(destroyed) {
        const DeviceCommands& f = device_->commands();
        const auto& words = shader_words();
        VkShaderModuleCreateInfo module_info{};
        module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        module_info.codeSize = words.size() * 4;
        module_info.pCode = words.data();
        VkShaderModule module = VK_NULL_HANDLE;
        check(f.vkCreateShaderModule(device_->handle(), &module_info, nullptr, &module), "test shader module");

        // Copied into a local so that pSetLayouts has an address to point at.
        VkDescriptorSetLayout set_layout_handle = set_layout.handle();
        // Stage, offset 0, size 4: exactly the shader's Push block, which holds one uint.
        VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
        VkPipelineLayoutCreateInfo layout_info{};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &set_layout_handle;
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &range;
        check(f.vkCreatePipelineLayout(device_->handle(), &layout_info, nullptr, &layout_), "test layout");

        VkComputePipelineCreateInfo info{};

        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = "main";
        info.layout = layout_;
        check(f.vkCreateComputePipelines(device_->handle(), VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_),
              "test pipeline");
        f.vkDestroyShaderModule(device_->handle(), module, nullptr);
    }
    // Destroys the pipeline before its layout and then bumps the counter. Tests read the counter
    // to see the exact moment the last owner lets go.
    ~TestPipeline() override {
        device_->commands().vkDestroyPipeline(device_->handle(), pipeline_, nullptr);
        device_->commands().vkDestroyPipelineLayout(device_->handle(), layout_, nullptr);
        ++*destroyed_;
    }
    VkPipeline handle() const noexcept override { return pipeline_; }
    VkPipelineBindPoint bind_point() const noexcept override { return VK_PIPELINE_BIND_POINT_COMPUTE; }
    VkPipelineLayout layout() const noexcept override { return layout_; }
    // Hands out a shared owner of this object. The command buffer tests show that each bind holds
    // one, since two binds make use_count 3. shared_from_this works only because make_pipeline
    // creates the object with make_shared. The const_pointer_cast exists because this method is
    // const.
    std::shared_ptr<Resource> as_resource() const override {
        return std::const_pointer_cast<TestPipeline>(shared_from_this());
    }

private:
    // Holding the device keeps it alive for the destroy calls in the destructor.
    std::shared_ptr<Device> device_;
    int* destroyed_;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
};

// ---------------------------------------------------------------------------
// Images

TEST(Image, LogsCreationAndDestructionWithTheSameHandles) {
    // The allocator is created before clearing, so its own messages stay out of the checked lines.
    auto allocator = make_allocator();
    capture().clear();
    std::string image_text, memory_text;
    {
        Image image(device(), allocator, 64, 32, storage_usage);
        image_text = handle_text(image.image());
        ASSERT_TRUE(image.allocation().has_value());
        const Allocation& allocation = *image.allocation();
        ASSERT_TRUE(allocation.id.has_value()) << "a managed allocation has an identifier";
        // The destruction line names the memory handle followed by ", Some(id)". That text is
        // built here while the allocation is still reachable.
        memory_text = handle_text(allocation.memory) + ", Some(" + std::to_string(*allocation.id) + ")";
        // Creation logs a single line naming only the image, even though a view and a sampler are
        // also made.
        EXPECT_EQ(vulkan_lines(), std::vector<std::string>{"Created image: [" + image_text + "]"});
        EXPECT_EQ(image.width(), 64u);
        EXPECT_EQ(image.height(), 32u);
        EXPECT_NE(image.view(), VkImageView{VK_NULL_HANDLE});
        EXPECT_NE(image.sampler(), VkSampler{VK_NULL_HANDLE});
        EXPECT_EQ(allocator->live_allocations().size(), 1u);
        EXPECT_EQ(allocator->live_allocations()[0].name, "Image");
        EXPECT_FALSE(allocator->live_allocations()[0].linear);
        // Cleared so that, after the scope closes, only destruction lines remain. The memory line
        // comes before the image line.
        capture().clear();
    }
    EXPECT_EQ(vulkan_lines(), (std::vector<std::string>{"Destroyed image memory: [" + memory_text + "]",
                                                        "Destroyed image: [" + image_text + "]"}));
    EXPECT_TRUE(allocator->live_allocations().empty());
}

// Widths 16 to 19 give four different images. Sorting the (memory, id) pairs puts equal pairs next
// to each other, so adjacent_find returning end means all four pairs differ. Two images sharing
// one memory block still pass if their ids differ.
TEST(Image, DistinctImagesGetDistinctIdentifiers) {
    auto allocator = make_allocator();
    std::vector<Image> images;
    for (int i = 0; i < 4; ++i) images.emplace_back(device(), allocator, 16 + i, 16, storage_usage);
    std::vector<std::pair<VkDeviceMemory, std::uint64_t>> ids;
    for (const Image& image : images) ids.emplace_back(image.allocation()->memory, *image.allocation()->id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// The five emplace_backs make the vector reallocate and move its Images. Six images are created in
// all: five plus the 4x4. The counts of six show that moved-from objects log and free nothing.
TEST(Image, MovedImagesAreDestroyedOnce) {
    auto allocator = make_allocator();
    capture().clear();
    {
        std::vector<Image> images;
        for (int i = 0; i < 5; ++i) images.emplace_back(device(), allocator, 8, 8, storage_usage);  // regrows
        Image moved = std::move(images.back());
        images.pop_back();
        Image assigned(device(), allocator, 4, 4, storage_usage);
        const std::string replaced = handle_text(assigned.image());
        // Move assignment destroys the target's own 4x4 image before taking the 8x8 one. That is
        // why the last line names the replaced handle and the width becomes 8.
        assigned = std::move(moved);  // destroys the 4x4 one now
        const auto lines = vulkan_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Destroyed image: [" + replaced + "]");
        EXPECT_EQ(assigned.width(), 8u);
    }
    const auto lines = vulkan_lines();
    EXPECT_EQ(count_starting(lines, "Created image: ["), 6u);
    EXPECT_EQ(count_starting(lines, "Destroyed image memory: ["), 6u);
    EXPECT_EQ(count_starting(lines, "Destroyed image: ["), 6u);
    EXPECT_TRUE(allocator->live_allocations().empty());
}

// Each image holds a shared owner of the allocator. Dropping the local pointer destroys nothing
// until the last image goes, so "Destroyed allocator" is the final line.
TEST(Image, TheAllocatorGoesAfterEveryImage) {
    capture().clear();
    {
        auto allocator = make_allocator();
        std::vector<Image> images;
        for (int i = 0; i < 3; ++i) images.emplace_back(device(), allocator, 32, 32, storage_usage);
        allocator.reset();  // the images keep it alive
        EXPECT_EQ(count_starting(vulkan_lines(), "Destroyed allocator"), 0u);
    }
    const auto lines = vulkan_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Destroyed allocator");
    EXPECT_EQ(count_starting(lines, "Destroyed image: ["), 3u);
    // Nothing was live when the allocator went, so there is no leak report.
    for (const auto& line : capture().lines()) EXPECT_NE(line.level, ruv::log::Level::Warn) << line.message;
}

// The weak pointer stays valid only because the image took ownership of the moved allocator.
// device() returns the same shared device the image was given.
TEST(Image, ImageKeepsItsAllocatorAndDeviceAlive) {
    auto allocator = make_allocator();
    std::weak_ptr<Allocator> weak = allocator;
    Image image(device(), std::move(allocator), 8, 8, storage_usage);
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(image.allocator(), weak.lock());
    EXPECT_EQ(image.device(), device());
}

// ---------------------------------------------------------------------------
// Descriptor set layouts

TEST(DescriptorSetLayout, LogsBareCreationAndBracketedDestruction) {
    capture().clear();
    std::string text;
    {
        // Zero flags and no bindings. Creation is logged with the bare handle, destruction with
        // the handle in brackets.
        auto layout = DescriptorSetLayout::create(device(), 0, {});
        text = handle_text(layout->handle());
        EXPECT_EQ(vulkan_lines(), std::vector<std::string>{"Created descriptor set layout: " + text});
    }
    EXPECT_EQ(vulkan_lines(), (std::vector<std::string>{"Created descriptor set layout: " + text,
                                                        "Destroyed descriptor set layout: [" + text + "]"}));
}

// The list holds three copies of one shared pointer. Closing the scope drops the fourth without
// destroying anything. release_layout_list must empty the list and so destroy the layout exactly
// once.
TEST(DescriptorSetLayout, ReleasingAListDestroysASharedLayoutOnce) {
    capture().clear();
    auto bindings = image_array_binding();
    std::vector<std::shared_ptr<DescriptorSetLayout>> list;
    {
        auto layout = DescriptorSetLayout::create_push_descriptor(device(), bindings);
        for (int i = 0; i < 3; ++i) list.push_back(layout);
    }
    EXPECT_EQ(count_starting(vulkan_lines(), "Destroyed descriptor set layout"), 0u);
    release_layout_list(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(count_starting(vulkan_lines(), "Destroyed descriptor set layout"), 1u);
}

// ---------------------------------------------------------------------------
// Command pool and command buffers

TEST(CommandPool, LogsBareCreationAndBracketedDestruction) {
    capture().clear();
    std::string text;
    {
        CommandPool pool(device(), vk().queue_family_index);
        text = handle_text(pool.handle());
        EXPECT_EQ(vulkan_lines(), std::vector<std::string>{"Created command pool: " + text});
        // Buffers allocated from it are not freed one by one: the pool takes them along.
        auto a = CommandBuffer::create(device(), pool);
        // The expected lines show that creating and resetting these two buffers logs nothing.
        auto b = CommandBuffer::create(device(), pool);
        a.reset();
        b.reset();
    }
    EXPECT_EQ(vulkan_lines(), (std::vector<std::string>{"Created command pool: " + text,
                                                        "Destroyed command pool: [" + text + "]"}));
}

// gtest builds a new fixture object for each test, so destroyed starts at 0 every time. Members
// initialize in declaration order: layout, then pool. Pipelines and buffers made in a test body
// are locals destroyed before the fixture.
class CommandBufferTest : public testing::Test {
protected:
    std::shared_ptr<DescriptorSetLayout> layout =
        DescriptorSetLayout::create_push_descriptor(device(), image_array_binding());
    CommandPool pool{device(), vk().queue_family_index};
    int destroyed = 0;

    // make_shared is required here, because as_resource calls shared_from_this.
    std::shared_ptr<TestPipeline> make_pipeline() {
        return std::make_shared<TestPipeline>(device(), *layout, &destroyed);
    }
};

TEST_F(CommandBufferTest, BeginOnANewBufferReleasesNothing) {
    auto buffer = CommandBuffer::create(device(), pool);
    EXPECT_EQ(buffer->tracked_count(), 0u);
    buffer->begin();
    EXPECT_EQ(buffer->tracked_count(), 0u);
    buffer->end();
}

// Binding the same pipeline twice tracks it twice, with no deduplication. That gives a tracked
// count of 2 and use_count 3: the local plus two tracked references. Dropping the local leaves the
// pipeline alive until begin clears the tracked list.
TEST_F(CommandBufferTest, KeepsEveryBindUntilTheNextBegin) {
    auto buffer = CommandBuffer::create(device(), pool);
    auto pipeline = make_pipeline();
    buffer->begin();
    buffer->bind_pipeline(*pipeline);
    buffer->bind_pipeline(*pipeline);
    EXPECT_EQ(buffer->tracked_count(), 2u);
    EXPECT_EQ(pipeline.use_count(), 3);
    buffer->end();
    EXPECT_EQ(buffer->tracked_count(), 2u) << "end releases nothing";

    pipeline.reset();
    EXPECT_EQ(destroyed, 0);
    // Begun and ended, never submitted: the next begin still releases.
    buffer->begin();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(buffer->tracked_count(), 0u);
    buffer->end();
}

// Destroying the buffer, its last owner, releases its tracked references, so the pipeline dies
// with it.
TEST_F(CommandBufferTest, LastReleaseReleasesTrackedPipelines) {
    auto buffer = CommandBuffer::create(device(), pool);
    auto pipeline = make_pipeline();
    std::weak_ptr<TestPipeline> weak = pipeline;
    buffer->begin();
    buffer->bind_pipeline(*pipeline);
    buffer->end();
    pipeline.reset();
    EXPECT_FALSE(weak.expired());
    buffer.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(destroyed, 1);
}

// A pipeline replaced between frames lives until every buffer that bound it is begun again.
TEST_F(CommandBufferTest, ReplacedPipelineLivesUntilEveryBufferIsBegunAgain) {
    auto first = CommandBuffer::create(device(), pool);
    auto second = CommandBuffer::create(device(), pool);
    auto old_pipeline = make_pipeline();
    for (auto* buffer : {&first, &second}) {
        (*buffer)->begin();
        (*buffer)->bind_pipeline(*old_pipeline);
        (*buffer)->end();
    }
    old_pipeline = make_pipeline();  // the store's reload
    first->begin();
    EXPECT_EQ(destroyed, 0);
    first->bind_pipeline(*old_pipeline);
    first->end();
    second->begin();
    EXPECT_EQ(destroyed, 1);
    second->end();
}

// Several images pushed as one storage-image array, push constants and a
// dispatch, submitted once; the images are read back.
TEST_F(CommandBufferTest, PushedImagesAreWrittenByADispatch) {
    // Each workgroup covers 8x8 pixels, so a dispatch of 16/8 by 8/8 gives 2x1 groups: exactly the
    // 16x8 pixels.
    constexpr std::uint32_t width = 16, height = 8;
    constexpr std::uint32_t value = 7;
    const DeviceCommands& f = device()->commands();
    auto allocator = make_allocator();
    std::vector<Image> images;
    for (std::uint32_t i = 0; i < image_count; ++i) images.emplace_back(device(), allocator, width, height, storage_usage);

    // A host-readable buffer for all three images, from the same allocator.
    const VkDeviceSize image_bytes = width * height * 4;
    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = image_bytes * image_count;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer readback = VK_NULL_HANDLE;
    ASSERT_EQ(f.vkCreateBuffer(device()->handle(), &buffer_info, nullptr, &readback), VK_SUCCESS);
    VkMemoryRequirements requirements{};
    f.vkGetBufferMemoryRequirements(device()->handle(), readback, &requirements);
    auto allocated = allocator->allocate("Readback", requirements, MemoryLocation::GpuToCpu, true,
                                         AllocationPlacement::Managed);
    // The allocator returns either an Allocation or an error string, which is printed when the
    // assertion fails.
    ASSERT_TRUE(std::holds_alternative<Allocation>(allocated)) << std::get<std::string>(allocated);
    const Allocation memory = std::get<Allocation>(allocated);
    ASSERT_NE(memory.mapped, nullptr);
    ASSERT_EQ(f.vkBindBufferMemory(device()->handle(), readback, memory.memory, memory.offset), VK_SUCCESS);
    // Zeroed first, because a zero byte never matches an expected texel: every expected pixel has
    // alpha 255 or all channels 8. An image left unwritten therefore shows up as mismatches.
    std::memset(memory.mapped, 0, buffer_info.size);

    auto pipeline = make_pipeline();
    auto buffer = CommandBuffer::create(device(), pool);
    buffer->begin();

    // Moving from UNDEFINED to GENERAL discards any earlier contents, and storage image writes
    // need the GENERAL layout. The source access is 0 because nothing wrote the images before this
    // point.
    std::vector<VkImageMemoryBarrier> to_general;
    for (const Image& image : images) {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = 0;
        barrier.dstAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image.image();
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        to_general.push_back(barrier);
    }
    f.vkCmdPipelineBarrier(buffer->handle(), VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                           VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr,
                           static_cast<std::uint32_t>(to_general.size()), to_general.data());

    // Binding the pipeline is what makes the buffer track it. The push constant carries 7, and all
    // three images go into binding 0 as one array before the dispatch.
    buffer->bind_pipeline(*pipeline);
    const std::uint32_t push = value;
    buffer->push_constants(*pipeline, VK_SHADER_STAGE_COMPUTE_BIT, 0, std::as_bytes(std::span(&push, 1)));
    std::vector<const Image*> pushed;
    for (const Image& image : images) pushed.push_back(&image);
    buffer->bind_push_descriptor_images(*pipeline, pushed);
    buffer->dispatch(width / 8, height / 8, 1);

    // Copies keep each barrier's image and range. Only the layouts and access masks change, to
    // order the shader writes before the transfer reads.
    std::vector<VkImageMemoryBarrier> to_transfer = to_general;
    for (auto& barrier : to_transfer) {
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    }
    f.vkCmdPipelineBarrier(buffer->handle(), VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           0, 0, nullptr, 0, nullptr, static_cast<std::uint32_t>(to_transfer.size()),
                           to_transfer.data());
    // Image i lands at byte i*512. bufferRowLength stays 0, so rows are tightly packed at the
    // image width.
    for (std::uint32_t i = 0; i < image_count; ++i) {
        VkBufferImageCopy region{};
        region.bufferOffset = i * image_bytes;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        f.vkCmdCopyImageToBuffer(buffer->handle(), images[i].image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback,
                                 1, &region);
    }
    // Makes the transfer writes into the whole readback buffer visible to host reads.
    VkBufferMemoryBarrier to_host{};
    to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.buffer = readback;
    to_host.size = VK_WHOLE_SIZE;
    f.vkCmdPipelineBarrier(buffer->handle(), VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                           nullptr, 1, &to_host, 0, nullptr);
    buffer->end();
    // The reads below assume the submission has finished once this call returns.
    device()->submit_single_time(vk().queue, *buffer);

    // The shader stores (x, y, 7, 255) into image 0 and the bgra swizzle (7, y, x, 255) into image
    // 1. Image 2 gets (7+1)/255 in every channel, stored as 8. Pixel (3,5), for example, reads
    // 3,5,7,255, then 7,5,3,255, then 8,8,8,8.
    const auto* bytes = static_cast<const std::uint8_t*>(memory.mapped);
    int mismatches = 0;
    for (std::uint32_t i = 0; i < image_count; ++i) {
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                // For image 1, pixel (3,5), the offset is 512 + (5*16+3)*4 = 844.
                const std::uint8_t* p = bytes + i * image_bytes + (y * width + x) * 4;
                std::array<std::uint32_t, 4> expected{};
                if (i == 0) expected = {x, y, value, 255};
                if (i == 1) expected = {value, y, x, 255};
                if (i == 2) expected = {value + 1, value + 1, value + 1, value + 1};
                const std::array<std::uint32_t, 4> got{p[0], p[1], p[2], p[3]};
                // Every mismatch is counted, but only the first five are reported, to keep the
                // output short.
                if (got != expected && ++mismatches <= 5)
                    ADD_FAILURE() << "image " << i << " pixel (" << x << ", " << y << "): got " << got[0] << ","
                                  << got[1] << "," << got[2] << "," << got[3] << " expected " << expected[0] << ","
                                  << expected[1] << "," << expected[2] << "," << expected[3];
            }
        }
    }
    EXPECT_EQ(mismatches, 0);

    // The pipeline stays alive through the submission and goes at the next begin.
    pipeline.reset();
    // After submission the buffer still tracks the pipeline. Only the next begin releases it.
    EXPECT_EQ(destroyed, 0);
    buffer->begin();
    EXPECT_EQ(destroyed, 1);
    buffer->end();

    // The buffer is destroyed before its memory goes back to the allocator, and the test expects
    // free to return nullopt.
    f.vkDestroyBuffer(device()->handle(), readback, nullptr);
    EXPECT_EQ(allocator->free(memory), std::nullopt);
}

}  // namespace
