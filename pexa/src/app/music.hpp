// Music playback: an output stream with its mixer, a sink the mixer plays, a
// decoder that reads the file while it plays, and the exact-duration
// arithmetic that keeps the music in step with the render clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pexa/src/platform/audio_output.hpp"

namespace pexa::app {

using platform::AudioError;
using platform::Result;

// A duration as whole seconds and nanoseconds (below 1000000000).
struct MusicDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const MusicDuration&, const MusicDuration&) = default;
};

// 0.05 s as a 32-bit float, in whole nanoseconds.
inline constexpr std::uint32_t music_resync_threshold_nanos = 50000001;

MusicDuration music_duration_between(std::chrono::steady_clock::time_point start,
                                     std::chrono::steady_clock::time_point now);
MusicDuration music_duration_from_frames(std::uint64_t frames, std::uint32_t rate);
std::uint64_t music_duration_to_frames(MusicDuration duration, std::uint32_t rate);
// |a - b|, subtracting the smaller from the larger with a borrow.
MusicDuration abs_difference(MusicDuration a, MusicDuration b);
// The render clock when the music is more than the threshold away from it.
std::optional<MusicDuration> music_seek_target(MusicDuration position, MusicDuration render_clock);

// Sample rates a music file may have: the resampler converts by at most 256:1,
// and a file must play whatever rate the output runs at (8 kHz to 192 kHz).
inline constexpr std::uint32_t music_min_sample_rate = 192000 / 256;
inline constexpr std::uint32_t music_max_sample_rate = 8000 * 256;

// An open file, read only.
class MusicFile {
public:
    static Result<std::unique_ptr<MusicFile>> open(const std::string& path);
    ~MusicFile();
    MusicFile(const MusicFile&) = delete;
    MusicFile& operator=(const MusicFile&) = delete;
    int fd() const noexcept { return fd_; }

private:
    explicit MusicFile(int fd) : fd_(fd) {}
    int fd_;
};

// Reads a file through a buffer of its own, with seeks.
class BufferedReader {
public:
    static constexpr std::size_t capacity = 8192;
    explicit BufferedReader(std::unique_ptr<MusicFile> file);
    ~BufferedReader();
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    // Fewer bytes than asked only at the end of the file (or on an error).
    std::size_t read(void* out, std::size_t len);
    // whence as for lseek; the new offset, or -1.
    std::int64_t seek(std::int64_t offset, int whence);
    std::int64_t tell() const noexcept;
    std::int64_t size() const;

private:
    std::unique_ptr<MusicFile> file_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::int64_t buffer_start_ = 0;  // file offset of buffer_[0]
    std::size_t buffer_len_ = 0;
    std::int64_t position_ = 0;
};

// A decoded source: WAV, FLAC, Ogg Vorbis or MP3, recognised from content.
class MusicDecoder {
public:
    static Result<std::unique_ptr<MusicDecoder>> create(std::unique_ptr<BufferedReader> reader);
    ~MusicDecoder();
    MusicDecoder(const MusicDecoder&) = delete;
    MusicDecoder& operator=(const MusicDecoder&) = delete;

    std::uint16_t channels() const noexcept;
    std::uint32_t sample_rate() const noexcept;
    // Frames the header announces (may overstate the data).
    std::uint64_t frames() const noexcept;
    // Up to max_frames interleaved frames; 0 at the end.
    std::size_t read(float* out, std::size_t max_frames);
    std::optional<AudioError> seek(std::uint64_t frame);

    struct Impl;

private:
    explicit MusicDecoder(std::unique_ptr<Impl> impl);
    std::uint64_t find_exact_seek_limit();
    std::optional<AudioError> seek_raw(std::uint64_t frame);
    std::unique_ptr<Impl> impl_;
};

class MusicMixer;

// Through this, sinks join a stream's mixer; it does not keep the mixer alive.
class MusicStreamHandle {
public:
    explicit MusicStreamHandle(std::weak_ptr<MusicMixer> mixer) : mixer_(std::move(mixer)) {}
    const std::weak_ptr<MusicMixer>& mixer() const noexcept { return mixer_; }

private:
    std::weak_ptr<MusicMixer> mixer_;
};

// A stream on the default output device (or the first one that works) in its
// default configuration, and the mixer that feeds it.
class MusicOutputStream {
public:
    static Result<std::unique_ptr<MusicOutputStream>> open_default();
    ~MusicOutputStream();
    MusicOutputStream(const MusicOutputStream&) = delete;
    MusicOutputStream& operator=(const MusicOutputStream&) = delete;

    MusicStreamHandle handle() const;
    const platform::StreamConfig& config() const noexcept;
    platform::SampleFormat format() const noexcept;
    bool running() const;

private:
    MusicOutputStream(std::shared_ptr<MusicMixer> mixer, std::unique_ptr<platform::OutputStream> stream);
    std::shared_ptr<MusicMixer> mixer_;
    std::unique_ptr<platform::OutputStream> stream_;
};

// One queue of sounds played by a stream's mixer, with its pause flag,
// position and seeks.
class MusicSink {
public:
    // How long a seek holds the frame for the mixer's answer: about two device
    // buffers. A later answer still lands where the music should be by then.
    static constexpr std::chrono::milliseconds seek_answer_limit{100};

    static Result<std::unique_ptr<MusicSink>> create(const MusicStreamHandle& handle);
    ~MusicSink();
    MusicSink(const MusicSink&) = delete;
    MusicSink& operator=(const MusicSink&) = delete;

    // Queues the source; it is converted to the stream's rate and channels.
    void append(std::unique_ptr<MusicDecoder> decoder);
    void play();
    void pause();
    bool is_paused() const;
    // Sounds queued or playing.
    std::size_t len() const;
    // Position of the sound in play from its start: the 5 ms step the device
    // is playing now. While a seek waits for the mixer, it runs on from the target.
    MusicDuration position() const;
    // While a sound plays, waits (at most seek_answer_limit) for the mixer to
    // apply it. Applied late, it lands where the music would be had it been
    // applied at once: the target plus the whole 5 ms steps since the call.
    std::optional<AudioError> seek(MusicDuration target);

    struct Controls;

private:
    MusicSink(std::shared_ptr<Controls> controls, std::weak_ptr<MusicMixer> mixer);
    std::shared_ptr<Controls> controls_;
    std::weak_ptr<MusicMixer> mixer_;
};

}  // namespace pexa::app
