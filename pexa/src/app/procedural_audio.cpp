/*
 * Runs a time-driven generator on the default output device. The device's default configuration
 * must have two channels. A shared generator state is captured by a data callback picked from the
 * device's sample format, and the stream is then built and started. Each callback fills whole
 * stereo frames by stepping a clock that wraps once per second and converting each float sample to
 * the buffer's type. Any failure to set up ends the program through ruv::fatal with the error's
 * text.
 */
#include "pexa/src/app/procedural_audio.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "ruv/src/platform/fatal.hpp"

namespace pexa::app {

std::variant<AudioDevice, std::string> get_audio_device() {
    auto device = platform::OutputDevice::default_output_device();
    if (!device) return std::string("failed to find output device");
    auto config = device->default_output_config();
    if (!config) return config.error().debug_text();
    if (config.value().channels != 2)
        return "audio channel must be 2\nchannels: " + std::to_string(config.value().channels);
    return AudioDevice{std::move(*device), config.value()};
}

std::pair<float, float> next_frame(ProceduralAudioState& state) {
    // The clock steps before it is read, so the first frame is at t = 1/rate, never 0 first. At
    // rate 48000, clock 47999 wraps to 0 and t returns to 0, so t always stays in [0, 1).
    state.clock = (state.clock + 1) % state.sample_rate;
    const float t = static_cast<float>(state.clock) / static_cast<float>(state.sample_rate);
    return state.function(t);
}

namespace {

template <class T, class Convert>
void fill(ProceduralAudioState& state, std::span<T> buffer, Convert convert) {
    // Only whole frames are generated: a buffer of 5 samples gets 2 frames, so 4 samples are
    // written and the last one is left as it was.
    const std::size_t frames = buffer.size() / 2;
    std::vector<float> samples;
    samples.reserve(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto [left, right] = next_frame(state);
        samples.push_back(left);
        samples.push_back(right);
    }
    // With frames = size / 2, samples.size() is never above buffer.size(), so this bounds the copy
    // to the samples made.
    const std::size_t count = std::min(buffer.size(), samples.size());
    for (std::size_t i = 0; i < count; ++i) buffer[i] = convert(samples[i]);
}

}  // namespace

void audio_data_callback(ProceduralAudioState& state, std::span<std::int16_t> buffer) {
    fill(state, buffer, platform::sample_to_i16);
}

void audio_data_callback(ProceduralAudioState& state, std::span<std::uint16_t> buffer) {
    fill(state, buffer, platform::sample_to_u16);
}

void audio_data_callback(ProceduralAudioState& state, std::span<float> buffer) {
    fill(state, buffer, [](float s) { return s; });
}

void audio_error_callback(const platform::AudioError& error) {
    const std::string line = "an error occurred on stream: " + error.debug_text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::unique_ptr<ProceduralStream> start_procedural_audio(ProceduralFunction function) {
    // Caught here, on the main thread; on the stream thread it would be a crash.
    if (function == nullptr) ruv::fatal("Procedural audio has no function");
    auto found = get_audio_device();
    // Either an error text or a device comes back, so after this check std::get cannot throw.
    if (auto* text = std::get_if<std::string>(&found)) ruv::fatal(*text);
    auto device = std::get<AudioDevice>(std::move(found));

    // The clock starts at 0 and takes the device's rate. Each lambda below copies this pointer, so
    // the state lives as long as the callback does.
    auto state = std::make_shared<ProceduralAudioState>(
        ProceduralAudioState{function, 0, device.config.sample_rate});
    platform::StreamConfig config;
    config.channels = device.config.channels;
    config.sample_rate = device.config.sample_rate;

    platform::DataCallback data_callback;
    switch (device.config.sample_format) {
    case platform::SampleFormat::I16:
        data_callback = [state](platform::OutputBuffer& buffer) {
            audio_data_callback(*state, buffer.as<std::int16_t>());
        };
        break;
    case platform::SampleFormat::U16:
        data_callback = [state](platform::OutputBuffer& buffer) {
            audio_data_callback(*state, buffer.as<std::uint16_t>());
        };
        break;
    case platform::SampleFormat::F32:
        data_callback = [state](platform::OutputBuffer& buffer) { audio_data_callback(*state, buffer.as<float>()); };
        break;
    }
    state.reset();  // the callback owns the generator from here on

    auto stream = platform::OutputStream::build(device.device, config, device.config.sample_format,
                                                std::move(data_callback), audio_error_callback);
    if (!stream) ruv::fatal(stream.error().debug_text());
    // play() returns an error only on failure; an empty result means the stream is running.
    if (auto error = stream.value()->play()) ruv::fatal(error->debug_text());
    // The stream plays only while the returned object keeps it.
    return std::make_unique<ProceduralStream>(std::move(stream.value()));
}

}  // namespace pexa::app
