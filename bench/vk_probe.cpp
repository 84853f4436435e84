/*
 * Times the frame loop's fence wait, acquire, submit and present by swapping shim functions into
 * one device's and one swapchain's function tables. Each shim forwards to the saved real entry
 * point while a scoped Timed adds wall time, thread-CPU time and a call count into one
 * process-wide ProbeTotals. install_probe must run before the framework calls through those
 * tables. probe_totals hands out the running sums, which callers difference between snapshots.
 */
#include "bench/vk_probe.hpp"

#include "bench/common.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/src/vulkan/swapchain.hpp"

namespace bench {

namespace {

ProbeTotals totals;
// Real entry points saved by install_probe; they stay null until it has run, and each shim calls
// through one of them.
PFN_vkWaitForFences real_wait = nullptr;
PFN_vkAcquireNextImageKHR real_acquire = nullptr;
PFN_vkQueueSubmit real_submit = nullptr;
PFN_vkQueuePresentKHR real_present = nullptr;

// Reads both clocks on construction and adds the elapsed time on destruction. A shim's return
// expression is evaluated before the destructor runs, so the whole forwarded call is counted.
struct Timed {
    explicit Timed(CallTime& slot) : slot_(slot), wall_(mono_ns()), cpu_(thread_cpu_ns()) {}
    ~Timed() {
        slot_.cpu_ns += thread_cpu_ns() - cpu_;
        end_ = mono_ns();
        slot_.wall_ns += end_ - wall_;
        slot_.calls += 1;
    }
    CallTime& slot_;
    std::int64_t wall_, cpu_, end_ = 0;
};

VKAPI_ATTR VkResult VKAPI_CALL wait_shim(VkDevice d, uint32_t n, const VkFence* f, VkBool32 all, uint64_t t) {
    Timed timed(totals.fence_wait);
    return real_wait(d, n, f, all, t);
}

VKAPI_ATTR VkResult VKAPI_CALL acquire_shim(VkDevice d, VkSwapchainKHR s, uint64_t t, VkSemaphore sem, VkFence f,
                                            uint32_t* index) {
    Timed timed(totals.acquire);
    return real_acquire(d, s, t, sem, f, index);
}

VKAPI_ATTR VkResult VKAPI_CALL submit_shim(VkQueue q, uint32_t n, const VkSubmitInfo* info, VkFence f) {
    Timed timed(totals.submit);
    return real_submit(q, n, info, f);
}

VKAPI_ATTR VkResult VKAPI_CALL present_shim(VkQueue q, const VkPresentInfoKHR* info) {
    VkResult result;
    {
        Timed timed(totals.present);
        result = real_present(q, info);
    }
    // Set after the Timed scope has closed, so it marks the moment the real present returned. The
    // benchmark uses it for the first-present time and for when a reloaded pipeline reached the
    // screen.
    totals.last_present_end_ns = mono_ns();
    return result;
}

}  // namespace

void install_probe(const ruv::vulkan::Device& device, const ruv::vulkan::Swapchain& swapchain) {
    // The tables belong to heap objects of this process; only their entries change.
    auto& commands = const_cast<ruv::vulkan::DeviceCommands&>(device.commands());
    auto& loader = const_cast<ruv::vulkan::SwapchainCommands&>(swapchain.loader());
    real_wait = commands.vkWaitForFences;
    real_submit = commands.vkQueueSubmit;
    real_acquire = loader.vkAcquireNextImageKHR;
    real_present = loader.vkQueuePresentKHR;
    commands.vkWaitForFences = wait_shim;
    commands.vkQueueSubmit = submit_shim;
    loader.vkAcquireNextImageKHR = acquire_shim;
    loader.vkQueuePresentKHR = present_shim;
}

const ProbeTotals& probe_totals() { return totals; }

}  // namespace bench
