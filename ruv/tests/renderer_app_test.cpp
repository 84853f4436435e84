// AppRunner::run end to end in a child process (renderer_app_child): Escape,
// "q" and a close request each end the program normally, with the device idle
// before the component goes and the Vulkan objects torn down in order.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Each spawned process gets this environment, so variables set with setenv before a spawn, such as
// LOG_LEVEL and LOG_STYLE, reach the child.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// HARNESS_DIR is used when set, else the system temporary directory; the pid suffix keeps separate
// test processes apart, while instances in one process share the directory and so name their
// stderr files after the ending.
std::filesystem::path scratch_dir() {
    const char* base = std::getenv("HARNESS_DIR");
    auto dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().c_str()) /
               ("renderer_app_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Starts argv[0] (searched in PATH) with stdout and stderr into the given files.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& out,
            const std::filesystem::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The files are opened in the child before exec and truncated, so every spawn starts with
    // empty output files.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno; any non-zero result becomes
    // -1, so callers only test the pid.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The child's wait status, or nothing when it is still running at the deadline.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
    // Polls with WNOHANG every 20 ms so the deadline can be checked; a waitpid error is reported
    // the same way as a timeout.
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return std::nullopt;
        if (Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Runs a helper command to completion within the bound; its exit status, or -1.
int run_helper(const std::vector<std::string>& args, const std::filesystem::path& dir,
               std::chrono::seconds bound = 30s) {
    const pid_t pid = spawn(args, dir / "helper.out", dir / "helper.err");
    if (pid < 0) return -1;
    const auto status = wait_until(pid, Clock::now() + bound);
    // A helper still running at the bound is killed and then reaped, so it leaves no zombie
    // behind.
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    // A helper ended by a signal also gives -1, so only a normal exit with status 0 passes the
    // callers' checks.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// A file that cannot be opened yields an empty string, which the frame-polling loop treats as no
// frames yet.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The index of the first line holding the text, or -1.
long find_line(const std::vector<std::string>& lines, std::string_view text) {
    // Matches anywhere in the line rather than as a prefix, so whatever precedes the message on a
    // stderr line does not matter; the earliest match wins.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
}

// name becomes the test-name suffix and the stderr file name; command is the helper that ends the
// program.
struct Ending {
    const char* name;
    std::vector<std::string> command;
};

class AppEndsTest : public ::testing::TestWithParam<Ending> {};

TEST_P(AppEndsTest, EndsNormallyWithTheDeviceIdleBeforeTheComponentGoes) {
    const auto dir = scratch_dir();
    const auto err = dir / (std::string(GetParam().name) + ".stderr");
    ::setenv("LOG_LEVEL", "trace", 1);
    ::setenv("LOG_STYLE", "never", 1);
    const pid_t child = spawn({RENDERER_APP_CHILD}, dir / "child.out", err);
    ASSERT_GT(child, 0);
    // Kills and reaps the child on any early return; reaped is set wherever waitpid has already
    // collected it, so a finished child's pid is never signalled.
    struct Reaper {
        pid_t pid;
        bool reaped = false;
        ~Reaper() {
            if (reaped) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{child};

    // Into the frame loop first, so the ending is what a user would do.
    const auto started_by = Clock::now() + 90s;
    while (read_file(err).find("Frame 10 recorded") == std::string::npos) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            reaper.reaped = true;
            // FAIL returns from the test; reaped was set first so the destructor leaves the
            // collected child alone.
            FAIL() << "the child ended before drawing:\n" << read_file(err);
        }
        ASSERT_LT(Clock::now(), started_by) << "no frames drawn in time:\n" << read_file(err);
        std::this_thread::sleep_for(50ms);
    }

    // The window is found by the exact title "ruv" and activated so the keystrokes reach it;
    // timeout 20 keeps the --sync waits under run_helper's 30 s bound.
    ASSERT_EQ(run_helper({"timeout", "20", "xdotool", "search", "--sync", "--name", "^ruv$", "windowactivate",
                          "--sync"},
                         dir),
              0)
        << read_file(dir / "helper.err");
    ASSERT_EQ(run_helper(GetParam().command, dir), 0) << read_file(dir / "helper.err");

    const auto status = wait_until(child, Clock::now() + 30s);
    ASSERT_TRUE(status.has_value()) << "the program did not end:\n" << read_file(err);
    // Set only once a status was collected; if the assertion above failed, the reaper still kills
    // the child.
    reaper.reaped = true;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal:\n" << read_file(err);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(err);

    const std::string text = read_file(err);
    const auto lines = lines_of(text);
    const long destroyed = find_line(lines, "Component destroyed: ");
    ASSERT_NE(destroyed, -1) << text;
    // "frames F, last frame written W": W == F only if the last submission had finished.
    unsigned long frames = 0, written = 0;
    const std::string& line = lines[static_cast<std::size_t>(destroyed)];
    // Parsing starts at "frames " inside the component line; exactly two numbers must be read.
    ASSERT_EQ(std::sscanf(line.c_str() + line.find("frames "), "frames %lu, last frame written %lu", &frames,
                          &written),
              2)
        << line;
    EXPECT_GE(frames, 10u);
    EXPECT_EQ(written, frames) << "the last frame was still running when the component went";

    // Bring-up, then teardown in order, after the component.
    long previous = -1;
    // Bring-up steps, the component's life, then teardown: each first match must come after the
    // one before, so for example the device being destroyed before the command pool fails.
    for (std::string_view step : {"Created surface: ", "Created device: ", "Created command pool: ",
                                  "Created allocator", "Component initialised", "Component destroyed: ",
                                  "Destroyed command pool: [", "Destroyed surface: [", "Destroyed allocator",
                                  "Destroyed device: ["}) {
        const long at = find_line(lines, step);
        ASSERT_NE(at, -1) << "no \"" << step << "\" line:\n" << text;
        EXPECT_GT(at, previous) << "\"" << step << "\" out of order:\n" << text;
        previous = at;
    }
    // Any error-level line in the child's log fails the test even when the exit status was 0.
    EXPECT_EQ(text.find("Z ERROR "), std::string::npos) << text;
}

// The third argument names each instance after its ending, such as AppEndsTest/Escape.
INSTANTIATE_TEST_SUITE_P(Endings, AppEndsTest,
                         ::testing::Values(Ending{"Escape", {"xdotool", "key", "Escape"}},
                                           Ending{"q", {"xdotool", "key", "q"}},
                                           Ending{"CloseRequest", {"wmctrl", "-c", "ruv"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
