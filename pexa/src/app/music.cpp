/*
 * Plays one music file on the default audio output and keeps its position close to the render
 * clock. A file descriptor feeds a buffered reader, which libsndfile reads through virtual I/O
 * callbacks. Each decoder is wrapped in a player that converts channels and, when rates differ,
 * resamples with libsamplerate. A mixer running on the stream thread mixes every registered sink
 * in 5 ms steps. At each step a sink answers any pending seek and publishes the position due at
 * the device. The main thread reads those positions, posts seeks and waits for their answers, with
 * shared state guarded by the locks and atomics in MusicSink::Controls.
 */
#include "pexa/src/app/music.hpp"

#include <fcntl.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "pexa/src/app/app.hpp"
#include "ruv/src/graphics/renderer.hpp"
#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/log.hpp"

namespace pexa::app {

namespace {

constexpr const char* log_target = "pexa::app::music";
constexpr std::uint64_t nanos_per_second = 1000000000;
using Clock = std::chrono::steady_clock;

// Carries nanoseconds that overflow into seconds. For example, {1, 700000000} + {0, 600000000}
// gives {2, 300000000}.
MusicDuration add(MusicDuration a, MusicDuration b) {
    std::uint64_t nanos = std::uint64_t{a.nanos} + b.nanos;
    return {a.secs + b.secs + nanos / nanos_per_second, static_cast<std::uint32_t>(nanos % nanos_per_second)};
}

bool less(MusicDuration a, MusicDuration b) { return a.secs < b.secs || (a.secs == b.secs && a.nanos < b.nanos); }

}  // namespace

MusicDuration music_duration_between(std::chrono::steady_clock::time_point start,
                                     std::chrono::steady_clock::time_point now) {
    // A zero or negative interval, with now at or before start, becomes the zero duration.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    if (ns <= 0) return {};
    const auto total = static_cast<std::uint64_t>(ns);
    return {total / nanos_per_second, static_cast<std::uint32_t>(total % nanos_per_second)};
}

// A rate of zero yields zero rather than dividing. For example, 66150 frames at 44100 Hz gives 1
// second with a remainder of 22050 frames, which is {1, 500000000}.
MusicDuration music_duration_from_frames(std::uint64_t frames, std::uint32_t rate) {
    if (rate == 0) return {};
    const std::uint64_t rest = frames % rate;
    return {frames / rate, static_cast<std::uint32_t>(rest * nanos_per_second / rate)};
}

std::uint64_t music_duration_to_frames(MusicDuration duration, std::uint32_t rate) {
    // Nearest frame, so that a position made from a frame count maps back to it.
    return duration.secs * rate + (std::uint64_t{duration.nanos} * rate + nanos_per_second / 2) / nanos_per_second;
}

MusicDuration abs_difference(MusicDuration a, MusicDuration b) {
    const MusicDuration& larger = less(a, b) ? b : a;
    const MusicDuration& smaller = less(a, b) ? a : b;
    // Subtracts the smaller duration from the larger, so the result is never negative.
    if (larger.nanos >= smaller.nanos) return {larger.secs - smaller.secs, larger.nanos - smaller.nanos};
    // Borrows one second when the nanoseconds would go negative. For example, {3, 100} minus {1,
    // 200} gives {1, 999999900}.
    return {larger.secs - smaller.secs - 1,
            static_cast<std::uint32_t>(larger.nanos + nanos_per_second - smaller.nanos)};
}

std::optional<MusicDuration> music_seek_target(MusicDuration position, MusicDuration render_clock) {
    const MusicDuration d = abs_difference(position, render_clock);
    // Seeks to the render clock when the drift is a whole second or more, or when the nanosecond
    // part exceeds the threshold. Smaller drift is left alone.
    if (d.secs != 0 || d.nanos > music_resync_threshold_nanos) return render_clock;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// File and buffered reader

Result<std::unique_ptr<MusicFile>> MusicFile::open(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from passing to any child process.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved at once so that nothing called later can overwrite it before it is used.
        const int error = errno;
        return AudioError{"Io", std::strerror(error)};
    }
    return std::unique_ptr<MusicFile>(new MusicFile(fd));
}

MusicFile::~MusicFile() { ::close(fd_); }

BufferedReader::BufferedReader(std::unique_ptr<MusicFile> file)
    : file_(std::move(file)), buffer_(new unsigned char[capacity]) {}

BufferedReader::~BufferedReader() = default;

// Returns the number of bytes copied, which can be fewer than len at end of file or on a read
// error. Only position_ moves; the file offset of the descriptor is never used, because pread
// reads at an explicit offset.
std::size_t BufferedReader::read(void* out, std::size_t len) {
    auto* dst = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < len) {
        const std::int64_t buffer_end = buffer_start_ + static_cast<std::int64_t>(buffer_len_);
        // Serves whatever part of the request lies inside the current buffer window, starting at
        // position_.
        if (position_ >= buffer_start_ && position_ < buffer_end) {
            const auto offset = static_cast<std::size_t>(position_ - buffer_start_);
            const std::size_t n = std::min(len - done, buffer_len_ - offset);
            std::memcpy(dst + done, buffer_.get() + offset, n);
            done += n;
            position_ += static_cast<std::int64_t>(n);
            continue;
        }
        if (len - done >= capacity) {
            // Large reads skip the buffer.
            const ssize_t n = ::pread(file_->fd(), dst + done, len - done, position_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
            position_ += n;
            continue;
        }
        // Refills the buffer at position_. On end of file or error the window is emptied and the
        // read stops with what it has.
        const ssize_t n = ::pread(file_->fd(), buffer_.get(), capacity, position_);
        if (n < 0 && errno == EINTR) continue;
        buffer_start_ = position_;
        buffer_len_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n <= 0) break;
    }
    return done;
}

