// The production: a full-screen window, five compute passes over three images,
// and its music. The tests and benchmarks play the same description.
#pragma once

#include "pexa/src/app/app.hpp"
#include "ruv/src/app/app.hpp"

namespace production {

// Borderless full screen at 1920 by 1080 logical pixels with FIFO presentation; the once-a-second
// frame-rate log line stays off.
inline ruv::app::AppConfig app_config() {
    ruv::app::AppConfig config{};
    config.width = 1920;
    config.height = 1080;
    config.vsync = true;
    config.log_fps = false;
    config.fullscreen = true;
    return config;
}

// The second and third lists of each pass hold indices into .images: the first three passes list
// only image 0, post2 pairs 0 with 1, and post1 pairs 1 with 2, chaining the three images. Only
// image 0 gets an explicit value of three 1.0 components.
inline pexa::app::DrawConfig draw_config() {
    using pexa::app::DispatchConfig;
    using pexa::app::ImageConfig;
    using pexa::app::PassConfig;
    // One dispatch setting shared by all five passes.
    const DispatchConfig full_screen{DispatchConfig::FullScreen{}};
    return pexa::app::DrawConfig{
        .passes =
            {
                PassConfig{"src/shaders/sdf_attract.comp", {}, {0}, full_screen},
                PassConfig{"src/shaders/particle_swim.comp", {}, {0}, full_screen},
                PassConfig{"src/shaders/clearline.comp", {}, {0}, full_screen},
                PassConfig{"src/shaders/post2.comp", {0}, {1}, full_screen},
                PassConfig{"src/shaders/post1.comp", {1}, {2}, full_screen},
            },
        .images =
            {
                ImageConfig{{{1.0f, 1.0f, 1.0f}}},
                ImageConfig{},
                ImageConfig{},
            },
    };
}

// The music comes from one file path, relative like the shader paths.
inline pexa::app::AudioConfig audio_config() {
    return pexa::app::AudioConfig{pexa::app::AudioConfig::File{"src/music/zolvane-wz-24.mp3"}};
}

}  // namespace production
