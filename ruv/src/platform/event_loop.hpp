// The window and event-loop shell: one event loop per process, its windows,
// keyboard and window notifications, and user events posted from any thread.
// Built over SDL2 (x11 video driver); no SDL or Xlib header leaks out of here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ruv/src/platform/event_loop_proxy.hpp"
#include "ruv/src/platform/window_handles.hpp"

namespace ruv::platform {

// A failure of the shell, with its text (SDL's error text where SDL failed).
struct ShellError {
    std::string text;
};

template <class T>
using ShellResult = std::variant<T, ShellError>;

// Why a loop iteration started.
enum class StartCause { Init, Poll, WaitCancelled, ResumeTimeReached };

// Poll: never wait for operating-system events. Wait: sleep until one arrives.
enum class ControlFlow { Poll, Wait };

using WindowId = std::uint32_t;

enum class KeyState { Pressed, Released };

enum class NamedKey { Escape, Enter, Tab, Backspace, Delete, ArrowLeft, ArrowRight, ArrowUp, ArrowDown };

// A key that produces text: the text it produces with the current modifiers.
struct CharacterKey {
    std::string text;
    friend bool operator==(const CharacterKey&, const CharacterKey&) = default;
};

// Neither named nor with a text we can tell; carries the layout's key code.
struct UnidentifiedKey {
    std::int32_t code = 0;
    friend bool operator==(const UnidentifiedKey&, const UnidentifiedKey&) = default;
};

// The key as the keyboard layout sees it.
using LogicalKey = std::variant<NamedKey, CharacterKey, UnidentifiedKey>;

struct KeyEvent {
    KeyState state = KeyState::Pressed;
    LogicalKey logical_key = UnidentifiedKey{};
    bool repeat = false;  // auto-repeat of a held key (still a press)
};

struct WindowEvent {
    struct CloseRequested {};
    struct KeyboardInput {
        KeyEvent event;
    };
    struct RedrawRequested {};
    // Resize, move, focus, mouse, text input, and so on.
    struct Other {};
    std::variant<CloseRequested, KeyboardInput, RedrawRequested, Other> value;
};

// One notification of the running loop; user-event notifications carry the
// loop's queue, from which the handler takes the event itself.
template <class T>
struct Notification {
    struct NewEvents {
        StartCause cause;
    };
    struct WindowEventNotification {
        WindowId window_id;
        WindowEvent event;
    };
    struct DeviceEvent {};
    struct UserEventReady {
        UserEventQueue<T>* queue;
        // The next queued event; none when the queue is empty.
        std::optional<T> take() const {
            std::lock_guard lock(queue->mutex);
            if (queue->events.empty()) return std::nullopt;
            std::optional<T> event(std::move(queue->events.front()));
            queue->events.pop_front();
            return event;
        }
    };
    struct Suspended {};
    struct Resumed {};
    struct AboutToWait {};
    struct LoopExiting {};
    struct MemoryWarning {};

    std::variant<NewEvents, WindowEventNotification, DeviceEvent, UserEventReady, Suspended, Resumed,
                 AboutToWait, LoopExiting, MemoryWarning>
        value;
};

enum class Fullscreen { None, Borderless };

struct WindowAttributes {
    std::string title;
    // Inner size in logical pixels; the display's scale factor turns it into pixels.
    double width = 800.0;
    double height = 600.0;
    bool resizable = true;
    // Borderless covers the whole monitor the window is on.
    Fullscreen fullscreen = Fullscreen::None;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// A top-level window of the shell. Move-only; destroying it closes the window.
class PlatformWindow {
public:
    struct State;
    explicit PlatformWindow(std::unique_ptr<State> state);
    PlatformWindow(PlatformWindow&&) noexcept;
    PlatformWindow& operator=(PlatformWindow&&) noexcept;
    ~PlatformWindow();

    WindowId id() const;
    // The size of the client area as the X server has it, in physical pixels.
    PhysicalSize inner_size() const;
    ShellResult<DisplayHandle> display_handle() const;
    ShellResult<WindowHandle> window_handle() const;
    double scale_factor() const;

private:
    std::unique_ptr<State> state_;
};

// The shell's handle for the running loop, handed to every notification handler.
class ActiveEventLoop {
public:
    ActiveEventLoop() = default;
    ActiveEventLoop(const ActiveEventLoop&) = delete;
    ActiveEventLoop& operator=(const ActiveEventLoop&) = delete;

    // Asks the loop to end after the current iteration; asking again is harmless.
    void exit() noexcept { exiting_ = true; }
    bool exiting() const noexcept { return exiting_; }
    ControlFlow control_flow() const noexcept { return control_flow_; }
    void set_control_flow(ControlFlow flow) noexcept { control_flow_ = flow; }

