/*
 * Turns a UserEvent into debug text; a GlslUpdate shows its path's debug text, anything else is
 * None.
 */
#include "ruv/src/app/user_event.hpp"

#include "ruv/src/platform/debug_text.hpp"

namespace ruv::app {

std::string debug_text(const UserEvent& event) {
    if (const auto* update = std::get_if<UserEvent::GlslUpdate>(&event.value))
        return "GlslUpdate(" + ruv::debug_text(update->path) + ")";
    return "None";
}

}  // namespace ruv::app
