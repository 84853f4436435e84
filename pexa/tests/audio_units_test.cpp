// Pure parts of the audio path: resync arithmetic, sample conversions, the
// procedural generator and its callbacks.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <vector>

#include "pexa/src/app/music.hpp"
#include "pexa/src/app/procedural_audio.hpp"
#include "pexa/tests/audio_test_support.hpp"

namespace {

using pexa::app::MusicDuration;

// One row of the resync table: two durations, their expected absolute difference, and whether a
// seek should follow.
struct ResyncCase {
    const char* name;
    MusicDuration position;
    MusicDuration render_clock;
    MusicDuration difference;
    bool seeks;
};

// Seeking starts above 0 s 50000001 ns. Worked borrow: {1, 990000000} against {2, 30000000} gives
// 0 s 40000000 ns, which is within the limit. {1, 940000000} against the same gives 90000000 ns,
// which seeks.
TEST(AudioResync, ExactDurationTable) {
    const ResyncCase cases[] = {
        {"equal", {3, 500}, {3, 500}, {0, 0}, false},
        {"exactly the threshold, music behind", {1, 0}, {1, 50000001}, {0, 50000001}, false},
        {"exactly the threshold, music ahead", {1, 50000001}, {1, 0}, {0, 50000001}, false},
        {"one nanosecond more, behind", {1, 0}, {1, 50000002}, {0, 50000002}, true},
        {"one nanosecond more, ahead", {1, 50000002}, {1, 0}, {0, 50000002}, true},
        {"borrow within threshold", {1, 990000000}, {2, 30000000}, {0, 40000000}, false},
        {"borrow beyond threshold", {1, 940000000}, {2, 30000000}, {0, 90000000}, true},
        {"borrow ahead, exactly threshold", {5, 20000000}, {4, 969999999}, {0, 50000001}, false},
        {"borrow ahead, beyond", {5, 20000000}, {4, 969999998}, {0, 50000002}, true},
        {"a whole second", {0, 0}, {1, 0}, {1, 0}, true},
        {"a second with small nanos", {7, 1}, {6, 1}, {1, 0}, true},
        {"music not started, clock after init", {0, 0}, {0, 350000000}, {0, 350000000}, true},
        {"far apart", {100, 999999999}, {0, 1}, {100, 999999998}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pexa::app::abs_difference(c.position, c.render_clock), c.difference);
        // The difference must not depend on argument order.
        EXPECT_EQ(pexa::app::abs_difference(c.render_clock, c.position), c.difference);
        const auto target = pexa::app::music_seek_target(c.position, c.render_clock);
        EXPECT_EQ(target.has_value(), c.seeks);
        // The target is the render clock itself.
        if (target) EXPECT_EQ(*target, c.render_clock);
    }
}

TEST(AudioResync, RenderClockAsSecondsAndNanos) {
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::seconds(1000);
    EXPECT_EQ(pexa::app::music_duration_between(start, start + std::chrono::nanoseconds(2'123'456'789)),
              (MusicDuration{2, 123456789}));
    EXPECT_EQ(pexa::app::music_duration_between(start, start), (MusicDuration{0, 0}));
    // An end before the start gives zero rather than a negative or wrapped duration.
    EXPECT_EQ(pexa::app::music_duration_between(start, start - std::chrono::seconds(1)), (MusicDuration{0, 0}));
}

// Each count must come back unchanged through a duration, and the nanos must stay below one
// second. For example, 66150 frames at 44100 Hz are 1.5 s.
TEST(AudioResync, FramesRoundTrip) {
    for (std::uint32_t rate : {44100u, 48000u, 22050u, 96000u}) {
        for (std::uint64_t frames : {0ull, 1ull, 219ull, 220ull, 44099ull, 88200ull, 123456789ull}) {
            const auto d = pexa::app::music_duration_from_frames(frames, rate);
            EXPECT_LT(d.nanos, 1000000000u);
            EXPECT_EQ(pexa::app::music_duration_to_frames(d, rate), frames) << rate << " " << frames;
        }
    }
    EXPECT_EQ(pexa::app::music_duration_from_frames(66150, 44100), (MusicDuration{1, 500000000}));
    EXPECT_EQ(pexa::app::music_duration_to_frames({2, 0}, 44100), 88200u);
}

#if defined(__x86_64__)
// From here on, asking for a file's size fails, as on a network file system
// that cannot answer, while reading still works.
bool fail_size_queries() {
    // The program loads the architecture and allows every call on anything other than x86-64.
    // Otherwise it loads the syscall number, and fstat, newfstatat and statx jump to the last
    // statement, which fails them with EIO. All other calls fall through to allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fstat, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_newfstatat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without PR_SET_NO_NEW_PRIVS, an unprivileged process may not install a seccomp filter.
    // Either failure returns false.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(MusicDecoderDeathTest, AFileWhoseSizeCannotBeToldIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Ogg Vorbis: its seeks look at the end of the file.
    const auto ogg = audio_test::media("size.ogg", "sox -q -n -r 44100 -c 2 {} synth 1 sine 440");
    // The file is opened before the filter goes in, and everything runs in the death-test child,
    // so only that child loses size queries. The decoder's error text must be strerror(EIO) alone.
    EXPECT_EXIT(
        {
            auto file = pexa::app::MusicFile::open(ogg.string());
            if (!file || !fail_size_queries()) std::exit(2);
            auto decoder =
                pexa::app::MusicDecoder::create(std::make_unique<pexa::app::BufferedReader>(std::move(file.value())));
            std::fprintf(stderr, "%s\n", decoder ? "decoded" : decoder.error().text().c_str());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^Input/output error\n$");
}
#endif

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Per this table, values at or beyond ±1 and the infinities clamp to the ends, 0 maps to the
// midpoint 32768, and NaN gives 0.
TEST(ProceduralAudio, UnsignedConversionTable) {
    const std::pair<float, std::uint16_t> cases[] = {
        {0.0f, 32768}, {1.0f, 65535},  {-1.0f, 0},    {0.5f, 49151}, {-0.5f, 16384},
        {2.0f, 65535}, {-2.0f, 0},     {inf, 65535},  {-inf, 0},     {nan, 0},
    };
    for (auto [s, expected] : cases) EXPECT_EQ(pexa::platform::sample_to_u16(s), expected) << s;
}

// The table fits positive values scaled by 32767 and negative ones by 32768, cut toward zero. For
// example, 0.5 gives 16383 (from 16383.5), 0.99999 gives 32766, and -0.00001 gives 0.
TEST(ProceduralAudio, SignedConversionTable) {
    const std::pair<float, std::int16_t> cases[] = {
        {0.0f, 0},      {1.0f, 32767},  {-1.0f, -32768}, {0.5f, 16383}, {-0.5f, -16384},
        {2.0f, 32767},  {-2.0f, -32768}, {inf, 32767},   {-inf, -32768}, {nan, 0},
        {0.99999f, 32766}, {-0.00001f, 0},
    };
    for (auto [s, expected] : cases) EXPECT_EQ(pexa::platform::sample_to_i16(s), expected) << s;
}

std::vector<float> seen_t;
// Called directly on the test thread, so unlike the stream test it needs no lock. Returning (t,
// -t) lets the callback tests tell the channels apart.
std::pair<float, float> record_t(float t) {
    seen_t.push_back(t);
    return {t, -t};
}

TEST(ProceduralAudio, ClockIsThePositionWithinTheSecond) {
    seen_t.clear();
    // Starts with clock 0 at a rate of 48000.
    pexa::app::ProceduralAudioState state{record_t, 0, 48000};
    for (int i = 0; i < 48001; ++i) pexa::app::next_frame(state);
    EXPECT_EQ(seen_t[0], 1.0f / 48000.0f);
    EXPECT_EQ(seen_t[1], 2.0f / 48000.0f);
    EXPECT_EQ(seen_t[47998], 47999.0f / 48000.0f);
    EXPECT_EQ(seen_t[47999], 0.0f);  // the 48000th frame
    EXPECT_EQ(seen_t[48000], 1.0f / 48000.0f);
    // 48001 frames at rate 48000 leave the clock at 48001 mod 48000 = 1.
    EXPECT_EQ(state.clock, 1u);
}

std::pair<float, float> extremes(float t) {
    // Frames 1, 2, 3... give distinct edge values.
    static const float left[] = {nan, 2.0f, -0.5f, 0.5f};
    // At rate 4, t is 1/4, 2/4, 3/4 and 0, so indices 1, 2, 3 and 0 follow in that order; NaN
    // comes on the fourth frame.
    const int i = static_cast<int>(std::lround(t * 4.0f)) % 4;
    return {left[i], -left[i]};
}

TEST(ProceduralAudio, DataCallbackPerFormat) {
    {
        pexa::app::ProceduralAudioState state{extremes, 0, 4};
        std::vector<float> buffer(8, 123.0f);
        // Eight floats are four stereo frames, each written as left then right.
        pexa::app::audio_data_callback(state, std::span<float>(buffer));
        // t = 1/4, 2/4, 3/4, 0: f32 passes everything unchanged.
        EXPECT_EQ(buffer[0], 2.0f);
        EXPECT_EQ(buffer[1], -2.0f);
        EXPECT_EQ(buffer[2], -0.5f);
        EXPECT_EQ(buffer[4], 0.5f);
        EXPECT_TRUE(std::isnan(buffer[6]));
        EXPECT_TRUE(std::isnan(buffer[7]));
    }
    {
        pexa::app::ProceduralAudioState state{extremes, 0, 4};
        std::vector<std::int16_t> buffer(8, 7);
        pexa::app::audio_data_callback(state, std::span<std::int16_t>(buffer));
        // Frame 1 (2, -2) clamps to 32767, -32768. Frame 2 (-0.5, 0.5) gives -16384, 16383. Frame
        // 3 (0.5, -0.5) gives 16383, -16384. The NaN frame gives 0, 0.
        EXPECT_EQ(buffer, (std::vector<std::int16_t>{32767, -32768, -16384, 16383, 16383, -16384, 0, 0}));
    }
    {
        pexa::app::ProceduralAudioState state{extremes, 0, 4};
        std::vector<std::uint16_t> buffer(8, 7);
        pexa::app::audio_data_callback(state, std::span<std::uint16_t>(buffer));
        // The same frames offset around 32768: the clamped ends give 65535 and 0, ±0.5 give 49151
        // and 16384, and NaN gives 0.
        EXPECT_EQ(buffer, (std::vector<std::uint16_t>{65535, 0, 16384, 49151, 49151, 16384, 0, 0}));
    }
    {
        // An odd length: whole frames only, the last slot untouched.
        pexa::app::ProceduralAudioState state{extremes, 0, 4};
        std::vector<std::int16_t> buffer(5, 7);
        pexa::app::audio_data_callback(state, std::span<std::int16_t>(buffer));
        // Five slots hold two whole frames, so only two calls are made and the clock stands at 2.
        EXPECT_EQ(buffer, (std::vector<std::int16_t>{32767, -32768, -16384, 16383, 7}));
        EXPECT_EQ(state.clock, 2u);
    }
}

TEST(ProceduralAudio, ErrorCallbackWritesOneLineToStandardError) {
    testing::internal::CaptureStderr();
    // An empty detail prints only the error kind. A non-empty one is wrapped as `{ err: "..." }`,
    // with inner quotes escaped.
    pexa::app::audio_error_callback(pexa::platform::AudioError{"DeviceNotAvailable", ""});
    pexa::app::audio_error_callback(pexa::platform::AudioError{"BackendSpecific", "broken \"pipe\""});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "an error occurred on stream: DeviceNotAvailable\n"
              "an error occurred on stream: BackendSpecific { err: \"broken \\\"pipe\\\"\" }\n");
}

}  // namespace
