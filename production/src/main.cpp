/*
 * Passes the production's window, draw and audio configurations to pexa::app::App::run, then exits
 * with status 0.
 */
#include "production/src/production.hpp"

int main() {
    pexa::app::App::run(production::app_config(), production::draw_config(), production::audio_config());
    return 0;
}
