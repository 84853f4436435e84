// The levelled logging facade: what every module logs through.
// The console logger behind it (filters, format, colours) is set up in app/logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace ruv::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A level filter admits every level at least as severe as itself; Off admits nothing.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr bool admits(LevelFilter filter, Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
};

namespace detail {
inline std::atomic<std::uint8_t> max_level{0};
}

// The most verbose level any directive admits; call sites compare against it
// before they format anything.
inline LevelFilter max_level() noexcept {
    return static_cast<LevelFilter>(detail::max_level.load(std::memory_order_relaxed));
}
inline bool enabled(Level level) noexcept { return admits(max_level(), level); }

// Installs the process logger. Fails (returns false) when one is already installed.
bool set_logger(std::unique_ptr<Logger> logger, LevelFilter max) noexcept;

// The facade's text for that failure.
inline constexpr std::string_view set_logger_error =
    "attempted to set a logger after the logging system was already initialized";

// Hands an already formatted record to the installed logger (nothing when none is).
void dispatch(Level level, std::string_view target, std::string_view message);

}  // namespace ruv::log

// The message arguments are evaluated and formatted only when the level passes.
#define RUV_LOG(level, target, ...)                                                   \
    do {                                                                              \
        if (::ruv::log::enabled(level))                                               \
            ::ruv::log::dispatch((level), (target), ::fmt::format(__VA_ARGS__));      \
    } while (false)

#define RUV_ERROR(target, ...) RUV_LOG(::ruv::log::Level::Error, target, __VA_ARGS__)
#define RUV_WARN(target, ...) RUV_LOG(::ruv::log::Level::Warn, target, __VA_ARGS__)
#define RUV_INFO(target, ...) RUV_LOG(::ruv::log::Level::Info, target, __VA_ARGS__)
#define RUV_DEBUG(target, ...) RUV_LOG(::ruv::log::Level::Debug, target, __VA_ARGS__)
#define RUV_TRACE(target, ...) RUV_LOG(::ruv::log::Level::Trace, target, __VA_ARGS__)
