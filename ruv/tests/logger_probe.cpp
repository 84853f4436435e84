// Sets up the console logger from its environment and writes known records;
// logger_test runs it with different LOG_LEVEL and LOG_STYLE values.
//   logger_probe          the record table below; stdout: "max <n>\nformatted <n>\n"
//   logger_probe twice    sets up twice (a fatal stop)
//   logger_probe threads  long records from several threads at once
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ruv/src/app/logger.hpp"

namespace {
int formatted = 0;

// Counts how often a message holding it is actually formatted.
struct Counted {};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(Counted, format_context& ctx) const {
        ++formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    ruv::app::setup_logger();
    if (mode == "twice") {
        ruv::app::setup_logger();
        return 0;
    }
    if (mode == "threads") {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t] {
                const std::string body(5000, static_cast<char>('a' + t));
                for (int i = 0; i < 200; ++i) RUV_INFO("ruv::probe", "{} {}", i, body);
            });
        }
        for (auto& thread : threads) thread.join();
        return 0;
    }

    fmt::print("max {}\n", static_cast<int>(ruv::log::max_level()));
    RUV_TRACE("ruv::vulkan", "Created device: 0x{:x}", 0x1f);
    RUV_DEBUG("ruv::app::app", "Reloading shader: {}", "\"shaders/a.comp\"");
    RUV_INFO("ruv::app::app", "fps: {}, frametime: {:.3f}ms", 60, 16.667);
    RUV_WARN("ruv::vulkan", "[Validation] {}", "careful");
    RUV_ERROR("pexa::app::draw_orch", "Image index out of bounds, provide enough image resources");
    RUV_ERROR("ruv::platform::event_loop", "shell error");
    RUV_TRACE("ruv::platform::event_loop", "shell trace");
    RUV_TRACE("ruv::platform::event_loop::x11", "shell sub-module trace");
    RUV_INFO("ruv::app::app", "first\nsecond");
    RUV_DEBUG("ruv::app::app", "{}", Counted{});
    fmt::print("formatted {}\n", formatted);
    return 0;
}
