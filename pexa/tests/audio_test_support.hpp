// Test media made at test time, and the sound server's capture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace audio_test {

inline std::filesystem::path temp_dir() {
    static const std::filesystem::path dir = [] {
        // Inside the session's own directory, which the session removes.
        const char* session = std::getenv("HARNESS_DIR");
        const std::filesystem::path base = session != nullptr ? session : std::filesystem::temp_directory_path();
        std::string pattern = (base / "pexa-audio.XXXXXX").string();
        const char* made = mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        return std::filesystem::path(made);
    }();
    return dir;
}

// Runs a shell command; the test fails when it does.
inline void run(const std::string& command) {
    const int status = std::system(command.c_str());
    ASSERT_EQ(status, 0) << command;
}

// Makes file `name` in the temp dir once with `command` ({} stands for the path).
inline std::filesystem::path media(const std::string& name, const std::string& command) {
    const auto path = temp_dir() / name;
    if (!std::filesystem::exists(path)) {
        std::string text = command;
        for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}"))
            text.replace(at, 2, "'" + path.string() + "'");
        run(text);
    }
    return path;
}

// s16le stereo frames (or N channels) the sound server played, from byte offset `from`.
inline std::vector<std::int16_t> capture_from(std::uintmax_t from) {
    const char* path = std::getenv("HARNESS_CAPTURE");
    if (path == nullptr) return {};
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Whether the sound server played `frames` frames from `from` without a gap:
// what a starved server could not play comes out as exact silence, which no
// test sound has for 64 frames in a row.
inline bool without_gap(const std::vector<std::int16_t>& capture, std::size_t from, std::size_t frames) {
    std::size_t zeros = 0;
    for (std::size_t f = from; f < from + frames && f * 2 + 1 < capture.size(); ++f) {
        zeros = capture[f * 2] == 0 && capture[f * 2 + 1] == 0 ? zeros + 1 : 0;
        if (zeros >= 64) return false;
    }
    return true;
}

inline std::uintmax_t capture_size() {
    const char* path = std::getenv("HARNESS_CAPTURE");
    if (path == nullptr) return 0;
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size - size % 4;
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit);

// The capture starts a few seconds into the session; waits until it runs.
inline void wait_for_capture() {
    const auto start = capture_size();
    ASSERT_TRUE(wait_until([&] { return capture_size() > start; }, std::chrono::milliseconds(10000)))
        << "the sound server's capture does not run";
}

// Waits (bounded) until `done` holds.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace audio_test
