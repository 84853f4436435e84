#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "ruv/src/platform/event_loop_proxy.hpp"

namespace ruv::app {

// What other threads post to the event loop.
struct UserEvent {
    struct None {};
    // A watched shader file changed; the path is the watcher's.
    struct GlslUpdate {
        std::filesystem::path path;
    };
    std::variant<None, GlslUpdate> value;
};

// "None", or "GlslUpdate" and the path's debug text in parentheses.
std::string debug_text(const UserEvent& event);

using EventLoopProxy = platform::EventLoopProxy<UserEvent>;

}  // namespace ruv::app
