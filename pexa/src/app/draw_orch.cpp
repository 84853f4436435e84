/*
 * Builds a chain of compute passes over a shared set of storage images and shows the last image on
 * screen each frame. App::init runs first: it checks every pass index against the image list,
 * creates one image per config at the swapchain extent, moves each image to GENERAL in a single
 * submitted command buffer, and compiles one compute pipeline per pass. Only after all of that
 * succeeds are the layout, images and passes stored on the App. App::render then records the
 * optional clears, the passes in config order with barriers between them, a music resync, and a
 * blit of the last image into the swapchain image, leaving it ready to present. Both steps rely on
 * every image being in GENERAL layout between frames.
 */
#include "pexa/src/app/draw_orch.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <variant>

#include "pexa/src/app/music.hpp"
#include "ruv/src/graphics/renderer.hpp"
#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/log.hpp"
#include "ruv/src/vulkan/command_buffer.hpp"
#include "ruv/src/vulkan/descriptor_set_layout.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/src/vulkan/image.hpp"
#include "ruv/src/vulkan/swapchain.hpp"

namespace pexa::app {
namespace {

constexpr const char* log_target = "pexa::app::draw_orch";
// The same text goes to the log and to the fatal exit, so both report the same cause.
constexpr const char* index_out_of_bounds = "Image index out of bounds, provide enough image resources";

// TRANSFER_SRC | TRANSFER_DST | STORAGE
constexpr VkImageUsageFlags image_usage = 0xB;

// Covers only the first mip level and the first array layer; every clear in this file uses it.
constexpr VkImageSubresourceRange color_range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// Every index of every pass must name an image, inputs included: a shader
// would otherwise read outside its image array.
void check_image_indices(const DrawConfig& config) {
    // With no images, n is 0 and greatest starts at 0, so the check fails even when there are no
    // passes. A config with zero images never gets past init.
    const auto n = static_cast<std::uint32_t>(config.images.size());
    std::uint32_t greatest = 0;
    for (const auto& pass : config.passes) {
        for (auto index : pass.output_indices) greatest = std::max(greatest, index);
        for (auto index : pass.input_indices) greatest = std::max(greatest, index);
    }
    // Example: with 3 images, an index of 3 in any input or output list makes greatest 3, which is
    // not below 3, so the program ends.
    if (greatest >= n) {
        RUV_ERROR(log_target, "{}", index_out_of_bounds);
        ruv::fatal(index_out_of_bounds);
    }
}

// Entries keep the config order, so a pass index n refers to entries[n]. Every image gets the same
// extent and usage flags whatever its config says.
std::vector<ImageEntry> create_image_entries(const ruv::graphics::Renderer& renderer,
                                             const std::vector<ImageConfig>& configs, VkExtent2D extent) {
    std::vector<ImageEntry> entries;
    entries.reserve(configs.size());
    for (const auto& config : configs) {
        auto image = std::make_unique<ruv::vulkan::Image>(renderer.device(), renderer.allocator(), extent.width,
                                                          extent.height, image_usage);
        entries.push_back(ImageEntry{config, std::move(image)});
    }
    return entries;
}

// Moves every image once from UNDEFINED to GENERAL; nothing is cleared.
std::shared_ptr<ruv::vulkan::CommandBuffer> move_images_to_general(const ruv::graphics::Renderer& renderer,
                                                                 const std::vector<ImageEntry>& entries) {
    // A one-off buffer submitted through submit_single_time on the renderer's queue. It is
    // returned so that App::init can hold it until set-up ends.
    auto command_buffer = ruv::vulkan::CommandBuffer::create(renderer.device(), renderer.command_pool());
    command_buffer->begin();
    for (const auto& entry : entries) {
        // Both access masks are zero because nothing has touched the images yet. UNDEFINED as the
        // old layout lets the contents be discarded.
        renderer.transition_image(command_buffer, entry.image->image(), VK_IMAGE_LAYOUT_UNDEFINED,
                                  VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                  VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0);
    }
    command_buffer->end();
    renderer.device()->submit_single_time(renderer.queue(), *command_buffer);
    return command_buffer;
}

// Compiles one pass into the store; a compile error ends the program.
ShaderPass create_shader_pass(ruv::graphics::PipelineStore& store, const PassConfig& pass,
                              const std::shared_ptr<ruv::vulkan::DescriptorSetLayout>& layout,
                              const std::vector<VkPushConstantRange>& ranges, const ruv::vulkan::MacroMap& macros,
                              VkExtent2D extent) {
    ruv::graphics::ComputePipelineConfig config;
    config.shader_path = std::filesystem::path(pass.shader_path);
    config.descriptor_set_layouts = {layout};
    config.push_constant_ranges = ranges;
    config.macros = macros;
    // insert yields either a pipeline key or a PipelineError. The error case ends the program, so
    // the std::get on the key below cannot throw.
    auto result = store.insert(std::move(config));
    if (auto* error = std::get_if<ruv::vulkan::PipelineError>(&result))
        ruv::fatal("Failed to create shader pass", error->debug_text());
    // Counts are fixed here from the extent at creation time; render reuses them unchanged.
    const auto counts = group_counts(pass.dispatch, extent);
    return ShaderPass{pass.input_indices, pass.output_indices, std::get<ruv::graphics::PipelineKey>(result),
                      counts.x, counts.y, counts.z};
}

// The image must already be in TRANSFER_DST_OPTIMAL. Alpha is always 1, so a clear colour only
// sets red, green and blue.
void clear_image(const ruv::vulkan::Device& device, VkCommandBuffer command_buffer, VkImage image, float r, float g,
                 float b) {
    VkClearColorValue color{};
    color.float32[0] = r;
    color.float32[1] = g;
    color.float32[2] = b;
    color.float32[3] = 1.0f;
    device.commands().vkCmdClearColorImage(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1,
                                           &color_range);
}

}  // namespace

// Multiplying by 0.03125 divides by the 32-wide work group, and ceil covers a partial group at the
// edge. For example, 1920 gives 60 groups and 1080 gives 33.75, rounded up to 34.
std::uint32_t full_screen_group_count(std::uint32_t side) {
    const float groups = std::ceil(static_cast<float>(side) * 0.03125f);
    if (std::isnan(groups) || groups < 0.0f) return 0;
    // 4294967040 is the largest float below 2^32. Any larger result would not fit the cast, so it
    // saturates to UINT32_MAX instead.
    if (groups > 4294967040.0f) return 4294967295u;
    return static_cast<std::uint32_t>(groups);
}

// Explicit counts are used as given and ignore the extent. Otherwise the counts cover the extent
// in x and y with a z of 1.
GroupCounts group_counts(const DispatchConfig& dispatch, VkExtent2D extent) {
    if (const auto* explicit_counts = std::get_if<DispatchConfig::Explicit>(&dispatch.value))
        return {explicit_counts->x, explicit_counts->y, explicit_counts->z};
    return {full_screen_group_count(extent.width), full_screen_group_count(extent.height), 1};
}

// The shader's image array size and local size come from the same numbers that drive the binding
// count and the group math.
ruv::vulkan::MacroMap shader_macros(std::uint32_t image_count) {
    ruv::vulkan::MacroMap macros;
    macros.emplace("NUM_IMAGES", std::to_string(image_count));
    macros.emplace("WORKGROUP_SIZE", std::to_string(static_cast<std::int32_t>(workgroup_size)));
    return macros;
}

// Only the first index reaches the shader. For example, {3, 5} gives 3 and {} gives -1.
std::int32_t first_index(const std::vector<std::uint32_t>& indices) {
    return indices.empty() ? -1 : static_cast<std::int32_t>(indices.front());
}

// Splitting off the whole seconds keeps the nanosecond part exact until the final float sum. For
// example, 90.5 s gives 90 + 500000000 / 1e9 = 90.5f. The 24-bit float mantissa still coarsens the
// result as the clock grows.
float render_clock_seconds(std::chrono::nanoseconds elapsed) {
    const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    const auto nanos = static_cast<std::uint32_t>((elapsed - std::chrono::seconds(seconds)).count());
    return static_cast<float>(seconds) + static_cast<float>(nanos) / 1000000000.0f;
}

// Any fatal exit happens before a member changes, so a failed set-up never leaves the App half
// replaced.
void App::init(ruv::graphics::Renderer& renderer) {
    check_image_indices(draw_config);
    const auto image_count = static_cast<std::uint32_t>(draw_config.images.size());

    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    // One array binding at slot 0 holds every image. Its size equals NUM_IMAGES in the shaders,
    // and all passes share it.
    binding.descriptorCount = image_count;
    binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    binding.pImmutableSamplers = nullptr;
    std::vector<VkDescriptorSetLayoutBinding> bindings{binding};
    // Push descriptors are written straight into the command buffer at each dispatch (see
    // bind_push_descriptor_images in render), so no descriptor pool or set is allocated.
    auto layout = ruv::vulkan::DescriptorSetLayout::create_push_descriptor(renderer.device(), bindings);

    const VkExtent2D extent = renderer.swapchain()->extent();
    auto new_images = create_image_entries(renderer, draw_config.images, extent);
    auto one_off = move_images_to_general(renderer, new_images);

    // A single 12-byte range for the compute stage, matching the PushConstants layout checked by
    // the static_asserts.
    std::vector<VkPushConstantRange> ranges{{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(PushConstants)}};
    auto macros = shader_macros(image_count);

    std::vector<ShaderPass> new_passes;
    new_passes.reserve(draw_config.passes.size());
    // Passes are compiled in config order, and render dispatches them in that same order.
    for (const auto& pass : draw_config.passes)
        new_passes.push_back(create_shader_pass(renderer.pipeline_store(), pass, layout, ranges, macros, extent));

    // Only a complete set-up reaches the App.
    descriptor_set_layout.reset();
    descriptor_set_layout = std::move(layout);
    if (images) {
        // Each image is released before the vector that held it is released.
        for (auto& entry : *images) entry.image.reset();
        images.reset();
    }
    images = std::move(new_images);
    passes.reset();
    passes = std::move(new_passes);

    // Music only starts when the audio config names a file.
    if (std::holds_alternative<AudioConfig::File>(audio_config.value)) start_music();

    macros.clear();
    ranges.clear();
    one_off.reset();
}

// Requires a completed init. Every image must be in GENERAL on entry, and each one is returned to
// GENERAL before the method ends.
void App::render(const ruv::graphics::Renderer& renderer,
                 const std::shared_ptr<ruv::vulkan::CommandBuffer>& command_buffer, VkImage swapchain_image) {
    if (!images || !passes) ruv::fatal("App::render called before App::init");
    const auto& device = *renderer.device();
    const auto& commands = device.commands();
    const VkCommandBuffer cb = command_buffer->handle();

    for (const auto& entry : *images) {
        const VkImage image = entry.image->image();
        // The old layout is GENERAL, not UNDEFINED, so an image without a clear colour keeps what
        // the previous frame left in it.
        renderer.transition_image(command_buffer, image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                  VK_ACCESS_TRANSFER_WRITE_BIT);
        if (entry.config.clear_color) {
            const auto& c = *entry.config.clear_color;
            clear_image(device, cb, image, c[0], c[1], c[2]);
        }
        // The destination access covers shader reads and writes, which also orders the first pass
        // after the clears.
        renderer.transition_image(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    }

    // One reading for every pass of the frame.
    const float time = render_clock_seconds(std::chrono::steady_clock::now() - renderer.start_time());

    std::vector<const ruv::vulkan::Image*> image_list;
    image_list.reserve(images->size());
    // Every pass binds the whole list; the shader picks its images through the indices in the push
    // constants.
    for (const auto& entry : *images) image_list.push_back(entry.image.get());

    // A barrier goes only between dispatches. The first pass is ordered by the transitions above.
    bool dispatched = false;
    for (const auto& pass : *passes) {
        auto pipeline = renderer.pipeline_store().get(pass.pipeline_key);
        // A key for which the store returns no pipeline is skipped with neither a barrier nor a
        // dispatch.
        if (!pipeline) continue;
        if (dispatched) {
            VkMemoryBarrier barrier{};
            barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
            barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
            commands.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0,
                                          nullptr);
        }
        command_buffer->bind_pipeline(*pipeline);
        // Every pass gets the same time value read above, plus its own first input and first
        // output index.
        const PushConstants constants{time, first_index(pass.input_indices), first_index(pass.output_indices)};
        command_buffer->push_constants(*pipeline, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                       std::as_bytes(std::span(&constants, 1)));
        command_buffer->bind_push_descriptor_images(*pipeline, image_list);
        command_buffer->dispatch(pass.group_count_x, pass.group_count_y, pass.group_count_z);
        dispatched = true;
    }

    // The music drift check happens once per frame, after the passes are recorded.
    if (sink) resync_music(renderer);

    if (images->empty()) ruv::fatal("No images found to output");
    // The last image in the config list is the one shown on screen.
    const ruv::vulkan::Image& last = *images->back().image;
    const VkImage last_image = last.image();

    renderer.transition_image(command_buffer, last_image, VK_IMAGE_LAYOUT_GENERAL,
                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_ACCESS_TRANSFER_READ_BIT);
    // Starting from UNDEFINED discards whatever the swapchain image held before.
    renderer.transition_image(command_buffer, swapchain_image, VK_IMAGE_LAYOUT_UNDEFINED,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
    // Any part of the swapchain image the blit does not reach is left black.
    clear_image(device, cb, swapchain_image, 0.0f, 0.0f, 0.0f);
    // The layout stays the same; this transition only orders the clear's writes before the blit's
    // writes.
    renderer.transition_image(command_buffer, swapchain_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_ACCESS_TRANSFER_WRITE_BIT);

    // Source and destination regions are equal, so the blit copies pixel for pixel with no
    // scaling, and NEAREST never blends.
    const auto w = static_cast<std::int32_t>(last.width());
    const auto h = static_cast<std::int32_t>(last.height());
    VkImageBlit region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.srcOffsets[0] = {0, 0, 0};
    region.srcOffsets[1] = {w, h, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstOffsets[0] = {0, 0, 0};
    region.dstOffsets[1] = {w, h, 1};
    commands.vkCmdBlitImage(cb, last_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, swapchain_image,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_NEAREST);

    renderer.transition_image(command_buffer, swapchain_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, 0);
    // Restores GENERAL so the next frame's transitions, which take GENERAL as the old layout, hold
    // true.
    renderer.transition_image(command_buffer, last_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                              VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                              VK_ACCESS_TRANSFER_READ_BIT, 0);
}

}  // namespace pexa::app
