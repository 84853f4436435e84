// The production: a window, five compute passes over three images, and its music.
#include "pexa/src/app/app.hpp"
#include "ruv/src/app/app.hpp"

using pexa::app::App;
using pexa::app::AudioConfig;
using pexa::app::DispatchConfig;
using pexa::app::DrawConfig;
using pexa::app::ImageConfig;
using pexa::app::PassConfig;

int main() {
    ruv::app::AppConfig app_config{};
    app_config.width = 1920;
    app_config.height = 1080;
    app_config.vsync = true;
    app_config.log_fps = false;
    app_config.fullscreen = true;

    const DispatchConfig full_screen{DispatchConfig::FullScreen{}};
    DrawConfig draw_config{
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

    AudioConfig audio_config{AudioConfig::File{"src/music/zolvane-wz-24.mp3"}};

    App::run(app_config, std::move(draw_config), std::move(audio_config));
    return 0;
}
