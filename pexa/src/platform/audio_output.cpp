/*
 * Wraps SDL's audio subsystem: it finds output devices, reads a device's spec into an
 * OutputConfig, builds streams, and converts float samples to 16-bit. Every public entry point
 * calls init_audio first, which runs SDL_InitSubSystem at most once under a mutex.
 * OutputStream::Impl is the state shared between the owner's thread and SDL's callback thread, so
 * the device id and the playing and lost flags are atomics. SDL opens a device paused; play()
 * unpauses it. The destructor closes the device before Impl and the callbacks it holds are
 * destroyed.
 */
#include "pexa/src/platform/audio_output.hpp"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "ruv/src/platform/debug_text.hpp"
#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/log.hpp"

namespace pexa::platform {

namespace {

// Target passed to RUV_TRACE for this layer's trace messages.
constexpr const char* log_target = "pexa::platform::audio";

// Turns a null from SDL_GetError into an empty string, so an AudioError description is never built
// from a null pointer.
std::string sdl_error_text() {
    const char* text = SDL_GetError();
    return text != nullptr ? text : "";
}

// Formats that the engine writes itself; anything else is asked for as float
// and the service converts.
SampleFormat sample_format_of(SDL_AudioFormat format) {
    // The SYS formats are native byte order, so a device that reports the other byte order, or any
    // other format, maps to F32.
    switch (format) {
    case AUDIO_S16SYS: return SampleFormat::I16;
    case AUDIO_U16SYS: return SampleFormat::U16;
    default: return SampleFormat::F32;
    }
}

// Inverse of sample_format_of. F32 breaks out of the switch so that it shares the final return
// with any value outside the enum.
SDL_AudioFormat sdl_format_of(SampleFormat format) {
    switch (format) {
    case SampleFormat::I16: return AUDIO_S16SYS;
    case SampleFormat::U16: return AUDIO_U16SYS;
    case SampleFormat::F32: break;
    }
    return AUDIO_F32SYS;
}

// Bytes per sample. The callback divides its byte count by this to get the sample count.
std::size_t sample_size(SampleFormat format) { return format == SampleFormat::F32 ? 4 : 2; }

OutputConfig config_of(const SDL_AudioSpec& spec) {
    OutputConfig config;
    config.channels = spec.channels;
    // A non-positive freq becomes 0 rather than wrapping through the unsigned cast.
    config.sample_rate = spec.freq > 0 ? static_cast<std::uint32_t>(spec.freq) : 0;
    config.sample_format = sample_format_of(spec.format);
    // The service takes any buffer within these bounds.
    config.min_buffer_frames = 64;
    // Matches the clamp that OutputStream::build applies, because SDL_AudioSpec::samples is a
    // Uint16.
    config.max_buffer_frames = 32768;
    return config;
}

}  // namespace

// Lower-case names used in trace output. "?" is returned only for a value outside the enum.
std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
    case SampleFormat::I16: return "i16";
    case SampleFormat::U16: return "u16";
    case SampleFormat::F32: return "f32";
    }
    return "?";
}

// For example, kind "BackendSpecific" with description d gives "BackendSpecific { err: " followed
// by d as ruv::debug_text renders it, then " }".
std::string AudioError::debug_text() const {
    if (description.empty()) return kind;
    return kind + " { err: " + ruv::debug_text(description) + " }";
}

// Rates up to and including 48000 get 2048 frames. Any higher rate, such as 96000, gets 4096.
std::uint32_t default_buffer_frames(std::uint32_t sample_rate) {
    // Under the sound server this is the whole device buffer: about 23 ms at
    // 44.1 kHz keeps seeks prompt without underruns.
    return sample_rate <= 48000 ? 2048 : 4096;
}

// The function-local mutex and flag make the first successful call the only one that initialises
// SDL audio. A failed init leaves done false, so a later call tries again.
std::optional<AudioError> init_audio() {
    static std::mutex lock;
    static bool done = false;
    std::lock_guard guard(lock);
    if (done) return std::nullopt;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return AudioError{"HostUnavailable", sdl_error_text()};
    done = true;
    RUV_TRACE(log_target, "Audio driver: {}", SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : "none");
    return std::nullopt;
}

// Returns a device with an empty name and the default flag set. default_output_config and build
// choose what to do by that flag, not by the name.
std::optional<OutputDevice> OutputDevice::default_output_device() {
    if (init_audio()) return std::nullopt;
    char* name = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0) {
        // SDL_GetDefaultAudioInfo allocates the name. It is freed at once because the returned
        // device keeps only the flag.
        SDL_free(name);
        return OutputDevice("", true);
    }
    // Drivers that cannot name their default still open one when they have
    // any device at all.
    if (SDL_GetNumAudioDevices(0) > 0) return OutputDevice("", true);
    return std::nullopt;
}