    ShellResult<PlatformWindow> create_window(const WindowAttributes& attributes) const;
    // The factor between logical and physical pixels of the primary display.
    double scale_factor() const;

private:
    bool exiting_ = false;
    ControlFlow control_flow_ = ControlFlow::Wait;
};

namespace detail {

// The display scale factor an X resource database asks for (Xft.dpi / 96; else 1).
double scale_factor_from_resources(std::string_view resources);

// The logical key of an SDL key code (the layout's unshifted key) under the
// given modifier bits; Shift xor Caps Lock upper-cases letters.
LogicalKey logical_key(std::int32_t sym, std::uint16_t modifiers);

// The SDL side of an event loop, independent of the user-event type.
class LoopCore {
public:
    struct State;
    // Fails when a loop was already created in this process, when DISPLAY is
    // unset, or when SDL's video cannot start.
    static ShellResult<std::unique_ptr<LoopCore>> create();
    ~LoopCore();
    std::uint32_t wake_event_type() const noexcept;

    using Emit = std::function<void(std::size_t kind, WindowId id, WindowEvent* event, StartCause cause)>;
    // Drives the iterations. `pending_user_events` counts what the queue holds now.
    void run(ActiveEventLoop& active, const std::function<std::size_t()>& pending_user_events,
             const Emit& emit);

private:
    explicit LoopCore(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Indices of Notification<T>::value alternatives, shared with the core.
enum : std::size_t {
    kNewEvents = 0,
    kWindowEvent = 1,
    kUserEventReady = 3,
    kResumed = 5,
    kAboutToWait = 6,
    kLoopExiting = 7,
};

}  // namespace detail

// The process's one event loop with user events of type T.
//
// run() reports, in order: NewEvents(Init), Resumed; then each iteration
// NewEvents(Poll, or WaitCancelled under ControlFlow::Wait), the window events
// gathered for it, one UserEventReady per queued user event, AboutToWait. Once
// exit is requested no further iteration starts: LoopExiting comes once, the
// user-event queue closes (posting fails from then on) and run returns.
template <class T>
class EventLoop {
public:
    using Handler = std::function<void(Notification<T>, ActiveEventLoop&)>;

    static ShellResult<EventLoop> create() {
        auto core = detail::LoopCore::create();
        if (auto* error = std::get_if<ShellError>(&core)) return *error;
        return EventLoop(std::move(std::get<0>(core)));
    }

    EventLoop(EventLoop&&) noexcept = default;
    EventLoop& operator=(EventLoop&&) noexcept = default;
    ~EventLoop() { close_queue(); }

    EventLoopProxy<T> create_proxy() const { return EventLoopProxy<T>(queue_); }
    void set_control_flow(ControlFlow flow) noexcept { control_flow_ = flow; }

    // Consumes the loop: it is released before run returns.
    std::optional<ShellError> run(const Handler& handler) && {
        EventLoop loop(std::move(*this));
        if (!loop.core_) return ShellError{"the event loop has already run"};
        ActiveEventLoop active;
        active.set_control_flow(loop.control_flow_);
        UserEventQueue<T>* queue = loop.queue_.get();
        loop.core_->run(
            active,
            [queue] {
                std::lock_guard lock(queue->mutex);
                return queue->events.size();
            },
            [&](std::size_t kind, WindowId id, WindowEvent* event, StartCause cause) {
                using N = Notification<T>;
                switch (kind) {
                    case detail::kNewEvents: handler(N{typename N::NewEvents{cause}}, active); break;
                    case detail::kWindowEvent:
                        handler(N{typename N::WindowEventNotification{id, std::move(*event)}}, active);
                        break;
                    case detail::kUserEventReady: handler(N{typename N::UserEventReady{queue}}, active); break;
                    case detail::kResumed: handler(N{typename N::Resumed{}}, active); break;
                    case detail::kAboutToWait: handler(N{typename N::AboutToWait{}}, active); break;
                    case detail::kLoopExiting: handler(N{typename N::LoopExiting{}}, active); break;
                    default: break;
                }
            });
        loop.close_queue();
        loop.core_.reset();
        return std::nullopt;
    }

private:
    explicit EventLoop(std::unique_ptr<detail::LoopCore> core)
        : core_(std::move(core)), queue_(std::make_shared<UserEventQueue<T>>()) {
        queue_->wake_event_type = core_->wake_event_type();
    }

    void close_queue() {
        if (!queue_) return;
        std::lock_guard lock(queue_->mutex);
        queue_->closed = true;
        queue_->events.clear();
    }

    std::unique_ptr<detail::LoopCore> core_;
    std::shared_ptr<UserEventQueue<T>> queue_;
    ControlFlow control_flow_ = ControlFlow::Wait;
};

}  // namespace ruv::platform
