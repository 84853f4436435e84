// The event-loop layer: notification order, one loop per process, user events
// across threads, control flow, and the key and scale translations.
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "ruv/src/app/user_event.hpp"
#include "ruv/src/platform/event_loop.hpp"
#include "ruv/tests/shell_test_util.hpp"

#include <SDL2/SDL_keycode.h>

namespace {

using namespace ruv::platform;
using shell_test::Deadline;
using shell_test::overloaded;
using shell_test::require;
using namespace std::chrono_literals;

// Creates an event loop carrying user events of type T, or fails the test with the creation
// error's text.
template <class T>
EventLoop<T> make_loop() {
    auto created = EventLoop<T>::create();
    if (auto* error = std::get_if<ShellError>(&created)) shell_test::fail("create: " + error->text);
    return std::move(std::get<EventLoop<T>>(created));
}

// Other tests compare against this exact text, so the message must not change.
constexpr const char* kOneLoopText = "an event loop was already created in this process";

// Each notification appends one letter to the trace. Events 1 and 2 are posted while handling
// Resumed, 3 is posted during the second poll iteration's AboutToWait, and 4 is posted just before
// exit. The trace must show 1 and 2 in the first poll iteration, 3 in the third, and 4 never.
TEST(EventLoop, NotificationOrder) {
    IN_FRESH_PROCESS({
        using N = Notification<int>;
        auto loop = make_loop<int>();
        auto proxy = loop.create_proxy();
        loop.set_control_flow(ControlFlow::Poll);
        std::string trace;
        std::vector<int> received;
        int polls = 0;
        std::optional<PlatformWindow> window;
        auto error = std::move(loop).run([&](N n, ActiveEventLoop& active) {
            std::visit(overloaded{
                           [&](const N::NewEvents& e) {
                               trace += e.cause == StartCause::Init ? 'I' : e.cause == StartCause::Poll ? 'P' : '?';
                               if (e.cause == StartCause::Poll) ++polls;
                           },
                           [&](const N::Resumed&) {
                               trace += 'R';
                               // The window is created so window events reach the handler. It is
                               // kept in an optional outside the callback so it stays alive for
                               // the rest of the run.
                               auto w = active.create_window({"order", 64, 48, false, Fullscreen::None});
                               require(std::holds_alternative<PlatformWindow>(w), "window");
                               window.emplace(std::move(std::get<PlatformWindow>(w)));
                               // send_event returns an empty optional when it accepts an event
                               // while the loop runs.
                               require(!proxy.send_event(1) && !proxy.send_event(2), "posting while running");
                           },
                           [&](const N::WindowEventNotification& e) {
                               trace += 'W';
                               // Every window event must carry the id of the window created in
                               // Resumed.
                               require(e.window_id == window->id(), "window id");
                           },
                           [&](const N::UserEventReady& u) {
                               trace += 'U';
                               // take() removes the event from the queue; a notification with
                               // nothing to take fails the test.
                               auto e = u.take();
                               require(e.has_value(), "a user-event notification without an event");
                               received.push_back(*e);
                           },
                           [&](const N::AboutToWait&) {
                               trace += 'A';
                               // Posted during AboutToWait, so it is delivered in the next
                               // iteration, the third.
                               if (polls == 2) proxy.send_event(3);
                               if (polls == 3) {
                                   proxy.send_event(4);  // too late: the loop ends with this iteration
                                   active.exit();
                                   // Calling exit a second time must be harmless: the trace still
                                   // ends with a single X.
                                   active.exit();
                               }
                           },
                           [&](const N::LoopExiting&) { trace += 'X'; },
                           [&](const auto&) { trace += '?'; },
                       },
                       n.value);
        });
        require(!error, "run failed");
        require(std::regex_match(trace, std::regex("IRPW*UUAPW*APW*UAX")), "order: " + trace);
        require(trace.find('W') != std::string::npos, "no window event reached the handler: " + trace);
        require(received == std::vector<int>{1, 2, 3}, "user events out of order");
        auto back = proxy.send_event(5);
        require(back.has_value() && *back == 5, "posting after the loop ended must hand the event back");
    });
}

// Runs in a fresh process because a second loop is refused even when its user-event type differs,
// and still refused after the first loop has ended.
TEST(EventLoop, OnlyOneLoopPerProcess) {
    IN_FRESH_PROCESS({
        using N = Notification<int>;
        auto loop = make_loop<int>();
        auto second = EventLoop<int>::create();
        require(std::holds_alternative<ShellError>(second), "second loop created");
        require(std::get<ShellError>(second).text == kOneLoopText, std::get<ShellError>(second).text);
        // A loop of another user-event type is still a second loop.
        auto other = EventLoop<ruv::app::UserEvent>::create();
        require(std::holds_alternative<ShellError>(other), "second loop of another type created");

        // An exit requested on resumed: no poll-caused iteration at all.
        std::string trace;
        auto error = std::move(loop).run([&](N n, ActiveEventLoop& active) {
            if (std::holds_alternative<N::NewEvents>(n.value)) trace += 'N';
            if (std::holds_alternative<N::Resumed>(n.value)) {
                trace += 'R';
                // Exiting while handling Resumed ends the loop before any further NewEvents, so
                // the trace is exactly N, R, X.
                active.exit();
            }
            if (std::holds_alternative<N::LoopExiting>(n.value)) trace += 'X';
        });
        require(!error, "run failed");
        require(trace == "NRX", "trace " + trace);
        auto third = EventLoop<int>::create();
        require(std::holds_alternative<ShellError>(third), "a loop created after the first one ended");
    });
}

// Removing DISPLAY before any loop exists makes creation fail with an error that names DISPLAY.
// The separate process keeps the change away from other tests.
TEST(EventLoop, FailsClearlyWithoutDisplay) {
    IN_FRESH_PROCESS({
        unsetenv("DISPLAY");
        auto created = EventLoop<int>::create();
        require(std::holds_alternative<ShellError>(created), "created without DISPLAY");
        require(std::get<ShellError>(created).text.find("DISPLAY") != std::string::npos,
                std::get<ShellError>(created).text);
    });
}

// thread is the posting thread's index, or -1 for the racer thread; seq is the post's position
// within that thread.
struct Item {
    int thread;
    int seq;
};

// Four threads each post 2000 items while the loop runs. Per-thread order is checked through next,
// and the loop exits once all 8000 have arrived. The racer keeps posting until a post is refused,
// which shows that posting after the loop ends returns the event instead of blocking.
TEST(EventLoop, ProxyAcrossThreads) {
    IN_FRESH_PROCESS({
        using N = Notification<Item>;
        constexpr int kThreads = 4;
        constexpr int kPerThread = 2000;
        auto loop = make_loop<Item>();
        auto proxy = loop.create_proxy();
        loop.set_control_flow(ControlFlow::Poll);
        std::vector<std::thread> posters;
        std::atomic<bool> racer_done{false};
        std::thread racer;
        std::vector<int> next(kThreads, 0);
        int total = 0;
        Deadline deadline(20s);
        auto error = std::move(loop).run([&](N n, ActiveEventLoop& active) {
            if (std::holds_alternative<N::Resumed>(n.value)) {
                for (int t = 0; t < kThreads; ++t)
                    posters.emplace_back([copy = proxy, t] {
                        for (int i = 0; i < kPerThread; ++i)
                            if (copy.send_event(Item{t, i})) shell_test::fail("post refused while running");
                    });
                // Keeps posting until the loop is gone; must then be refused, not hang.
                racer = std::thread([copy = proxy, &racer_done] {
                    while (!copy.send_event(Item{-1, 0})) std::this_thread::yield();
                    racer_done = true;
                });
            } else if (auto* u = std::get_if<N::UserEventReady>(&n.value)) {
                auto item = u->take();
                require(item.has_value(), "signalled without an event");
                // Racer items are ignored, so they neither break the order check nor count toward
                // the total.
                if (item->thread < 0) return;
                require(item->seq == next[item->thread], "out of order within a thread");
                ++next[item->thread];
                if (++total == kThreads * kPerThread) active.exit();
            } else if (std::holds_alternative<N::AboutToWait>(n.value)) {
                // AboutToWait comes every iteration under Poll, so the deadline check there ends a
                // stalled run with the number of events received so far.
                if (deadline.passed()) shell_test::fail("timed out with " + std::to_string(total) + " events");
            }
        });
        require(!error, "run failed");
        for (auto& t : posters) t.join();
        racer.join();
        require(racer_done, "racer");
        require(total == kThreads * kPerThread, "lost events");
    });
}

// A GlslUpdate posted after the loop has ended is handed back unchanged. debug_text renders it
// with its path quoted.
TEST(EventLoop, GlslUpdateAfterTheLoopEndedComesBack) {
    IN_FRESH_PROCESS({
        using ruv::app::UserEvent;
        auto loop = make_loop<UserEvent>();
        ruv::app::EventLoopProxy proxy = loop.create_proxy();
        auto error = std::move(loop).run([](Notification<UserEvent> n, ActiveEventLoop& active) {
            if (std::holds_alternative<Notification<UserEvent>::Resumed>(n.value)) active.exit();
        });
        require(!error, "run failed");
        auto back = proxy.send_event(UserEvent{UserEvent::GlslUpdate{"src/shaders/a.comp"}});
        require(back.has_value(), "accepted after the loop ended");
        require(ruv::app::debug_text(*back) == "GlslUpdate(\"src/shaders/a.comp\")", ruv::app::debug_text(*back));
    });
}

// No control flow is set here, and the trace shows the loop sleeping between wake-ups: C is a
// WaitCancelled start. The poster sends 7 after 200ms, and receiving it ends the loop.
TEST(EventLoop, WaitSleepsUntilAnEventArrives) {
    IN_FRESH_PROCESS({
        using N = Notification<int>;
        auto loop = make_loop<int>();
        auto proxy = loop.create_proxy();
        std::string trace;
        std::thread poster;
        Deadline deadline(10s);
        auto error = std::move(loop).run([&](N n, ActiveEventLoop& active) {
            std::visit(overloaded{
                           [&](const N::NewEvents& e) {
                               trace += e.cause == StartCause::WaitCancelled ? 'C' : e.cause == StartCause::Init ? 'I' : '?';
                           },
                           [&](const N::Resumed&) {
                               trace += 'R';
                               poster = std::thread([copy = proxy] {
                                   std::this_thread::sleep_for(200ms);
                                   copy.send_event(7);
                               });
                           },
                           [&](const N::UserEventReady& u) {
                               trace += 'U';
                               // The single posted value must come back as exactly 7.
                               require(u.take() == std::optional<int>(7), "event");
                               active.exit();
                           },
                           [&](const N::AboutToWait&) {
                               trace += 'A';
                               if (deadline.passed()) shell_test::fail("no wake-up");
                           },
                           [&](const N::LoopExiting&) { trace += 'X'; },
                           [&](const auto&) {},
                       },
                       n.value);
        });
        poster.join();
        require(!error, "run failed");
        // SDL's own start-up events may wake it first; the user event must end it.
        require(std::regex_match(trace, std::regex("IR(CA)*CUAX")), "trace " + trace);
        require(trace.size() < 20, "busy waiting: " + trace);
    });
}

// Named keys ignore modifiers. Letters turn upper case under either Shift or Caps Lock, and the
// two together cancel out; Ctrl and Num Lock change nothing. Digits ignore Caps Lock but become
// unidentified under Shift. A symbol above ASCII comes back as its UTF-8 text, and as unidentified
// under Caps Lock. Keys with no mapping stay unidentified with their original symbol.
TEST(LogicalKey, Table) {
    struct Case {
        std::int32_t sym;
        std::uint16_t mod;
        LogicalKey expected;
    };
    const Case cases[] = {
        {SDLK_ESCAPE, KMOD_NONE, NamedKey::Escape},
        {SDLK_ESCAPE, KMOD_LSHIFT, NamedKey::Escape},
        {SDLK_q, KMOD_NONE, CharacterKey{"q"}},
        {SDLK_q, KMOD_LCTRL, CharacterKey{"q"}},
        {SDLK_q, KMOD_NUM, CharacterKey{"q"}},
        {SDLK_q, KMOD_LSHIFT, CharacterKey{"Q"}},
        {SDLK_q, KMOD_RSHIFT, CharacterKey{"Q"}},
        {SDLK_q, KMOD_CAPS, CharacterKey{"Q"}},
        {SDLK_q, KMOD_CAPS | KMOD_LSHIFT, CharacterKey{"q"}},
        {SDLK_a, KMOD_NONE, CharacterKey{"a"}},
        {SDLK_1, KMOD_NONE, CharacterKey{"1"}},
        {SDLK_1, KMOD_CAPS, CharacterKey{"1"}},
        {SDLK_1, KMOD_LSHIFT, UnidentifiedKey{SDLK_1}},  // what Shift makes of it depends on the layout
        {SDLK_SPACE, KMOD_NONE, CharacterKey{" "}},
        {0xE9, KMOD_NONE, CharacterKey{"\xC3\xA9"}},      // é on a French layout
        {0xE9, KMOD_CAPS, UnidentifiedKey{0xE9}},
        {SDLK_RETURN, KMOD_NONE, NamedKey::Enter},
        {SDLK_F1, KMOD_NONE, UnidentifiedKey{SDLK_F1}},
        {SDLK_UNKNOWN, KMOD_NONE, UnidentifiedKey{0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::logical_key(c.sym, c.mod), c.expected) << "sym " << c.sym << " mod " << c.mod;
}

// The scale is the Xft.dpi value over 96, so 192 gives 2.0 and 144 gives 1.5. An empty input, a
// value that is not a number, a negative value, or a key that merely ends in Xft.dpi gives 1.0.
// Other resource lines are skipped, and the separator may be a tab or a space.
TEST(ScaleFactor, FromResources) {
    EXPECT_DOUBLE_EQ(detail::scale_factor_from_resources(""), 1.0);
    EXPECT_DOUBLE_EQ(detail::scale_factor_from_resources("Xft.dpi:\t96\n"), 1.0);
    EXPECT_DOUBLE_EQ(detail::scale_factor_from_resources("Xft.antialias:\t1\nXft.dpi:\t192\n"), 2.0);
    EXPECT_DOUBLE_EQ(detail::scale_factor_from_resources("Xft.dpi: 144"), 1.5);
    EXPECT_DOUBLE_EQ(detail::scale_factor_from_resources("Xft.dpi:\tabc\n"), 1.0);
    EXPECT_DOUBLE_EQ(detail::scale_factor_from_resources("Xft.dpi:\t-5\n"), 1.0);
    EXPECT_DOUBLE_EQ(detail::scale_factor_from_resources("MyXft.dpi:\t192\n"), 1.0);
}

}  // namespace
