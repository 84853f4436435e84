// The audio output layer: the default output device, its default
// configuration, and streams whose callbacks run on the layer's own thread.
// The only part of the engine that talks to the system's audio service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pexa::platform {

enum class SampleFormat { I16, U16, F32 };

std::string_view sample_format_name(SampleFormat format);

// An error of the layer: a kind ("DeviceNotAvailable", "BackendSpecific", ...)
// and the service's own description.
struct AudioError {
    std::string kind;
    std::string description;

    // The description, or the kind when there is none.
    std::string text() const { return description.empty() ? kind : description; }
    // The kind, then the description quoted, when there is one.
    std::string debug_text() const;
};

template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(AudioError error) : value_(std::move(error)) {}

    bool ok() const noexcept { return value_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() { return std::get<0>(value_); }
    const AudioError& error() const { return std::get<1>(value_); }

private:
    std::variant<T, AudioError> value_;
};

// A device's own configuration when nothing else is asked for.
struct OutputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
    std::uint32_t min_buffer_frames = 0;
    std::uint32_t max_buffer_frames = 0;
};

// What a stream is built with; buffer_frames empty: the layer's default.
struct StreamConfig {
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 44100;
    std::optional<std::uint32_t> buffer_frames;
};

// The layer's default buffer in frames for a rate (the whole device buffer).
std::uint32_t default_buffer_frames(std::uint32_t sample_rate);

// Brings up the layer's connection to the audio service (idempotent).
std::optional<AudioError> init_audio();

class OutputDevice {
public:
    // The audio service's default output device, when it has one.
    static std::optional<OutputDevice> default_output_device();
    // Every output device, in the service's order.
    static std::vector<OutputDevice> output_devices();

    // Empty for the default device: it follows the service's default.
    const std::string& name() const noexcept { return name_; }
    bool is_default() const noexcept { return is_default_; }
    Result<OutputConfig> default_output_config() const;

private:
    OutputDevice(std::string name, bool is_default) : name_(std::move(name)), is_default_(is_default) {}
    std::string name_;
    bool is_default_ = false;
};

// One buffer to fill: interleaved samples of the stream's format.
class OutputBuffer {
public:
    OutputBuffer(void* data, std::size_t len, SampleFormat format) : data_(data), len_(len), format_(format) {}
    std::size_t len() const noexcept { return len_; }
    SampleFormat format() const noexcept { return format_; }
    // The samples as T; a T that is not the buffer's format stops the program.
    template <class T>
    std::span<T> as();

private:
    void* data_;
    std::size_t len_;
    SampleFormat format_;
};

template <>
std::span<std::int16_t> OutputBuffer::as<std::int16_t>();
template <>
std::span<std::uint16_t> OutputBuffer::as<std::uint16_t>();
template <>
std::span<float> OutputBuffer::as<float>();

using DataCallback = std::function<void(OutputBuffer&)>;
using ErrorCallback = std::function<void(const AudioError&)>;

// A playing (or paused) stream. Destroying it stops its thread, then destroys
// the callbacks.
class OutputStream {
public:
    static Result<std::unique_ptr<OutputStream>> build(const OutputDevice& device, const StreamConfig& config,
                                                       SampleFormat format, DataCallback data_callback,
                                                       ErrorCallback error_callback);
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    std::optional<AudioError> play();
    // False once the device has been lost or the stream never played: the
    // callback no longer means audio is going out.
    bool running() const;
    const StreamConfig& config() const noexcept;
    SampleFormat format() const noexcept;

    struct Impl;

private:
    explicit OutputStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Sample conversions from 32-bit float.
std::uint16_t sample_to_u16(float s) noexcept;
std::int16_t sample_to_i16(float s) noexcept;

}  // namespace pexa::platform
