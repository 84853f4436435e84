/*
 * Runs the process's single SDL2 event loop on the X11 driver and creates its X windows, turning
 * SDL events into the shell's window and keyboard events. LoopCore::create starts SDL video once
 * per process and registers one event type that other threads push through wake_event_loop to end
 * a blocking wait. The loop and every window share one VideoToken: whichever is released last
 * stops SDL video, and it also closes the gate that wake-ups are pushed through. The display scale
 * factor is read from the X resource database at loop creation and is used to size every window
 * created afterwards.
 */
#include "ruv/src/platform/event_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include "ruv/src/platform/log.hpp"

namespace ruv::platform {
namespace {

constexpr const char* kTarget = "ruv::platform::event_loop";
constexpr const char* kSdlTarget = "ruv::platform::sdl";

// Set by the first LoopCore::create and never cleared, so even a failed attempt blocks later ones.
std::atomic<bool> loop_created{false};

// Proxies may wake the loop from other threads while the loop's owner shuts SDL's
// event queue down; pushes happen only under the shared lock while it is alive.
std::shared_mutex events_mutex;
// Guarded by events_mutex; true from the token's construction until its destructor runs, which is
// the only time SDL_PushEvent may be called.
bool events_alive = false;

// Written once by LoopCore::create; every later window and the loop's scale_factor read this
// value.
double display_scale = 1.0;

// Keeps SDL's video (and event) subsystem up for the loop and for every window,
// which may outlive the loop.
struct VideoToken {
    VideoToken() {
        std::unique_lock lock(events_mutex);
        events_alive = true;
    }
    // The flag is cleared under the exclusive lock before SDL is shut down, so any wake_event_loop
    // call either finishes its push first or sees the flag false and returns.
    ~VideoToken() {
        {
            std::unique_lock lock(events_mutex);
            events_alive = false;
        }
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        RUV_DEBUG(kTarget, "Stopped SDL video");
    }
};
// Weak so that it does not keep video up by itself; the LoopCore state and each window state hold
// the strong references.
std::weak_ptr<VideoToken> video_token;

void sdl_log(void*, int category, SDL_LogPriority priority, const char* message) {
    log::Level level = log::Level::Error;
    switch (priority) {
        case SDL_LOG_PRIORITY_VERBOSE: level = log::Level::Trace; break;
        case SDL_LOG_PRIORITY_DEBUG: level = log::Level::Debug; break;
        case SDL_LOG_PRIORITY_INFO: level = log::Level::Info; break;
        case SDL_LOG_PRIORITY_WARN: level = log::Level::Warn; break;
        // Also covers any priority value outside the four listed above, such as ERROR and
        // CRITICAL.
        default: level = log::Level::Error; break;
    }
    RUV_LOG(level, kSdlTarget, "[category {}] {}", category, message);
}

SDL_LogPriority sdl_priority(log::LevelFilter filter) {
    switch (filter) {
        case log::LevelFilter::Trace: return SDL_LOG_PRIORITY_VERBOSE;
        case log::LevelFilter::Debug: return SDL_LOG_PRIORITY_DEBUG;
        case log::LevelFilter::Info: return SDL_LOG_PRIORITY_INFO;
        case log::LevelFilter::Warn: return SDL_LOG_PRIORITY_WARN;
        case log::LevelFilter::Error: return SDL_LOG_PRIORITY_ERROR;
        case log::LevelFilter::Off: break;
    }
    // Off has no SDL counterpart; CRITICAL is the strictest priority, so only critical messages
    // still pass.
    return SDL_LOG_PRIORITY_CRITICAL;
}

// Reads Xft.dpi from the server's resource database, as desktop toolkits do.
double read_scale_factor() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1.0;
    const char* resources = XResourceManagerString(display);
    double scale = detail::scale_factor_from_resources(resources ? resources : "");
    XCloseDisplay(display);
    return scale;
}

bool wm_info(SDL_Window* window, SDL_SysWMinfo& info, ShellError& error) {
    // SDL requires the caller's version in info before SDL_GetWindowWMInfo will fill it in.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info)) {
        error.text = SDL_GetError();
        return false;
    }
    if (info.subsystem != SDL_SYSWM_X11) {
        error.text = "the window is not an X11 window";
        return false;
    }
    return true;
}

