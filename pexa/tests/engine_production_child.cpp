// The production's description run through App::run without sound, with the
// frame-rate line on: what the production test drives when the music or the
// sound stack is not wanted.
#include "production/src/production.hpp"

int main() {
    ruv::app::AppConfig app_config = production::app_config();
    app_config.log_fps = true;
    pexa::app::App::run(app_config, production::draw_config(), pexa::app::AudioConfig{});
    return 0;
}
