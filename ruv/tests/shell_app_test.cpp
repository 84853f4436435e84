// The application shell: the frame-rate arithmetic, the fatal stops of the
// handlers, the handlers against a real renderer, and AppRunner::run.
#include <atomic>
#include <thread>

#include "ruv/src/app/app.hpp"
#include "ruv/src/graphics/renderer.hpp"
#include "ruv/src/vulkan/command_buffer.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/tests/shell_test_util.hpp"
#include "ruv/tests/support/log_capture.hpp"

namespace {

using namespace ruv::app;
using namespace std::chrono_literals;
using shell_test::require;
using ruv::platform::StartCause;
using N = Notification;

// Frametime is the elapsed whole milliseconds divided by the frame count, rounded to three
// decimals: 1000/60 = 16.6667 prints 16.667, and 1003/144 = 6.9652 prints 6.965. The fps figure is
// the frame count as given, not scaled by the elapsed time, so 61 frames over 1016ms still reads
// 61.
TEST(Fps, Text) {
    struct Case {
        std::uint64_t frames;
        std::chrono::system_clock::duration elapsed;
        const char* text;
    };
    const Case cases[] = {
        {61, 1016ms, "fps: 61, frametime: 16.656ms"},
        {61, 1016ms + 999us, "fps: 61, frametime: 16.656ms"},  // whole milliseconds, truncated
        {60, 1000ms, "fps: 60, frametime: 16.667ms"},
        {1, 1500ms, "fps: 1, frametime: 1500.000ms"},
        {3, 1s, "fps: 3, frametime: 333.333ms"},
        {1000, 1001ms, "fps: 1000, frametime: 1.001ms"},
        {144, 1003ms, "fps: 144, frametime: 6.965ms"},
    };
    // Each case must match the whole string exactly, so any change to spacing or wording fails
    // here.
    for (const auto& c : cases) EXPECT_EQ(fps_text(c.frames, c.elapsed), c.text);
}

// count_frame adds one to count on every call. Once at least a second has passed since last, it
// returns the interval's frame count and elapsed time, resets count to 0 and moves last to now.
// Before that it returns nothing and leaves last alone.
TEST(Fps, Intervals) {
    const SystemTime t0 = std::chrono::system_clock::now();
    std::uint64_t count = 0;
    SystemTime last = t0;

    // At 10ms the count goes from 0 to 1 but no interval is reported.
    EXPECT_FALSE(count_frame(count, last, t0 + 10ms));
    EXPECT_EQ(count, 1u);
    count = 60;
    auto done = count_frame(count, last, t0 + 1016ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->frame_count, 61u);
    EXPECT_EQ(done->elapsed, std::chrono::system_clock::duration(1016ms));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(last, t0 + 1016ms);

    // Just under a second is not a whole second; exactly one is.
    EXPECT_FALSE(count_frame(count, last, t0 + 1016ms + 999999us));
    // The call at 2015.999ms raised count to 1, and this one raises it to 2. Exactly 1000ms after
    // the reset at 1016ms, the interval closes with 2 frames, so the test is at least one second,
    // not more than one.
    done = count_frame(count, last, t0 + 2016ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->frame_count, 2u);

    // A start-up slower than a second: the very first frame closes the interval.
    count = 0;
    last = t0;
    // From a zero count, a single call 2345ms late both counts the frame and closes the interval:
    // 1 frame and 2345ms.
    done = count_frame(count, last, t0 + 2345ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->frame_count, 1u);
    EXPECT_EQ(fps_text(done->frame_count, done->elapsed), "fps: 1, frametime: 2345.000ms");
}

// A timestamp earlier than last neither reports nor counts. It drops the 30 pending frames and
// restarts the interval from the earlier time. Log output is captured for the duration of the
// test.
TEST(Fps, ClockSetBackStartsANewInterval) {
    ruv::testing::LogCapture::install();
    const SystemTime t0 = std::chrono::system_clock::now();
    std::uint64_t count = 30;
    SystemTime last = t0;
    EXPECT_FALSE(count_frame(count, last, t0 - 5s));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(last, t0 - 5s);
    // Counting goes on from the new start.
    EXPECT_FALSE(count_frame(count, last, t0 - 4500ms));
    // From t0-5s, the call at t0-4.5s is 0.5s in and counts 1. The call at t0-3s is 2s in and
    // closes the interval.
    EXPECT_TRUE(count_frame(count, last, t0 - 3s));
}

// The component records how often the runner initialises and renders it. It keeps a weak reference
// to the renderer's device so its destructor can tell whether the device still existed when the
// component went away.
class TestComponent final : public RenderComponent {
public:
    struct Counters {
        int inits = 0;
        int renders = 0;
        bool destroyed_before_renderer = false;
    };
    explicit TestComponent(Counters& counters) : counters_(counters) {}
    // If the device has not expired yet, the component was destroyed while the renderer still held
    // it, which is the order the handler test requires.
    ~TestComponent() override { counters_.destroyed_before_renderer = !device_.expired(); }

