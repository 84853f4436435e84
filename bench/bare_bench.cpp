// Bare harness: the production's frame with nothing of the framework's frame
// loop or the engine around it. Our Vulkan wrappers bring the objects up; each
// frame then records, with raw calls through the device's function table, the
// same barriers, clears, five dispatches of the same SPIR-V (same macros,
// layout and push constants) and the same blit, and submits and presents it.
// --from S --window S: the measured stretch of the render clock, which starts
// where the Renderer's does (before images and pipelines); prints the frame
// interval and main-thread CPU.
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "bench/common.hpp"
#include "pexa/src/app/draw_orch.hpp"
#include "ruv/src/app/app.hpp"
#include "ruv/src/app/logger.hpp"
#include "ruv/src/app/window.hpp"
#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/vulkan/allocator.hpp"
#include "ruv/src/vulkan/command_buffer.hpp"
#include "ruv/src/vulkan/command_pool.hpp"
#include "ruv/src/vulkan/compute_pipeline.hpp"
#include "ruv/src/vulkan/descriptor_set_layout.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/src/vulkan/image.hpp"
#include "ruv/src/vulkan/instance.hpp"
#include "ruv/src/vulkan/surface.hpp"
#include "ruv/src/vulkan/swapchain.hpp"

namespace {

using bench::mono_ns;
using bench::thread_cpu_ns;
namespace vk = ruv::vulkan;

// Converts a nanosecond difference from mono_ns or thread_cpu_ns into the milliseconds the Series
// figures are kept in; for example 16666667 ns gives 16.666667 ms.
double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Holds every Vulkan object of the harness. bring_up fills it once, on the Resumed notification,
// and draw then records, submits and presents one frame per poll. The per-frame command buffers,
// semaphores and fences all have one entry per swapchain image.
struct Bare {
    // Optional because the window can only be built once the event loop hands over an
    // ActiveEventLoop in bring_up.
    std::optional<ruv::app::Window> window;
    vk::Entry entry;
    std::shared_ptr<vk::Instance> instance;
    std::optional<vk::Surface> surface;
    std::shared_ptr<vk::Device> device;
    // Queue 0 of the chosen family; it carries the one-off layout transition, every frame's submit
    // and every present.
    VkQueue queue = VK_NULL_HANDLE;
    std::optional<vk::CommandPool> pool;
    std::shared_ptr<vk::Allocator> allocator;
    std::shared_ptr<vk::Swapchain> swapchain;
    // One entry per swapchain image. draw indexes these and the fences by the frame slot, but
    // render_finished by the acquired image index.
    std::vector<std::shared_ptr<vk::CommandBuffer>> command_buffers;
    std::vector<VkSemaphore> image_available, render_finished;
    std::vector<VkFence> fences;
    std::shared_ptr<vk::DescriptorSetLayout> layout;
    std::vector<std::unique_ptr<vk::Image>> images;
    std::vector<std::shared_ptr<vk::ComputePipeline>> pipelines;
    // Work-group grid computed from the first pass's dispatch description and used for every
    // pass's dispatch.
    std::uint32_t groups_x = 0, groups_y = 0;
    // Frame slot, cycling through 0..n-1 where n is the swapchain image count.
    std::size_t frame = 0;
    // Zero of the render clock. Both the push-constant time in draw and the measured window in
    // main read it.
    std::chrono::steady_clock::time_point start;

    // Records one image memory barrier over mip 0, layer 0 of the colour aspect, with no
    // queue-family transfer. It serves both the offscreen images and the swapchain images.
    void barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags src_stage,
                 VkPipelineStageFlags dst_stage, VkAccessFlags src, VkAccessFlags dst) const {
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.srcAccessMask = src;
        b.dstAccessMask = dst;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        device->commands().vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
    }

