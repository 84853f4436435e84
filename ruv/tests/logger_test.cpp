/*
 * Tests the console logger in two layers. Pure functions are called directly: parse_spec reads the
 * LOG_LEVEL grammar, LogFilter decides per record, format_line builds the line, and log_style and
 * automatic_colour pick colour. Then the logger_probe program is forked and exec'd with an exact
 * environment, and its stdout and stderr are compared with the expected lines after timestamps are
 * masked. The tables show the shared rules: directives match targets by plain text prefix, the
 * longest prefix wins, a few ruv::platform prefixes are capped at Error, and an optional regex
 * must also match the message.
 */
#include "ruv/src/app/logger.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "ruv/src/platform/fatal.hpp"

namespace {

using ruv::app::Directive;
using ruv::log::Level;
using ruv::log::LevelFilter;
using namespace std::chrono_literals;

// all builds a directive with no prefix, which applies to every target; at builds one with a
// prefix. at("") differs from all, as the "=info" case shows.
Directive all(LevelFilter level) { return {std::nullopt, level}; }
Directive at(std::string prefix, LevelFilter level) { return {std::move(prefix), level}; }

// Builds the expected complaint from the same std::regex implementation the logger uses, so
// expectations do not depend on the library's wording. A pattern that compiles yields "compiled",
// which makes any expectation built on it fail visibly.
std::string regex_error_text(const char* pattern) {
    try {
        std::regex compiled(pattern);
    } catch (const std::regex_error& error) {
        return error.what();
    }
    return "compiled";
}

// ---- LOG_LEVEL grammar ----

struct ParseCase {
    const char* spec;
    std::vector<Directive> directives;
    // Only whether a message filter exists; the regex itself is checked through the Decide cases.
    bool filter;
    // Bare complaint texts. The end-to-end output wraps each one as "warning: ..., ignoring it".
    std::vector<std::string> complaints;
};

class ParseSpec : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseSpec, YieldsDirectivesFilterAndComplaints) {
    const auto& c = GetParam();
    const auto spec = ruv::app::parse_spec(c.spec);
    EXPECT_EQ(spec.directives, c.directives);
    EXPECT_EQ(spec.filter.has_value(), c.filter);
    EXPECT_EQ(spec.complaints, c.complaints);
}

// Rules shown by the rows: a bare word that is not a level name becomes a prefix at Trace
// ("loud"); an empty level after '=' means Trace; whitespace is trimmed around parts but not
// inside a level; a bad directive is dropped alone while the rest survive; two '/' drop the whole
// spec; "/" leaves an empty but present filter; directive complaints come before the regex
// complaint.
INSTANTIATE_TEST_SUITE_P(
    Logger, ParseSpec,
    testing::Values(
        ParseCase{"", {}, false, {}},
        ParseCase{"trace", {all(LevelFilter::Trace)}, false, {}},
        ParseCase{"ERROR", {all(LevelFilter::Error)}, false, {}},
        ParseCase{"wArN", {all(LevelFilter::Warn)}, false, {}},
        ParseCase{"Off", {all(LevelFilter::Off)}, false, {}},
        ParseCase{"ruv", {at("ruv", LevelFilter::Trace)}, false, {}},
        ParseCase{"loud", {at("loud", LevelFilter::Trace)}, false, {}},
        ParseCase{"ruv=info", {at("ruv", LevelFilter::Info)}, false, {}},
        ParseCase{"ruv=", {at("ruv", LevelFilter::Trace)}, false, {}},
        ParseCase{" ruv= Warn ", {at("ruv", LevelFilter::Warn)}, false, {}},
        ParseCase{"=info", {at("", LevelFilter::Info)}, false, {}},
        ParseCase{"ruv::vulkan=warn, ruv::app::app=debug",
                  {at("ruv::vulkan", LevelFilter::Warn), at("ruv::app::app", LevelFilter::Debug)},
                  false,
                  {}},
        // The last directive for a prefix wins and keeps the first one's place.
        ParseCase{"info,ruv=debug,warn,ruv=error",
                  {all(LevelFilter::Warn), at("ruv", LevelFilter::Error)},
                  false,
                  {}},
        ParseCase{" , ,info,", {all(LevelFilter::Info)}, false, {}},
        ParseCase{"ruv=loud,info", {all(LevelFilter::Info)}, false, {"invalid logging spec 'loud'"}},
        ParseCase{"ruv= lo ud ", {}, false, {"invalid logging spec 'lo ud'"}},
        ParseCase{" a=b=c , info", {all(LevelFilter::Info)}, false, {"invalid logging spec 'a=b=c'"}},
        ParseCase{"info/a/b", {}, false, {"invalid logging spec 'info/a/b' (too many '/'s)"}},
        ParseCase{"info/fps", {all(LevelFilter::Info)}, true, {}},
        ParseCase{"/", {}, true, {}},
        ParseCase{"x=1,info/(",
                  {all(LevelFilter::Info)},
                  false,
                  {"invalid logging spec '1'", "invalid regex filter - " + regex_error_text("(")}}));

