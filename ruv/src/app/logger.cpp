/*
 * Builds and installs the process's console logger. setup_logger parses LOG_LEVEL (trace when
 * unset) into per-prefix level directives and an optional message regex. It picks colour from
 * LOG_STYLE or the NO_COLOR and CLICOLOR conventions, then installs a ConsoleLogger. That logger's
 * LogFilter decides each record by the longest matching target prefix. Admitted records are
 * formatted by format_line as one UTC-timestamped line and written to stderr under a single mutex
 * shared by all callers.
 */
#include "ruv/src/app/logger.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>

#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/utf8.hpp"

namespace ruv::app {
namespace {

// Returns an empty view for input that is all whitespace; otherwise strips the six ASCII space
// characters from both ends, so " warn\t" becomes "warn".
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Only the input is lowered, ASCII letter by letter, and then compared with the lowercase table.
// So "WARN" and "Warn" both give Warn, and an unknown name gives nullopt.
std::optional<log::LevelFilter> level_from_name(std::string_view name) {
    struct Named {
        std::string_view name;
        log::LevelFilter level;
    };
    static constexpr Named names[] = {
        {"off", log::LevelFilter::Off},     {"error", log::LevelFilter::Error},
        {"warn", log::LevelFilter::Warn},   {"info", log::LevelFilter::Info},
        {"debug", log::LevelFilter::Debug}, {"trace", log::LevelFilter::Trace},
    };
    for (const auto& named : names) {
        // The length check comes first, since three-iterator std::equal reads name.size()
        // characters from the table entry.
        if (named.name.size() != name.size()) continue;
        bool same = std::equal(name.begin(), name.end(), named.name.begin(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
        });
        if (same) return named.level;
    }
    return std::nullopt;
}

// Always yields at least one part and keeps empty parts: "a,,b" split at ',' gives "a", "" and
// "b", and "" gives one empty part.
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = text.find(at);
        parts.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        text.remove_prefix(pos + 1);
    }
}

