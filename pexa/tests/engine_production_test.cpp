// The production (or its description without sound) as a person would see it:
// started from the production's folder, it compiles its five passes, renders
// frames that are neither uniform nor frozen, and ends cleanly on a close request.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ruv/tests/renderer_test_window.hpp"

namespace {

using namespace std::chrono_literals;

// Reading a log that was never created gives an empty string, so the failure messages below still
// print.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// xdotool exits with 0 only when it finds a window whose name is exactly "ruv".
bool window_exists() { return std::system("xdotool search --name '^ruv$' >/dev/null 2>&1") == 0; }

// Packs each RGB triple into one 24-bit key, so the set counts distinct colours.
std::size_t distinct_colours(const ruv::testing::Screenshot& shot) {
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 2 < shot.rgb.size(); i += 3)
        colours.insert(std::uint32_t{shot.rgb[i]} << 16 | std::uint32_t{shot.rgb[i + 1]} << 8 | shot.rgb[i + 2]);
    return colours.size();
}

std::size_t changed_pixels(const ruv::testing::Screenshot& a, const ruv::testing::Screenshot& b) {
    // Screenshots of different sizes count as unchanged, which makes the movement check fail
    // instead of comparing misaligned pixels.
    if (a.rgb.size() != b.rgb.size()) return 0;
    std::size_t changed = 0;
    for (std::size_t i = 0; i + 2 < a.rgb.size(); i += 3)
        if (a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2]) ++changed;
    return changed;
}

// Waits for the child to end, up to `limit`; -1 when it did not.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A child ended by a signal is reported as 128, which still fails the status check.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

TEST(EngineProduction, RendersMovingPicturesAndClosesCleanly) {
    const std::filesystem::path program = ENGINE_PRODUCTION_PROGRAM;
    const std::filesystem::path folder = PRODUCTION_DIR;
    // ENGINE_NEEDS_MUSIC comes from the build. Only the build that plays the music needs the file.
    if (std::string(ENGINE_NEEDS_MUSIC) == "yes" && !std::filesystem::exists(folder / "src/music/zolvane-wz-24.mp3"))
        GTEST_SKIP() << "the production's music file is not there yet";

    const std::filesystem::path log_path =
        std::filesystem::temp_directory_path() / ("engine_production_" + std::to_string(getpid()) + ".log");
    // The child changes to the production folder so that relative paths resolve, and sends stderr
    // to the log. Exit codes 120, 121 and 122 mark which step failed before the program started.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(120);
        std::FILE* log = std::fopen(log_path.c_str(), "w");
        if (log == nullptr) _exit(121);
        dup2(fileno(log), STDERR_FILENO);
        setenv("LOG_LEVEL", "info", 1);
        setenv("LOG_STYLE", "never", 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(122);
    }

    bool shown = false;
    // Polls for up to 300 × 100 ms = 30 s.
    for (int i = 0; i < 300 && !shown; ++i) {
        shown = window_exists();
        if (!shown) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(shown) << read_file(log_path);

    // Looks a second apart, past the two-second fade-in; on a loaded machine
    // the first frames come slowly, so keep looking (bounded) until it moves.
    std::this_thread::sleep_for(4s);
    std::string error;
    auto first = ruv::testing::read_screen(&error);
    ASSERT_FALSE(first.rgb.empty()) << error;
    auto second = first;
    for (int look = 0; look < 30; ++look) {
        std::this_thread::sleep_for(1s);
        second = ruv::testing::read_screen(&error);
        ASSERT_FALSE(second.rgb.empty()) << error;
        // The loop stops at more than 500 colours and at least 5% of pixels changed. rgb.size() /
        // 3 is the pixel count, so at 640×480 the bound is 15360 pixels.
        if (distinct_colours(first) > 500u && changed_pixels(first, second) > first.rgb.size() / 3 / 20) break;
        first = second;
    }

    // Asks the window to close, as a user would. A child still running after 30 s is killed and
    // reaped so it does not outlive the test.
    std::system("wmctrl -c ruv");
    int status = wait_exit(pid, 30s);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    const std::string log = read_file(log_path);
    std::filesystem::remove(log_path);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(log.find("Failed to create shader pass"), std::string::npos) << log;

    EXPECT_GT(distinct_colours(first), 500u) << "the picture is (nearly) uniform";
    ASSERT_EQ(first.rgb.size(), second.rgb.size());
    EXPECT_GT(changed_pixels(first, second), first.rgb.size() / 3 / 20) << "the picture hardly moved in a second";

    // Informational: the frame rate the run reported, if it did.
    const std::regex fps_line("fps: ([0-9]+)");
    std::vector<int> rates;
    // The child sets log_fps; every matched number is collected in log order.
    for (auto it = std::sregex_iterator(log.begin(), log.end(), fps_line); it != std::sregex_iterator(); ++it)
        rates.push_back(std::stoi((*it)[1]));
    std::string joined;
    for (int r : rates) joined += std::to_string(r) + " ";
    RecordProperty("fps", joined);
    std::printf("reported fps: %s\n", joined.c_str());
}

}  // namespace