// ---- caps and order ----

TEST(Logger, CapsReplaceSamePrefixAndDirectivesSortByPrefixLength) {
    // Parses first, then hands only the directives to LogFilter; that step adds the caps and does
    // the ordering.
    auto spec = ruv::app::parse_spec(
        "ruv::platform::debouncer=trace,a=info,info,ruv::platform::event_loop::x=debug");
    ruv::app::LogFilter filter(std::move(spec.directives), std::nullopt);
    // Sorted by prefix length, shortest first, with no prefix counting as shortest: "a" is 1, then
    // "ruv::platform::" plus sdl 18, debouncer 24, event_loop 25, file_watcher 27, event_loop::x
    // 28. The spec's debouncer=trace is replaced by its Error cap, while event_loop::x keeps Debug
    // because its prefix differs from the capped one.
    const std::vector<Directive> expected = {
        all(LevelFilter::Info),
        at("a", LevelFilter::Info),
        at("ruv::platform::sdl", LevelFilter::Error),
        at("ruv::platform::debouncer", LevelFilter::Error),
        at("ruv::platform::event_loop", LevelFilter::Error),
        at("ruv::platform::file_watcher", LevelFilter::Error),
        at("ruv::platform::event_loop::x", LevelFilter::Debug),
    };
    EXPECT_EQ(filter.directives(), expected);
}

struct MaxCase {
    const char* spec;
    // The most verbose level any directive allows, as reported by max_level.
    LevelFilter max;
};

class MaxLevel : public testing::TestWithParam<MaxCase> {};

// Because the capped prefixes are always present at Error, the result never drops below Error: ""
// and "off" both give Error. "ruv::platform::sdl=trace" also gives Error because the cap replaces
// that directive.
TEST_P(MaxLevel, IsTheMostVerboseDirective) {
    auto spec = ruv::app::parse_spec(GetParam().spec);
    ruv::app::LogFilter filter(std::move(spec.directives), std::move(spec.filter));
    EXPECT_EQ(filter.max_level(), GetParam().max);
}

INSTANTIATE_TEST_SUITE_P(Logger, MaxLevel,
                         testing::Values(MaxCase{"trace", LevelFilter::Trace},
                                         MaxCase{"", LevelFilter::Error},
                                         MaxCase{"off", LevelFilter::Error},
                                         MaxCase{"info", LevelFilter::Info},
                                         MaxCase{"warn,ruv=debug", LevelFilter::Debug},
                                         MaxCase{"ruv::platform::sdl=trace", LevelFilter::Error}));

// ---- the decision ----

struct DecideCase {
    const char* spec;
    const char* target;
    Level level;
    const char* message;
    bool logged;
};

// Lets gtest name a failing row by its fields instead of dumping the struct's bytes.
void PrintTo(const DecideCase& c, std::ostream* out) {
    *out << "spec '" << c.spec << "' target " << c.target << " level "
         << static_cast<int>(c.level) << " message '" << c.message << "'";
}