    // The order is fixed by dependencies: the surface needs the instance and window info, the
    // device needs the physical device picked for that surface, and the swapchain needs surface,
    // device and physical device.
    void bring_up(ruv::platform::ActiveEventLoop& active, const bench::Description& d) {
        window.emplace(active, "ruv", d.app_config.width, d.app_config.height, d.app_config.fullscreen);
        const ruv::app::WindowInfo info = ruv::app::window_info(*window);
        entry = vk::Entry::load();
        instance = vk::Instance::create(entry, info.display_handle.kind);
        surface.emplace(entry, *instance, info);
        // The returned queue family is reused for the device, the queue and the command pool.
        const auto [physical, family] = vk::pick_physical_device(*instance, entry, surface->handle());
        device = vk::Device::create(instance, physical, family);
        device->commands().vkGetDeviceQueue(device->handle(), family, 0, &queue);
        pool.emplace(device, family);
        allocator = vk::Allocator::create(device, vk::standard_allocator_description(*device));
        // vsync selects FIFO presentation, which waits for the display; otherwise IMMEDIATE
        // presentation does not wait.
        swapchain = vk::Swapchain::create(*instance, physical, device, info, *surface,
                                          d.app_config.vsync ? VK_PRESENT_MODE_FIFO_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR);
        // One set of synchronisation objects per swapchain image, so up to n frames can be in
        // flight at once.
        const std::size_t n = swapchain->images().size();
        const auto& f = device->commands();
        for (std::size_t i = 0; i < n; ++i) {
            command_buffers.push_back(vk::CommandBuffer::create(device, *pool));
            VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
            VkSemaphore a, r;
            f.vkCreateSemaphore(device->handle(), &si, nullptr, &a);
            f.vkCreateSemaphore(device->handle(), &si, nullptr, &r);
            image_available.push_back(a);
            render_finished.push_back(r);
            // Fences start signalled so that the first wait in draw on each slot returns at once
            // instead of waiting for a submit that never happened.
            VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
            VkFence fence;
            f.vkCreateFence(device->handle(), &fi, nullptr, &fence);
            fences.push_back(fence);
        }
        // The clock starts here, before the images and pipelines are built, so --from counts their
        // build time the way the Renderer's clock does.
        start = std::chrono::steady_clock::now();

        // A single binding holds an array of every configured image as storage images. Its count
        // also feeds the shader macros.
        const auto image_count = static_cast<std::uint32_t>(d.draw_config.images.size());
        VkDescriptorSetLayoutBinding binding{};
        binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        binding.descriptorCount = image_count;
        binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
        std::vector<VkDescriptorSetLayoutBinding> bindings{binding};
        // With a push-descriptor layout no pool or sets are needed; draw pushes the descriptors
        // into the command buffer for each pass.
        layout = vk::DescriptorSetLayout::create_push_descriptor(device, bindings);

        const VkExtent2D extent = swapchain->extent();
        // Images take the swapchain extent, which lets the final blit copy them 1:1.
        for (std::uint32_t i = 0; i < image_count; ++i)
            images.push_back(std::make_unique<vk::Image>(device, allocator, extent.width, extent.height, 0xB));
        // Moves every image from UNDEFINED to GENERAL once, the old layout that draw's first
        // barrier declares. The access masks are zero because no earlier contents matter.
        auto one_off = vk::CommandBuffer::create(device, *pool);
        one_off->begin();
        for (const auto& image : images)
            barrier(one_off->handle(), image->image(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                    VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0);
        one_off->end();
        device->submit_single_time(queue, *one_off);

        // The range covers PushConstants from offset 0 for the compute stage, matching the
        // vkCmdPushConstants call in draw.
        std::vector<VkPushConstantRange> ranges{{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(pexa::app::PushConstants)}};
        const auto macros = pexa::app::shader_macros(image_count);
        for (const auto& pass : d.draw_config.passes) {
            // pipelines[k] belongs to passes[k]; a failed build ends the process through fatal.
            auto built = vk::ComputePipeline::create(device, pass.shader_path, {layout}, ranges, macros);
            if (auto* error = std::get_if<vk::PipelineError>(&built)) ruv::fatal("Failed to create shader pass", error->text);
            pipelines.push_back(std::get<0>(built));
        }
        // Only the first pass's dispatch description sets the grid.
        const auto counts = pexa::app::group_counts(d.draw_config.passes[0].dispatch, extent);
        groups_x = counts.x;
        groups_y = counts.y;
    }

    // One frame; returns the CPU and wall time spent in the fence wait and acquire.
    std::pair<std::int64_t, std::int64_t> draw(const bench::Description& d) {
        const auto& f = device->commands();
        // The slot is captured before frame advances at the end of draw.
        const std::size_t slot = frame;
        const std::int64_t blocked_cpu0 = thread_cpu_ns();
        const std::int64_t blocked_wall0 = mono_ns();
        // The slot's fence is signalled by the submit that last used this slot, so its command
        // buffer and image_available semaphore can be reused. UINT64_MAX means no timeout.
        f.vkWaitForFences(device->handle(), 1, &fences[slot], VK_TRUE, UINT64_MAX);
        std::uint32_t index = 0;
        // The presentation engine chooses index, which need not equal slot. index selects the
        // swapchain image and the render_finished semaphore.
        swapchain->loader().vkAcquireNextImageKHR(device->handle(), swapchain->handle(), UINT64_MAX,
                                                  image_available[slot], VK_NULL_HANDLE, &index);
        // The CPU and wall time blocked in the wait and acquire; main subtracts the CPU part from
        // the next iteration's figure.
        const std::pair<std::int64_t, std::int64_t> blocked{thread_cpu_ns() - blocked_cpu0, mono_ns() - blocked_wall0};

        auto& command_buffer = *command_buffers[slot];
        command_buffer.begin();
        const VkCommandBuffer cb = command_buffer.handle();
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // For each image: GENERAL to TRANSFER_DST, an optional clear, then back to GENERAL with
        // shader read and write made visible. Its source stages include compute and transfer so
        // the barrier orders after the previous frame's dispatches and blit.
        for (std::size_t i = 0; i < images.size(); ++i) {
            const VkImage image = images[i]->image();
            barrier(cb, image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
            // Images without a clear colour still pass through both barriers and keep their
            // contents from earlier frames. Alpha is always 1.0.
            if (const auto& c = d.draw_config.images[i].clear_color) {
                VkClearColorValue color{};
                color.float32[0] = (*c)[0];
                color.float32[1] = (*c)[1];
                color.float32[2] = (*c)[2];
                color.float32[3] = 1.0f;
                f.vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
            }
            barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        }
        // Computed once per frame, so every pass sees the same time.
        const float time = pexa::app::render_clock_seconds(std::chrono::steady_clock::now() - start);
        std::vector<VkDescriptorImageInfo> infos;
        // Built once per frame and pushed unchanged for every pass. The sampler field is ignored
        // for storage-image descriptors.
        for (const auto& image : images) infos.push_back({image->sampler(), image->view(), VK_IMAGE_LAYOUT_GENERAL});
        for (std::size_t k = 0; k < pipelines.size(); ++k) {
            // Between consecutive passes, a global barrier makes the previous pass's shader writes
            // visible to this pass's reads and writes. The first pass relies on the per-image
            // barriers above.
            if (k > 0) {
                VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
                f.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                                       1, &mb, 0, nullptr, 0, nullptr);
            }
            const auto& pass = d.draw_config.passes[k];
            const VkPipelineLayout pipeline_layout = pipelines[k]->layout();
            f.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines[k]->handle());
            const pexa::app::PushConstants push{time, pexa::app::first_index(pass.input_indices),
                                                pexa::app::first_index(pass.output_indices)};
            f.vkCmdPushConstants(cb, pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
            VkWriteDescriptorSet write{};
            write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            write.dstBinding = 0;
            write.descriptorCount = static_cast<std::uint32_t>(infos.size());
            write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            write.pImageInfo = infos.data();
            // Pushed after each bind, into set 0 of that pipeline's own layout.
            device->push_descriptor().vkCmdPushDescriptorSetKHR(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0,
                                                                1, &write);
            f.vkCmdDispatch(cb, groups_x, groups_y, 1);
        }

        const vk::Image& last = *images.back();
        const VkImage target = swapchain->images()[index];
        // The last image becomes the blit source, waiting on the compute writes and on earlier
        // transfer writes.
        barrier(cb, last.image(), VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        // UNDEFINED discards the swapchain image's old contents; it is cleared to black and then
        // blitted over.
        barrier(cb, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
        VkClearColorValue black{};
        black.float32[3] = 1.0f;
        f.vkCmdClearColorImage(cb, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
        // This same-layout barrier orders the clear's write before the blit's write to the same
        // image.
        barrier(cb, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_ACCESS_TRANSFER_WRITE_BIT);
        VkImageBlit region{};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // The region spans the whole last image, and the destination uses the same bounds: a 1:1
        // copy with NEAREST filtering.
        region.srcOffsets[1] = {static_cast<std::int32_t>(last.width()), static_cast<std::int32_t>(last.height()), 1};
        region.dstSubresource = region.srcSubresource;
        region.dstOffsets[1] = region.srcOffsets[1];
        f.vkCmdBlitImage(cb, last.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_NEAREST);
        // Hands the swapchain image to presentation; there is no later access in this submission,
        // so the destination mask is 0.
        barrier(cb, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, 0);
        // Returns the last image to GENERAL, the old layout the next frame's first barrier
        // expects.
        barrier(cb, last.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_ACCESS_TRANSFER_READ_BIT, 0);
        command_buffer.end();

        // The fence is reset only now, right before the submit that will signal it again.
        f.vkResetFences(device->handle(), 1, &fences[slot]);
        // The acquire semaphore is waited on at the transfer stage.
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &image_available[slot];
        submit.pWaitDstStageMask = &stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        submit.signalSemaphoreCount = 1;
        // Indexed by image index, the same semaphore the present below waits on.
        submit.pSignalSemaphores = &render_finished[index];
        ruv::vulkan::check(f.vkQueueSubmit(queue, 1, &submit, fences[slot]), "Failed to submit");
        VkPresentInfoKHR present{};
        present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &render_finished[index];
        const VkSwapchainKHR handle = swapchain->handle();
        present.swapchainCount = 1;
        present.pSwapchains = &handle;
        present.pImageIndices = &index;
        swapchain->loader().vkQueuePresentKHR(queue, &present);
        // Advances the slot modulo the swapchain image count; for example, with 3 images the slots
        // run 0, 1, 2, 0.
        frame = (frame + 1) % swapchain->images().size();
        return blocked;
    }
};

}  // namespace

// Arguments --from (default 3 s) and --window (default 20 s): samples are taken while the render
// clock is between from and from+window, then the figures are printed and the process exits.
int main(int argc, char** argv) {
    const double from_s = bench::arg_number(argc, argv, "--from", 3);
    const double window_s = bench::arg_number(argc, argv, "--window", 20);
    ruv::app::setup_logger();
    auto created = ruv::platform::EventLoop<ruv::app::UserEvent>::create();
    if (auto* error = std::get_if<ruv::platform::ShellError>(&created)) ruv::fatal("Failed to create event loop.", error->text);
    auto event_loop = std::move(std::get<0>(created));
    // Poll makes the loop deliver NewEvents with cause Poll continuously; each one drives one
    // sample and one frame.
    event_loop.set_control_flow(ruv::platform::ControlFlow::Poll);

    const bench::Description d = bench::production_description();
    Bare bare;
    // Set at the previous iteration, so a sample is recorded only when the iteration that started
    // it was already inside the window.
    bool measuring = false;
    std::int64_t previous_start = 0, previous_cpu = 0;
    std::pair<std::int64_t, std::int64_t> previous_blocked{0, 0};
    bench::Series interval, outside_cpu, iteration_cpu;
    // Resumed triggers bring_up; every later Poll wake-up records the previous iteration's figures
    // and then draws.
    std::move(event_loop).run([&](ruv::app::Notification n, ruv::platform::ActiveEventLoop& active) {
        if (std::holds_alternative<ruv::app::Notification::Resumed>(n.value)) {
            bare.bring_up(active, d);
            return;
        }
        const auto* events = std::get_if<ruv::app::Notification::NewEvents>(&n.value);
        // Nothing is drawn until bring_up has created the device.
        if (!events || events->cause != ruv::platform::StartCause::Poll || !bare.device) return;
        // The iteration runs from one fence wait's start to the next; the blocked
        // part is subtracted as in the production's figures.
        const std::int64_t start = mono_ns();
        const std::int64_t cpu = thread_cpu_ns();
        // Uses bare.start, the same zero as the push-constant time.
        const double clock_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - bare.start).count();
        // Every figure describes the previous iteration. For example, starts at 100.0 ms and 116.7
        // ms give an interval of 16.7 ms; outside_cpu also subtracts the CPU time the previous
        // draw spent blocked.
        if (measuring) {
            interval.add(ms(start - previous_start));
            iteration_cpu.add(ms(cpu - previous_cpu));
            outside_cpu.add(ms(cpu - previous_cpu - previous_blocked.first));
        }
        // Decided after sampling: at from_s=3, the first iteration at 3.01 s records nothing, and
        // its interval is recorded on the next wake-up.
        measuring = clock_s >= from_s;
        // Once past the window, the figures are printed and finish ends the process from inside
        // the callback without teardown.
        if (clock_s > from_s + window_s) {
            const VkExtent2D extent = bare.swapchain->extent();
            bench::note("extent " + std::to_string(extent.width) + "x" + std::to_string(extent.height) + ", " +
                        std::to_string(interval.size()) + " frames");
            bench::result("bare.interval_median", interval.median(), "ms");
            bench::result("bare.interval_p95", interval.percentile(95), "ms");
            // Frames divided by total seconds: 1200 intervals summing to 20000 ms give 60 fps.
            bench::result("bare.fps", 1000.0 * static_cast<double>(interval.size()) / interval.sum(), "fps");
            bench::result("bare.iteration_cpu_median", iteration_cpu.median(), "ms");
            bench::result("bare.outside_cpu_median", outside_cpu.median(), "ms");
            // Percentage of wall time the main thread spent on the CPU outside the fence wait and
            // acquire.
            bench::result("bare.outside_cpu_share", 100.0 * outside_cpu.sum() / interval.sum(), "%");
            bench::finish();
        }
        previous_start = start;
        previous_cpu = cpu;
        // Draws after sampling, so the next interval starts at this iteration's start.
        previous_blocked = bare.draw(d);
    });
    // Reached only if run returns without finish having ended the process.
    return 1;
}
