// The application shell: the framework's one entry point and the owner of the
// render component, the renderer, the window and the event-loop proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ruv/src/app/render_component.hpp"
#include "ruv/src/app/user_event.hpp"
#include "ruv/src/app/window.hpp"
#include "ruv/src/platform/event_loop.hpp"

namespace ruv::graphics {
class Renderer;
}

namespace ruv::app {

struct AppConfig {
    std::uint32_t width = 0;   // logical pixels
    std::uint32_t height = 0;  // logical pixels
    bool vsync = false;        // FIFO presentation, else IMMEDIATE
    bool log_fps = false;      // a frame-rate line about once a second
    bool fullscreen = false;   // borderless on the window's monitor
};

using ActiveEventLoop = platform::ActiveEventLoop;
using Notification = platform::Notification<UserEvent>;
using SystemTime = std::chrono::system_clock::time_point;

// The frame-rate line: the plain count of frames in the interval and the
// interval's whole milliseconds divided by that count, to three decimals.
// 61 frames in 1016 ms: "fps: 61, frametime: 16.656ms".
std::string fps_text(std::uint64_t frame_count, std::chrono::system_clock::duration elapsed);

// A finished frame-rate interval.
struct FpsInterval {
    std::uint64_t frame_count = 0;
    std::chrono::system_clock::duration elapsed{};
};

// Counts one frame drawn at `now` in the interval that started at `last_time`.
// Once the interval has lasted a whole second it is returned and a new one
// starts at `now`. A clock set back before `last_time` starts a new interval too.
std::optional<FpsInterval> count_frame(std::uint64_t& frame_count, SystemTime& last_time, SystemTime now);

// The event loop's handler.
class AppRunner {
public:
    // Once per process, on the main thread; returns when the loop has ended and
    // everything the framework made has been destroyed.
    static void run(const AppConfig& config, std::unique_ptr<RenderComponent> component);

    AppRunner(std::unique_ptr<RenderComponent> component, EventLoopProxy proxy, const AppConfig& config,
              SystemTime fps_last_time);
    // Destroys the component, then the renderer, then the window, then the proxy.
    ~AppRunner();
    AppRunner(const AppRunner&) = delete;
    AppRunner& operator=(const AppRunner&) = delete;

    void new_events(ActiveEventLoop& event_loop, platform::StartCause cause);
    void resumed(ActiveEventLoop& event_loop);
    void user_event(ActiveEventLoop& event_loop, UserEvent event);
    void window_event(ActiveEventLoop& event_loop, platform::WindowId window_id, platform::WindowEvent event);
    void exiting(ActiveEventLoop& event_loop);

    RenderComponent& component() const noexcept { return *component_; }
    graphics::Renderer* renderer() const noexcept { return renderer_.get(); }
    const std::optional<Window>& window() const noexcept { return window_; }
    const EventLoopProxy& proxy() const noexcept { return proxy_; }
    const AppConfig& config() const noexcept { return config_; }
    SystemTime fps_last_time() const noexcept { return fps_last_time_; }
    std::uint64_t fps_frame_count() const noexcept { return fps_frame_count_; }
    bool initialised() const noexcept { return initialised_; }

private:
    // Declared in the reverse of the order of destruction.
    EventLoopProxy proxy_;
    std::optional<Window> window_;
    std::unique_ptr<graphics::Renderer> renderer_;
    std::unique_ptr<RenderComponent> component_;

    AppConfig config_;
    SystemTime fps_last_time_;
    std::uint64_t fps_frame_count_ = 0;
    bool initialised_ = false;
};

// The event loop's callback: one handler per notification.
void dispatch_event(AppRunner& runner, Notification notification, ActiveEventLoop& event_loop);

}  // namespace ruv::app
