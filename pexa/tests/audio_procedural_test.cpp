// Procedural sound on a real sound server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "pexa/src/app/procedural_audio.hpp"
#include "ruv/src/app/app.hpp"
#include "pexa/tests/audio_test_support.hpp"

#ifndef EXPECTED_CHANNELS
#define EXPECTED_CHANNELS 2
#endif

namespace {

using namespace std::chrono_literals;

// Guards `seen`, because `recording` runs on the audio stream's thread while the test thread reads
// the vector and its size.
std::mutex seen_lock;
std::vector<float> seen;

std::pair<float, float> recording(float t) {
    std::lock_guard guard(seen_lock);
    // The cap bounds the vector while the stream keeps running; the checks below read no further
    // than index 44100.
    if (seen.size() < 100000) seen.push_back(t);
    // The pair is constant so that the capture check below can count played frames by their exact
    // sample values.
    return {0.5f, -0.5f};
}

std::size_t seen_count() {
    std::lock_guard guard(seen_lock);
    return seen.size();
}

#if EXPECTED_CHANNELS == 2

TEST(ProceduralStream, FunctionGetsThePositionWithinTheSecond) {
    audio_test::wait_for_capture();
    const auto before = audio_test::capture_size();
    {
        auto stream = pexa::app::start_procedural_audio(recording);
        ASSERT_NE(stream, nullptr);
        // Waiting for more than 44100 calls makes sure the wrap at the rate-th frame, and the
        // frame after it, have been recorded.
        ASSERT_TRUE(audio_test::wait_until([] { return seen_count() > 44100; }, 5000ms));
    }
    // Stopped with the stream: no more calls.
    const auto stopped_at = seen_count();
    // Leaving the block above destroyed the stream; a count that stays unchanged over this pause
    // shows that the callbacks stopped with it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen_count(), stopped_at);
    {
        std::lock_guard guard(seen_lock);
        // The clock is advanced before each call, so the first frame sees 1/44100, and the 44100th
        // wraps to 0.
        EXPECT_EQ(seen[0], 1.0f / 44100.0f);
        EXPECT_EQ(seen[1], 2.0f / 44100.0f);
        EXPECT_EQ(seen[44098], 44099.0f / 44100.0f);
        EXPECT_EQ(seen[44099], 0.0f);  // the rate-th frame
        EXPECT_EQ(seen[44100], 1.0f / 44100.0f);
    }
    // The pairs went out as signed 16-bit: 0.5 -> 16383, -0.5 -> -16384.
    EXPECT_TRUE(audio_test::wait_until(
        [&] { return audio_test::capture_size() > before + 44100 * 4; }, 5000ms));
    // 44100 * 4 bytes is one second of 16-bit stereo. The capture is interleaved, so the loop
    // steps two samples at a time, one frame per step.
    const auto capture = audio_test::capture_from(before);
    std::size_t frames = 0;
    for (std::size_t i = 0; i + 1 < capture.size(); i += 2)
        if (capture[i] == 16383 && capture[i + 1] == -16384) ++frames;
    // The bound is below the 44100 frames awaited, which lets part of that second fall outside the
    // capture window.
    EXPECT_GT(frames, 30000u);
}

TEST(ProceduralStreamDeathTest, NoFunctionStopsBeforeAnyStream) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty function must end the process with code 101 and this message before any stream is
    // opened.
    EXPECT_EXIT(pexa::app::App::run(ruv::app::AppConfig{}, pexa::app::DrawConfig{},
                                    pexa::app::AudioConfig{pexa::app::AudioConfig::Procedural{nullptr}}),
                testing::ExitedWithCode(101), "^Procedural audio has no function\n    at ");
}

TEST(ProceduralStream, DefaultDeviceIsStereo) {
    auto device = pexa::app::get_audio_device();
    ASSERT_TRUE(std::holds_alternative<pexa::app::AudioDevice>(device)) << std::get<std::string>(device);
    const auto& config = std::get<pexa::app::AudioDevice>(device).config;
    EXPECT_EQ(config.channels, 2);
    EXPECT_EQ(config.sample_rate, 44100u);
    EXPECT_EQ(config.sample_format, pexa::platform::SampleFormat::I16);
}

#else

// Built when the harness's device is set to a channel count other than 2: both the device query
// and the stream start refuse it.
TEST(ProceduralStreamDeathTest, NonStereoDeviceStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto device = pexa::app::get_audio_device();
    ASSERT_TRUE(std::holds_alternative<std::string>(device));
    EXPECT_EQ(std::get<std::string>(device), "audio channel must be 2\nchannels: " + std::to_string(EXPECTED_CHANNELS));
    EXPECT_EXIT(pexa::app::start_procedural_audio(recording), testing::ExitedWithCode(101),
                "^audio channel must be 2\nchannels: " + std::to_string(EXPECTED_CHANNELS) + "\n");
}

#endif

}  // namespace