// Returns an empty list when init fails. Null names are skipped, so a position in the list need
// not equal SDL's device index.
std::vector<OutputDevice> OutputDevice::output_devices() {
    std::vector<OutputDevice> devices;
    if (init_audio()) return devices;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        if (name != nullptr) devices.push_back(OutputDevice(name, false));
    }
    return devices;
}

// The default device reads SDL's default spec. A named device is looked up by name among the
// current devices on each call, and the first match wins. A name no longer listed gives
// DeviceNotAvailable.
Result<OutputConfig> OutputDevice::default_output_config() const {
    if (auto error = init_audio()) return *error;
    SDL_AudioSpec spec{};
    if (is_default_) {
        char* name = nullptr;
        if (SDL_GetDefaultAudioInfo(&name, &spec, 0) != 0)
            return AudioError{"DeviceNotAvailable", sdl_error_text()};
        SDL_free(name);
        return config_of(spec);
    }
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        if (name != nullptr && name_ == name) {
            if (SDL_GetAudioDeviceSpec(i, 0, &spec) != 0) return AudioError{"BackendSpecific", sdl_error_text()};
            return config_of(spec);
        }
    }
    return AudioError{"DeviceNotAvailable", "The requested device is no longer available."};
}

template <>
std::span<std::int16_t> OutputBuffer::as<std::int16_t>() {
    // A format mismatch calls ruv::fatal. len_ counts samples across all channels, not frames.
    if (format_ != SampleFormat::I16) ruv::fatal("Output buffer is not of sample type i16");
    return {static_cast<std::int16_t*>(data_), len_};
}
template <>
std::span<std::uint16_t> OutputBuffer::as<std::uint16_t>() {
    if (format_ != SampleFormat::U16) ruv::fatal("Output buffer is not of sample type u16");
    return {static_cast<std::uint16_t*>(data_), len_};
}
template <>
std::span<float> OutputBuffer::as<float>() {
    if (format_ != SampleFormat::F32) ruv::fatal("Output buffer is not of sample type f32");
    return {static_cast<float*>(data_), len_};
}

// Its address is the SDL userdata, so it must outlive the open device. OutputStream owns it and
// closes the device before it is freed.
struct OutputStream::Impl {
    // 0 means no open device: before build stores the id, and after the destructor swaps it out.
    std::atomic<SDL_AudioDeviceID> id{0};
    StreamConfig config;
    SampleFormat format = SampleFormat::F32;
    // Silence byte from the obtained spec. Each buffer is blanked with it before anything else.
    std::uint8_t silence = 0;
    DataCallback data_callback;
    ErrorCallback error_callback;
    std::atomic<bool> playing{false};
    // Set only by the callback and never cleared. Once set, every later callback writes silence
    // and returns.
    std::atomic<bool> lost{false};

    static void SDLCALL callback(void* userdata, Uint8* stream, int len);
};

// Each call blanks the buffer, then checks the device status. A stopped device gets lost set and a
// single error report. Otherwise the buffer is handed to the data callback as len / sample_size
// samples; for example, 8192 bytes of I16 make 4096 samples, which is 2048 stereo frames.
void SDLCALL OutputStream::Impl::callback(void* userdata, Uint8* stream, int len) {
    auto* impl = static_cast<Impl*>(userdata);
    const auto bytes = static_cast<std::size_t>(len);
    // Blanking first means a lost device, or a data callback that writes only part of the buffer,
    // still outputs silence there.
    std::memset(stream, impl->silence, bytes);
    if (impl->lost.load()) return;
    // A lost device keeps getting callbacks at the usual pace, into a buffer
    // that goes nowhere; they must not look like progress.
    const SDL_AudioDeviceID id = impl->id.load();
    if (id != 0 && SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_STOPPED) {
        // Set before the error callback runs, so a second callback returns early instead of
        // reporting again.
        impl->lost = true;
        // Errors from the error callback are swallowed, since nothing on SDL's thread can handle
        // them and exceptions must not unwind into SDL's C frames.
        try {
            if (impl->error_callback)
                impl->error_callback(AudioError{"DeviceNotAvailable", "The requested device is no longer available."});
        } catch (...) {
        }
        return;
    }
    try {
        OutputBuffer buffer(stream, bytes / sample_size(impl->format), impl->format);
        impl->data_callback(buffer);
    } catch (const ruv::ThreadStop&) {
        // The message is out already; nothing sensible can play on.
        std::_Exit(ruv::fatal_exit_status);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Audio callback failed: %s\n", e.what());
        std::_Exit(ruv::fatal_exit_status);
    }
}