// Encodes one code point as UTF-8, for example 0xE9 gives the two bytes 0xC3 0xA9. logical_key
// only passes values up to 0x10FFFF, which keeps the four-byte branch in range.
std::string utf8(std::uint32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace

void wake_event_loop(std::uint32_t wake_event_type) {
    // The shared lock lets several threads push at once and still excludes the token destructor
    // while it clears events_alive.
    std::shared_lock lock(events_mutex);
    if (!events_alive) return;
    SDL_Event event{};
    event.type = wake_event_type;
    // A full SDL queue only drops the wake-up; the event itself stays queued and
    // the next iteration delivers it.
    SDL_PushEvent(&event);
}

namespace detail {

double scale_factor_from_resources(std::string_view resources) {
    constexpr std::string_view key = "Xft.dpi:";
    std::size_t at = 0;
    while ((at = resources.find(key, at)) != std::string_view::npos) {
        // Only a key at the start of a line counts, so a name that merely ends in Xft.dpi: is
        // skipped. The first such line decides the result.
        if (at == 0 || resources[at - 1] == '\n') {
            // Copies at most 32 characters so strtod gets a NUL-terminated string; strtod skips
            // the leading tab. For example, "Xft.dpi:\t144" gives 144 / 96 = 1.5.
            std::string value(resources.substr(at + key.size(), 32));
            char* end = nullptr;
            double dpi = std::strtod(value.c_str(), &end);
            // A value that does not parse, or one that is zero, negative, infinite or NaN, falls
            // back to 1.0 and does not go on to later lines.
            if (end != value.c_str() && std::isfinite(dpi) && dpi > 0.0) return dpi / 96.0;
            return 1.0;
        }
        at += key.size();
    }
    return 1.0;
}

LogicalKey logical_key(std::int32_t sym, std::uint16_t modifiers) {
    switch (sym) {
        case SDLK_ESCAPE: return NamedKey::Escape;
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return NamedKey::Enter;
        case SDLK_TAB: return NamedKey::Tab;
        case SDLK_BACKSPACE: return NamedKey::Backspace;
        case SDLK_DELETE: return NamedKey::Delete;
        case SDLK_LEFT: return NamedKey::ArrowLeft;
        case SDLK_RIGHT: return NamedKey::ArrowRight;
        case SDLK_UP: return NamedKey::ArrowUp;
        case SDLK_DOWN: return NamedKey::ArrowDown;
        default: break;
    }
    // sym is the key's unshifted character in the current layout; what Shift and
    // Caps Lock make of it is known for ASCII letters only.
    const bool shift = (modifiers & KMOD_SHIFT) != 0;
    const bool caps = (modifiers & KMOD_CAPS) != 0;
    if (sym >= 'a' && sym <= 'z') {
        char c = static_cast<char>(sym);
        // Shift and Caps Lock cancel each other out: 'a' with Shift gives "A", and with both held
        // it stays "a".
        if (shift != caps) c = static_cast<char>(c - 'a' + 'A');
        return CharacterKey{std::string(1, c)};
    }
    // Keys that have the scancode mask set (function keys and the like), control characters and
    // values past the Unicode range have no text.
    const bool printable = (sym & SDLK_SCANCODE_MASK) == 0 && sym >= 0x20 && sym != 0x7F && sym <= 0x10FFFF;
    if (!printable) return UnidentifiedKey{sym};
    // With Shift held, an ASCII key's shifted character depends on the layout, so '1' with Shift
    // is left unidentified. A non-ASCII key is left unidentified under either Shift or Caps Lock.
    if (sym < 0x80 ? shift : (shift || caps)) return UnidentifiedKey{sym};
    return CharacterKey{utf8(static_cast<std::uint32_t>(sym))};
}

struct LoopCore::State {
    std::shared_ptr<VideoToken> video;
    std::uint32_t wake_event_type = 0;
};

ShellResult<std::unique_ptr<LoopCore>> LoopCore::create() {
    // exchange makes the check and the claim one atomic step, so two threads that race here cannot
    // both pass.
    if (loop_created.exchange(true)) return ShellError{"an event loop was already created in this process"};

    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return ShellError{"DISPLAY is not set: the x11 video driver needs an X server"};

    // Before SDL_Init, so SDL's own start-up messages reach our log too.
    SDL_LogSetOutputFunction(sdl_log, nullptr);
    // Follows the log filter as it stands at creation; changing the filter later does not reach
    // SDL.
    SDL_LogSetAllPriority(sdl_priority(log::max_level()));
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");

    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return ShellError{SDL_GetError()};
    // Made right after video starts, so each failing return below releases it and the destructor
    // shuts video down again.
    auto token = std::make_shared<VideoToken>();
    video_token = token;

    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "x11") != 0)
        return ShellError{std::string("SDL chose the video driver ") + (driver ? driver : "(none)") +
                          " instead of x11"};

    const Uint32 wake = SDL_RegisterEvents(1);
    // SDL_RegisterEvents returns (Uint32)-1 when every user event type is already taken.
    if (wake == static_cast<Uint32>(-1)) return ShellError{"no SDL user event type left for waking the loop"};

    display_scale = read_scale_factor();

    auto state = std::make_unique<State>();
    state->video = std::move(token);
    state->wake_event_type = wake;
    RUV_DEBUG(kTarget, "Created event loop on display {} (scale factor {})", display, display_scale);
    return std::unique_ptr<LoopCore>(new LoopCore(std::move(state)));
}