// Only moves position_; the buffer is kept and is used again if later reads fall back inside it.
// Positions past the end are allowed and just read 0 bytes.
std::int64_t BufferedReader::seek(std::int64_t offset, int whence) {
    std::int64_t base = 0;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = position_; break;
    case SEEK_END: base = size(); break;
    default: return -1;
    }
    // A negative base (an fstat failure under SEEK_END) or a negative target returns -1 and leaves
    // position_ unchanged.
    if (base < 0 || base + offset < 0) return -1;
    position_ = base + offset;
    return position_;
}

std::int64_t BufferedReader::tell() const noexcept { return position_; }

std::int64_t BufferedReader::size() const {
    struct stat info {};
    if (::fstat(file_->fd(), &info) != 0) return -1;
    return info.st_size;
}

// ---------------------------------------------------------------------------
// Decoder

struct MusicDecoder::Impl {
    std::unique_ptr<BufferedReader> reader;
    SF_VIRTUAL_IO io{};
    SF_INFO info{};
    SNDFILE* file = nullptr;
    bool ogg = false;
    // Ogg Vorbis: seeks beyond this frame (into the last pages) land late;
    // they start here and decode forward instead.
    std::uint64_t exact_seek_limit = 0;

    ~Impl() {
        if (file != nullptr) sf_close(file);
    }

    // libsndfile hands back the Impl pointer given to sf_open_virtual as user data; each callback
    // casts it back and forwards to the reader.
    static sf_count_t get_filelen(void* self) { return static_cast<Impl*>(self)->reader->size(); }
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        return static_cast<Impl*>(self)->reader->seek(offset, whence);
    }
    static sf_count_t read(void* ptr, sf_count_t count, void* self) {
        if (count <= 0) return 0;
        return static_cast<sf_count_t>(static_cast<Impl*>(self)->reader->read(ptr, static_cast<std::size_t>(count)));
    }
    // Writing is never done: the file is opened for reading only.
    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell(void* self) { return static_cast<Impl*>(self)->reader->tell(); }
};

MusicDecoder::MusicDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MusicDecoder::~MusicDecoder() = default;

namespace {

// The library reads many more formats; the engine plays these four.
bool playable_format(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_FLAC: return true;
    case SF_FORMAT_OGG: return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS;
    case SF_FORMAT_MPEG: return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_III;
    default: return false;
    }
}

}  // namespace

