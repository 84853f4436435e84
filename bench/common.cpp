/*
 * Provides the benchmarks' shared helpers: clock readings through clock_gettime, the process's
 * age, order statistics over a Series, result and note lines on stdout, and command-line lookups.
 * Each printing function flushes stdout at once. finish leaves through _Exit, so lines already
 * printed survive while destructors and atexit handlers are skipped.
 */
#include "bench/common.hpp"

#include "production/src/production.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <numeric>
#include <sstream>
#include <unistd.h>

namespace bench {

namespace {
std::int64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // Folds seconds and nanoseconds into one count: 2 s and 500 ns give 2000000500.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

std::int64_t mono_ns() { return clock_ns(CLOCK_MONOTONIC); }
std::int64_t thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }

double ms_since_process_start() {
    // BENCH_T0 is compared with the realtime clock. A zero, negative or non-numeric value (atoll
    // gives 0) falls through to /proc.
    if (const char* t0 = std::getenv("BENCH_T0")) {
        const long long start = std::atoll(t0);
        if (start > 0) return static_cast<double>(clock_ns(CLOCK_REALTIME) - start) / 1e6;
    }
    // Field 22 of /proc/self/stat: start time in clock ticks since boot.
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Parsing starts after the last ')' plus a space, because the command name in parentheses may
    // contain spaces; the stream then begins at field 3.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    // Reads fields 3 to 22, leaving field 22 in field.
    for (int i = 3; i <= 22; ++i) rest >> field;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double started_ms = std::atof(field.c_str()) / ticks * 1000.0;
    // With 100 ticks per second and a start of 1234 ticks, the process started 12340 ms after
    // boot; that is subtracted from the boot-time clock.
    return static_cast<double>(clock_ns(CLOCK_BOOTTIME)) / 1e6 - started_ms;
}

double Series::percentile(double p) const {
    if (values_.empty()) return NAN;
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank: for n=10, p=95 gives rank 10, so sorted[9]; p=50 gives sorted[4]; p=0 gives
    // rank 0, which is clamped to index 0.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
    const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

double Series::max() const { return values_.empty() ? NAN : *std::max_element(values_.begin(), values_.end()); }
double Series::min() const { return values_.empty() ? NAN : *std::min_element(values_.begin(), values_.end()); }
// An empty sample sums to 0, not NaN.
double Series::sum() const { return std::accumulate(values_.begin(), values_.end(), 0.0); }
double Series::mean() const { return values_.empty() ? NAN : sum() / static_cast<double>(values_.size()); }

void result(std::string_view key, double value, std::string_view unit) {
    std::printf("RESULT %.*s %.4f %.*s\n", static_cast<int>(key.size()), key.data(), value,
                static_cast<int>(unit.size()), unit.data());
    std::fflush(stdout);
}

void note(std::string_view text) {
    std::printf("NOTE %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
}

void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // stdout and stderr are flushed first because _Exit skips the stdio cleanup.
    std::_Exit(status);
}

Description production_description() {
    return Description{production::app_config(), production::draw_config(), production::audio_config()};
}

double arg_number(int argc, char** argv, std::string_view name, double fallback) {
    // i+1<argc ignores a name given last without a value. The first match wins, and atof gives 0
    // for text that is not a number.
    for (int i = 1; i + 1 < argc; ++i)
        if (name == argv[i]) return std::atof(argv[i + 1]);
    return fallback;
}

std::string arg_text(int argc, char** argv, std::string_view name, std::string fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (name == argv[i]) return argv[i + 1];
    return fallback;
}

}  // namespace bench
