// The window over a real X server: full-screen geometry, the exit keys driven
// through XTEST, and the close request. Runs with and without a window manager.
#include <regex>
#include <thread>
#include <vector>

#include "ruv/src/app/window.hpp"
#include "ruv/tests/shell_test_util.hpp"

#ifndef XCLOSE_PATH
#error "XCLOSE_PATH must name the xclose helper"
#endif

namespace {

using namespace ruv::platform;
using ruv::app::Window;
using ruv::app::WindowInfo;
using shell_test::Deadline;
using shell_test::require;
using shell_test::run_command;
using namespace std::chrono_literals;
using N = Notification<int>;

// The shell's creation error ends the child through fail, with the error text in the message. On
// success, the loop is moved out of the variant. The deadline check in run_with_window only runs
// when AboutToWait notifications arrive.
EventLoop<int> make_loop() {
    auto created = EventLoop<int>::create();
    if (auto* error = std::get_if<ShellError>(&created)) shell_test::fail("create: " + error->text);
    auto loop = std::move(std::get<EventLoop<int>>(created));
    loop.set_control_flow(ControlFlow::Poll);
    return loop;
}

// The -1 defaults mark fields that have not been read yet. xwininfo below either fills all four
// fields or fails the child.
struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
};

// What xwininfo reports for a window (absolute position, size).
Geometry xwininfo(const std::string& which) {
    auto result = run_command("xwininfo " + which);
    require(result.status == 0, "xwininfo: " + result.output);
    auto field = [&](const char* name) {
        std::smatch m;
        require(std::regex_search(result.output, m, std::regex(std::string(name) + ":\\s+(-?[0-9]+)")),
                std::string("no ") + name + " in " + result.output);
        return std::stoi(m[1]);
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// Formats a window id as lowercase hex with a 0x prefix (4096 becomes "0x1000"), which is the form
// passed to xwininfo -id and to xdotool.
std::string hex(std::uint64_t id) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(id));
    return text;
}

// Creates the window on resumed, runs `on_window` once with its info, and ends
// the loop when `done` says so (or fails at the deadline).
template <class OnWindow, class OnEvent>
void run_with_window(bool fullscreen, std::uint32_t width, std::uint32_t height, OnWindow on_window,
                     OnEvent on_event, std::chrono::milliseconds budget = 15s) {
    // Each call makes its own loop. The shell allows one loop per process, so every caller runs
    // inside IN_FRESH_PROCESS.
    auto loop = make_loop();
    // The window is created only when Resumed arrives. The window-event branch dereferences it, so
    // this relies on Resumed coming before any window event.
    std::optional<Window> window;
    Deadline deadline(budget);
    // run consumes the loop and gives back an error value. The handler captures the window, the
    // deadline and both hooks by reference.
    auto error = std::move(loop).run([&](N n, ActiveEventLoop& active) {
        if (std::holds_alternative<N::Resumed>(n.value)) {
            // The window title "ruv" is also how the close test finds the window with wmctrl.
            // on_window runs right after each creation, with the window's handles and size.
            window.emplace(active, "ruv", width, height, fullscreen);
            on_window(ruv::app::window_info(*window), active);
        } else if (auto* e = std::get_if<N::WindowEventNotification>(&n.value)) {
            require(e->window_id == window->window().id(), "window id");
            // The test's hook sees the event before the window handles it. So while on_event runs,
            // an exit request from window_event for this event has not happened yet.
            on_event(e->event, active);
            window->window_event(e->event, active);
        } else if (std::holds_alternative<N::AboutToWait>(n.value)) {
            // Time is checked only at AboutToWait, so a scenario that never ends fails here with
            // "timed out" once the budget (15 s by default) has passed.
            if (deadline.passed()) shell_test::fail("timed out");
        }
    });
    // Reached only after the loop has returned. Any failure inside the handler has already ended
    // the child.
    require(!error, "run failed");
}