class Decide : public testing::TestWithParam<DecideCase> {};

TEST_P(Decide, LongestPrefixAndMessageFilter) {
    const auto& c = GetParam();
    auto spec = ruv::app::parse_spec(c.spec);
    ruv::app::LogFilter filter(std::move(spec.directives), std::move(spec.filter));
    EXPECT_EQ(filter.matches(c.level, c.target, c.message), c.logged);
}

// One-letter level aliases keep each table row on a single line.
constexpr auto T = Level::Trace, D = Level::Debug, I = Level::Info, W = Level::Warn,
               E = Level::Error;

// The longest matching text prefix decides the level, then the message filter must match.
// "ruv::platform::event_loopy" falls under the event_loop cap, and "ruvx" under "ruv", because
// prefixes are compared as text. With an empty spec, only the capped targets can log at all.
// "info,ruv=off" silences ruv::vulkan even at Error because "ruv" is longer than no prefix.
INSTANTIATE_TEST_SUITE_P(
    Logger, Decide,
    testing::Values(
        // The default: everything, the capped prefixes only at Error.
        DecideCase{"trace", "ruv::vulkan", T, "Created image: [0x1]", true},
        DecideCase{"trace", "pexa::app::draw_orch", E, "m", true},
        DecideCase{"trace", "ruv::platform::event_loop", W, "m", false},
        DecideCase{"trace", "ruv::platform::event_loop", E, "m", true},
        DecideCase{"trace", "ruv::platform::event_loop::x11", T, "m", false},
        DecideCase{"trace", "ruv::platform::sdl", I, "m", false},
        DecideCase{"trace", "ruv::platform::file_watcher", W, "m", false},
        DecideCase{"trace", "ruv::platform::debouncer", W, "m", false},
        DecideCase{"trace", "ruv::platform::debouncer", E, "m", true},
        // Prefixes are plain text, not module paths.
        DecideCase{"trace", "ruv::platform::event_loopy", T, "m", false},
        DecideCase{"info", "ruv::app::app", D, "Reloading shader: \"a\"", false},
        DecideCase{"info", "ruv::app::app", I, "fps: 1, frametime: 1.000ms", true},
        DecideCase{"ERROR", "ruv::vulkan", W, "m", false},
        DecideCase{"ERROR", "ruv::vulkan", E, "m", true},
        // Nothing for all targets: only the caps are left.
        DecideCase{"", "pexa::app::draw_orch", E, "m", false},
        DecideCase{"", "ruv::platform::event_loop", E, "m", true},
        DecideCase{"ruv=info", "pexa::app::draw_orch", E, "m", false},
        DecideCase{"ruv=info", "ruv::vulkan", I, "m", true},
        DecideCase{"ruv=info", "ruv::vulkan", D, "m", false},
        DecideCase{"ruv=info", "ruvx", I, "m", true},
        // The cap replaces the directive for the shell, not the one for its sub-module.
        DecideCase{"ruv::platform::event_loop=trace,ruv::platform::event_loop::x11=debug",
                   "ruv::platform::event_loop", T, "m", false},
        DecideCase{"ruv::platform::event_loop=trace,ruv::platform::event_loop::x11=debug",
                   "ruv::platform::event_loop::x11", D, "m", true},
        DecideCase{"ruv::platform::event_loop=trace,ruv::platform::event_loop::x11=debug",
                   "ruv::platform::event_loop::x11", T, "m", false},
        DecideCase{"ruv::vulkan=warn, ruv::app::app=debug", "ruv::vulkan", T, "m", false},
        DecideCase{"ruv::vulkan=warn, ruv::app::app=debug", "ruv::vulkan::instance", W, "m", true},
        DecideCase{"ruv::vulkan=warn, ruv::app::app=debug", "ruv::app::app", D, "m", true},
        DecideCase{"off,ruv::app=info", "ruv::app::app", I, "m", true},
        DecideCase{"off,ruv::app=info", "ruv::vulkan", E, "m", false},
        DecideCase{"info,ruv=off", "ruv::vulkan", E, "m", false},
        // Two "/": everything of it is dropped, also the level for all targets.
        DecideCase{"trace/a/b", "ruv::vulkan", E, "a", false},
        // The message filter searches anywhere in the message, whatever the target.
        DecideCase{"info/fps: \\d+", "ruv::app::app", I, "fps: 60, frametime: 16.667ms", true},
        DecideCase{"info/fps: \\d+", "ruv::app::app", I, "Reloading shader: \"fps\"", false},
        DecideCase{"info/fps: \\d+", "pexa::app::draw_orch", E, "Image index", false},
        DecideCase{"info/fps: \\d+", "ruv::app::app", D, "fps: 60", false},
        DecideCase{"trace/^Created", "ruv::vulkan", T, "Created image: [0x1]", true},
        DecideCase{"trace/^Created", "ruv::vulkan", T, "Not Created", false},
        DecideCase{"trace/^Created", "ruv::platform::sdl", T, "Created", false},
        // An invalid regex leaves no message filter.
        DecideCase{"trace/(", "ruv::vulkan", T, "anything", true}));