// Unset and non-Unicode values both count as absent.
std::optional<std::string> read_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string_view level_name(log::Level level) {
    switch (level) {
        case log::Level::Error: return "ERROR";
        case log::Level::Warn: return "WARN";
        case log::Level::Info: return "INFO";
        case log::Level::Debug: return "DEBUG";
        case log::Level::Trace: return "TRACE";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string_view level_colour(log::Level level) {
    switch (level) {
        case log::Level::Error: return "\x1b[1;31m";
        case log::Level::Warn: return "\x1b[33m";
        case log::Level::Info: return "\x1b[32m";
        case log::Level::Debug: return "\x1b[34m";
        case log::Level::Trace: return "\x1b[36m";
    }
    return "";
}

// Used only on the opening and closing brackets; reset ends every painted span.
constexpr std::string_view bright_black = "\x1b[90m";
constexpr std::string_view reset = "\x1b[0m";

void write_stderr(std::string_view text) {
    // One write per line keeps short lines whole even against other processes;
    // the lock keeps long ones (split by the kernel) whole against our own threads.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    while (!text.empty()) {
        // A short write leaves the rest for the next pass. EINTR retries, and any other error
        // drops the remaining text.
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

class ConsoleLogger final : public log::Logger {
public:
    ConsoleLogger(LogFilter filter, bool colour) : filter_(std::move(filter)), colour_(colour) {}

    // Judges by level and target only; the message regex can only be applied in log, once the text
    // exists.
    bool enabled(log::Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }

    void log(const log::Record& record) override {
        if (!filter_.matches(record.level, record.target, record.message)) return;
        write_stderr(format_line(std::chrono::system_clock::now(), record.level, record.target,
                                 record.message, colour_));
    }

private:
    LogFilter filter_;
    bool colour_;
};

}  // namespace

// Directives are keyed by prefix, with nullopt as a key too. A later directive for the same prefix
// replaces the earlier one in place, so "warn,debug" leaves a single default directive at Debug.
void insert_directive(std::vector<Directive>& directives, Directive directive) {
    for (auto& existing : directives) {
        if (existing.prefix == directive.prefix) {
            existing = std::move(directive);
            return;
        }
    }
    directives.push_back(std::move(directive));
}

// Returns the directives that parsed plus one complaint per rejected piece; only more than one '/'
// rejects the whole spec. For example, "info,ruv::app=debug/frame" gives a default at Info,
// ruv::app at Debug and the regex "frame".
LogSpec parse_spec(std::string_view spec) {
    LogSpec result;
    const auto parts = split(spec, '/');
    if (parts.size() > 2) {
        result.complaints.push_back(
            fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
        return result;
    }

    for (auto item : split(parts[0], ',')) {
        item = trim(item);
        if (item.empty()) continue;
        const auto pieces = split(item, '=');
        Directive directive;
        // A bare word sets the level for all targets when it names a level; otherwise it becomes a
        // target prefix with Directive's default level.
        if (pieces.size() == 1) {
            if (auto level = level_from_name(item)) {
                directive.level = *level;
            } else {
                directive.prefix = std::string(item);
            }
        } else if (pieces.size() == 2) {
            // Only the level is trimmed, not the prefix: "ruv = warn" gives the prefix "ruv " with
            // its space, and "ruv=" keeps the default level.
            directive.prefix = std::string(pieces[0]);
            const auto level_text = trim(pieces[1]);
            if (!level_text.empty()) {
                auto level = level_from_name(level_text);
                if (!level) {
                    result.complaints.push_back(
                        fmt::format("invalid logging spec '{}'", level_text));
                    continue;
                }
                directive.level = *level;
            }
        } else {
            // Two or more '=' in one item reject that item.
            result.complaints.push_back(fmt::format("invalid logging spec '{}'", item));
            continue;
        }
        insert_directive(result.directives, std::move(directive));
    }

    if (parts.size() == 2) {
        try {
            // The regex is everything after the '/', untrimmed. A bad pattern costs only the
            // filter, not the directives.
            result.filter.emplace(std::string(parts[1]), std::regex::ECMAScript);
        } catch (const std::regex_error& error) {
            result.complaints.push_back(fmt::format("invalid regex filter - {}", error.what()));
        }
    }
    return result;
}

LogFilter::LogFilter(std::vector<Directive> directives, std::optional<std::regex> message_filter)
    : directives_(std::move(directives)), message_filter_(std::move(message_filter)) {
    // Each capped target is forced to Error, replacing any directive for the same prefix that came
    // from the spec.
    for (auto target : capped_targets)
        insert_directive(directives_, {std::string(target), log::LevelFilter::Error});
    // A stable sort by prefix length puts the prefix-less default first and keeps equal lengths in
    // insertion order; enabled depends on this order.
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) {
                         return (a.prefix ? a.prefix->size() : 0) <
                                (b.prefix ? b.prefix->size() : 0);
                     });
}

// Returns the highest level any directive admits, or Off when there are none. setup_logger passes
// it as the global ceiling, so it has to cover every prefix.
log::LevelFilter LogFilter::max_level() const {
    auto max = log::LevelFilter::Off;
    for (const auto& directive : directives_) max = std::max(max, directive.level);
    return max;
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
    // Sorted shortest first, so the first match from the back is the longest.
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        if (!it->prefix || target.starts_with(*it->prefix)) return log::admits(it->level, level);
    }
    // Reached only with no default directive and no matching prefix. With only "ruv=debug", target
    // "pexa" logs nothing, while "ruvx" matches, since this is a plain prefix test.
    return false;
}

bool LogFilter::matches(log::Level level, std::string_view target,
                        std::string_view message) const {
    if (!enabled(level, target)) return false;
    return !message_filter_ ||
           std::regex_search(message.begin(), message.end(), *message_filter_);
}