// Fails with an AudioError when the size is unknown, the format is not recognised or not playable,
// or the channel count or sample rate is out of range. On success the decoder stands at frame 0.
Result<std::unique_ptr<MusicDecoder>> MusicDecoder::create(std::unique_ptr<BufferedReader> reader) {
    auto impl = std::make_unique<Impl>();
    impl->reader = std::move(reader);
    // Seeking from the end needs the size.
    if (impl->reader->size() < 0) return AudioError{"IoError", std::strerror(errno)};
    // The order of the callbacks follows the fields of SF_VIRTUAL_IO: length, seek, read, write,
    // tell.
    impl->io = {&Impl::get_filelen, &Impl::seek, &Impl::read, &Impl::write, &Impl::tell};
    impl->info.format = 0;  // recognise the format from the content
    impl->file = sf_open_virtual(&impl->io, SFM_READ, &impl->info, impl.get());
    if (impl->file == nullptr) return AudioError{"UnrecognizedFormat", sf_strerror(nullptr)};
    if (!playable_format(impl->info.format))
        return AudioError{"UnrecognizedFormat", sf_error_number(SF_ERR_UNRECOGNISED_FORMAT)};
    // The bound keeps the count inside std::uint16_t, the type channels() returns.
    if (impl->info.channels <= 0 || impl->info.channels > 65535)
        return AudioError{"DecoderError", fmt::format("unusable channel count: {}", impl->info.channels)};
    if (impl->info.samplerate < static_cast<int>(music_min_sample_rate) ||
        impl->info.samplerate > static_cast<int>(music_max_sample_rate))
        return AudioError{"DecoderError", fmt::format("unusable sample rate: {} Hz", impl->info.samplerate)};
    impl->ogg = (impl->info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
    auto decoder = std::unique_ptr<MusicDecoder>(new MusicDecoder(std::move(impl)));
    // Every format other than Ogg allows exact seeks up to the end.
    decoder->impl_->exact_seek_limit = decoder->frames();
    if (decoder->impl_->ogg) decoder->impl_->exact_seek_limit = decoder->find_exact_seek_limit();
    // Leaves the decoder at frame 0 before it is handed out.
    if (auto error = decoder->seek_raw(0)) return *error;
    return decoder;
}

// Where the last Ogg page starts, in frames: the granule position of the page
// before it. Found by chaining page headers back from the end of the file;
// the reader's position is left as it was.
std::uint64_t MusicDecoder::find_exact_seek_limit() {
    BufferedReader& reader = *impl_->reader;
    const std::int64_t kept = reader.tell();
    const std::int64_t size = reader.size();
    if (size < 0) return frames();
    // A page is at most 27 + 255 + 255 * 255 = 65307 bytes (see page_length), so the window holds
    // at least two whole pages when the file is that large.
    const std::int64_t window = std::min<std::int64_t>(size, 2 * 65536 + 1024);
    std::vector<unsigned char> tail(static_cast<std::size_t>(window));
    std::size_t got = 0;
    if (reader.seek(size - window, SEEK_SET) >= 0) got = reader.read(tail.data(), tail.size());
    reader.seek(kept, SEEK_SET);
    if (got != tail.size()) return frames();

    // Returns the full length of a page header at at, or 0 when no valid header starts there. For
    // example, a table of 2 segments of 255 and 10 bytes gives 27 + 2 + 265 = 294.
    auto page_length = [&](std::size_t at) -> std::size_t {
        if (at + 27 > tail.size() || std::memcmp(&tail[at], "OggS", 4) != 0 || tail[at + 4] != 0) return 0;
        const std::size_t segments = tail[at + 26];
        if (at + 27 + segments > tail.size()) return 0;
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) body += tail[at + 27 + i];
        return 27 + segments + body;
    };
    // Tries each start offset until one chains page after page exactly to the end of the tail,
    // with at least two pages. Only such a chain is trusted.
    for (std::size_t start = 0; start < tail.size(); ++start) {
        std::vector<std::size_t> pages;
        std::size_t at = start;
        while (std::size_t length = page_length(at)) {
            pages.push_back(at);
            at += length;
        }
        if (at != tail.size() || pages.size() < 2) continue;
        // Starts at the page before the last and walks back, skipping pages whose granule position
        // is negative. The result is clamped to the announced frame count.
        for (std::size_t i = pages.size() - 1; i-- > 0;) {
            std::int64_t granule = 0;
            std::memcpy(&granule, &tail[pages[i] + 6], 8);
            if (granule >= 0) return std::min<std::uint64_t>(static_cast<std::uint64_t>(granule), frames());
        }
    }
    return frames();
}

std::optional<AudioError> MusicDecoder::seek_raw(std::uint64_t frame) {
    // Ogg Vorbis lands wrong on some forward seeks unless it starts from the end.
    if (impl_->ogg && sf_seek(impl_->file, 0, SEEK_END) < 0) return AudioError{"SeekError", sf_strerror(impl_->file)};
    if (sf_seek(impl_->file, static_cast<sf_count_t>(frame), SEEK_SET) < 0)
        return AudioError{"SeekError", sf_strerror(impl_->file)};
    return std::nullopt;
}

std::uint16_t MusicDecoder::channels() const noexcept { return static_cast<std::uint16_t>(impl_->info.channels); }
std::uint32_t MusicDecoder::sample_rate() const noexcept {
    return static_cast<std::uint32_t>(impl_->info.samplerate);
}
std::uint64_t MusicDecoder::frames() const noexcept {
    return impl_->info.frames > 0 ? static_cast<std::uint64_t>(impl_->info.frames) : 0;
}

