// A logger for tests: keeps every record (all levels, all targets) in memory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ruv/src/platform/log.hpp"

namespace ruv::testing {

struct CapturedLine {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    // Installs the capturing logger for the whole test process (once; later calls reuse it).
    static LogCapture& install();

    std::vector<CapturedLine> lines() const;
    // Messages only, in order, optionally only those under one target.
    std::vector<std::string> messages(std::string_view target = {}) const;
    void clear();
    void add(CapturedLine line);

private:
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};

}  // namespace ruv::testing
