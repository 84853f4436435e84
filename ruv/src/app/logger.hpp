// The console logger behind the logging facade: filter directives from
// LOG_LEVEL, colour from LOG_STYLE, one line per record on standard error.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "ruv/src/platform/log.hpp"

namespace ruv::app {

// A target prefix (none: every target) and the most verbose level it admits.
struct Directive {
    std::optional<std::string> prefix;
    log::LevelFilter level = log::LevelFilter::Trace;

    friend bool operator==(const Directive&, const Directive&) = default;
};

// What a LOG_LEVEL text yields: the accepted directives in insertion order, the
// message filter, and one complaint per faulty part (already left out).
struct LogSpec {
    std::vector<Directive> directives;
    std::optional<std::regex> filter;
    std::vector<std::string> complaints;
};

LogSpec parse_spec(std::string_view spec);

// Replaces the directive with the same prefix (the last one wins), else appends.
void insert_directive(std::vector<Directive>& directives, Directive directive);

// Targets capped at Error whatever LOG_LEVEL says, in insertion order. Each is
// our counterpart of a platform component whose own chatter is not wanted:
inline constexpr std::array<std::string_view, 4> capped_targets = {
    "ruv::platform::event_loop",    // the window and event-loop shell
    "ruv::platform::sdl",           // SDL's own log: the shell's callback event-loop layer
    "ruv::platform::file_watcher",  // the kernel file-change notification back end
    // The I/O readiness poller and the Wayland toolkit: nothing to cap, we use neither.
    "ruv::platform::debouncer",  // the file-watch debouncer
};

// The record decision: directives and message filter.
class LogFilter {
public:
    // Adds the caps, then sorts the directives by prefix length, shortest first.
    LogFilter(std::vector<Directive> directives, std::optional<std::regex> message_filter);

    const std::vector<Directive>& directives() const { return directives_; }
    // The most verbose level among the directives.
    log::LevelFilter max_level() const;
    // The longest matching prefix decides; no match drops the record.
    bool enabled(log::Level level, std::string_view target) const;
    // enabled() and, when there is a message filter, a match somewhere in the message.
    bool matches(log::Level level, std::string_view target, std::string_view message) const;

private:
    std::vector<Directive> directives_;
    std::optional<std::regex> message_filter_;
};

// One complete line, "\n" included; ANSI escapes only when colour is on.
std::string format_line(std::chrono::system_clock::time_point time, log::Level level,
                        std::string_view target, std::string_view message, bool colour);

enum class LogStyle { Always, Never, Auto };

// Exactly "always" or "never"; anything else is automatic; unset means "always".
LogStyle log_style(std::optional<std::string_view> value);

// What the automatic colour choice looks at (null: variable unset).
struct ColourEnvironment {
    const char* no_color = nullptr;
    const char* clicolor_force = nullptr;
    const char* clicolor = nullptr;
    const char* term = nullptr;
    bool stderr_is_terminal = false;
};

bool automatic_colour(const ColourEnvironment& env);

// Reads LOG_LEVEL and LOG_STYLE, warns about faulty parts on standard error and
// installs the process logger. A second call in the same process is a fatal stop.
void setup_logger();

}  // namespace ruv::app