// out must hold max_frames frames of interleaved floats, channels() values per frame. End of file
// and errors both give 0.
std::size_t MusicDecoder::read(float* out, std::size_t max_frames) {
    const sf_count_t n = sf_readf_float(impl_->file, out, static_cast<sf_count_t>(max_frames));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<AudioError> MusicDecoder::seek(std::uint64_t frame) {
    // Past the announced end: land at the end, so the sound ends.
    frame = std::min(frame, frames());
    // Ogg targets at or beyond the limit take the slow path below.
    if (frame < impl_->exact_seek_limit || !impl_->ogg) return seek_raw(frame);
    // For example, with a limit of 1000 and a target of 1500, this lands at 999 and decodes and
    // discards 501 frames.
    const std::uint64_t from = impl_->exact_seek_limit > 0 ? impl_->exact_seek_limit - 1 : 0;
    if (auto error = seek_raw(from)) return error;
    constexpr std::size_t per_read = 1024;
    std::vector<float> scratch(per_read * channels());
    for (std::uint64_t skip = frame - from; skip > 0;) {
        const std::size_t n = read(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(skip, per_read)));
        // If decoding ends early, the decoder stays where it stopped, and no error is returned.
        if (n == 0) break;
        skip -= n;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// One source as the mixer plays it: converted to the stream's channels and rate.

namespace {

class SourcePlayer {
public:
    // decoded_ holds one chunk at the source's channel count and input_ the same chunk converted
    // to the stream's channels. A resampler exists only when the rates differ. Its ratio is output
    // over input, so 44100 Hz played at 48000 Hz gives about 1.088.
    SourcePlayer(std::unique_ptr<MusicDecoder> decoder, std::uint16_t out_channels, std::uint32_t out_rate)
        : decoder_(std::move(decoder)), out_channels_(out_channels), out_rate_(out_rate) {
        decoded_.resize(chunk_frames * decoder_->channels());
        input_.resize(chunk_frames * out_channels_);
        if (decoder_->sample_rate() != out_rate_) {
            int error = 0;
            resampler_ = src_new(SRC_SINC_MEDIUM_QUALITY, out_channels_, &error);
            if (resampler_ == nullptr) ruv::fatal("Failed to create resampler", src_strerror(error));
            ratio_ = static_cast<double>(out_rate_) / decoder_->sample_rate();
        }
    }
    ~SourcePlayer() {
        if (resampler_ != nullptr) src_delete(resampler_);
    }
    SourcePlayer(const SourcePlayer&) = delete;
    SourcePlayer& operator=(const SourcePlayer&) = delete;

    bool finished() const noexcept { return finished_; }
    MusicDuration position() const { return add(origin_, music_duration_from_frames(played_, out_rate_)); }

    // Adds up to frames frames into out; fewer once the source has ended.
    std::size_t render(float* out, std::size_t frames) {
        std::size_t produced = 0;
        int idle_turns = 0;
        // out is added to, not overwritten, so the caller must zero it first. The mixer does this
        // with mix_.assign.
        while (produced < frames && !finished_) {
            if (input_pos_ == input_len_ && !input_ended_) refill();
            if (resampler_ == nullptr) {
                if (input_pos_ == input_len_) {
                    if (input_ended_) finished_ = true;
                    // When input is not yet ended, the refill above has either brought frames or
                    // marked the end, so the next turn makes progress.
                    continue;
                }
                const std::size_t n = std::min(frames - produced, input_len_ - input_pos_);
                const float* src = input_.data() + input_pos_ * out_channels_;
                float* dst = out + produced * out_channels_;
                for (std::size_t i = 0; i < n * out_channels_; ++i) dst[i] += src[i];
                input_pos_ += n;
                produced += n;
                continue;
            }
            resampled_.resize((frames - produced) * out_channels_);
            SRC_DATA data{};
            data.data_in = input_.data() + input_pos_ * out_channels_;
            data.input_frames = static_cast<long>(input_len_ - input_pos_);
            data.data_out = resampled_.data();
            data.output_frames = static_cast<long>(frames - produced);
            // Setting end_of_input lets the resampler flush the frames it still holds once the
            // decoder is drained.
            data.end_of_input = input_ended_ ? 1 : 0;
            data.src_ratio = ratio_;
            if (src_process(resampler_, &data) != 0) {
                finished_ = true;
                break;
            }
            input_pos_ += static_cast<std::size_t>(data.input_frames_used);
            const auto generated = static_cast<std::size_t>(data.output_frames_gen);
            float* dst = out + produced * out_channels_;
            for (std::size_t i = 0; i < generated * out_channels_; ++i) dst[i] += resampled_[i];
            produced += generated;
            // A turn that neither used input nor produced output counts as idle. More than four in
            // a row, or any idle turn after the input ended, finishes the source so the loop
            // cannot spin forever.
            if (generated == 0 && data.input_frames_used == 0) {
                if (input_ended_ || ++idle_turns > 4) finished_ = true;
            } else {
                idle_turns = 0;
            }
        }
        // played_ counts output-rate frames, which position() turns into time after origin_.
        played_ += produced;
        return produced;
    }

    // The target is turned into source-rate frames for the decoder. All buffered and resampler
    // state is dropped and the position restarts at the target even when the decoder reports an
    // error, which is still returned.
    std::optional<AudioError> seek(MusicDuration target) {
        auto error = decoder_->seek(music_duration_to_frames(target, decoder_->sample_rate()));
        if (resampler_ != nullptr) src_reset(resampler_);
        input_pos_ = input_len_ = 0;
        input_ended_ = false;
        finished_ = false;
        origin_ = target;
        played_ = 0;
        return error;
    }

private:
    static constexpr std::size_t chunk_frames = 1024;

    void refill() {
        input_pos_ = 0;
        // A zero-length read is the end, whatever the header announced.
        input_len_ = decoder_->read(decoded_.data(), chunk_frames);
        if (input_len_ == 0) {
            input_ended_ = true;
            return;
        }
        const std::size_t in_channels = decoder_->channels();
        // Channel mapping: equal counts are copied, and any count going to mono is averaged. Mono
        // going to more fills channels 0 and 1 only. Otherwise channels are matched by index, with
        // extra outputs zeroed, so 6 to 2 keeps the first two and 2 to 6 pads with four zeros.
        for (std::size_t f = 0; f < input_len_; ++f) {
            const float* src = decoded_.data() + f * in_channels;
            float* dst = input_.data() + f * out_channels_;
            if (in_channels == out_channels_) {
                std::copy(src, src + in_channels, dst);
            } else if (out_channels_ == 1) {
                float sum = 0.0f;
                for (std::size_t c = 0; c < in_channels; ++c) sum += src[c];
                dst[0] = sum / static_cast<float>(in_channels);
            } else if (in_channels == 1) {
                // Mono goes to the front pair only.
                for (std::size_t c = 0; c < out_channels_; ++c) dst[c] = c < 2 ? src[0] : 0.0f;
            } else {
                for (std::size_t c = 0; c < out_channels_; ++c) dst[c] = c < in_channels ? src[c] : 0.0f;
            }
        }
    }

    std::unique_ptr<MusicDecoder> decoder_;
    std::uint16_t out_channels_;
    std::uint32_t out_rate_;
    SRC_STATE* resampler_ = nullptr;
    double ratio_ = 1.0;
    std::vector<float> decoded_;
    std::vector<float> input_;  // converted to the stream's channels
    std::vector<float> resampled_;
    std::size_t input_pos_ = 0;
    std::size_t input_len_ = 0;
    bool input_ended_ = false;
    bool finished_ = false;
    MusicDuration origin_{};
    std::uint64_t played_ = 0;  // stream frames since origin_
};

struct SeekRequest {
    MusicDuration target;
    Clock::time_point asked;
    std::uint64_t id = 0;
    // Fulfilled by the mixer thread. If the request is replaced while pending, the promise is
    // destroyed unanswered.
    std::promise<std::optional<AudioError>> answer;
};

// A position and the moment its audio is due at the device.
struct PlayedStep {
    Clock::time_point due;
    MusicDuration position;
};

// The seek most recently asked for.
struct AskedSeek {
    Clock::time_point asked;
    MusicDuration target;
};

// `from` moved by the whole steps in `elapsed`, which may be negative; never below 0.
MusicDuration steps_after(MusicDuration from, Clock::duration elapsed, std::uint32_t rate,
                          std::uint32_t step_frames) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    const std::uint64_t frames = static_cast<std::uint64_t>(nanos < 0 ? -nanos : nanos) * rate / nanos_per_second;
    const std::uint64_t steps = frames - frames % step_frames;
    if (nanos >= 0) return add(from, music_duration_from_frames(steps, rate));
    const std::uint64_t at = music_duration_to_frames(from, rate);
    // A negative elapsed time steps back from the frame position of from, stopping at zero.
    return music_duration_from_frames(at > steps ? at - steps : 0, rate);
}

}  // namespace

struct MusicSink::Controls {
    std::atomic<bool> paused{false};
    // Raised when a source is appended and lowered when the mixer drops a finished one.
    std::atomic<std::size_t> len{0};  // queued + playing

    // The position is what the device plays now: the last step whose audio
    // is due. A seek not yet applied runs on from its target. Every step in
    // `played` follows the latest seek: asking clears it, and the mixer
    // publishes only once its content follows that seek.
    mutable std::mutex position_lock;
    std::deque<PlayedStep> played;
    std::uint64_t generation = 0;  // the latest seek asked for
    std::optional<AskedSeek> asked;

    std::mutex seek_lock;
    std::optional<SeekRequest> pending_seek;
    std::atomic<std::uint64_t> next_seek_id{1};

    std::mutex queue_lock;
    std::deque<std::unique_ptr<SourcePlayer>> queue;

    std::size_t channels = 2;
    std::uint32_t rate = 44100;
    // 220 frames is 44100 / 200, the 5 ms step at the default rate. MusicSink::create overwrites
    // all three values with the mixer's.
    std::uint32_t step_frames = 220;

    // Mixer thread only.
    std::unique_ptr<SourcePlayer> current;
    // The seek id whose content the current source now plays. It is compared with generation in
    // publish.
    std::uint64_t content_generation = 0;

    // Returns the latest published step already due. Without one, it runs on from a seek that is
    // still unapplied, or holds at its target while paused. Failing both, it returns the first
    // step still ahead, or zero.
    MusicDuration position_at(Clock::time_point now) const {
        std::lock_guard guard(position_lock);
        const PlayedStep* due = nullptr;
        for (const auto& step : played)
            if (step.due <= now) due = &step;
        if (due != nullptr) return due->position;
        if (asked) {
            if (paused.load()) return asked->target;
            return steps_after(asked->target, now - asked->asked, rate, step_frames);
        }
        // Nothing played yet: where playback will start.
        return played.empty() ? MusicDuration{} : played.front().position;
    }

    // Main thread: the position runs from the target until the mixer applies it.
    void ask(std::uint64_t id, MusicDuration target, Clock::time_point at) {
        std::lock_guard guard(position_lock);
        generation = id;
        asked = AskedSeek{at, target};
        // Clearing played means no position from before this seek can be read again.
        played.clear();
    }

    // Mixer thread.
    void publish(Clock::time_point due, MusicDuration position) {
        std::lock_guard guard(position_lock);
        // Steps from content older than the latest asked seek are dropped until the mixer has
        // applied that seek.
        if (content_generation != generation) return;
        // Keep the newest step that is already due; readers never look further back.
        const auto now = Clock::now();
        while (played.size() > 1 && played[1].due <= now) played.pop_front();
        played.push_back({due, position});
    }

    // Mixer thread: at a 5 ms step whose audio the device plays from `due`.
    void step(Clock::time_point due) {
        std::optional<SeekRequest> request;
        {
            std::lock_guard guard(seek_lock);
            request.swap(pending_seek);
        }
        if (current == nullptr) take_next();
        if (request) {
            std::optional<AudioError> result;
            if (current != nullptr) {
                // The seek lands where the music would be had it been applied
                // when asked: later when answered late, earlier when this step's
                // audio is due before the request was made (a late callback).
                const MusicDuration landing =
                    paused.load() ? request->target
                                  : steps_after(request->target, due - request->asked, rate, step_frames);
                // Any seek error goes back to the waiter through the promise; playback carries on
                // from where the player landed.
                result = current->seek(landing);
            }
            // Setting this before publishing lets the steps below pass the generation check in
            // publish.
            content_generation = request->id;
            request->answer.set_value(std::move(result));
            // Nothing left to play: the position stays at the target.
            if (current == nullptr) publish(due, request->target);
        }
        if (current != nullptr) publish(due, current->position());
    }

    // Mixer thread: adds this sink's sound into out.
    void render(float* out, std::size_t frames) {
        // A paused sink adds nothing, so its share of the buffer stays silent, and its source does
        // not advance.
        if (paused.load()) return;
        std::size_t done = 0;
        while (done < frames) {
            // Sources play back to back within one call: when one finishes, the next queued one
            // fills the rest of the frames.
            if (current == nullptr && !take_next()) return;
            done += current->render(out + done * channels, frames - done);
            if (current->finished()) {
                // Its position stays where it stopped, from now on.
                publish(Clock::now(), current->position());
                current.reset();
                // len drops only here and at no other point, after the finished source is
                // released.
                len.fetch_sub(1);
            }
        }
    }

    bool take_next() {
        std::lock_guard guard(queue_lock);
        if (queue.empty()) return false;
        current = std::move(queue.front());
        queue.pop_front();
        return true;
    }
};

class MusicMixer {
public:
    MusicMixer(std::uint16_t channels, std::uint32_t rate)
        : channels_(channels), rate_(rate), step_frames_(std::max<std::uint32_t>(1, rate / 200)) {}

    std::uint16_t channels() const noexcept { return channels_; }
    std::uint32_t rate() const noexcept { return rate_; }
    std::uint32_t step_frames() const noexcept { return step_frames_; }

    void add(std::shared_ptr<MusicSink::Controls> sink) {
        std::lock_guard guard(lock_);
        sinks_.push_back(std::move(sink));
    }
    void remove(const MusicSink::Controls* sink) {
        std::lock_guard guard(lock_);
        std::erase_if(sinks_, [&](const auto& s) { return s.get() == sink; });
    }

    // Stream thread: one buffer, in steps of 5 ms of audio.
    void render(platform::OutputBuffer& buffer) {
        // The buffer length counts samples, so dividing by the channel count gives frames.
        const std::size_t frames = buffer.len() / channels_;
        const auto start = buffer_start(frames);
        mix_.assign(frames * channels_, 0.0f);
        {
            std::lock_guard guard(lock_);
            // A copy is taken under the lock, so sinks can be added or removed while this buffer
            // renders.
            playing_.assign(sinks_.begin(), sinks_.end());
        }
        std::size_t done = 0;
        while (done < frames) {
            if (until_step_ == 0) {
                const auto due = start + frames_to_duration(done);
                for (auto& sink : playing_) sink->step(due);
                // until_step_ carries over between buffers, so steps keep their 5 ms spacing
                // across buffer edges. For example, with 240-frame steps and a 512-frame buffer,
                // steps fall at frames 0, 240 and 480, and 208 frames remain before the next step.
                until_step_ = step_frames_;
            }
            const std::size_t n = std::min<std::size_t>(frames - done, until_step_);
            for (auto& sink : playing_) sink->render(mix_.data() + done * channels_, n);
            done += n;
            until_step_ -= static_cast<std::uint32_t>(n);
        }
        playing_.clear();
        write(buffer);
    }

    // Whether an answer to a seek can still come.
    bool alive() const noexcept { return !stopped_.load(); }
    void stop() noexcept { stopped_ = true; }

private:
    Clock::duration frames_to_duration(std::uint64_t frames) const {
        const MusicDuration d = music_duration_from_frames(frames, rate_);
        return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(d.secs) +
                                                           std::chrono::nanoseconds(d.nanos));
    }

    // When the device starts playing the buffer asked for now. The device
    // asks at a steady cadence; a callback can only come late against it
    // (this thread woke late), except when the sound server takes a few
    // buffers at once. So the cadence is the earliest one seen over the last
    // callbacks; a callback more than a buffer behind it means the device ran
    // dry, and the cadence starts again from there.
    Clock::time_point buffer_start(std::size_t frames) {
        // Subtracting all audio handed over so far estimates when the stream would have started
        // had every callback come on time.
        const auto handed_over = frames_to_duration(frames_handed_over_);
        const Clock::time_point offset = Clock::now() - handed_over;
        // For example, if the earliest start seen is T and this callback implies T + 30 ms while a
        // buffer lasts 10 ms, the device ran dry, so the history is dropped.
        if (cadence_count_ > 0 && offset - earliest_cadence() > frames_to_duration(frames)) cadence_count_ = 0;
        cadence_[cadence_next_] = offset;
        cadence_next_ = (cadence_next_ + 1) % cadence_.size();
        cadence_count_ = std::min(cadence_count_ + 1, cadence_.size());
        frames_handed_over_ += frames;
        return earliest_cadence() + handed_over;
    }

    Clock::time_point earliest_cadence() const {
        Clock::time_point earliest = Clock::time_point::max();
        for (std::size_t i = 0; i < cadence_count_; ++i)
            earliest = std::min(earliest, cadence_[(cadence_next_ + cadence_.size() - 1 - i) % cadence_.size()]);
        return earliest;
    }

    void write(platform::OutputBuffer& buffer) {
        switch (buffer.format()) {
        case platform::SampleFormat::F32: {
            auto out = buffer.as<float>();
            // Copies no more than either buffer holds, whichever is shorter.
            std::copy_n(mix_.begin(), std::min(out.size(), mix_.size()), out.begin());
            break;
        }
        case platform::SampleFormat::I16: {
            auto out = buffer.as<std::int16_t>();
            for (std::size_t i = 0; i < std::min(out.size(), mix_.size()); ++i) out[i] = platform::sample_to_i16(mix_[i]);
            break;
        }
        case platform::SampleFormat::U16: {
            auto out = buffer.as<std::uint16_t>();
            for (std::size_t i = 0; i < std::min(out.size(), mix_.size()); ++i) out[i] = platform::sample_to_u16(mix_[i]);
            break;
        }
        }
    }

    const std::uint16_t channels_;
    const std::uint32_t rate_;
    const std::uint32_t step_frames_;
    std::atomic<bool> stopped_{false};
    std::mutex lock_;
    std::vector<std::shared_ptr<MusicSink::Controls>> sinks_;
    // Stream thread only.
    std::uint32_t until_step_ = 0;
    std::uint64_t frames_handed_over_ = 0;
    std::array<Clock::time_point, 16> cadence_{};
    std::size_t cadence_count_ = 0;
    std::size_t cadence_next_ = 0;
    std::vector<std::shared_ptr<MusicSink::Controls>> playing_;
    std::vector<float> mix_;
};

