/*
 * Builds the App from its two descriptions, tears it down field by field in declaration order, and
 * runs it. run copies the configs and starts procedural sound when the audio config asks for it.
 * It then hands the App to the framework runner and stops the sound only after the runner returns.
 */
#include "pexa/src/app/app.hpp"

#include <utility>

#include "pexa/src/app/music.hpp"
#include "pexa/src/app/procedural_audio.hpp"
#include "ruv/src/app/app.hpp"
#include "ruv/src/vulkan/descriptor_set_layout.hpp"
#include "ruv/src/vulkan/image.hpp"

namespace pexa::app {

App::App(DrawConfig draw_config_in, AudioConfig audio_config_in)
    : draw_config(std::move(draw_config_in)), audio_config(std::move(audio_config_in)) {}

App::~App() {
    // Fields go in declaration order, not in C++'s reverse order.
    draw_config.passes.clear();
    draw_config.passes.shrink_to_fit();
    draw_config.images.clear();
    draw_config.images.shrink_to_fit();
    // Resetting the variant to None releases any file path or generator pointer before the output
    // stream and sink go.
    audio_config.value = AudioConfig::None{};
    output_stream.reset();
    sink.reset();
    descriptor_set_layout.reset();
    if (images) {
        // Each image is released before the vector that holds it.
        for (auto& entry : *images) entry.image.reset();
        images.reset();
    }
    passes.reset();
}

void App::run(ruv::app::AppConfig app_config, DrawConfig draw_config, AudioConfig audio_config) {
    const ruv::app::AppConfig config = app_config;
    // The App gets a copy because audio_config is read again below for the Procedural case.
    AudioConfig audio_copy = audio_config;
    auto app = std::make_unique<App>(std::move(draw_config), std::move(audio_copy));

    std::unique_ptr<ProceduralStream> procedural;
    if (const auto* procedural_config = std::get_if<AudioConfig::Procedural>(&audio_config.value))
        procedural = start_procedural_audio(procedural_config->function);

    ruv::app::AppRunner::run(config, std::move(app));

    // The generated sound outlives the whole framework teardown.
    procedural.reset();
}

}  // namespace pexa::app