// ---- line format ----

const auto fixed_time = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 18h + 4min +
                        5s + 7ms;

struct FormatCase {
    std::chrono::system_clock::time_point time;
    Level level;
    const char* target;
    const char* message;
    // Whether ANSI escapes are expected in the line.
    bool colour;
    // The exact bytes, including the final newline.
    std::string line;
};

class FormatLine : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatLine, ExactBytes) {
    const auto& c = GetParam();
    EXPECT_EQ(ruv::app::format_line(c.time, c.level, c.target, c.message, c.colour), c.line);
}

// Layout shown: the level is padded to five characters, so INFO and WARN carry a trailing space.
// Each continuation line is indented by four spaces, and a trailing newline in the message leaves
// an indented empty line. Times before the epoch round down, so -1ms shows 23:59:59.999 of the
// previous day. In colour, the brackets are grey (90) and each level has its own SGR code, with
// the padding inside the coloured span.
INSTANTIATE_TEST_SUITE_P(
    Logger, FormatLine,
    testing::Values(
        FormatCase{fixed_time, I, "ruv::app::app", "fps: 60", false,
                   "[2024-03-01T18:04:05.007Z INFO  ruv::app::app] fps: 60\n"},
        FormatCase{fixed_time, W, "ruv::vulkan", "w", false,
                   "[2024-03-01T18:04:05.007Z WARN  ruv::vulkan] w\n"},
        FormatCase{fixed_time, E, "ruv::vulkan", "e", false,
                   "[2024-03-01T18:04:05.007Z ERROR ruv::vulkan] e\n"},
        FormatCase{fixed_time, D, "ruv::vulkan", "d", false,
                   "[2024-03-01T18:04:05.007Z DEBUG ruv::vulkan] d\n"},
        FormatCase{fixed_time, T, "ruv::vulkan", "t", false,
                   "[2024-03-01T18:04:05.007Z TRACE ruv::vulkan] t\n"},
        // Milliseconds are cut, not rounded.
        FormatCase{fixed_time + 999us, I, "x", "m", false, "[2024-03-01T18:04:05.007Z INFO  x] m\n"},
        FormatCase{std::chrono::system_clock::time_point{} - 1ms, I, "x", "m", false,
                   "[1969-12-31T23:59:59.999Z INFO  x] m\n"},
        FormatCase{std::chrono::sys_days{std::chrono::year{2000} / 1 / 1}, I, "x", "", false,
                   "[2000-01-01T00:00:00.000Z INFO  x] \n"},
        FormatCase{fixed_time, E, "ruv::app::app", "error: 1\nerror: 2\n", false,
                   "[2024-03-01T18:04:05.007Z ERROR ruv::app::app] error: 1\n    error: 2\n    \n"},
        FormatCase{fixed_time, I, "", "m", false, "[2024-03-01T18:04:05.007Z INFO ] m\n"},
        FormatCase{fixed_time, I, "ruv::app::app", "fps", true,
                   "\x1b[90m[\x1b[0m2024-03-01T18:04:05.007Z \x1b[32mINFO \x1b[0m "
                   "ruv::app::app\x1b[90m]\x1b[0m fps\n"},
        FormatCase{fixed_time, E, "t", "a\nb", true,
                   "\x1b[90m[\x1b[0m2024-03-01T18:04:05.007Z \x1b[1;31mERROR\x1b[0m "
                   "t\x1b[90m]\x1b[0m a\n    b\n"},
        FormatCase{fixed_time, W, "t", "m", true,
                   "\x1b[90m[\x1b[0m2024-03-01T18:04:05.007Z \x1b[33mWARN \x1b[0m "
                   "t\x1b[90m]\x1b[0m m\n"},
        FormatCase{fixed_time, D, "t", "m", true,
                   "\x1b[90m[\x1b[0m2024-03-01T18:04:05.007Z \x1b[34mDEBUG\x1b[0m "
                   "t\x1b[90m]\x1b[0m m\n"},
        FormatCase{fixed_time, T, "t", "m", true,
                   "\x1b[90m[\x1b[0m2024-03-01T18:04:05.007Z \x1b[36mTRACE\x1b[0m "
                   "t\x1b[90m]\x1b[0m m\n"}));

