// Start-up floor: what the production cannot avoid before its first frame.
// The logger, the event loop, the window and the Renderer (the whole Vulkan
// bring-up), then the five passes inserted into the pipeline store with the
// production's layout, push-constant range and macros; timed from process start.
#include <memory>
#include <optional>
#include <span>

#include "bench/common.hpp"
#include "pexa/src/app/draw_orch.hpp"
#include "ruv/src/app/app.hpp"
#include "ruv/src/app/logger.hpp"
#include "ruv/src/app/window.hpp"
#include "ruv/src/graphics/renderer.hpp"
#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/vulkan/command_buffer.hpp"
#include "ruv/src/vulkan/compute_pipeline.hpp"
#include "ruv/src/vulkan/descriptor_set_layout.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/src/vulkan/image.hpp"
#include "ruv/src/vulkan/swapchain.hpp"

// Builds everything on the first Resumed and prints floor.renderer_ready and floor.done as
// milliseconds since process start. It then prints two extra timings and exits through finish
// without returning to the loop.
int main() {
    ruv::app::setup_logger();
    auto created = ruv::platform::EventLoop<ruv::app::UserEvent>::create();
    if (auto* error = std::get_if<ruv::platform::ShellError>(&created)) ruv::fatal("Failed to create event loop.", error->text);
    auto event_loop = std::move(std::get<0>(created));
    ruv::app::EventLoopProxy proxy = event_loop.create_proxy();
    event_loop.set_control_flow(ruv::platform::ControlFlow::Poll);

    const bench::Description d = bench::production_description();
    std::move(event_loop).run([&](ruv::app::Notification notification, ruv::platform::ActiveEventLoop& active) {
        // Every step runs inside this single Resumed callback; other notifications are ignored.
        if (!std::holds_alternative<ruv::app::Notification::Resumed>(notification.value)) return;
        ruv::app::Window window(active, "ruv", d.app_config.width, d.app_config.height, d.app_config.fullscreen);
        const ruv::app::WindowInfo info = ruv::app::window_info(window);
        // Constructs the Renderer, which does the whole Vulkan bring-up; renderer_ms is read right
        // after it.
        ruv::graphics::Renderer renderer(info, proxy, d.app_config.vsync);
        const double renderer_ms = bench::ms_since_process_start();

        const auto image_count = static_cast<std::uint32_t>(d.draw_config.images.size());
        VkDescriptorSetLayoutBinding binding{};
        binding.binding = 0;
        binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        binding.descriptorCount = image_count;
        binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
        std::vector<VkDescriptorSetLayoutBinding> bindings{binding};
        // The same push-descriptor layout as in the bare bench: one storage-image array with one
        // entry per configured image.
        auto layout = ruv::vulkan::DescriptorSetLayout::create_push_descriptor(renderer.device(), bindings);
        std::vector<VkPushConstantRange> ranges{{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(pexa::app::PushConstants)}};
        const auto macros = pexa::app::shader_macros(image_count);
        for (const auto& pass : d.draw_config.passes) {
            // Each pass is inserted with its shader path, the layout, the push-constant range and
            // the macros. A failed insertion ends the process through fatal.
            auto key = renderer.pipeline_store().insert({pass.shader_path, {layout}, ranges, macros});
            if (std::holds_alternative<ruv::vulkan::PipelineError>(key)) ruv::fatal("Failed to create shader pass");
        }
        const double done_ms = bench::ms_since_process_start();
        bench::result("floor.renderer_ready", renderer_ms, "ms");
        bench::result("floor.done", done_ms, "ms");

        // Not part of the floor, for reading the start-up gap: what the engine
        // adds before its first frame (images moved to GENERAL), and the driver's
        // work at each pipeline's first dispatch, one work group each.
        std::int64_t t0 = bench::mono_ns();
        const VkExtent2D extent = renderer.swapchain()->extent();
        std::vector<std::unique_ptr<ruv::vulkan::Image>> images;
        // The images take the swapchain extent.
        for (std::uint32_t i = 0; i < image_count; ++i)
            images.push_back(std::make_unique<ruv::vulkan::Image>(renderer.device(), renderer.allocator(), extent.width,
                                                                  extent.height, 0xB));
        auto one_off = ruv::vulkan::CommandBuffer::create(renderer.device(), renderer.command_pool());
        one_off->begin();
        // Each image goes from UNDEFINED to GENERAL with zero access masks, in one command buffer.
        for (const auto& image : images)
            renderer.transition_image(one_off, image->image(), VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                                      VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0);
        one_off->end();
        renderer.device()->submit_single_time(renderer.queue(), *one_off);
        // The timed span covers image creation, recording and the single-time submission.
        bench::result("floor.extra_images", static_cast<double>(bench::mono_ns() - t0) / 1e6, "ms");

        t0 = bench::mono_ns();
        auto dispatches = ruv::vulkan::CommandBuffer::create(renderer.device(), renderer.command_pool());
        dispatches->begin();
        std::vector<const ruv::vulkan::Image*> image_list;
        for (const auto& image : images) image_list.push_back(image.get());
        // Looks up pipelines by the keys {k, 1} for k from 1 to the pass count; a missing one ends
        // the process through fatal.
        for (std::uint32_t k = 1; k <= d.draw_config.passes.size(); ++k) {
            auto pipeline = renderer.pipeline_store().get({k, 1});
            if (!pipeline) ruv::fatal("no pipeline");
            dispatches->bind_pipeline(*pipeline);
            const pexa::app::PushConstants push{0.0f, -1, 0};
            dispatches->push_constants(*pipeline, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                       std::as_bytes(std::span(&push, 1)));
            // Binds the whole image list as push descriptors for each pipeline.
            dispatches->bind_push_descriptor_images(*pipeline, image_list);
            dispatches->dispatch(1, 1, 1);
        }
        dispatches->end();
        renderer.device()->submit_single_time(renderer.queue(), *dispatches);
        // Timed from creating the command buffer until the single-time submission returns.
        bench::result("floor.extra_first_dispatches", static_cast<double>(bench::mono_ns() - t0) / 1e6, "ms");
        // The process exits here, so the Window, Renderer and images are never destroyed.
        bench::finish();
    });
    // Reached only if run returns without finish having ended the process.
    return 1;
}
