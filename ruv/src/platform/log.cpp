#include "ruv/src/platform/log.hpp"

namespace ruv::log {
namespace {
// Written once, before any other thread exists; read-only afterwards.
std::atomic<Logger*> installed{nullptr};
}  // namespace

bool set_logger(std::unique_ptr<Logger> logger, LevelFilter max) noexcept {
    Logger* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, logger.get())) return false;
    logger.release();  // lives until the process ends
    detail::max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
    return true;
}

void dispatch(Level level, std::string_view target, std::string_view message) {
    Logger* logger = installed.load(std::memory_order_acquire);
    if (logger == nullptr || !logger->enabled(level, target)) return;
    logger->log(Record{level, target, message});
}

}  // namespace ruv::log