// ---- colour choice ----

TEST(Logger, LogStyleChoosesExactWordsOnly) {
    using ruv::app::LogStyle;
    // An unset LOG_STYLE means Always. Only the exact lowercase words are recognised; case
    // variants, surrounding spaces and the empty string all fall back to Auto.
    EXPECT_EQ(ruv::app::log_style(std::nullopt), LogStyle::Always);
    EXPECT_EQ(ruv::app::log_style("always"), LogStyle::Always);
    EXPECT_EQ(ruv::app::log_style("never"), LogStyle::Never);
    EXPECT_EQ(ruv::app::log_style("auto"), LogStyle::Auto);
    EXPECT_EQ(ruv::app::log_style("Always"), LogStyle::Auto);
    EXPECT_EQ(ruv::app::log_style(" never"), LogStyle::Auto);
    EXPECT_EQ(ruv::app::log_style(""), LogStyle::Auto);
}

struct ColourCase {
    ruv::app::ColourEnvironment env;
    bool colour;
};

class AutomaticColour : public testing::TestWithParam<ColourCase> {};

TEST_P(AutomaticColour, FollowsConventions) {
    EXPECT_EQ(ruv::app::automatic_colour(GetParam().env), GetParam().colour);
}

// Order shown: a non-empty NO_COLOR turns colour off, even over CLICOLOR_FORCE. Otherwise a
// CLICOLOR_FORCE other than "0", even an empty one, turns it on without a terminal and over
// TERM=dumb or CLICOLOR=0. Otherwise colour needs a terminal on stderr, TERM not "dumb" and
// CLICOLOR not "0". An empty NO_COLOR counts as unset.
INSTANTIATE_TEST_SUITE_P(
    Logger, AutomaticColour,
    testing::Values(
        ColourCase{{.stderr_is_terminal = true}, true},
        ColourCase{{.stderr_is_terminal = false}, false},
        ColourCase{{.term = "xterm", .stderr_is_terminal = true}, true},
        ColourCase{{.term = "dumb", .stderr_is_terminal = true}, false},
        ColourCase{{.clicolor = "0", .stderr_is_terminal = true}, false},
        ColourCase{{.clicolor = "1", .stderr_is_terminal = true}, true},
        ColourCase{{.no_color = "1", .stderr_is_terminal = true}, false},
        ColourCase{{.no_color = "", .stderr_is_terminal = true}, true},
        ColourCase{{.clicolor_force = "1"}, true},
        ColourCase{{.clicolor_force = "", .term = "dumb"}, true},
        ColourCase{{.clicolor_force = "0"}, false},
        ColourCase{{.no_color = "1", .clicolor_force = "1"}, false},
        ColourCase{{.clicolor_force = "1", .clicolor = "0"}, true}));

