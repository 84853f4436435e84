/*
 * Runs the application shell. run builds the event loop and an AppRunner, and dispatch_event
 * routes each loop notification to one handler. The window, renderer and component setup happen on
 * the first resumed notification. After that, polling wake-ups and redraw requests draw the
 * component, shader-update user events reload pipelines, and loop exit waits for the device.
 * count_frame and fps_text turn the per-frame calls into a frame-rate log line about once a second
 * when log_fps is set.
 */
#include "ruv/src/app/app.hpp"

#include <utility>

#include <fmt/format.h>

#include "ruv/src/app/logger.hpp"
#include "ruv/src/graphics/renderer.hpp"
#include "ruv/src/platform/debug_text.hpp"
#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/log.hpp"
#include "ruv/src/vulkan/device.hpp"

namespace ruv::app {
namespace {

// Target name attached to every log line from this file.
constexpr const char* kTarget = "ruv::app::app";

// The notification order makes these impossible; a broken order stops here.
graphics::Renderer& require_renderer(const std::unique_ptr<graphics::Renderer>& renderer) {
    if (!renderer) fatal("no renderer yet");
    return *renderer;
}

}  // namespace

std::string fps_text(std::uint64_t frame_count, std::chrono::system_clock::duration elapsed) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Milliseconds are truncated before dividing, so 1016.9 ms counts as 1016. count_frame only
    // hands over counts of at least one, because it increments before returning an interval.
    const float frame_time = static_cast<float>(millis) / static_cast<float>(frame_count);
    return fmt::format("fps: {}, frametime: {:.3f}ms", frame_count, frame_time);
}

std::optional<FpsInterval> count_frame(std::uint64_t& frame_count, SystemTime& last_time, SystemTime now) {
    if (now < last_time) {
        // The wall clock was set back: this interval cannot be measured, so
        // start a fresh one instead of stopping the program.
        RUV_WARN(kTarget, "System clock went backwards; restarting the frame-rate interval");
        frame_count = 0;
        last_time = now;
        return std::nullopt;
    }
    const auto elapsed = now - last_time;
    // The frame at `now` belongs to the interval it closes: with 60 earlier frames and now 1.02 s
    // in, the result holds 61 frames, and the next interval starts empty.
    frame_count += 1;
    if (elapsed < std::chrono::seconds(1)) return std::nullopt;
    FpsInterval interval{frame_count, elapsed};
    frame_count = 0;
    last_time = now;
    return interval;
}

void AppRunner::run(const AppConfig& config, std::unique_ptr<RenderComponent> component) {
    // The console logger is installed from LOG_LEVEL and LOG_STYLE before the loop exists.
    setup_logger();

    auto created = platform::EventLoop<UserEvent>::create();
    if (auto* error = std::get_if<platform::ShellError>(&created)) fatal("Failed to create event loop.", error->text);
    auto event_loop = std::move(std::get<platform::EventLoop<UserEvent>>(created));

    EventLoopProxy proxy = event_loop.create_proxy();
    // The first frame-rate interval starts here, before any window exists.
    const SystemTime fps_last_time = std::chrono::system_clock::now();
    AppRunner runner(std::move(component), std::move(proxy), config, fps_last_time);
    // new_events draws only for StartCause::Poll, so Poll control flow is what keeps frames coming
    // without input.
    event_loop.set_control_flow(platform::ControlFlow::Poll);

    // run consumes the loop. The runner is a local of this function and is captured by reference,
    // so it outlives every callback. A returned error ends the process.
    auto error = std::move(event_loop).run(
        [&runner](Notification notification, ActiveEventLoop& active) {
            dispatch_event(runner, std::move(notification), active);
        });
    if (error) fatal(error->text);
}

AppRunner::AppRunner(std::unique_ptr<RenderComponent> component, EventLoopProxy proxy, const AppConfig& config,
                     SystemTime fps_last_time)
    : proxy_(std::move(proxy)), component_(std::move(component)), config_(config), fps_last_time_(fps_last_time) {}

// The component was initialised with the renderer, and the renderer was built from the window's
// info, so each is destroyed before what it was built from.
AppRunner::~AppRunner() {
    component_.reset();
    renderer_.reset();
    window_.reset();
}

void dispatch_event(AppRunner& runner, Notification notification, ActiveEventLoop& event_loop) {
    using N = Notification;
    std::visit(
        [&](auto&& n) {
            using K = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<K, N::NewEvents>) {
                runner.new_events(event_loop, n.cause);
            } else if constexpr (std::is_same_v<K, N::WindowEventNotification>) {
                runner.window_event(event_loop, n.window_id, std::move(n.event));
            } else if constexpr (std::is_same_v<K, N::UserEventReady>) {
                auto event = n.take();
                if (!event) fatal("user event signaled but not received");
                runner.user_event(event_loop, std::move(*event));
            } else if constexpr (std::is_same_v<K, N::Resumed>) {
                runner.resumed(event_loop);
            } else if constexpr (std::is_same_v<K, N::LoopExiting>) {
                runner.exiting(event_loop);
            }
            // Device events, suspended, about to wait and memory warnings: nothing.
        },
        notification.value);
}

void AppRunner::new_events(ActiveEventLoop&, platform::StartCause cause) {
    // Only polling wake-ups draw and count a frame; other start causes return at once.
    if (cause != platform::StartCause::Poll) return;
    require_renderer(renderer_).draw(*component_);
    if (!config_.log_fps) return;

    if (auto interval = count_frame(fps_frame_count_, fps_last_time_, std::chrono::system_clock::now()))
        RUV_INFO(kTarget, "{}", fps_text(interval->frame_count, interval->elapsed));
}

void AppRunner::resumed(ActiveEventLoop& event_loop) {
    // Resumed can arrive more than once, and only the first builds the window and renderer.
    if (initialised_) return;
    initialised_ = true;

    Window window(event_loop, "ruv", config_.width, config_.height, config_.fullscreen);
    const WindowInfo info = window_info(window);
    auto renderer = std::make_unique<graphics::Renderer>(info, proxy_, config_.vsync);
    // renderer_ and window_ are stored only after the component has been initialised against the
    // new renderer.
    component_->init(*renderer);
    renderer_ = std::move(renderer);
    window_.emplace(std::move(window));
}

void AppRunner::user_event(ActiveEventLoop&, UserEvent event) {
    // Only GlslUpdate is acted on; any other user event is ignored.
    if (auto* update = std::get_if<UserEvent::GlslUpdate>(&event.value)) {
        RUV_DEBUG(kTarget, "Reloading shader: {}", ruv::debug_text(update->path));
        // A failed reload is only logged, so a broken shader edit does not end the program.
        auto error = require_renderer(renderer_).pipeline_store().reload(update->path);
        if (error) RUV_ERROR(kTarget, "{}", error->display_text());
    }
}

void AppRunner::window_event(ActiveEventLoop& event_loop, platform::WindowId, platform::WindowEvent event) {
    if (!window_) fatal("no window yet");
    // Checked before the event is moved into the window, since it cannot be inspected afterwards.
    const bool redraw = std::holds_alternative<platform::WindowEvent::RedrawRequested>(event.value);
    window_->window_event(std::move(event), event_loop);
    // Redraw requests also draw outside polling, after the window has handled the event.
    if (redraw) require_renderer(renderer_).draw(*component_);
}

// The device goes idle before the runner, and with it the renderer, is destroyed at the end of
// run.
void AppRunner::exiting(ActiveEventLoop&) { require_renderer(renderer_).device()->wait_idle(); }

}  // namespace ruv::app