LoopCore::LoopCore(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopCore::~LoopCore() { RUV_DEBUG(kTarget, "Released event loop"); }

std::uint32_t LoopCore::wake_event_type() const noexcept { return state_->wake_event_type; }

void LoopCore::run(ActiveEventLoop& active, const std::function<std::size_t()>& pending_user_events,
                   const Emit& emit) {
    emit(kNewEvents, 0, nullptr, StartCause::Init);
    emit(kResumed, 0, nullptr, StartCause::Init);

    // Events are drained in batches of 64. A short batch means the queue is empty, and a full one
    // loops for more.
    SDL_Event batch[64];
    while (!active.exiting()) {
        StartCause cause = StartCause::Poll;
        if (active.control_flow() == ControlFlow::Wait) {
            // Under Poll the loop never blocks, and each iteration runs straight after the
            // previous one.
            SDL_WaitEvent(nullptr);  // leaves the event queued
            cause = StartCause::WaitCancelled;
        }
        emit(kNewEvents, 0, nullptr, cause);

        // SDL_PeepEvents reads only what is already queued, so the OS events are pumped into the
        // queue first.
        SDL_PumpEvents();
        for (;;) {
            const int count = SDL_PeepEvents(batch, 64, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
            if (count <= 0) break;
            for (int i = 0; i < count; ++i) {
                const SDL_Event& e = batch[i];
                WindowId id = 0;
                WindowEvent event{WindowEvent::Other{}};
                switch (e.type) {
                    case SDL_WINDOWEVENT:
                        id = e.window.windowID;
                        if (e.window.event == SDL_WINDOWEVENT_CLOSE)
                            event.value = WindowEvent::CloseRequested{};
                        else if (e.window.event == SDL_WINDOWEVENT_EXPOSED)
                            event.value = WindowEvent::RedrawRequested{};
                        break;
                    case SDL_KEYDOWN:
                    case SDL_KEYUP:
                        id = e.key.windowID;
                        event.value = WindowEvent::KeyboardInput{KeyEvent{
                            e.type == SDL_KEYDOWN ? KeyState::Pressed : KeyState::Released,
                            logical_key(e.key.keysym.sym, e.key.keysym.mod), e.key.repeat != 0}};
                        break;
                    case SDL_TEXTEDITING: id = e.edit.windowID; break;
                    case SDL_TEXTINPUT: id = e.text.windowID; break;
                    case SDL_MOUSEMOTION: id = e.motion.windowID; break;
                    case SDL_MOUSEBUTTONDOWN:
                    case SDL_MOUSEBUTTONUP: id = e.button.windowID; break;
                    case SDL_MOUSEWHEEL: id = e.wheel.windowID; break;
                    case SDL_DROPFILE:
                    case SDL_DROPTEXT:
                        // A dropped path or text is ours to free.
                        SDL_free(e.drop.file);
                        break;
                    default: break;  // wake-ups, quit and device traffic
                }
                // Events without a window ID are dropped here, and that includes the wake-up
                // events. Their only job was to end SDL_WaitEvent, because user events are counted
                // separately below.
                if (id != 0) emit(kWindowEvent, id, &event, cause);
            }
            if (count < 64) break;
        }

        // Takes a snapshot of the queue length. Events posted after this point wait for the next
        // iteration, and their wake-up keeps a Wait loop from sleeping past them.
        for (std::size_t n = pending_user_events(); n > 0; --n) emit(kUserEventReady, 0, nullptr, cause);
        emit(kAboutToWait, 0, nullptr, cause);
    }
    RUV_DEBUG(kTarget, "Event loop exiting");
    emit(kLoopExiting, 0, nullptr, StartCause::Poll);
}

}  // namespace detail

struct PlatformWindow::State {
    std::shared_ptr<VideoToken> video;
    SDL_Window* window = nullptr;
    Display* display = nullptr;
    ::Window xid = 0;
    double scale = 1.0;

    // The body runs before the members are destroyed, so the window goes while the video token
    // still keeps SDL video up.
    ~State() {
        if (window) {
            SDL_DestroyWindow(window);
            RUV_DEBUG(kTarget, "Destroyed window 0x{:x}", xid);
        }
    }
};

PlatformWindow::PlatformWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}
PlatformWindow::PlatformWindow(PlatformWindow&&) noexcept = default;
PlatformWindow& PlatformWindow::operator=(PlatformWindow&&) noexcept = default;
PlatformWindow::~PlatformWindow() = default;

WindowId PlatformWindow::id() const { return SDL_GetWindowID(state_->window); }

