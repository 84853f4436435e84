#include "ruv/src/platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace ruv {
namespace {
// Static initialisation runs on the main thread.
const std::thread::id main_thread = std::this_thread::get_id();

[[noreturn]] void stop(std::string text, std::source_location where) {
    text += fmt::format("\n    at {}:{}\n", where.file_name(), where.line());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    if (std::this_thread::get_id() != main_thread) throw ThreadStop{};
    // No unwinding: other threads (audio, file watcher) may hold what destructors would wait for.
    std::fflush(stdout);
    std::_Exit(fatal_exit_status);
}
}  // namespace

void fatal(std::string_view message, std::source_location where) {
    stop(std::string(message), where);
}

void fatal(std::string_view message, std::string_view detail, std::source_location where) {
    stop(fmt::format("{}: {}", message, detail), where);
}

}  // namespace ruv