OutputStream::OutputStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Validates the config, fills Impl, then opens the device. The stream starts paused, and play()
// starts it.
Result<std::unique_ptr<OutputStream>> OutputStream::build(const OutputDevice& device, const StreamConfig& config,
                                                          SampleFormat format, DataCallback data_callback,
                                                          ErrorCallback error_callback) {
    if (auto error = init_audio()) return *error;
    // channels must fit the Uint8 of SDL_AudioSpec, and sample_rate must fit its int freq.
    if (config.channels == 0 || config.channels > 255 || config.sample_rate == 0 ||
        config.sample_rate > static_cast<std::uint32_t>(INT32_MAX))
        return AudioError{"StreamConfigNotSupported", ""};
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    impl->format = format;
    impl->data_callback = std::move(data_callback);
    impl->error_callback = std::move(error_callback);
    // The resolved frame count is stored back, so config() reports what was requested rather than
    // an empty value.
    const std::uint32_t frames = config.buffer_frames.value_or(default_buffer_frames(config.sample_rate));
    impl->config.buffer_frames = frames;

    SDL_AudioSpec desired{};
    desired.freq = static_cast<int>(config.sample_rate);
    desired.format = sdl_format_of(format);
    desired.channels = static_cast<Uint8>(config.channels);
    // Clamped to the Uint16 range. A request of 40000 asks SDL for 32768, while config() still
    // reports 40000.
    desired.samples = static_cast<Uint16>(frames > 32768 ? 32768 : frames);
    desired.callback = &Impl::callback;
    // This raw pointer stays valid after the unique_ptr moves into OutputStream, because the heap
    // object itself does not move.
    desired.userdata = impl.get();
    SDL_AudioSpec obtained{};
    // No changes allowed: the service converts whatever the device differs in.
    const SDL_AudioDeviceID id =
        SDL_OpenAudioDevice(device.is_default() ? nullptr : device.name().c_str(), 0, &desired, &obtained, 0);
    if (id == 0) return AudioError{"BackendSpecific", sdl_error_text()};
    // The device is still paused here, so silence and id are in place before the first callback
    // can read them.
    impl->silence = obtained.silence;
    impl->id = id;
    RUV_TRACE(log_target, "Opened output stream {}: {} channels, {} Hz, {}, {} frames", id, config.channels,
              config.sample_rate, sample_format_name(format), obtained.samples);
    return std::unique_ptr<OutputStream>(new OutputStream(std::move(impl)));
}

OutputStream::~OutputStream() {
    // Joins the stream thread; only then may the callbacks go.
    if (const SDL_AudioDeviceID id = impl_->id.exchange(0); id != 0) SDL_CloseAudioDevice(id);
}

std::optional<AudioError> OutputStream::play() {
    const SDL_AudioDeviceID id = impl_->id.load();
    // A closed or stopped device is reported as unavailable and is not unpaused.
    if (id == 0 || SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_STOPPED)
        return AudioError{"DeviceNotAvailable", "The requested device is no longer available."};
    SDL_PauseAudioDevice(id, 0);
    impl_->playing = true;
    return std::nullopt;
}

// True only when the device is open, play() has succeeded, the callback has not seen a loss, and
// SDL reports it playing.
bool OutputStream::running() const {
    const SDL_AudioDeviceID id = impl_->id.load();
    return id != 0 && impl_->playing.load() && !impl_->lost.load() &&
           SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_PLAYING;
}

const StreamConfig& OutputStream::config() const noexcept { return impl_->config; }
SampleFormat OutputStream::format() const noexcept { return impl_->format; }

std::uint16_t sample_to_u16(float s) noexcept {
    if (std::isnan(s)) return 0;
    // Maps [-1, 1] onto [0, 65535]. For example, -1 gives 0, 0 gives 32767.5 which rounds to
    // 32768, and 1 gives 65535.
    const float v = std::round(std::fma(s, 32767.5f, 32767.5f));
    // Written as !(v > 0) so that anything at or below zero clamps to 0.
    if (!(v > 0.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return static_cast<std::uint16_t>(v);
}

std::int16_t sample_to_i16(float s) noexcept {
    if (std::isnan(s)) return 0;
    // Scaling differs by sign so that -1 gives -32768 and 1 gives 32767. The cast truncates toward
    // zero, so 0.5 gives 16383.5 and then 16383.
    const float v = s >= 0.0f ? s * 32767.0f : s * 32768.0f;
    if (v <= -32768.0f) return -32768;
    if (v >= 32767.0f) return 32767;
    return static_cast<std::int16_t>(v);
}

}  // namespace pexa::platform