// ---- end to end, in a process of its own ----

struct ProbeResult {
    // Stays -1 when the probe did not exit normally, e.g. it was killed by a signal, so that case
    // is not mistaken for an exit code.
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as raw bytes, so escapes and invalid UTF-8 come back unchanged.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the probe with exactly these variables, stdout and stderr into files
// (so stderr is never a terminal unless stderr_fd says otherwise).
ProbeResult run_probe(const std::vector<std::string>& env, const char* mode = nullptr,
                      int stderr_fd = -1) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. A fresh
    // directory per run keeps concurrent test runs from sharing output files.
    char dir_template[] = "/tmp/logger_test.XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string out_path = dir + "/out", err_path = dir + "/err";

    // The child gets exactly these variables and inherits nothing. A LOG_LEVEL, TERM or NO_COLOR
    // set in the test's own environment therefore cannot change the result. The pointers refer
    // into env, which outlives the exec.
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // argv[0] is the probe's path; mode, when given, becomes argv[1] and selects the probe's twice
    // or threads run.
    std::vector<char*> argv{const_cast<char*>(LOGGER_PROBE)};
    if (mode) argv.push_back(const_cast<char*>(mode));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err =
            stderr_fd >= 0 ? stderr_fd : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The redirection must happen in the child before execve, so the probe's fds 1 and 2 are
        // the files or the given terminal.
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execve(LOGGER_PROBE, argv.data(), envp.data());
        // Reached only if execve fails. _exit skips the copied process's atexit handlers and stdio
        // buffers, and 127 fails the callers' status checks.
        _exit(127);
    }
    ProbeResult result;
    int wait_status = 0;
    // Waiting for the child to finish first guarantees the files are complete before they are
    // read.
    waitpid(pid, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    // The output files and directory are removed after each run, whatever it produced.
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    rmdir(dir.c_str());
    return result;
}

// Timestamps vary; everything around them must not.
std::string without_times(const std::string& text) {
    // Compiled once for all calls. It matches the full stamp with milliseconds and Z, e.g.
    // "2024-03-01T18:04:05.007Z" becomes "TIME".
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    return std::regex_replace(text, stamp, "TIME");
}

// Expected stderr lines for the probe's records, with stamps masked. The probe's "shell trace"
// record has no constant because its event_loop target is always capped at Error.
const std::string l_created = "[TIME TRACE ruv::vulkan] Created device: 0x1f\n";
const std::string l_reload = "[TIME DEBUG ruv::app::app] Reloading shader: \"shaders/a.comp\"\n";
const std::string l_fps = "[TIME INFO  ruv::app::app] fps: 60, frametime: 16.667ms\n";
const std::string l_valid = "[TIME WARN  ruv::vulkan] [Validation] careful\n";
const std::string l_pexa =
    "[TIME ERROR pexa::app::draw_orch] Image index out of bounds, provide enough image "
    "resources\n";
const std::string l_shell = "[TIME ERROR ruv::platform::event_loop] shell error\n";
const std::string l_sub =
    "[TIME TRACE ruv::platform::event_loop::x11] shell sub-module trace\n";
// The second line of a two-line message is indented by four spaces.
const std::string l_two = "[TIME INFO  ruv::app::app] first\n    second\n";
// The probe's Counted value formats as "counted", so this line appears only when that debug record
// is admitted.
const std::string l_counted = "[TIME DEBUG ruv::app::app] counted\n";

