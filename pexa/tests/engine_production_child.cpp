// The production's description run through App::run without sound, with the
// frame-rate line on: what the production test drives when the music or the
// sound stack is not wanted.
#include "pexa/src/app/app.hpp"
#include "ruv/src/app/app.hpp"

using namespace pexa::app;

int main() {
    ruv::app::AppConfig app_config{};
    app_config.width = 1920;
    app_config.height = 1080;
    app_config.vsync = true;
    app_config.log_fps = true;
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
        .images = {ImageConfig{{{1.0f, 1.0f, 1.0f}}}, ImageConfig{}, ImageConfig{}},
    };
    App::run(app_config, std::move(draw_config), AudioConfig{});
    return 0;
}