    void init(ruv::graphics::Renderer& renderer) override {
        ++counters_.inits;
        device_ = renderer.device();
    }
    void render(const ruv::graphics::Renderer& renderer,
                const std::shared_ptr<ruv::vulkan::CommandBuffer>& command_buffer, VkImage image) override {
        ++counters_.renders;
        // The only work recorded is a layout transition to the present layout, so each acquired
        // image becomes presentable without drawing anything.
        renderer.transition_image(command_buffer, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0);
    }

private:
    // The counters live outside the component, so they can still be read after the runner has
    // destroyed it.
    Counters& counters_;
    std::weak_ptr<ruv::vulkan::Device> device_;
};

// create returns either a loop or a ShellError; an error ends the test with its text. Poll makes
// the loop run an iteration without waiting for input, so frames come continuously.
ruv::platform::EventLoop<UserEvent> make_loop() {
    auto created = ruv::platform::EventLoop<UserEvent>::create();
    if (auto* error = std::get_if<ruv::platform::ShellError>(&created)) shell_test::fail(error->text);
    auto loop = std::move(std::get<ruv::platform::EventLoop<UserEvent>>(created));
    loop.set_control_flow(ruv::platform::ControlFlow::Poll);
    return loop;
}

// The child creates a loop before AppRunner::run creates its own. That second creation fails under
// the one-loop-per-process rule, and the process exits with code 101 and the shown message.
// Reaching _Exit(0) would mean run returned, and the exit-code check would then fail.
TEST(AppRunner, FailedToCreateEventLoop) {
    EXPECT_EXIT(
        {
            auto first = make_loop();
            TestComponent::Counters counters;
            AppRunner::run(AppConfig{320, 240, false, false, false}, std::make_unique<TestComponent>(counters));
            std::_Exit(0);
        },
        testing::ExitedWithCode(101),
        "Failed to create event loop.: an event loop was already created in this process");
}

TEST(AppRunner, UserEventSignaledButNotReceived) {
    EXPECT_EXIT(
        {
            ruv::testing::LogCapture::install();
            auto loop = make_loop();
            TestComponent::Counters counters;
            AppRunner runner(std::make_unique<TestComponent>(counters), loop.create_proxy(),
                             AppConfig{320, 240, false, false, false}, std::chrono::system_clock::now());
            std::move(loop).run([&](N n, ActiveEventLoop& active) {
                // Only the Resumed notification is acted on. The runner itself never sees Resumed,
                // only the forged notification below.
                if (!std::holds_alternative<N::Resumed>(n.value)) return;
                ruv::platform::UserEventQueue<UserEvent> empty;
                // The notification points at an empty queue, so the runner is told a user event is
                // ready when there is none, and it stops the process with code 101.
                dispatch_event(runner, N{N::UserEventReady{&empty}}, active);
            });
            std::_Exit(0);
        },
        testing::ExitedWithCode(101), "user event signaled but not received");
}

// The test runs in a separate process because only one event loop may exist per process.
TEST(AppRunner, HandlersWithARealRenderer) {
    IN_FRESH_PROCESS({
        auto& capture = ruv::testing::LogCapture::install();
        auto loop = make_loop();
        EventLoopProxy proxy = loop.create_proxy();
        TestComponent::Counters counters;
        const SystemTime start = std::chrono::system_clock::now();
        {
            AppRunner runner(std::make_unique<TestComponent>(counters), proxy, AppConfig{320, 240, true, false, false},
                             start);
            int polls = 0, redraws = 0;
            ruv::graphics::Renderer* first_renderer = nullptr;
            auto error = std::move(loop).run([&](N n, ActiveEventLoop& active) {
                // Everything needed from n is read before it is moved into dispatch_event.
                const auto* new_events = std::get_if<N::NewEvents>(&n.value);
                const bool resumed = std::holds_alternative<N::Resumed>(n.value);
                if (const auto* w = std::get_if<N::WindowEventNotification>(&n.value))
                    if (std::holds_alternative<ruv::platform::WindowEvent::RedrawRequested>(w->event.value))
                        ++redraws;
                if (new_events && new_events->cause == StartCause::Poll) ++polls;
                dispatch_event(runner, std::move(n), active);

                // The Init iteration comes before Resumed, so no window, renderer or frame may
                // exist yet.
                if (new_events && new_events->cause == StartCause::Init)
                    require(counters.renders == 0 && !runner.renderer() && !runner.window(), "init drew");
                if (resumed) {
                    require(runner.initialised() && runner.renderer() && runner.window(), "resumed");
                    first_renderer = runner.renderer();
                    // A second resumed call must not run init again or replace the renderer; both
                    // are checked against the first call.
                    runner.resumed(active);  // a second resumed does nothing
                    require(counters.inits == 1 && runner.renderer() == first_renderer, "second resumed");
                    // An empty result from send_event means the event was accepted. Both events
                    // are handled in later iterations, and the GlslUpdate one must produce the
                    // reload log line checked after the run.
                    require(!proxy.send_event(UserEvent{UserEvent::None{}}), "post");
                    require(!proxy.send_event(UserEvent{UserEvent::GlslUpdate{"shaders/none.comp"}}), "post");
                }
                if (new_events && new_events->cause == StartCause::Poll) {
                    // Each poll-caused iteration and each RedrawRequested must produce exactly one
                    // render, no more and no fewer.
                    require(counters.renders == polls + redraws, "one frame per iteration and redraw");
                    if (polls == 5) active.exit();
                }
            });
            require(!error, "run");
            require(counters.renders == polls + redraws, "frames");
            // With log_fps off the frame-rate fields never move.
            require(runner.fps_frame_count() == 0 && runner.fps_last_time() == start, "fps fields moved");
        }
        require(counters.destroyed_before_renderer, "the component outlived the renderer");
        bool reloading = false;
        for (const auto& line : capture.lines()) {
            // Any error-level log line fails the test. The reload line must carry the
            // ruv::app::app target at debug level with the path quoted.
            require(line.level != ruv::log::Level::Error, "error line: " + line.message);
            if (line.target == "ruv::app::app" && line.level == ruv::log::Level::Debug &&
                line.message == "Reloading shader: \"shaders/none.comp\"")
                reloading = true;
        }
        require(reloading, "no reload line");
    });
}

// The full run. The driver waits 1.5s so the window is up and more than one second of frames has
// been counted. It then uses xdotool to find the window titled ruv, focus it and press q, which
// must end run. The child exits 0 only if init ran once and more than one frame was rendered, and
// its output must hold an info-level fps line. LOG_STYLE is set to never so that line is plain
// text the pattern can match.
TEST(AppRunner, RunLogsTheFrameRateAndEndsOnQ) {
    EXPECT_EXIT(
        {
            setenv("LOG_LEVEL", "info", 1);
            setenv("LOG_STYLE", "never", 1);
            std::thread driver([] {
                std::this_thread::sleep_for(1500ms);
                auto result = shell_test::run_command(
                    "timeout 10 xdotool search --sync --name '^ruv$' windowactivate --sync key q");
                // If xdotool fails or times out, the child fails with xdotool's output rather than
                // hanging.
                if (result.status != 0) shell_test::fail("xdotool: " + result.output);
            });
            TestComponent::Counters counters;
            AppRunner::run(AppConfig{320, 240, false, true, false}, std::make_unique<TestComponent>(counters));
            driver.join();
            std::_Exit(counters.inits == 1 && counters.renders > 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "INFO  ruv::app::app\\] fps: [0-9]+, frametime: [0-9]+\\.[0-9][0-9][0-9]ms");
}

}  // namespace
