// Sound computed by a function of time, played on the default output device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pexa/src/app/app.hpp"
#include "pexa/src/platform/audio_output.hpp"

namespace pexa::app {

// The default output device with its default configuration, or an error text.
struct AudioDevice {
    platform::OutputDevice device;
    platform::OutputConfig config;
};
std::variant<AudioDevice, std::string> get_audio_device();

// The generator, owned by the data callback alone.
struct ProceduralAudioState {
    ProceduralFunction function = nullptr;
    std::uint32_t clock = 0;  // index of the last frame within the current second
    std::uint32_t sample_rate = 0;
};

// One frame: the clock steps, then (left, right) at t = clock / rate.
std::pair<float, float> next_frame(ProceduralAudioState& state);

// Fills a buffer of the stream's format: whole frames, left first.
void audio_data_callback(ProceduralAudioState& state, std::span<std::int16_t> buffer);
void audio_data_callback(ProceduralAudioState& state, std::span<std::uint16_t> buffer);
void audio_data_callback(ProceduralAudioState& state, std::span<float> buffer);

void audio_error_callback(const platform::AudioError& error);

// A started stream; destroying it stops the sound and its thread.
class ProceduralStream {
public:
    explicit ProceduralStream(std::unique_ptr<platform::OutputStream> stream) : stream_(std::move(stream)) {}
    const platform::OutputStream& stream() const noexcept { return *stream_; }

private:
    std::unique_ptr<platform::OutputStream> stream_;
};

// Opens the default device and starts the function on it; any failure stops
// the program with the error's text.
std::unique_ptr<ProceduralStream> start_procedural_audio(ProceduralFunction function);

}  // namespace pexa::app