// Checks the exit rule with no event loop running: only a close, or a press (including a repeat)
// of Escape or lowercase "q", asks to exit. Releases, "Q", "qq", other keys, unidentified keys and
// non-key events do not.
TEST(Window, RequestsExitOnlyForCloseEscapeAndQ) {
    using WE = WindowEvent;
    // repeat defaults to false, so the table can leave it out for ordinary presses.
    auto key = [](KeyState state, LogicalKey logical, bool repeat = false) {
        return WE{WE::KeyboardInput{KeyEvent{state, std::move(logical), repeat}}};
    };
    struct Case {
        const char* name;
        WE event;
        bool exit;
    };
    const Case cases[] = {
        {"close", WE{WE::CloseRequested{}}, true},
        {"Escape press", key(KeyState::Pressed, NamedKey::Escape), true},
        {"Escape repeat", key(KeyState::Pressed, NamedKey::Escape, true), true},
        {"Escape release", key(KeyState::Released, NamedKey::Escape), false},
        {"q press", key(KeyState::Pressed, CharacterKey{"q"}), true},
        {"q repeat", key(KeyState::Pressed, CharacterKey{"q"}, true), true},
        {"q release", key(KeyState::Released, CharacterKey{"q"}), false},
        {"Q press", key(KeyState::Pressed, CharacterKey{"Q"}), false},
        {"qq press", key(KeyState::Pressed, CharacterKey{"qq"}), false},
        {"w press", key(KeyState::Pressed, CharacterKey{"w"}), false},
        {"Enter press", key(KeyState::Pressed, NamedKey::Enter), false},
        {"unidentified", key(KeyState::Pressed, UnidentifiedKey{'q'}), false},
        {"redraw", WE{WE::RedrawRequested{}}, false},
        {"other", WE{WE::Other{}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ruv::app::requests_exit(c.event), c.exit) << c.name;
        // A fresh ActiveEventLoop for each case starts with no exit request.
        ActiveEventLoop active;  // window_event only touches the exit request
        EXPECT_FALSE(active.exiting());
    }
}

// Reads the root window's size first, then requires that the fullscreen window matches it both in
// WindowInfo and in what X reports, with the top-left corner at 0,0. The requested 1920x1080 is
// not what the test expects; the screen size is.
TEST(Window, FullscreenCoversTheScreen) {
    IN_FRESH_PROCESS({
        const Geometry root = xwininfo("-root");
        run_with_window(
            true, 1920, 1080,
            [&](const WindowInfo& info, ActiveEventLoop& active) {
                // Both handles must be of Xlib kind and non-null, since the X window id is taken
                // from the window handle for xwininfo.
                require(info.display_handle.kind == DisplayKind::Xlib && info.display_handle.display,
                        "display handle");
                require(info.window_handle.kind == DisplayKind::Xlib && info.window_handle.window != 0,
                        "window handle");
                require(static_cast<int>(info.width) == root.width && static_cast<int>(info.height) == root.height,
                        "WindowInfo " + std::to_string(info.width) + "x" + std::to_string(info.height) +
                            " on a screen of " + std::to_string(root.width) + "x" + std::to_string(root.height));
                // X's own view of the window is checked separately from WindowInfo, so a size the
                // shell reports but never applies still fails the test.
                const Geometry g = xwininfo("-id " + hex(info.window_handle.window));
                require(g.x == 0 && g.y == 0 && g.width == root.width && g.height == root.height,
                        "X window at " + std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
                            std::to_string(g.x) + "+" + std::to_string(g.y));
                // Ends the loop once the checks pass, so the scenario finishes well within its
                // deadline.
                active.exit();
            },
            [](const WindowEvent&, ActiveEventLoop&) {});
    });
}

// A windowed request must come back unchanged, 320x200, both in WindowInfo and from xwininfo. The
// position is not checked.
TEST(Window, WindowedHasTheRequestedSize) {
    IN_FRESH_PROCESS({
        run_with_window(
            false, 320, 200,
            [&](const WindowInfo& info, ActiveEventLoop& active) {
                // This X server asks for no scaling (no Xft.dpi).
                require(info.width == 320 && info.height == 200,
                        "WindowInfo " + std::to_string(info.width) + "x" + std::to_string(info.height));
                // The window id from the handle picks the window that xwininfo measures.
                const Geometry g = xwininfo("-id " + hex(info.window_handle.window));
                require(g.width == 320 && g.height == 200, "X window " + std::to_string(g.width));
                active.exit();
            },
            [](const WindowEvent&, ActiveEventLoop&) {});
    });
}

// A Window built from a bare ActiveEventLoop, with no loop running, must stop the process with
// code 101 and the given message. std::_Exit(0) is only reached if construction returns, and in
// that case the expectation fails.
TEST(Window, FailureToCreateStops) {
    // Without a running loop the shell has no video to make a window with.
    EXPECT_EXIT(
        {
            ActiveEventLoop active;
            Window window(active, "ruv", 320, 200, false);
            std::_Exit(0);
        },
        testing::ExitedWithCode(101), "Failed to create window: the event loop's video subsystem is gone");
}

// One key scenario. exits says whether the keys must end the loop through the window's own exit
// rule.
struct KeyCase {
    const char* name;
    const char* xdotool;  // the commands after focusing the window
    bool exits;
    const char* must_see;  // a press the scenario must have produced (proves the keys arrived)
};

// A parameterised fixture, so each KeyCase runs as a separate test in its own child process.
class Keys : public testing::TestWithParam<KeyCase> {};

// A press of "a" is the sentinel that ends the scenarios that must not exit.
TEST_P(Keys, EndTheLoopOnlyForEscapeAndQ) {
    // The case is copied out before the child body runs, because IN_FRESH_PROCESS captures by
    // reference.
    const KeyCase c = GetParam();
    IN_FRESH_PROCESS({
        std::thread driver;
        bool exit_by_window = false, sentinel = false, seen = false;
        run_with_window(
            true, 640, 480,
            [&](const WindowInfo& info, ActiveEventLoop&) {
                // With a window manager running, windowactivate is used to bring the window
                // forward. Without one, windowfocus sets the X focus directly. --sync waits until
                // the focus change is done.
                const std::string id = hex(info.window_handle.window);
                const std::string focus = shell_test::window_manager_running()
                                              ? "xdotool windowactivate --sync " + id
                                              : "xdotool windowfocus --sync " + id;
                // xdotool runs on its own thread, so the loop thread stays free to receive the key
                // events. The 0.2 s pause lets the focus settle before the keys are sent.
                driver = std::thread([command = focus + " && sleep 0.2 && xdotool " + c.xdotool] {
                    // timeout 10 bounds the helper. The command is wrapped in single quotes, so
                    // the xdotool strings must not contain single quotes.
                    auto result = run_command("timeout 10 sh -c '" + command + "'");
                    // fail on this thread exits the whole child with status 1, which also ends the
                    // loop.
                    if (result.status != 0) shell_test::fail("xdotool: " + result.output);
                });
            },
            [&](const WindowEvent& event, ActiveEventLoop& active) {
                // Only presses are counted; releases and non-key events are ignored.
                const auto* input = std::get_if<WindowEvent::KeyboardInput>(&event.value);
                if (!input || input->event.state != KeyState::Pressed) return;
                const auto* character = std::get_if<CharacterKey>(&input->event.logical_key);
                const auto* named = std::get_if<NamedKey>(&input->event.logical_key);
                // Reduces the key to a label: a character key gives its text, Escape gives
                // "Escape", and anything else gives "?". For example, shift+q gives "Q".
                const std::string text = character ? character->text
                                         : named && *named == NamedKey::Escape ? "Escape"
                                                                                : "?";
                // seen proves the scenario's keys actually reached the window, so a quiet pass
                // without any input is not counted as success.
                if (text == c.must_see) seen = true;
                // The "a" sentinel ends the loop for scenarios whose keys must not exit. Checking
                // exiting() first means exit is requested only once.
                if (text == "a") {
                    sentinel = true;
                    if (!active.exiting()) active.exit();
                } else if (ruv::app::requests_exit(event)) {
                    exit_by_window = true;
                }
            });
        driver.join();
        require(seen, std::string("never saw ") + c.must_see);
        if (c.exits) {
            // For exiting cases, success needs the window's exit rule to have fired, not just the
            // loop ending.
            require(exit_by_window, "the key did not end the loop");
        } else {
            // For non-exiting cases, no key may trigger the exit rule, and the loop must have
            // ended through the sentinel.
            require(!exit_by_window, "the keys ended the loop");
            require(sentinel, "no sentinel");
        }
    });
}

// shift_q and caps_q both produce "Q", which must not exit. The second Caps_Lock turns the lock
// off again. release_only sends a keyup with no press, so the only press seen is "a". The last
// lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Shell, Keys,
    testing::Values(KeyCase{"escape", "key Escape", true, "Escape"}, KeyCase{"q", "key q", true, "q"},
                    KeyCase{"shift_q", "key shift+q key a", false, "Q"},
                    KeyCase{"caps_q", "key Caps_Lock key q key Caps_Lock key a", false, "Q"},
                    KeyCase{"release_only", "keyup q key a", false, "a"},
                    KeyCase{"other_key", "key w key a", false, "w"}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// An outside close must arrive as CloseRequested. window_event then ends the loop, since
// requests_exit is true for a close; otherwise the deadline fails the child.
TEST(Window, CloseRequestEndsTheLoop) {
    IN_FRESH_PROCESS({
        std::thread closer;
        bool closed = false;
        run_with_window(
            false, 320, 200,
            [&](const WindowInfo& info, ActiveEventLoop&) {
                const std::string id = hex(info.window_handle.window);
                // With a window manager, wmctrl closes the window by its title "ruv". Without one,
                // the XCLOSE_PATH helper is given the window id. The 0.3 s pause comes before
                // either.
                const std::string command = shell_test::window_manager_running()
                                                ? "sleep 0.3 && wmctrl -c ruv"
                                                : std::string("sleep 0.3 && ") + XCLOSE_PATH + " " + id;
                // The closer runs off the loop thread, so the loop keeps running and can receive
                // the close request.
                closer = std::thread([command] {
                    auto result = run_command("timeout 10 sh -c '" + command + "'");
                    if (result.status != 0) shell_test::fail("close: " + result.output);
                });
            },
            [&](const WindowEvent& event, ActiveEventLoop&) {
                // Recorded before window_event handles it, so closed stays set even though the
                // loop ends on this same event.
                if (std::holds_alternative<WindowEvent::CloseRequested>(event.value)) closed = true;
            });
        closer.join();
        require(closed, "no close request");
    });
}

}  // namespace
