// Timing shims on the frame loop's four blocking or driver-heavy calls (fence
// wait, acquire, submit, present). They are swapped into the function tables
// of one Device and one Swapchain of this process, so the framework runs
// unchanged and each call is timed in wall-clock and thread-CPU time.
#pragma once

#include <cstdint>

namespace ruv::vulkan {
class Device;
class Swapchain;
}  // namespace ruv::vulkan

namespace bench {

struct CallTime {
    std::int64_t wall_ns = 0;
    std::int64_t cpu_ns = 0;
    std::uint64_t calls = 0;
};

struct ProbeTotals {
    CallTime fence_wait;
    CallTime acquire;
    CallTime submit;
    CallTime present;
    std::int64_t last_present_end_ns = 0;  // monotonic
};

// Main thread only, before the first frame.
void install_probe(const ruv::vulkan::Device& device, const ruv::vulkan::Swapchain& swapchain);
// Running totals since install.
const ProbeTotals& probe_totals();

}  // namespace bench