// ---------------------------------------------------------------------------
// Output stream

MusicOutputStream::MusicOutputStream(std::shared_ptr<MusicMixer> mixer, std::unique_ptr<platform::OutputStream> stream)
    : mixer_(std::move(mixer)), stream_(std::move(stream)) {}

MusicOutputStream::~MusicOutputStream() {
    // Marking the mixer dead first lets any seek still waiting return without an answer.
    mixer_->stop();
    stream_.reset();  // the stream thread ends before the mixer goes
}

Result<std::unique_ptr<MusicOutputStream>> MusicOutputStream::open_default() {
    auto open_on = [](const platform::OutputDevice& device) -> Result<std::unique_ptr<MusicOutputStream>> {
        auto config = device.default_output_config();
        if (!config) return config.error();
        // A zero channel count or rate would break the frame and step arithmetic in the mixer.
        if (config.value().channels == 0 || config.value().sample_rate == 0)
            return AudioError{"StreamConfigNotSupported", ""};
        auto mixer = std::make_shared<MusicMixer>(config.value().channels, config.value().sample_rate);
        platform::StreamConfig stream_config;
        stream_config.channels = config.value().channels;
        stream_config.sample_rate = config.value().sample_rate;
        // The error callback holds only a weak reference. On a stream error it marks the mixer
        // dead, so running() turns false and seeks stop waiting.
        std::weak_ptr<MusicMixer> weak = mixer;
        auto stream = platform::OutputStream::build(
            device, stream_config, config.value().sample_format,
            [mixer](platform::OutputBuffer& buffer) { mixer->render(buffer); },
            [weak](const AudioError& error) {
                if (auto m = weak.lock()) m->stop();
                RUV_WARN(log_target, "Music output stream error: {}", error.debug_text());
            });
        if (!stream) return stream.error();
        // The stream is started before it is returned, so the mixer may already be rendering when
        // the caller gets it.
        if (auto error = stream.value()->play()) return *error;
        return std::unique_ptr<MusicOutputStream>(new MusicOutputStream(std::move(mixer), std::move(stream.value())));
    };

    // The default device is tried first, then every output device in turn. The first failure is
    // the one reported.
    std::optional<AudioError> first_error;
    if (auto device = platform::OutputDevice::default_output_device()) {
        auto stream = open_on(*device);
        if (stream) return stream;
        first_error = stream.error();
    }
    for (const auto& device : platform::OutputDevice::output_devices()) {
        auto stream = open_on(device);
        if (stream) return stream;
        if (!first_error) first_error = stream.error();
    }
    if (first_error) return *first_error;
    return AudioError{"NoDevice", "no output device available"};
}