PhysicalSize PlatformWindow::inner_size() const {
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // XGetGeometry returns zero on failure, and SDL's pixel size is then used instead.
    if (!XGetGeometry(state_->display, state_->xid, &root, &x, &y, &width, &height, &border, &depth)) {
        int w = 0, h = 0;
        SDL_GetWindowSizeInPixels(state_->window, &w, &h);
        return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    return {width, height};
}

ShellResult<DisplayHandle> PlatformWindow::display_handle() const {
    SDL_SysWMinfo info;
    ShellError error;
    if (!wm_info(state_->window, info, error)) return error;
    return DisplayHandle{DisplayKind::Xlib, info.info.x11.display};
}

ShellResult<WindowHandle> PlatformWindow::window_handle() const {
    SDL_SysWMinfo info;
    ShellError error;
    if (!wm_info(state_->window, info, error)) return error;
    return WindowHandle{DisplayKind::Xlib, static_cast<std::uint64_t>(info.info.x11.window)};
}

double PlatformWindow::scale_factor() const { return state_->scale; }

double ActiveEventLoop::scale_factor() const { return display_scale; }

ShellResult<PlatformWindow> ActiveEventLoop::create_window(const WindowAttributes& attributes) const {
    auto token = video_token.lock();
    if (!token) return ShellError{"the event loop's video subsystem is gone"};

    // The scale is copied once, so the logical size is converted with the factor read when the
    // loop was created.
    const double scale = display_scale;
    auto pixels = [scale](double logical) {
        const double value = std::round(logical * scale);
        // Rounds and clamps to 1..16384, for example 800 logical at scale 1.5 gives 1200, and 0
        // gives 1.
        return static_cast<int>(std::clamp(value, 1.0, 16384.0));
    };
    int x = SDL_WINDOWPOS_UNDEFINED, y = SDL_WINDOWPOS_UNDEFINED;
    int w = pixels(attributes.width), h = pixels(attributes.height);
    Uint32 flags = 0;
    if (attributes.resizable) flags |= SDL_WINDOW_RESIZABLE;

    SDL_Rect bounds{};
    const bool fullscreen = attributes.fullscreen == Fullscreen::Borderless;
    if (fullscreen) {
        // A new window is on the first display.
        if (SDL_GetDisplayBounds(0, &bounds) != 0) return ShellError{SDL_GetError()};
        flags |= SDL_WINDOW_BORDERLESS | SDL_WINDOW_FULLSCREEN_DESKTOP;
        x = bounds.x;
        y = bounds.y;
        w = bounds.w;
        h = bounds.h;
    }

    SDL_Window* window = SDL_CreateWindow(attributes.title.c_str(), x, y, w, h, flags);
    if (!window) return ShellError{SDL_GetError()};

    auto state = std::make_unique<PlatformWindow::State>();
    state->video = std::move(token);
    state->window = window;
    state->scale = scale;
    SDL_SysWMinfo info;
    ShellError error;
    // Returning here destroys state, and its destructor closes the window just created.
    if (!wm_info(window, info, error)) return error;  // state destroys the window
    state->display = info.info.x11.display;
    state->xid = info.info.x11.window;

    if (fullscreen) {
        // Without a window manager the full-screen request is only SDL's own
        // bookkeeping: the X window keeps whatever geometry it was mapped with,
        // and the swapchain follows the X window. Put it over the display.
        ::Window root = 0, child = 0;
        int gx = 0, gy = 0, rx = 0, ry = 0;
        unsigned gw = 0, gh = 0, border = 0, depth = 0;
        XGetGeometry(state->display, state->xid, &root, &gx, &gy, &gw, &gh, &border, &depth);
        // XGetGeometry's x and y are relative to the parent, which may be a window manager frame,
        // so the position is translated to root coordinates for the comparison.
        XTranslateCoordinates(state->display, state->xid, root, 0, 0, &rx, &ry, &child);
        if (rx != bounds.x || ry != bounds.y || static_cast<int>(gw) != bounds.w ||
            static_cast<int>(gh) != bounds.h) {
            RUV_DEBUG(kTarget, "Moving full-screen window from {}x{}+{}+{} onto the display {}x{}+{}+{}", gw, gh,
                      rx, ry, bounds.w, bounds.h, bounds.x, bounds.y);
            XMoveResizeWindow(state->display, state->xid, bounds.x, bounds.y, static_cast<unsigned>(bounds.w),
                              static_cast<unsigned>(bounds.h));
            // XSync waits until the server has processed the move, so the geometry is in place
            // before any caller asks for inner_size or builds a swapchain.
            XSync(state->display, 0);
        }
    }
    RUV_DEBUG(kTarget, "Created window 0x{:x} ({})", state->xid, attributes.title);
    return PlatformWindow(std::move(state));
}

}  // namespace ruv::platform
