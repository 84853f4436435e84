// The one way the program stops on a failure it cannot go on from.
#pragma once

#include <source_location>
#include <string_view>

namespace ruv {

// Thrown instead of exiting when a stop happens on a thread other than the main
// thread: the thread's entry catches it and ends only that thread.
struct ThreadStop {};

// Writes "<message>" (then ": <detail>" when given) and the call site to
// standard error. On the main thread the process then exits with status 101;
// on any other thread ThreadStop is thrown.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());
[[noreturn]] void fatal(std::string_view message, std::string_view detail,
                        std::source_location where = std::source_location::current());

inline constexpr int fatal_exit_status = 101;

}  // namespace ruv
