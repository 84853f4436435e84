// The renderer against lavapipe on the harness's X server: bring-up and
// teardown order, the frame loop's slot cycling and kept-alive pipelines, and
// what reaches the screen.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ruv/src/app/render_component.hpp"
#include "ruv/src/graphics/renderer.hpp"
#include "ruv/src/platform/event_loop_proxy.hpp"
#include "ruv/src/vulkan/command_buffer.hpp"
#include "ruv/src/vulkan/compute_pipeline.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/src/vulkan/swapchain.hpp"
#include "ruv/tests/renderer_test_window.hpp"
#include "ruv/tests/support/log_capture.hpp"

namespace ruv {
namespace {

using ruv::graphics::Renderer;
using ruv::testing::LogCapture;
using ruv::testing::TestWindow;

constexpr std::uint32_t screen_width = 640;
constexpr std::uint32_t screen_height = 480;

// Each renderer gets a queue of its own, so no user events pass between tests.
app::EventLoopProxy make_proxy() {
    return app::EventLoopProxy(std::make_shared<platform::UserEventQueue<app::UserEvent>>());
}

// Ends the process when a test step outlives its bound, so a hung wait shows up
// as a failure with a name instead of a harness timeout.
class Watchdog {
public:
    // The thread waits on the condition variable until done_ or the limit; on timeout it prints
    // and calls _Exit(3), which skips destructors and exit handlers so a hung call elsewhere
    // cannot keep the process alive.
    Watchdog(std::chrono::seconds limit, std::string what) : what_(std::move(what)) {
        thread_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                std::fprintf(stderr, "watchdog: %s did not finish in time\n", what_.c_str());
                std::_Exit(3);
            }
        });
    }
    // done_ is set under the lock before notifying, so the wait's predicate sees it even when the
    // notify comes before the thread starts waiting; join keeps the thread from outliving the
    // members it reads.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_; read only through the wait predicate.
    bool done_ = false;
    // Assigned in the constructor body, after every other member exists.
    std::thread thread_;
};

// Clears the acquired image to one colour and leaves it ready for presentation.
class ClearComponent : public app::RenderComponent {
public:
    VkClearColorValue colour{{1.0f, 1.0f, 0.0f, 1.0f}};  // yellow: a red/blue swap would show
    // The layout the clear happens in; both are allowed for a transfer clear.
    VkImageLayout clear_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    // The renderer's frame index at each render call; the tests compare it with the expected slot
    // cycle.
    std::vector<std::size_t> frame_indices;
    // The command buffer's tracked count on entry to render, before anything is bound; non-zero
    // would mean references from the slot's previous use survived.
    std::vector<std::size_t> tracked_at_start;
    // Optional hook run before the clear, used to bind extra objects into the frame's command
    // buffer.
    std::function<void(const Renderer&, const std::shared_ptr<vulkan::CommandBuffer>&)> extra;

    void init(Renderer&) override {}

    void render(const Renderer& renderer, const std::shared_ptr<vulkan::CommandBuffer>& command_buffer,
                VkImage image) override {
        frame_indices.push_back(renderer.frame_index());
        tracked_at_start.push_back(command_buffer->tracked_count());
        if (extra) extra(renderer, command_buffer);

        // Starting from UNDEFINED drops the image's previous contents, which is harmless because
        // the clear below covers every pixel.
        renderer.transition_image(command_buffer, image, VK_IMAGE_LAYOUT_UNDEFINED, clear_layout,
                                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                  VK_ACCESS_TRANSFER_WRITE_BIT);
        // Colour aspect, mip level 0 only, array layer 0 only.
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        renderer.device()->commands().vkCmdClearColorImage(command_buffer->handle(), image, clear_layout, &colour,
                                                           1, &range);
        // Transfer writes must finish before presentation; the destination access mask is 0
        // because presentation is not a pipeline access.
        renderer.transition_image(command_buffer, image, clear_layout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                                  VK_ACCESS_TRANSFER_WRITE_BIT, 0);
    }
};

