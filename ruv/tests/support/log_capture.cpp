/*
 * Routes every log record in the test process into an in-memory list that tests can inspect.
 * install registers a CapturingLogger at Trace level that points at one shared LogCapture. The
 * logger appends each record through add, fails the running test when an Error record starts with
 * "[Validation]", and echoes the record to stderr. Readers take the same mutex as add and get
 * copies back. Tests call clear before the step they check and read lines or messages afterwards.
 */
#include "ruv/tests/support/log_capture.hpp"

#include <cstdio>

#include <gtest/gtest.h>

namespace ruv::testing {
namespace {

class CapturingLogger final : public log::Logger {
public:
    explicit CapturingLogger(LogCapture& capture) : capture_(capture) {}
    // Accepting every level and target means the Trace filter set in install is the only thing
    // that decides what gets through.
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override {
        // target and message are string_views owned by the caller, so they are copied into strings
        // before the record is kept.
        capture_.add({record.level, std::string(record.target), std::string(record.message)});
        // A validation error fails the test that caused it.
        if (record.level == log::Level::Error && record.message.starts_with("[Validation]"))
            ADD_FAILURE() << "validation error: " << record.message;
        // Also on stderr, so a failing test shows what happened.
        std::fprintf(stderr, "[log %d %.*s] %.*s\n", static_cast<int>(record.level),
                     static_cast<int>(record.target.size()), record.target.data(),
                     static_cast<int>(record.message.size()), record.message.data());
    }

private:
    LogCapture& capture_;
};

}  // namespace

LogCapture& LogCapture::install() {
    // A function-local static runs this lambda only once, even if several threads call install at
    // the same time. Every later call returns the same object. The LogCapture is never deleted, so
    // the reference held by the logger stays valid until the process exits.
    static LogCapture* capture = [] {
        auto* c = new LogCapture;
        log::set_logger(std::make_unique<CapturingLogger>(*c), log::LevelFilter::Trace);
        return c;
    }();
    return *capture;
}

std::vector<CapturedLine> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can read it while other threads keep
    // logging.
    return lines_;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
        if (target.empty() || line.target == target) out.push_back(line.message);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

void LogCapture::add(CapturedLine line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

}  // namespace ruv::testing
