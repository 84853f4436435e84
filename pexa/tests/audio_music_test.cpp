// Music playback on a real sound server: what the null sink played is compared
// with the decoded file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "pexa/src/app/app.hpp"
#include "pexa/src/app/music.hpp"
#include "pexa/tests/audio_test_support.hpp"
#include "ruv/src/platform/log.hpp"

namespace {

using namespace pexa::app;
using namespace std::chrono_literals;
using audio_test::media;

// Output rate that every test assumes. The default-device test checks that the stream actually got
// it.
constexpr std::uint32_t rate = 44100;

// Failures are recorded as non-fatal expectations and give nullptr, so callers can ASSERT_NE on
// the result.
std::unique_ptr<MusicDecoder> open_decoder(const std::filesystem::path& path) {
    auto file = MusicFile::open(path.string());
    EXPECT_TRUE(file.ok()) << path;
    if (!file) return nullptr;
    auto decoder = MusicDecoder::create(std::make_unique<BufferedReader>(std::move(file.value())));
    EXPECT_TRUE(decoder.ok()) << path << ": " << (decoder ? "" : decoder.error().text());
    if (!decoder) return nullptr;
    return std::move(decoder.value());
}

// Reads 4096 frames at a time until read returns 0. n counts frames, so n × channels floats are
// copied from each chunk.
std::vector<float> decode_all(MusicDecoder& decoder) {
    std::vector<float> all;
    std::vector<float> chunk(4096 * decoder.channels());
    while (std::size_t n = decoder.read(chunk.data(), 4096)) all.insert(all.end(), chunk.begin(), chunk.begin() + n * decoder.channels());
    return all;
}

// The file as the stream's 16-bit samples.
std::vector<std::int16_t> expected_samples(const std::filesystem::path& path) {
    auto decoder = open_decoder(path);
    std::vector<std::int16_t> out;
    if (!decoder) return out;
    for (float s : decode_all(*decoder)) out.push_back(pexa::platform::sample_to_i16(s));
    return out;
}

// First frame offset in [from, to) where `window` (stereo frames) matches
// `haystack` within one step of rounding, or -1.
long find_frames(const std::vector<std::int16_t>& haystack, const std::int16_t* window, std::size_t frames,
                 std::size_t from, std::size_t to) {
    // Treats haystack as interleaved stereo frames. A 4096-frame window matches only if all 8192
    // of its samples are within 2.
    const std::size_t total = haystack.size() / 2;
    for (std::size_t o = from; o < to && o + frames <= total; ++o) {
        std::size_t i = 0;
        for (; i < frames * 2; ++i)
            if (std::abs(haystack[o * 2 + i] - window[i]) > 2) break;
        if (i == frames * 2) return static_cast<long>(o);
    }
    return -1;
}

// Returns the frame of the first sample whose magnitude exceeds 300, taken as interleaved stereo.
// With no such sample it returns the frame count, one past the last frame.
std::size_t first_sound(const std::vector<std::int16_t>& capture) {
    for (std::size_t i = 0; i < capture.size(); ++i)
        if (std::abs(capture[i]) > 300) return i / 2;
    return capture.size() / 2;
}

// The stream is declared first, so the sink is destroyed before the stream.
struct Playing {
    std::unique_ptr<MusicOutputStream> stream;
    std::unique_ptr<MusicSink> sink;
};

// Returns an empty Playing when no stream opens. The sink is made from the stream's handle, given
// the file's decoder, and started.
Playing play(const std::filesystem::path& path) {
    Playing p;
    auto stream = MusicOutputStream::open_default();
    EXPECT_TRUE(stream.ok()) << (stream ? "" : stream.error().debug_text());
    if (!stream) return p;
    p.stream = std::move(stream.value());
    auto sink = MusicSink::create(p.stream->handle());
    EXPECT_TRUE(sink.ok());
    p.sink = std::move(sink.value());
    p.sink->append(open_decoder(path));
    p.sink->play();
    return p;
}

// The sound server can take a second or more before it pulls a new stream
// past its first buffer (the first stream of a fresh server does): waits,
// bounded, until the position is past that.
void wait_until_pulled(const MusicSink& sink) {
    // rate / 10 is 4410 frames, which is 100 ms of audio.
    EXPECT_TRUE(audio_test::wait_until(
        [&] { return music_duration_to_frames(sink.position(), rate) > rate / 10; }, 10000ms))
        << "the sound server never pulled the stream";
}

// Waits (bounded) until the capture holds everything played since `since`.
void settle_capture(std::uintmax_t before, std::chrono::steady_clock::time_point since) {
    // Adds 0.3 s of margin to the elapsed time. For example, 1.5 s elapsed gives 1.8 s, which is
    // 79380 frames, so wanted is before + 317520.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count() + 0.3;
    const auto wanted = before + static_cast<std::uintmax_t>(seconds * rate) * 4;
    EXPECT_TRUE(audio_test::wait_until([&] { return audio_test::capture_size() >= wanted; }, 5000ms));
}

std::filesystem::path noise() {
    // Three seconds of stereo 16-bit white noise at 44100 Hz. With noise, a 4096-frame window is
    // unlikely to match anywhere but its true offset.
    return media("noise.wav", "sox -q -n -r 44100 -c 2 -b 16 {} synth 3 whitenoise vol 0.5");
}

TEST(MusicPlayback, StreamTakesTheDefaultDevicesConfiguration) {
    auto stream = MusicOutputStream::open_default();
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(stream.value()->config().channels, 2);
    EXPECT_EQ(stream.value()->config().sample_rate, rate);
    EXPECT_EQ(stream.value()->format(), pexa::platform::SampleFormat::I16);
    EXPECT_TRUE(audio_test::wait_until([&] { return stream.value()->running(); }, 2000ms));
}

TEST(MusicPlayback, PlayedAudioIsTheFileFromItsStart) {
    const auto expected = expected_samples(noise());
    // 3 s × 44100 × 2 channels = 264600 samples.
    ASSERT_EQ(expected.size(), 3u * rate * 2);
    audio_test::wait_for_capture();
    // The capture offset is taken before playback, so only this test's sound is read.
    const auto before = audio_test::capture_size();
    const auto since = std::chrono::steady_clock::now();
    {
        // The block destroys the sink and stream after 1.2 s, which ends playback before the
        // capture is examined.
        auto p = play(noise());
        std::this_thread::sleep_for(1200ms);
    }
    settle_capture(before, since);
    const auto capture = audio_test::capture_from(before);
    const std::size_t onset = first_sound(capture);
    // At least one second of frames must follow the onset.
    ASSERT_LT(onset + rate, capture.size() / 2) << "too little sound was captured";

    // Every chunk of what was played is the file, in order, from its start.
    constexpr std::size_t chunk = 4096;
    long previous = -1;
    int chunks = 0, played = 0;
    // One second from onset in 4096-frame chunks gives 10 chunks, since 10 × 4096 = 40960 ≤ 44100.
    // Chunks with a gap are counted but not checked.
    for (std::size_t at = onset; at + chunk <= onset + rate; at += chunk) {
        ++chunks;
        if (!audio_test::without_gap(capture, at, chunk)) continue;
        // Each search starts at the previous match, so the chunks must appear in the file's order.
        const long found = find_frames(expected, capture.data() + at * 2, chunk, previous < 0 ? 0 : previous,
                                       expected.size() / 2);
        ASSERT_GE(found, 0) << "captured frames at " << at << " are not in the file";
        // The server may drop a few ms at a stream's start from its monitor.
        if (previous < 0)
            EXPECT_LE(found, static_cast<long>(at - onset + rate / 20)) << "the music did not start at its start";
        previous = found;
        ++played;
    }
    // At least half of the chunks must be gap-free and found in the file.
    EXPECT_GE(played, chunks / 2) << "the sound server played too little without gaps";
}

// 44100 / 200 = 220 frames, one 5 ms position step (rounded down).
constexpr std::uint32_t step_frames = rate / 200;

// Where the music goes on after a seek, whenever the mixer answers it: at the
// target moved by whole 5 ms steps, at most a device buffer either way
// besides the time the call took, and at exactly such a frame in what the
// sound server played. The position read right after is the target plus the
// steps since the call.
TEST(MusicPlayback, SeekLandsOnTheTargetPlusTheStepsSinceTheCall) {
    const auto expected = expected_samples(noise());
    audio_test::wait_for_capture();
    const auto before = audio_test::capture_size();
    const auto since = std::chrono::steady_clock::now();
    MusicDuration position{};
    std::uint64_t call_frames = 0;
    {
        auto p = play(noise());
        wait_until_pulled(*p.sink);
        std::this_thread::sleep_for(300ms);
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_FALSE(p.sink->seek({2, 0}).has_value());
        position = p.sink->position();
        // The call's duration in frames limits how many 5 ms steps could have passed during the
        // seek.
        call_frames = music_duration_to_frames(
            music_duration_between(asked, std::chrono::steady_clock::now()), rate);
        // Keeps playing long enough for the capture to hold the landing and the probe beyond it.
        std::this_thread::sleep_for(400ms);
    }
    // For example, a 10 ms call gives 441 call frames, so latest = 88200 + 441 + 2048 + 220 =
    // 90909.
    const std::uint64_t latest = 2 * rate + call_frames + 2048 + step_frames;
    const std::uint64_t reported = music_duration_to_frames(position, rate);
    EXPECT_GE(reported, 2u * rate);
    // With those 441 frames, reported must lie between 88200 and 88861, and a multiple of 220 past
    // 88200, so 88200, 88420, 88640 or 88860.
    EXPECT_LE(reported, 2 * rate + call_frames + step_frames);
    EXPECT_EQ((reported - 2 * rate) % step_frames, 0u) << reported;

    settle_capture(before, since);
    const auto capture = audio_test::capture_from(before);
    // A stretch well past the landing, found in the capture, then followed
    // back to where the file's frames stop matching: the landing frame.
    const std::size_t probe = latest + rate / 10;
    const long at = find_frames(capture, expected.data() + probe * 2, 1024, 0, capture.size() / 2);
    ASSERT_GE(at, 0) << "frames after the seek were never played";
    std::size_t landing = probe, from = static_cast<std::size_t>(at);
    // Walks backward while both channels still match within 2, so landing ends on the first file
    // frame of the continuous run after the seek.
    while (from > 0 && landing > 0 && std::abs(capture[(from - 1) * 2] - expected[(landing - 1) * 2]) <= 2 &&
           std::abs(capture[(from - 1) * 2 + 1] - expected[(landing - 1) * 2 + 1]) <= 2)
        --from, --landing;
    // The landing may come up to one device buffer plus one step before the target.
    EXPECT_GE(landing + 2048 + step_frames, 2u * rate);
    EXPECT_LE(landing, latest);
    // Uses signed arithmetic so that a landing below 2 × rate is also checked. C++ % keeps the
    // sign, and exact multiples give 0 either way.
    EXPECT_EQ((static_cast<long>(landing) - static_cast<long>(2 * rate)) % static_cast<long>(step_frames), 0)
        << "landed at frame " << landing;
}

// The position is what the device plays now, not the last buffer handed to
// it: over any 25 ms it moves on as much as the clock did, instead of standing
// still and then jumping a whole device buffer (46 ms) at each callback.
TEST(MusicPlayback, PositionMovesOnWithTheClock) {
    auto p = play(noise());
    wait_until_pulled(*p.sink);
    struct Reading {
        std::int64_t clock_us;
        std::int64_t position_us;
    };
    // Converts a duration to microseconds: secs × 10^6 + nanos / 1000.
    const auto us = [](MusicDuration d) { return static_cast<std::int64_t>(d.secs * 1000000 + d.nanos / 1000); };
    const auto start = std::chrono::steady_clock::now();
    std::vector<Reading> readings;
    while (std::chrono::steady_clock::now() - start < 1200ms) {
        const MusicDuration position = p.sink->position();
        readings.push_back({us(music_duration_between(start, std::chrono::steady_clock::now())), us(position)});
        std::this_thread::sleep_for(3ms);
    }
    int spans = 0, steady = 0;
    for (std::size_t i = 0, j = 0; i < readings.size(); ++i) {
        while (j < readings.size() && readings[j].clock_us - readings[i].clock_us < 25000) ++j;
        // Ends at the first reading with no partner 25 ms later.
        if (j == readings.size()) break;
        const std::int64_t clock = readings[j].clock_us - readings[i].clock_us;
        const std::int64_t moved = readings[j].position_us - readings[i].position_us;
        ++spans;
        // A span is steady when the position moved within 10 ms of the clock time that passed.
        if (std::llabs(moved - clock) <= 10000) ++steady;
    }
    // The device may run dry now and then on a loaded machine: the position then stands still.
    EXPECT_GE(steady, spans / 2) << steady << " of " << spans << " spans of 25 ms moved on with the clock";
}

// Twenty 50 ms reads cover about one second. The position must never go back, must change by whole
// 220-frame steps, and must stay within 100 ms of the wall clock overall.
TEST(MusicPlayback, PositionTracksWhatWasPlayed) {
    auto p = play(noise());
    wait_until_pulled(*p.sink);
    const auto start = std::chrono::steady_clock::now();
    const MusicDuration first = p.sink->position();
    MusicDuration last = first;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(50ms);
        const MusicDuration now = p.sink->position();
        // Spells out "not less than", since MusicDuration is compared here only through its fields
        // and ==.
        EXPECT_FALSE(now.secs < last.secs || (now.secs == last.secs && now.nanos < last.nanos));
        // Refreshed in steps of 5 ms of audio.
        EXPECT_EQ((music_duration_to_frames(now, rate) - music_duration_to_frames(last, rate)) % (rate / 200), 0u);
        last = now;
    }
    const auto elapsed = music_duration_between(start, std::chrono::steady_clock::now());
    const auto played = abs_difference(last, first);
    const auto drift = abs_difference(played, elapsed);
    // Drift under 0.1 s means 0 whole seconds and fewer than 10^8 nanoseconds.
    EXPECT_EQ(drift.secs, 0u);
    EXPECT_LT(drift.nanos, 100'000'000u) << "played " << played.secs << "." << played.nanos;
    // More than 0.8 s must have been played, so a position that never moved cannot pass.
    EXPECT_GT(played.nanos + played.secs * 1000000000ull, 800'000'000ull);
}