class RendererTest : public ::testing::Test {
protected:
    // Clearing on every SetUp means each test sees only the messages logged during that test.
    void SetUp() override {
        capture_ = &LogCapture::install();
        capture_->clear();
    }
    // Only messages logged under the ruv::vulkan target, where creation and destruction lines
    // appear.
    std::vector<std::string> vulkan_lines() const { return capture_->messages("ruv::vulkan"); }

    LogCapture* capture_ = nullptr;
};

// Index of the first message that starts with the prefix; -1 when none does.
long find_line(const std::vector<std::string>& lines, std::string_view prefix, std::size_t from = 0) {
    // Starts at from, so a caller can search past an earlier match; the first line with the prefix
    // wins.
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].starts_with(prefix)) return static_cast<long>(i);
    return -1;
}

// Compares the first occurrence of each prefix with that of the one before; an ASSERT failure
// returns from this helper only, so the calling test goes on.
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string_view>& prefixes) {
    long previous = -1;
    std::string_view previous_prefix = "(start)";
    for (std::string_view prefix : prefixes) {
        const long at = find_line(lines, prefix);
        ASSERT_NE(at, -1) << "no line starting with \"" << prefix << "\"";
        EXPECT_GT(at, previous) << "\"" << prefix << "\" came before \"" << previous_prefix << "\"";
        previous = at;
        previous_prefix = prefix;
    }
}

TEST_F(RendererTest, BringsUpOneOfEachPerSwapchainImageInOrder) {
    Watchdog watchdog(std::chrono::seconds(60), "bring-up and teardown");
    TestWindow window(screen_width, screen_height);
    {
        const auto before = std::chrono::steady_clock::now();
        // The third argument asks for vsync, which the checks below expect to give FIFO
        // presentation.
        Renderer renderer(window.info(), make_proxy(), true);
        const auto after = std::chrono::steady_clock::now();

        // One frame slot per swapchain image, so this count is also the length of the frame-index
        // cycle.
        const std::size_t frames = renderer.swapchain()->images().size();
        EXPECT_GE(frames, 1u);
        EXPECT_EQ(renderer.swapchain()->image_views().size(), frames);
        EXPECT_EQ(renderer.frame_index(), 0u);
        EXPECT_NE(renderer.queue(), VK_NULL_HANDLE);
        EXPECT_NE(renderer.physical_device(), VK_NULL_HANDLE);
        EXPECT_EQ(renderer.device()->physical_device(), renderer.physical_device());
        EXPECT_EQ(renderer.command_pool().device(), renderer.device());
        ASSERT_NE(renderer.allocator(), nullptr);
        // The render clock starts at the very end of bring-up.
        EXPECT_GE(renderer.start_time(), before);
        EXPECT_LE(renderer.start_time(), after);
        EXPECT_EQ(renderer.swapchain()->extent().width, screen_width);
        EXPECT_EQ(renderer.swapchain()->extent().height, screen_height);
        EXPECT_EQ(renderer.swapchain()->present_mode(), VK_PRESENT_MODE_FIFO_KHR);

        expect_in_order(vulkan_lines(), {"Created surface: ", "Created device: ", "Created command pool: ",
                                         "Created allocator", "Using swapchain surface format: "});
        // Nothing is torn down during bring-up.
        EXPECT_EQ(find_line(vulkan_lines(), "Destroyed"), -1);
        // Cleared while the renderer still lives, so the check after the block sees only teardown
        // messages.
        capture_->clear();
    }
    expect_in_order(vulkan_lines(), {"Destroyed command pool: [", "Destroyed surface: [", "Destroyed allocator",
                                     "Destroyed device: ["});
}