struct SetupCase {
    const char* name;
    // nullopt leaves LOG_LEVEL out of the environment entirely, which differs from setting it
    // empty.
    std::optional<std::string> log_level;
    // The probe prints max_level as an int: 5 for Trace, 4 Debug, 3 Info and 1 Error in these
    // rows.
    int max;
    // Whether the probe's Counted argument was formatted at all, i.e. whether the debug record got
    // past the max-level check.
    bool formatted;
    std::string err;
};

void PrintTo(const SetupCase& c, std::ostream* out) { *out << c.name; }

class Setup : public testing::TestWithParam<SetupCase> {};

TEST_P(Setup, WritesTheAdmittedLines) {
    const auto& c = GetParam();
    // LOG_STYLE=never keeps escapes out of the compared stderr.
    std::vector<std::string> env{"LOG_STYLE=never"};
    if (c.log_level) env.push_back("LOG_LEVEL=" + *c.log_level);
    const auto result = run_probe(env);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              fmt::format("max {}\nformatted {}\n", c.max, c.formatted ? 1 : 0));
    EXPECT_EQ(without_times(result.err), c.err);
}

// An unset or non-UTF-8 LOG_LEVEL behaves like "trace". An empty one leaves only the caps, so only
// the shell error appears. Warnings come before every record. In capped_shell, Counted is
// formatted although no directive admits ruv::app::app: formatting follows the max level of 5, and
// the per-target decision comes after it. "^fps|second" admits the two-line record because
// "second" matches anywhere in the message.
INSTANTIATE_TEST_SUITE_P(
    Logger, Setup,
    testing::Values(
        SetupCase{"unset", std::nullopt, 5, true,
                  l_created + l_reload + l_fps + l_valid + l_pexa + l_shell + l_two + l_counted},
        SetupCase{"not_unicode", std::string("\xff\xfe"), 5, true,
                  l_created + l_reload + l_fps + l_valid + l_pexa + l_shell + l_two + l_counted},
        SetupCase{"info", "info", 3, false, l_fps + l_valid + l_pexa + l_shell + l_two},
        SetupCase{"upper_case", "ERROR", 1, false, l_pexa + l_shell},
        SetupCase{"empty", "", 1, false, l_shell},
        SetupCase{"prefix_only", "ruv=info", 3, false, l_fps + l_valid + l_shell + l_two},
        SetupCase{"capped_shell",
                  "ruv::platform::event_loop=trace,ruv::platform::event_loop::x11=trace", 5,
                  true, l_shell + l_sub},
        SetupCase{"two_slashes", "trace/a/b", 1, false,
                  "warning: invalid logging spec 'trace/a/b' (too many '/'s), ignoring it\n" +
                      l_shell},
        SetupCase{"two_prefixes", "ruv::vulkan=warn, ruv::app::app=debug", 4, true,
                  l_reload + l_fps + l_valid + l_shell + l_two + l_counted},
        SetupCase{"message_filter", "info/^fps|second", 3, false, l_fps + l_two},
        SetupCase{"bad_parts", "ruv=loud,a=b=c,info/(", 3, false,
                  "warning: invalid logging spec 'loud', ignoring it\n"
                  "warning: invalid logging spec 'a=b=c', ignoring it\n"
                  "warning: invalid regex filter - " +
                      regex_error_text("(") + ", ignoring it\n" + l_fps + l_valid + l_pexa +
                      l_shell + l_two}),
    [](const auto& info) { return std::string(info.param.name); });

struct StyleCase {
    const char* name;
    std::vector<std::string> env;
    // Whether any ESC byte is expected anywhere in stderr.
    bool escapes;
};

void PrintTo(const StyleCase& c, std::ostream* out) { *out << c.name; }

class Style : public testing::TestWithParam<StyleCase> {};

TEST_P(Style, EscapesOnlyWhenColourIsOn) {
    auto env = GetParam().env;
    // LOG_LEVEL=info guarantees some output, so a missing escape cannot come from an empty stderr.
    env.push_back("LOG_LEVEL=info");
    const auto result = run_probe(env);
    ASSERT_EQ(result.status, 0);
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.find('\x1b') != std::string::npos, GetParam().escapes) << result.err;
}

