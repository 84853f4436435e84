// Shared pieces of the benchmarks: clocks, figures, the production's
// description (the same values as production/src/main.cpp) and result lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexa/src/app/app.hpp"
#include "ruv/src/app/app.hpp"

namespace bench {

// Monotonic clock, nanoseconds (same clock as the render clock).
std::int64_t mono_ns();
// CPU time of the calling thread, nanoseconds.
std::int64_t thread_cpu_ns();
// Milliseconds since the process was started: from BENCH_T0 (wall-clock
// nanoseconds taken by bench/run right before exec), else from /proc (10 ms steps).
double ms_since_process_start();

// Order statistics of a sample.
class Series {
public:
    void add(double x) { values_.push_back(x); }
    bool empty() const { return values_.empty(); }
    std::size_t size() const { return values_.size(); }
    double percentile(double p) const;  // p in [0, 100], nearest rank
    double median() const { return percentile(50); }
    double max() const;
    double min() const;
    double mean() const;
    double sum() const;

private:
    std::vector<double> values_;
};

// One machine-readable line on stdout: "RESULT <key> <value> <unit>".
void result(std::string_view key, double value, std::string_view unit);
// A free-text line on stdout: "NOTE <text>".
void note(std::string_view text);
// Flushes stdout and ends the process without teardown.
[[noreturn]] void finish(int status = 0);

struct Description {
    ruv::app::AppConfig app_config;
    pexa::app::DrawConfig draw_config;
    pexa::app::AudioConfig audio_config;
};
// The production's own description.
Description production_description();

// "--name value" from the command line, else the default.
double arg_number(int argc, char** argv, std::string_view name, double fallback);
std::string arg_text(int argc, char** argv, std::string_view name, std::string fallback);

}  // namespace bench