MusicStreamHandle MusicOutputStream::handle() const { return MusicStreamHandle(mixer_); }
const platform::StreamConfig& MusicOutputStream::config() const noexcept { return stream_->config(); }
platform::SampleFormat MusicOutputStream::format() const noexcept { return stream_->format(); }
bool MusicOutputStream::running() const { return mixer_->alive() && stream_->running(); }

// ---------------------------------------------------------------------------
// Sink

MusicSink::MusicSink(std::shared_ptr<Controls> controls, std::weak_ptr<MusicMixer> mixer)
    : controls_(std::move(controls)), mixer_(std::move(mixer)) {}

Result<std::unique_ptr<MusicSink>> MusicSink::create(const MusicStreamHandle& handle) {
    auto mixer = handle.mixer().lock();
    if (mixer == nullptr) return AudioError{"NoDevice", "the output stream no longer exists"};
    auto controls = std::make_shared<Controls>();
    // The sink copies the mixer's format so its step and position arithmetic match the mixer's
    // frames.
    controls->channels = mixer->channels();
    controls->rate = mixer->rate();
    controls->step_frames = mixer->step_frames();
    mixer->add(controls);
    return std::unique_ptr<MusicSink>(new MusicSink(std::move(controls), mixer));
}

MusicSink::~MusicSink() {
    // Unregisters only while the mixer still exists; otherwise there is nothing to remove it from.
    if (auto mixer = mixer_.lock()) mixer->remove(controls_.get());
}

