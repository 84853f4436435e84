// Helpers for the shell's tests. The shell allows one event loop per process,
// so every scenario with a loop runs in a fresh child process (a death test
// that must exit 0); inside it a failed check prints why and exits 1.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace shell_test {

struct CommandResult {
    int status = -1;
    std::string output;  // stdout and stderr
};

inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) result.output += buffer.data();
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline bool window_manager_running() { return run_command("wmctrl -m").status == 0; }

[[noreturn]] inline void fail(const std::string& why) {
    std::fprintf(stderr, "CHILD FAILURE: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

inline void require(bool ok, const std::string& why) {
    if (!ok) fail(why);
}

// Every wait in a child is bounded by one of these.
struct Deadline {
    explicit Deadline(std::chrono::milliseconds budget) : end(std::chrono::steady_clock::now() + budget) {}
    bool passed() const { return std::chrono::steady_clock::now() > end; }
    std::chrono::steady_clock::time_point end;
};

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace shell_test

namespace shell_test {
// The child's side: run the scenario, then leave at once with status 0.
template <class F>
[[noreturn]] void child(F&& body) {
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
}  // namespace shell_test

// The parentheses keep the body's commas away from the gtest macro.
#define IN_FRESH_PROCESS(...) \
    EXPECT_EXIT((shell_test::child([&] { __VA_ARGS__; })), ::testing::ExitedWithCode(0), "")