TEST_F(RendererTest, BringsUpWithVsyncOff) {
    // IMMEDIATE is asked for; FIFO is the fallback where it is not offered.
    Watchdog watchdog(std::chrono::seconds(60), "bring-up without vsync");
    TestWindow window(screen_width, screen_height);
    Renderer renderer(window.info(), make_proxy(), false);
    // With vsync off the swapchain is expected in IMMEDIATE mode on this driver.
    EXPECT_EQ(renderer.swapchain()->present_mode(), VK_PRESENT_MODE_IMMEDIATE_KHR);  // lavapipe offers it
    ClearComponent component;
    // Twenty frames show that drawing also runs in this mode.
    for (int frame = 0; frame < 20; ++frame) renderer.draw(component);
    EXPECT_EQ(component.frame_indices.size(), 20u);
}

TEST_F(RendererTest, ClearsTheWholeWindowOverManyFramesWithSlotsCycling) {
    Watchdog watchdog(std::chrono::seconds(120), "300 frames");
    TestWindow window(screen_width, screen_height);
    Renderer renderer(window.info(), make_proxy(), true);
    const std::size_t frames = renderer.swapchain()->images().size();

    ClearComponent component;
    constexpr std::size_t frame_count = 300;
    for (std::size_t frame = 0; frame < frame_count; ++frame) renderer.draw(component);
    // Waits for the GPU so the last frames have completed before the results and the screen are
    // checked.
    renderer.device()->wait_idle();

    ASSERT_EQ(component.frame_indices.size(), frame_count);
    for (std::size_t frame = 0; frame < frame_count; ++frame)
        ASSERT_EQ(component.frame_indices[frame], frame % frames) << "frame " << frame;
    EXPECT_EQ(renderer.frame_index(), frame_count % frames);
    // Every slot's command buffer starts empty, so beginning a slot again released what it
    // tracked.
    EXPECT_TRUE(std::all_of(component.tracked_at_start.begin(), component.tracked_at_start.end(),
                            [](std::size_t n) { return n == 0; }));

    // The X server may take a moment to show the last presentation.
    std::string error;
    ruv::testing::Screenshot shot;
    std::size_t wrong = 0;
    // Retries for up to 10 s, re-reading the screen until every pixel is yellow.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        shot = ruv::testing::read_screen(&error);
        ASSERT_TRUE(error.empty()) << error;
        wrong = 0;
        // Three bytes per pixel; yellow is 255, 255, 0.
        for (std::size_t p = 0; p < shot.rgb.size(); p += 3)
            if (shot.rgb[p] != 255 || shot.rgb[p + 1] != 255 || shot.rgb[p + 2] != 0) {
                // Only the first wrong pixel is printed: for p = 1923 and width 640, pixel 641 is
                // at x 1, y 1.
                if (wrong == 0)
                    std::fprintf(stderr, "first wrong pixel at %zu,%zu: %d %d %d\n", (p / 3) % shot.width,
                                 (p / 3) / shot.width, shot.rgb[p], shot.rgb[p + 1], shot.rgb[p + 2]);
                ++wrong;
            }
        if (wrong == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(shot.width, screen_width);
    EXPECT_EQ(shot.height, screen_height);
    EXPECT_EQ(wrong, 0u) << "pixels not yellow, of " << shot.width * shot.height;
}

TEST_F(RendererTest, TransitionToGeneralAllowsAClearThere) {
    Watchdog watchdog(std::chrono::seconds(60), "frames cleared in GENERAL");
    TestWindow window(screen_width, screen_height);
    Renderer renderer(window.info(), make_proxy(), true);
    ClearComponent component;
    // GENERAL is the other layout that permits a transfer clear, reached through the same
    // transition calls.
    component.clear_layout = VK_IMAGE_LAYOUT_GENERAL;
    // Green instead of yellow, so this clear is told apart from the default one.
    component.colour = VkClearColorValue{{0.0f, 1.0f, 0.0f, 1.0f}};
    for (int frame = 0; frame < 10; ++frame) renderer.draw(component);
    renderer.device()->wait_idle();
    // A wrong layout or stage/access pairing would have been a validation error.
    EXPECT_EQ(component.frame_indices.size(), 10u);
}

TEST_F(RendererTest, FirstFramesOfEverySlotDoNotWait) {
    TestWindow window(screen_width, screen_height);
    Renderer renderer(window.info(), make_proxy(), true);
    const std::size_t frames = renderer.swapchain()->images().size();
    ClearComponent component;
    // A slot whose fence started unsignalled would wait forever here: nothing
    // was ever submitted for it.
    Watchdog watchdog(std::chrono::seconds(20), "the first frame of every slot");
    for (std::size_t frame = 0; frame < frames; ++frame) renderer.draw(component);
    ASSERT_EQ(component.frame_indices.size(), frames);
    for (std::size_t frame = 0; frame < frames; ++frame) EXPECT_EQ(component.frame_indices[frame], frame);
    // Exactly one draw per slot brings the index back to 0.
    EXPECT_EQ(renderer.frame_index(), 0u);
}

TEST_F(RendererTest, BoundPipelineLivesUntilItsSlotIsBegunAgain) {
    Watchdog watchdog(std::chrono::seconds(60), "kept-alive pipeline");
    TestWindow window(screen_width, screen_height);
    Renderer renderer(window.info(), make_proxy(), true);
    const std::size_t frames = renderer.swapchain()->images().size();

    // A per-process directory for the shader source, removed at the end of the test.
    const auto dir = std::filesystem::temp_directory_path() / ("renderer_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto shader = dir / "noop.comp";
    // A minimal compute shader with one invocation and no body; it only needs to build a pipeline.
    std::ofstream(shader) << "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n";
    auto created = vulkan::ComputePipeline::create(renderer.device(), shader, {}, {}, {});
    // create returns either the pipeline or an error, so the variant is checked before the value
    // is taken.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<vulkan::ComputePipeline>>(created));
    auto pipeline = std::get<std::shared_ptr<vulkan::ComputePipeline>>(std::move(created));
    // Observes the pipeline without keeping it alive, so expiry shows when the last owner lets it
    // go.
    std::weak_ptr<vulkan::ComputePipeline> watched = pipeline;

    ClearComponent component;
    std::vector<bool> alive_at_render;
    std::size_t tracked_after_bind = 0;
    component.extra = [&](const Renderer&, const std::shared_ptr<vulkan::CommandBuffer>& command_buffer) {
        alive_at_render.push_back(!watched.expired());
        // Binds only on the first render call; after reset the command buffer of slot 0 is the
        // only owner.
        if (pipeline) {
            command_buffer->bind_pipeline(*pipeline);
            tracked_after_bind = command_buffer->tracked_count();
            pipeline.reset();  // from now on only the slot's command buffer holds it
        }
    };

    // Frame 0 binds it in slot 0; frames 1..N-1 use the other slots; frame N
    // begins slot 0 again, which lets it go.
    for (std::size_t frame = 0; frame <= frames; ++frame) {
        renderer.draw(component);
        // Up to and including frame N-1 slot 0 has not been begun again, so the pipeline must
        // still live.
        if (frame < frames) {
            EXPECT_FALSE(watched.expired()) << "after frame " << frame;
        }
    }
    // Binding the pipeline adds exactly one tracked object to an otherwise empty command buffer.
    EXPECT_EQ(tracked_after_bind, 1u);
    ASSERT_EQ(alive_at_render.size(), frames + 1);
    for (std::size_t frame = 0; frame < frames; ++frame) EXPECT_TRUE(alive_at_render[frame]) << "frame " << frame;
    // Frame N begins slot 0 again, which must drop its tracked pipeline before render is called.
    EXPECT_FALSE(alive_at_render[frames]) << "slot 0 begun again but the pipeline lives on";
    EXPECT_TRUE(watched.expired());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ruv