// Unset or non-UTF-8 LOG_STYLE means always, giving escapes even into a file. "always" ignores
// NO_COLOR and "never" ignores CLICOLOR_FORCE. Only under auto do the colour variables apply, and
// output to a file stays plain unless forced.
INSTANTIATE_TEST_SUITE_P(
    Logger, Style,
    testing::Values(StyleCase{"unset", {}, true},
                    StyleCase{"always", {"LOG_STYLE=always"}, true},
                    StyleCase{"never", {"LOG_STYLE=never"}, false},
                    StyleCase{"never_forced", {"LOG_STYLE=never", "CLICOLOR_FORCE=1"}, false},
                    StyleCase{"always_no_color", {"LOG_STYLE=always", "NO_COLOR=1"}, true},
                    StyleCase{"auto_file", {"LOG_STYLE=auto", "TERM=xterm"}, false},
                    StyleCase{"other_word", {"LOG_STYLE=Always"}, false},
                    StyleCase{"not_unicode", {"LOG_STYLE=\xff"}, true},
                    StyleCase{"auto_forced", {"LOG_STYLE=auto", "CLICOLOR_FORCE=1"}, true},
                    StyleCase{"auto_no_color",
                              {"LOG_STYLE=auto", "CLICOLOR_FORCE=1", "NO_COLOR=1"},
                              false}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives the probe a pseudo-terminal as stderr, the one case where auto colour turns on without
// forcing.
TEST(Logger, AutomaticColourOnATerminal) {
    // posix_openpt, grantpt and unlockpt must succeed in this order before the slave side named by
    // ptsname can be opened.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    // LOG_LEVEL=error keeps the output small; the last record the probe writes through it is
    // "shell error".
    const auto result = run_probe({"LOG_STYLE=auto", "TERM=xterm", "LOG_LEVEL=error"}, nullptr, slave);
    // The parent's copy of the slave is closed so that, once the probe exits, no slave stays open
    // and reads on the master stop instead of blocking.
    close(slave);
    EXPECT_EQ(result.status, 0);
    std::string seen;
    char buffer[4096];
    // Stops at the last expected record or when read returns nothing or fails; output may arrive
    // in several chunks.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find("shell error") != std::string::npos) break;
    }
    close(master);
    // The bold red ERROR span proves auto chose colour on a terminal.
    EXPECT_NE(seen.find("\x1b[1;31mERROR\x1b[0m"), std::string::npos) << seen;
}

TEST(Logger, SecondSetupIsAFatalStop) {
    const auto result = run_probe({}, "twice");
    EXPECT_EQ(result.status, ruv::fatal_exit_status);
    // rfind at position 0 is a starts-with test: the fatal message must be the first thing on
    // stderr.
    EXPECT_EQ(result.err.rfind(std::string(ruv::log::set_logger_error) + "\n", 0), 0u)
        << result.err;
}

// Eight threads each write 200 records with a 5000-letter body, large enough that interleaved
// writes would split or mix lines.
TEST(Logger, LinesFromManyThreadsStayWhole) {
    const auto result = run_probe({"LOG_STYLE=never"}, "threads");
    ASSERT_EQ(result.status, 0);
    const std::string head = "[TIME INFO  ruv::probe] ";
    std::istringstream lines(without_times(result.err));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // "<head><i> <5000 times one letter>"
        const auto space = line.find(' ', head.size());
        // A whole line is the head, an index, one space and exactly 5000 copies of one letter; any
        // mixing changes the length or the letters.
        const bool whole = line.starts_with(head) && space != std::string::npos &&
                           line.size() == space + 1 + 5000 &&
                           line.find_first_not_of(line.back(), space + 1) == std::string::npos;
        ASSERT_TRUE(whole) << "line " << count << ": " << line.substr(0, 120);
    }
    // 8 threads × 200 records = 1600 lines, so no record may be lost or split.
    EXPECT_EQ(count, 8 * 200);
}

}  // namespace