TEST(MusicPlayback, OtherRateAndChannelsAreConverted) {
    // A 48 kHz mono 1 kHz sine, so the audio must be resampled to 44100 Hz and copied onto both
    // channels.
    const auto tone = media("tone-48k-mono.wav", "sox -q -n -r 48000 -c 1 -b 16 {} synth 2 sine 1000 vol 0.5");
    audio_test::wait_for_capture();
    const auto before = audio_test::capture_size();
    const auto since = std::chrono::steady_clock::now();
    {
        auto p = play(tone);
        std::this_thread::sleep_for(1000ms);
    }
    settle_capture(before, since);
    const auto capture = audio_test::capture_from(before);
    // Half a second that the sound server played without a gap.
    std::size_t onset = first_sound(capture) + rate / 10;
    // Moves ahead 50 ms (2205 frames) at a time until it finds a gap-free half second.
    while (onset + rate / 2 < capture.size() / 2 && !audio_test::without_gap(capture, onset, rate / 2))
        onset += rate / 20;
    ASSERT_LT(onset + rate / 2, capture.size() / 2) << "no half second was played without a gap";
    int crossings = 0;
    for (std::size_t f = onset + 1; f < onset + rate / 2; ++f) {
        EXPECT_EQ(capture[f * 2], capture[f * 2 + 1]) << "left and right differ at " << f;
        // A 1 kHz sine changes sign twice per period, which is 2000 times a second on the left
        // channel.
        if ((capture[f * 2 - 2] < 0) != (capture[f * 2] < 0)) ++crossings;
        // Stops at the first failure instead of reporting thousands of frames.
        if (::testing::Test::HasFailure()) break;
    }
    // 1 kHz: 1000 crossings in half a second.
    EXPECT_NEAR(crossings, 1000, 6);
}