std::string format_line(std::chrono::system_clock::time_point time, log::Level level,
                        std::string_view target, std::string_view message, bool colour) {
    using namespace std::chrono;
    // Splits the time into whole seconds for gmtime_r and a leftover of 0 to 999 ms. floor keeps
    // that leftover non-negative even before 1970.
    const auto millis = floor<milliseconds>(time);
    const auto seconds = floor<std::chrono::seconds>(millis);
    const std::time_t whole = system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);

    std::string line;
    line.reserve(48 + target.size() + message.size());
    const auto paint = [&](std::string_view text, std::string_view style) {
        if (colour) line += style;
        line += text;
        if (colour) line += reset;
    };

    paint("[", bright_black);
    // A 24-character UTC timestamp plus a space; tm_year counts from 1900 and tm_mon from 0.
    line += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z ", utc.tm_year + 1900,
                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                        (millis - seconds).count());
    // Level names are padded to five columns so "INFO" and "WARN" line up with "ERROR".
    paint(fmt::format("{:<5}", level_name(level)), level_colour(level));
    if (!target.empty()) {
        line += ' ';
        line += target;
    }
    paint("]", bright_black);
    line += ' ';
    // Continuation lines of a multi-line message are indented four spaces, so they read as one
    // record.
    for (const char c : message) {
        line += c;
        if (c == '\n') line += "    ";
    }
    line += '\n';
    return line;
}

// Unset means Always, so colour is on unless LOG_STYLE asks otherwise. Matching is exact and
// case-sensitive, and any other value means Auto.
LogStyle log_style(std::optional<std::string_view> value) {
    if (!value || *value == "always") return LogStyle::Always;
    if (*value == "never") return LogStyle::Never;
    return LogStyle::Auto;
}

// The usual conventions, strongest first: NO_COLOR (non-empty) forbids colour,
// CLICOLOR_FORCE (anything but "0") forces it even into a file or pipe; otherwise
// colour goes only to a terminal that is not "dumb" and not turned off by CLICOLOR=0.
bool automatic_colour(const ColourEnvironment& env) {
    // Compares the C string by content through string_view; a null pointer never matches.
    const auto is = [](const char* value, std::string_view text) {
        return value != nullptr && value == text;
    };
    if (env.no_color != nullptr && *env.no_color != '\0') return false;
    if (env.clicolor_force != nullptr && !is(env.clicolor_force, "0")) return true;
    if (!env.stderr_is_terminal) return false;
    if (is(env.term, "dumb")) return false;
    if (is(env.clicolor, "0")) return false;
    return true;
}

void setup_logger() {
    // An unset or non-UTF-8 LOG_LEVEL means trace for every target.
    const auto level_spec = read_env("LOG_LEVEL").value_or("trace");
    LogSpec spec = parse_spec(level_spec);
    // Complaints are written straight to stderr because no logger is installed yet.
    for (const auto& complaint : spec.complaints)
        write_stderr(fmt::format("warning: {}, ignoring it\n", complaint));

    const auto style_text = read_env("LOG_STYLE");
    bool colour = false;
    // read_env has already turned a non-UTF-8 LOG_STYLE into unset, which log_style reads as
    // Always.
    switch (log_style(style_text ? std::optional<std::string_view>(*style_text) : std::nullopt)) {
        case LogStyle::Always: colour = true; break;
        case LogStyle::Never: colour = false; break;
        case LogStyle::Auto:
            colour = automatic_colour({
                .no_color = std::getenv("NO_COLOR"),
                .clicolor_force = std::getenv("CLICOLOR_FORCE"),
                .clicolor = std::getenv("CLICOLOR"),
                .term = std::getenv("TERM"),
                .stderr_is_terminal = ::isatty(STDERR_FILENO) == 1,
            });
            break;
    }

    LogFilter filter(std::move(spec.directives), std::move(spec.filter));
    // The maximum is taken before the filter moves into the logger, and it becomes the global
    // level ceiling.
    const auto max = filter.max_level();
    if (!log::set_logger(std::make_unique<ConsoleLogger>(std::move(filter), colour), max))
        fatal(log::set_logger_error);
}

}  // namespace ruv::app