void MusicSink::append(std::unique_ptr<MusicDecoder> decoder) {
    auto mixer = mixer_.lock();
    if (mixer == nullptr) return;  // nothing would ever play it
    auto player = std::make_unique<SourcePlayer>(std::move(decoder), mixer->channels(), mixer->rate());
    // len is raised before the source enters the queue, so it never counts fewer sources than the
    // mixer can find.
    controls_->len.fetch_add(1);
    std::lock_guard guard(controls_->queue_lock);
    controls_->queue.push_back(std::move(player));
}

void MusicSink::play() { controls_->paused = false; }
void MusicSink::pause() { controls_->paused = true; }
bool MusicSink::is_paused() const { return controls_->paused.load(); }
std::size_t MusicSink::len() const { return controls_->len.load(); }

MusicDuration MusicSink::position() const { return controls_->position_at(Clock::now()); }

std::optional<AudioError> MusicSink::seek(MusicDuration target) {
    // With nothing queued or playing, there is nothing to seek.
    if (controls_->len.load() == 0) return std::nullopt;
    auto mixer = mixer_.lock();
    // A stream that no longer runs has no sound in play.
    if (mixer == nullptr || !mixer->alive()) return std::nullopt;

    // Ids start at 1 and only grow, so each request has its own generation.
    const std::uint64_t id = controls_->next_seek_id.fetch_add(1);
    const auto asked = Clock::now();
    // The position follows the request before the mixer can answer it.
    controls_->ask(id, target, asked);
    std::future<std::optional<AudioError>> answer;
    {
        std::lock_guard guard(controls_->seek_lock);
        SeekRequest request{target, asked, id, {}};
        answer = request.answer.get_future();
        // A request still pending is replaced: its waiter gets no answer.
        controls_->pending_seek = std::move(request);
    }

    // Polls every 5 ms so that a stopped stream or the deadline is noticed between waits.
    const auto deadline = asked + seek_answer_limit;
    for (;;) {
        if (answer.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
        if (!mixer->alive()) {
            std::lock_guard guard(controls_->seek_lock);
            // Withdraws the request only if it is still this one; a newer request from another
            // caller is left in place.
            if (controls_->pending_seek && controls_->pending_seek->id == id) controls_->pending_seek.reset();
            return std::nullopt;
        }
        // A stream that has not pulled audio for a while (the sound server
        // starting up, a loaded machine) still gets the request when it
        // resumes, landing where the music would be by then; the frame does
        // not wait any longer for it.
        if (Clock::now() >= deadline) return std::nullopt;
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // A request replaced by a newer one has its promise destroyed, and get then throws a
        // broken-promise error.
        return std::nullopt;  // replaced: the answer can no longer come
    }
}

// ---------------------------------------------------------------------------
// The App's music

void App::start_music() {
    const auto* file = std::get_if<AudioConfig::File>(&audio_config.value);
    if (file == nullptr) return;
    std::string path = file->path;

    auto stream = MusicOutputStream::open_default();
    if (!stream) ruv::fatal("Failed to open audio output stream", stream.error().debug_text());
    // The old stream, if any, is released before the new one takes its place.
    output_stream.reset();
    output_stream = std::move(stream.value());
    const MusicStreamHandle handle = output_stream->handle();

    auto new_sink = MusicSink::create(handle);
    if (!new_sink) ruv::fatal("Failed to create audio sink", new_sink.error().text());
    sink.reset();
    sink = std::move(new_sink.value());

    auto opened = MusicFile::open(path);
    if (!opened) ruv::fatal("Failed to open music file", opened.error().text());
    path = std::string();

    auto decoder = MusicDecoder::create(std::make_unique<BufferedReader>(std::move(opened.value())));
    if (!decoder) ruv::fatal("Failed to decode music file", decoder.error().text());

    if (sink) sink->append(std::move(decoder.value()));
    if (sink) sink->play();
}

// Called once per frame. When the sink's position has drifted from the time since the renderer
// started by more than the threshold, it seeks to that time. A seek may wait up to
// seek_answer_limit for the mixer.
void App::resync_music(const ruv::graphics::Renderer& renderer) {
    if (!sink) return;
    const MusicDuration position = sink->position();
    const MusicDuration render_clock = music_duration_between(renderer.start_time(), std::chrono::steady_clock::now());
    if (auto target = music_seek_target(position, render_clock)) {
        // Errors change nothing for the frame.
        (void)sink->seek(*target);
    }
}

}  // namespace pexa::app