// 0.3 s at 44100 Hz is 13230 frames. After the sink empties, the position stays exactly there, and
// seeks past the end return within 5 ms.
TEST(MusicPlayback, AfterTheEndPositionStaysAndSeeksReturnAtOnce) {
    const auto short_file = media("short.wav", "sox -q -n -r 44100 -c 2 -b 16 {} synth 0.3 sine 440 vol 0.3");
    auto p = play(short_file);
    ASSERT_TRUE(audio_test::wait_until([&] { return p.sink->len() == 0; }, 3000ms));
    const MusicDuration end = p.sink->position();
    EXPECT_EQ(end, music_duration_from_frames(rate * 3 / 10, rate));
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(p.sink->seek({5, 0}).has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5ms);
    }
    EXPECT_EQ(p.sink->position(), end);
}

// While paused, a seek to 1.25 s returns quickly, sets the position exactly, and the position
// stays put.
TEST(MusicPlayback, PausedSinkStillAnswersSeeks) {
    auto p = play(noise());
    p.sink->pause();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.sink->seek({1, 250000000}).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
    EXPECT_EQ(p.sink->position(), (MusicDuration{1, 250000000}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(p.sink->position(), (MusicDuration{1, 250000000}));
}

// After the stream is destroyed, the sink still holds its one source, and a seek must return
// within 20 ms. A sink cannot be made from an empty handle.
TEST(MusicPlayback, SeekWithTheStreamGoneReturnsAtOnce) {
    auto p = play(noise());
    std::this_thread::sleep_for(100ms);
    p.stream.reset();
    ASSERT_EQ(p.sink->len(), 1u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.sink->seek({2, 0}).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20ms);
    EXPECT_FALSE(MusicSink::create(MusicStreamHandle({})).ok());
}

// Formats are recognised from content, whatever the name says.
struct FormatCase {
    const char* name;
    const char* command;
    // When set, the decode must equal the WAV source's decode exactly.
    bool lossless;
};

class MusicFormats : public testing::TestWithParam<FormatCase> {};

std::filesystem::path tone_source() {
    // Three seconds of stereo: 440 Hz on the left, 660 Hz on the right.
    return media("tone.wav", "sox -q -n -r 44100 -c 2 -b 16 {} synth 3 sine 440 sine 660 vol 0.5");
}

// Counts sign changes in one channel of interleaved stereo over frames [from, from + frames).
int crossings(const std::vector<float>& samples, int channel, std::size_t from, std::size_t frames) {
    int n = 0;
    for (std::size_t f = from + 1; f < from + frames; ++f)
        if ((samples[(f - 1) * 2 + channel] < 0) != (samples[f * 2 + channel] < 0)) ++n;
    return n;
}

TEST_P(MusicFormats, DecodesAndSeeksSampleExactly) {
    const auto source = tone_source();
    std::string command = GetParam().command;
    // Replaces the SRC placeholder with the quoted source path.
    command.replace(command.find("SRC"), 3, "'" + source.string() + "'");
    const auto path = media(GetParam().name, command);
    auto decoder = open_decoder(path);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->channels(), 2);
    EXPECT_EQ(decoder->sample_rate(), rate);
    const auto all = decode_all(*decoder);
    const std::size_t frames = all.size() / 2;
    // Allows 5% (2205 frames) either way around three seconds.
    EXPECT_NEAR(static_cast<double>(frames), 3.0 * rate, 0.05 * rate);
    // 440 Hz left, 660 Hz right over the second second.
    EXPECT_NEAR(crossings(all, 0, rate, rate), 880, 4);
    EXPECT_NEAR(crossings(all, 1, rate, rate), 1320, 4);
    if (GetParam().lossless) {
        auto reference = open_decoder(source);
        EXPECT_EQ(decode_all(*reference), all);
    }

    // Forward over mid-range distances, backward, and to the start.
    for (std::uint64_t target : {5000ull, 30000ull, 100000ull, 20000ull, 0ull, 131000ull, 115000ull, 125000ull,
                                  132299ull, 60000ull, 123456ull}) {
        SCOPED_TRACE(target);
        ASSERT_FALSE(decoder->seek(target).has_value());
        std::vector<float> got(256 * 2);
        ASSERT_EQ(decoder->read(got.data(), 256), std::min<std::size_t>(256, frames - target));
        // Each seek must reproduce the continuous decode within 1e-6, so seeking must be
        // sample-exact.
        for (std::size_t i = 0; i < got.size() && target * 2 + i < all.size(); ++i)
            ASSERT_NEAR(got[i], all[target * 2 + i], 1e-6) << "sample " << i;
    }
}

// The two cases whose name disagrees with their content check that the format is recognised by
// content.
INSTANTIATE_TEST_SUITE_P(
    ByContent, MusicFormats,
    testing::Values(FormatCase{"wav.wav", "cp SRC {}", true},
                    FormatCase{"flac.flac", "flac -s -f -o {} SRC", true},
                    FormatCase{"ogg.ogg", "oggenc -Q -o {} SRC", false},
                    FormatCase{"mp3.mp3", "lame --quiet --add-id3v2 --tt 'Test tone' --ta Pexa SRC {}", false},
                    FormatCase{"flac-named.mp3", "flac -s -f -o {} SRC", true},
                    FormatCase{"ogg-named.wav", "oggenc -Q -o {} SRC", false}),
    [](const auto& info) {
        // Test parameter names may hold only letters, digits and underscores, so "flac-named.mp3"
        // becomes "flac_named_mp3".
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(MusicFormats, Mp3CarriesAnId3v2Tag) {
    const auto path = media("tagged.mp3", "lame --quiet --add-id3v2 --tt 'Test tone' --ta 'Pexa' '" +
                                              tone_source().string() + "' {}");
    std::ifstream in(path, std::ios::binary);
    char head[3] = {};
    in.read(head, 3);
    // An ID3v2 tag puts the bytes "ID3" at the very start of the file.
    ASSERT_EQ(std::string(head, 3), "ID3");
    EXPECT_NE(open_decoder(path), nullptr);
}

// Stops in App::start_music, after the stream and the sink exist.
class StderrLogger : public ruv::log::Logger {
public:
    bool enabled(ruv::log::Level, std::string_view) const override { return true; }
    void log(const ruv::log::Record& record) override {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(record.message.size()), record.message.data());
    }
};

// Runs in the death test child. Reaching the print means start_music returned, and the child exits
// with 0.
void start_music_with(const std::string& path) {
    ruv::log::set_logger(std::make_unique<StderrLogger>(), ruv::log::LevelFilter::Trace);
    App app(DrawConfig{}, AudioConfig{AudioConfig::File{path}});
    app.start_music();
    std::fprintf(stderr, "music started\n");
    std::exit(0);
}

TEST(MusicStartDeathTest, MissingFileStops) {
    // The threadsafe style runs the child in a fresh process, which then has only its own audio
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto missing = (audio_test::temp_dir() / "missing.mp3").string();
    EXPECT_EXIT(start_music_with(missing), testing::ExitedWithCode(101),
                "Opened output stream.*Failed to open music file: No such file or directory\n");
}

// A WAV file with any rate in its header.
std::filesystem::path wav_at_rate(std::uint32_t wav_rate) {
    // Files are cached by rate, so each is written once per temp directory.
    const auto path = audio_test::temp_dir() / ("rate-" + std::to_string(wav_rate) + ".wav");
    if (std::filesystem::exists(path)) return path;
    std::vector<std::int16_t> samples(44100 * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(0.06 * static_cast<double>(i / 2)));
    const auto put = [](std::ofstream& out, std::uint32_t v, int bytes) {
        for (int b = 0; b < bytes; ++b) out.put(static_cast<char>((v >> (8 * b)) & 0xff));
    };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    out << "RIFF";
    // The RIFF size counts everything after this field: 36 header bytes plus the data.
    put(out, 36 + data_bytes, 4);
    out << "WAVEfmt ";
    // fmt chunk: size 16, PCM tag 1, 2 channels, the rate, a byte rate of rate × 4, then block
    // align 4 and 16 bits.
    put(out, 16, 4), put(out, 1, 2), put(out, 2, 2), put(out, wav_rate, 4), put(out, wav_rate * 4, 4);
    put(out, 4, 2), put(out, 16, 2);
    out << "data";
    put(out, data_bytes, 4);
    out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
    return path;
}

struct StartCase {
    const char* name;
    std::function<std::filesystem::path()> file;
    int status;
    const char* output;  // a regular expression
};

// What App::start_music makes of a file: the four formats play; every other
// one, and a sample rate no output could be converted to, stops the program
// after the stream and the sink exist.
TEST(MusicStartDeathTest, TheFourFormatsPlayAndEverythingElseStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each case gets a generator, so a file is made only when its case runs.
    const auto made = [](const char* name, const char* command) {
        return [=] {
            std::string text = command;
            text.replace(text.find("SRC"), 3, "'" + tone_source().string() + "'");
            return media(name, text);
        };
    };
    const char* unrecognised = "Opened output stream.*Failed to decode music file: Format not recognised.\n";
    const std::vector<StartCase> cases = {
        {"wav", [] { return tone_source(); }, 0, "music started"},
        {"flac", made("start.flac", "flac -s -f -o {} SRC"), 0, "music started"},
        {"ogg vorbis", made("start.ogg", "oggenc -Q -o {} SRC"), 0, "music started"},
        {"mp3 with an id3v2 tag", made("start.mp3", "lame --quiet --add-id3v2 --tt 'Test tone' SRC {}"), 0,
         "music started"},
        {"8 kHz wav", [] { return wav_at_rate(8000); }, 0, "music started"},
        {"aiff", made("start.aiff", "sox -q SRC {}"), 101, unrecognised},
        {"au", made("start.au", "sox -q SRC {}"), 101, unrecognised},
        {"w64", made("start.w64", "sox -q SRC {}"), 101, unrecognised},
        {"text", [] { return media("notes.mp3", "echo 'not music at all, just some text' > {}"); }, 101,
         unrecognised},
        {"1 Hz wav", [] { return wav_at_rate(1); }, 101,
         "Failed to decode music file: unusable sample rate: 1 Hz\n"},
        {"10 MHz wav", [] { return wav_at_rate(10'000'000); }, 101,
         "Failed to decode music file: unusable sample rate: 10000000 Hz\n"},
    };
    // Each case gets its own child process, and c.output must match that child's stderr.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.file().string();
        EXPECT_EXIT(start_music_with(path), testing::ExitedWithCode(c.status), c.output);
    }
}

}  // namespace

namespace {

TEST(ProductionMusic, IsATaggedMp3OfTwoMinutesOrSo) {
    // Tests run in pexa/tests.
    const std::filesystem::path path = "../../production/src/music/zolvane-wz-24.mp3";
    ASSERT_TRUE(std::filesystem::exists(path));
    // Must stay under 3 MiB.
    EXPECT_LT(std::filesystem::file_size(path), 3u * 1024 * 1024);
    std::ifstream in(path, std::ios::binary);
    char head[3] = {};
    in.read(head, 3);
    EXPECT_EQ(std::string(head, 3), "ID3");
    auto decoder = open_decoder(path);
    ASSERT_NE(decoder, nullptr);
    const auto all = decode_all(*decoder);
    // Seconds = samples ÷ channels ÷ rate.
    const double seconds = static_cast<double>(all.size()) / decoder->channels() / decoder->sample_rate();
    EXPECT_GE(seconds, 90.0);
    EXPECT_LE(seconds, 180.0);
}

}  // namespace
