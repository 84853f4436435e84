// The real bring-up on the session's driver and X server, under the
// validation layer: instance, messenger, device, surface, swapchain, frames.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ruv/src/app/window.hpp"
#include "ruv/src/vulkan/command_buffer.hpp"
#include "ruv/src/vulkan/command_pool.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/src/vulkan/instance.hpp"
#include "ruv/src/vulkan/surface.hpp"
#include "ruv/src/vulkan/swapchain.hpp"
#include "ruv/tests/support/log_capture.hpp"
#include "ruv/tests/support/vulkan_test_device.hpp"

// Last: Xlib defines macros that clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ruv::vulkan {
namespace {

using platform::DisplayKind;

// A plain mapped X window, enough for a surface.
class XWindow {
public:
    // Opens the default X display and maps a fixed-size window, waiting at most 30 seconds for it
    // to appear. If the display cannot be opened it returns early with display_ null, so ok() is
    // false and the destructor does nothing.
    XWindow(unsigned width, unsigned height) {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) return;
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, width, height, 0,
                                      BlackPixel(display_, screen), BlackPixel(display_, screen));
        // A fixed size, so the window manager leaves it alone while the test runs.
        XSizeHints hints{};
        // Setting min and max to the same size pins the window, for example 320 by 240 for both
        // bounds.
        hints.flags = PMinSize | PMaxSize;
        hints.min_width = hints.max_width = static_cast<int>(width);
        hints.min_height = hints.max_height = static_cast<int>(height);
        XSetWMNormalHints(display_, window_, &hints);
        // MapNotify is only delivered under StructureNotifyMask, and selecting it before
        // XMapWindow means the event cannot arrive before the window is listening.
        XSelectInput(display_, window_, StructureNotifyMask);
        XMapWindow(display_, window_);
        // Bounded: a window manager that never maps the window fails the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The inner loop drains queued events without blocking. The outer loop then polls the
        // connection for up to 100 ms, so the deadline is rechecked at least that often.
        while (!mapped_ && std::chrono::steady_clock::now() < deadline) {
            while (!mapped_ && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                // Overwriting rather than OR-ing is fine: both loops stop as soon as mapped_ turns
                // true, so later events never clear it.
                mapped_ = event.type == MapNotify && event.xmap.window == window_;
            }
            pollfd connection{ConnectionNumber(display_), POLLIN, 0};
            // The poll result is ignored; the call only bounds how long the loop sleeps before
            // XPending is asked again.
            if (!mapped_) ::poll(&connection, 1, 100);
        }
    }
    // The window is destroyed while its display is still open, then the connection is closed.
    ~XWindow() {
        if (display_ == nullptr) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    XWindow(const XWindow&) = delete;
    XWindow& operator=(const XWindow&) = delete;

    // True only when the display opened and the MapNotify for this window arrived before the
    // deadline.
    bool ok() const { return display_ != nullptr && mapped_; }
    // Asks the server each time, so it reports the window's actual size rather than the requested
    // one.
    VkExtent2D size() const {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window_, &attributes);
        return {static_cast<std::uint32_t>(attributes.width), static_cast<std::uint32_t>(attributes.height)};
    }
    // Tags both handles as Xlib, with the X window id widened to 64 bits. Width and height each
    // call size(), which means two server round trips.
    app::WindowInfo info() const {
        app::WindowInfo info;
        info.display_handle = {DisplayKind::Xlib, display_};
        info.window_handle = {DisplayKind::Xlib, static_cast<std::uint64_t>(window_)};
        info.width = size().width;
        info.height = size().height;
        return info;
    }

private:
    Display* display_ = nullptr;
    ::Window window_ = 0;
    bool mapped_ = false;
};

// Keeps only Trace lines from the ruv::vulkan target that start with one of the four lifecycle
// prefixes, in capture order. The bring-up test relies on that order.
std::vector<std::string> lifecycle_lines(const testing::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        if (line.target != "ruv::vulkan" || line.level != log::Level::Trace) continue;
        for (const char* prefix : {"Created device: ", "Destroyed device: ", "Created surface: ", "Destroyed surface: "})
            if (line.message.starts_with(prefix)) out.push_back(line.message);
    }
    return out;
}

// Given "Created device: 0x1a" and its prefix this returns "0x1a". If the prefix is absent it
// returns "<missing>", so the checks that follow fail with readable output.
std::string suffix_after(const std::string& text, std::string_view prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : std::string("<missing>");
}

class VulkanSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style runs death tests in a freshly executed copy of the binary, which
        // EXPECT_EXIT below needs.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The capture is cleared so that each test sees only the lines it produced itself.
        capture_ = &testing::LogCapture::install();
        capture_->clear();
    }
    testing::LogCapture* capture_ = nullptr;
};

// Brings up the whole stack on a real X window, renders 2n+1 frames, then tears it down and checks
// the logged create and destroy lines.
TEST_F(VulkanSession, BringsUpPresentsAndTearsDownInOrder) {
    XWindow window(320, 240);
    ASSERT_TRUE(window.ok()) << "no X display, or the window was never mapped";
    const app::WindowInfo info = window.info();

    Entry entry = Entry::load();
    std::shared_ptr<Instance> instance = Instance::create(entry, info.display_handle.kind);
    ASSERT_NE(instance->handle(), VK_NULL_HANDLE);
    // A non-null messenger shows the debug utils messenger was created along with the instance.
    ASSERT_NE(instance->debug_messenger(), VK_NULL_HANDLE);

    // Held in an optional so it can be destroyed at a chosen point in the teardown order.
    std::optional<Surface> surface;
    surface.emplace(entry, *instance, info);
    // The surface is passed in so that the chosen queue family can present to it.
    const auto [physical_device, family] = pick_physical_device(*instance, entry, surface->handle());
    std::shared_ptr<Device> device = Device::create(instance, physical_device, family);
    EXPECT_EQ(device->queue_family_index(), family);
    EXPECT_EQ(device->physical_device(), physical_device);
    EXPECT_EQ(device->instance(), instance);
    // The push descriptor entry point must have been loaded for the device.
    ASSERT_NE(device->push_descriptor().vkCmdPushDescriptorSetKHR, nullptr);
    VkQueue queue = VK_NULL_HANDLE;
    device->commands().vkGetDeviceQueue(device->handle(), family, 0, &queue);

    // This driver lists an sRGB format first; the UNORM one must win.
    const auto formats = surface->formats(physical_device);
    ASSERT_FALSE(formats.empty());
    const VkSurfaceCapabilitiesKHR caps = surface->capabilities(physical_device);
    const auto modes = surface->present_modes(physical_device);
    // The test stops here if the driver does not offer immediate mode, since the swapchain below
    // asks for it.
    ASSERT_NE(std::find(modes.begin(), modes.end(), VK_PRESENT_MODE_IMMEDIATE_KHR), modes.end());

    std::shared_ptr<Swapchain> swapchain = Swapchain::create(*instance, physical_device, device, info, *surface,
                                                             VK_PRESENT_MODE_IMMEDIATE_KHR);
    EXPECT_EQ(swapchain->present_mode(), VK_PRESENT_MODE_IMMEDIATE_KHR);
    EXPECT_EQ(swapchain->surface_format().format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(swapchain->surface_format().colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    // The extent must match the 320 by 240 window.
    EXPECT_EQ(swapchain->extent().width, 320u);
    EXPECT_EQ(swapchain->extent().height, 240u);
    // The driver may create more images than requested, hence at least, not equal.
    EXPECT_GE(swapchain->images().size(), choose_image_count(caps));
    EXPECT_EQ(swapchain->image_views().size(), swapchain->images().size());

    const auto infos = capture_->messages("ruv::vulkan");
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Using swapchain surface format: SurfaceFormatKHR { format: B8G8R8A8_UNORM, color_space: "
                        "SRGB_NONLINEAR }"),
              infos.end());

    {
        // Each of the n slots gets its own command buffer, acquire semaphore, render-finished
        // semaphore and fence.
        const std::size_t n = swapchain->images().size();
        const auto& vk = device->commands();
        CommandPool pool(device, family);
        std::vector<std::shared_ptr<CommandBuffer>> buffers;
        std::vector<VkSemaphore> acquired(n), finished(n);
        std::vector<VkFence> fences(n);
        VkSemaphoreCreateInfo semaphore_info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
        // Fences start signalled, so the first wait on each slot returns at once.
        VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
        for (std::size_t i = 0; i < n; ++i) {
            buffers.push_back(CommandBuffer::create(device, pool));
            check(vk.vkCreateSemaphore(device->handle(), &semaphore_info, nullptr, &acquired[i]));
            check(vk.vkCreateSemaphore(device->handle(), &semaphore_info, nullptr, &finished[i]));
            check(vk.vkCreateFence(device->handle(), &fence_info, nullptr, &fences[i]));
        }
        // One single-time submission first, as the engine's initialisation does.
        buffers[0]->begin();
        buffers[0]->end();
        device->submit_single_time(queue, *buffers[0]);

        std::vector<std::uint32_t> seen;
        // With n equal to 3, this gives 7 frames on slots 0, 1, 2, 0, 1, 2, 0, so every slot is
        // reused after a real submission.
        for (std::size_t frame = 0; frame < 2 * n + 1; ++frame) {
            const std::size_t slot = frame % n;
            // Waiting and then resetting ensures the slot's command buffer and acquire semaphore
            // are no longer in use before they are recorded or signalled again.
            device->wait_for_fence(fences[slot]);
            device->reset_fence(fences[slot]);
            // Acquisition signals the slot's semaphore, but the returned image index need not
            // equal the slot.
            const std::uint32_t index = swapchain->acquire_next_image(acquired[slot]);
            ASSERT_LT(index, n);
            seen.push_back(index);

            CommandBuffer& cb = *buffers[slot];
            cb.begin();
            // The barrier moves the image from UNDEFINED to PRESENT_SRC with no access masks. It
            // discards any contents and only makes the image presentable.
            VkImageMemoryBarrier barrier{};
            barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            barrier.srcAccessMask = 0;
            barrier.dstAccessMask = 0;
            barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = swapchain->images()[index];
            barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vk.vkCmdPipelineBarrier(cb.handle(), VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                                    0, 0, nullptr, 0, nullptr, 1, &barrier);
            cb.end();
            // The submit waits at the transfer stage, the barrier's source stage, so the layout
            // change happens only after the image is acquired.
            const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
            // The finished semaphore is chosen by image index, not by slot, so present waits on a
            // semaphore tied to the image. The slot's fence is signalled when the work completes.
            device->submit(queue, cb, std::span(&acquired[slot], 1), std::span(&stage, 1),
                           std::span(&finished[index], 1), fences[slot]);
            swapchain->present(queue, finished[index], index);
        }
        EXPECT_EQ(seen.size(), 2 * n + 1);

        // Waiting for idle covers the frames still in flight before their semaphores and fences
        // are destroyed.
        device->wait_idle();
        for (std::size_t i = 0; i < n; ++i) {
            vk.vkDestroySemaphore(device->handle(), finished[i], nullptr);
            vk.vkDestroySemaphore(device->handle(), acquired[i], nullptr);
            vk.vkDestroyFence(device->handle(), fences[i], nullptr);
        }
        buffers.clear();
    }

    // The renderer's teardown order: swapchain, surface, device, instance.
    swapchain.reset();
    surface.reset();
    device.reset();
    // The weak pointer observes the instance. If it expires after this reset, no device, surface
    // or swapchain kept an Instance reference alive.
    std::weak_ptr<Instance> instance_alive = instance;
    instance.reset();
    EXPECT_TRUE(instance_alive.expired());

    const auto lines = lifecycle_lines(*capture_);
    // Expected order: created surface, created device, destroyed surface, destroyed device.
    // Swapchain lines do not pass the filter.
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    const std::string surface_text = suffix_after(lines[0], "Created surface: ");
    const std::string device_text = suffix_after(lines[1], "Created device: ");
    EXPECT_TRUE(surface_text.starts_with("0x")) << surface_text;
    EXPECT_TRUE(device_text.starts_with("0x")) << device_text;
    // After "0x", only lowercase hex digits may follow.
    EXPECT_EQ(surface_text.find_first_not_of("0123456789abcdef", 2), std::string::npos) << surface_text;
    EXPECT_EQ(device_text.find_first_not_of("0123456789abcdef", 2), std::string::npos) << device_text;
    // Destroy lines wrap the same handle text in brackets.
    EXPECT_EQ(lines[2], "Destroyed surface: [" + surface_text + "]");
    EXPECT_EQ(lines[3], "Destroyed device: [" + device_text + "]");
}

// Checks the FIFO fallback for a present mode the surface does not offer, and that the swapchain
// keeps the device alive.
TEST_F(VulkanSession, FifoIsTheFallbackAndTheDeviceOutlivesItsHolders) {
    XWindow window(200, 150);
    ASSERT_TRUE(window.ok());
    const app::WindowInfo info = window.info();
    Entry entry = Entry::load();
    auto instance = Instance::create(entry, DisplayKind::Xlib);
    Surface surface(entry, *instance, info);
    const auto [physical_device, family] = pick_physical_device(*instance, entry, surface.handle());
    auto device = Device::create(instance, physical_device, family);
    // Not offered by any surface: the fallback is FIFO.
    auto swapchain = Swapchain::create(*instance, physical_device, device, info, surface,
                                       VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR);
    EXPECT_EQ(swapchain->present_mode(), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(swapchain->extent().width, 200u);
    EXPECT_EQ(swapchain->extent().height, 150u);

    // The swapchain holds the device: dropping our reference first still
    // destroys the views and swapchain before the device.
    const std::string device_text = handle_text(device->handle());
    device.reset();
    const auto before = capture_->messages("ruv::vulkan");
    EXPECT_EQ(std::count(before.begin(), before.end(), "Destroyed device: [" + device_text + "]"), 0);
    swapchain.reset();
    const auto after = capture_->messages("ruv::vulkan");
    // Exactly one destroy line, and only after the swapchain goes, shows that the device is
    // destroyed once and last.
    EXPECT_EQ(std::count(after.begin(), after.end(), "Destroyed device: [" + device_text + "]"), 1);
}

// Describes one injected message: its severity and type bits, the log level it must map to, and
// the prefix it must carry.
struct InjectedCase {
    VkDebugUtilsMessageSeverityFlagBitsEXT severity;
    VkDebugUtilsMessageTypeFlagsEXT types;
    log::Level level;
    const char* prefix;
};

// These are globals because the statement given to EXPECT_NONFATAL_FAILURE cannot refer to the
// test's local variables.
const Instance* inject_instance = nullptr;
const InjectedCase* inject_case = nullptr;
std::string inject_text;

// Sends a message through vkSubmitDebugUtilsMessageEXT to the instance's messenger. The test reads
// the capture right after the call returns.
void inject() {
    VkDebugUtilsMessengerCallbackDataEXT data{};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessageIdName = "ruv-test";
    data.pMessage = inject_text.c_str();
    inject_instance->debug_utils().vkSubmitDebugUtilsMessageEXT(inject_instance->handle(), inject_case->severity,
                                                                inject_case->types, &data);
}

TEST_F(VulkanSession, MessengerForwardsInjectedMessages) {
    auto instance = Instance::create(Entry::load(), DisplayKind::Xlib);
    constexpr auto general = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    constexpr auto validation = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    constexpr auto performance = VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    // Verbose maps to Debug, info to Info, warning to Warn and error to Error. The "[Validation] "
    // prefix appears only when the type is validation alone; validation combined with performance
    // gets none.
    const std::vector<InjectedCase> cases = {
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, general, log::Level::Debug, ""},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, validation, log::Level::Debug, "[Validation] "},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, performance, log::Level::Info, ""},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, validation, log::Level::Info, "[Validation] "},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, general, log::Level::Warn, ""},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, validation, log::Level::Warn, "[Validation] "},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, validation | performance, log::Level::Warn, ""},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, general, log::Level::Error, ""},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, validation, log::Level::Error, "[Validation] "},
    };
    inject_instance = instance.get();
    int number = 0;
    for (const auto& c : cases) {
        inject_case = &c;
        // Numbering makes each case's text unique, so its line can be found by suffix.
        inject_text = "injected message " + std::to_string(++number);
        capture_->clear();
        // The test logger fails a test on a validation error; this one is on purpose.
        if (c.level == log::Level::Error && std::string_view(c.prefix) == "[Validation] ")
            EXPECT_NONFATAL_FAILURE(inject(), "validation error");
        else
            inject();
        const auto lines = capture_->lines();
        // The line is found by suffix, then checked exactly, which also checks the prefix.
        const auto found = std::find_if(lines.begin(), lines.end(),
                                        [](const auto& line) { return line.message.ends_with(inject_text); });
        ASSERT_NE(found, lines.end()) << inject_text;
        EXPECT_EQ(found->message, c.prefix + inject_text);
        EXPECT_EQ(found->level, c.level) << inject_text;
        EXPECT_EQ(found->target, "ruv::vulkan") << inject_text;
    }
}

// Creating a surface from an Xcb-tagged handle on an instance built for Xlib must end the process
// with code 101 and the stated error. The body runs in a child process, so this exit does not end
// the test run.
TEST_F(VulkanSession, SurfaceOfAnotherKindStops) {
    XWindow window(64, 64);
    ASSERT_TRUE(window.ok());
    app::WindowInfo info = window.info();
    info.window_handle.kind = DisplayKind::Xcb;
    EXPECT_EXIT(
        {
            Entry entry = Entry::load();
            auto instance = Instance::create(entry, DisplayKind::Xlib);
            Surface surface(entry, *instance, info);
        },
        ::testing::ExitedWithCode(101), "^Failed to get surface.: VK_ERROR_EXTENSION_NOT_PRESENT\n    at ");
}

TEST_F(VulkanSession, TestDeviceIsSharedAndUsable) {
    auto& vk = testing::VulkanTestDevice::get();
    // The same object comes back on each call, so every caller shares one device.
    EXPECT_EQ(&vk, &testing::VulkanTestDevice::get());
    ASSERT_NE(vk.queue, VK_NULL_HANDLE);
    EXPECT_EQ(vk.device->queue_family_index(), vk.queue_family_index);
    EXPECT_EQ(vk.device->instance(), vk.instance);
    CommandPool pool(vk.device, vk.queue_family_index);
    auto buffer = CommandBuffer::create(vk.device, pool);
    buffer->begin();
    buffer->end();
    // A submission on the shared queue, followed by waiting for idle, shows the shared device
    // actually works.
    vk.device->submit_single_time(vk.queue, *buffer);
    vk.device->wait_idle();
}

}  // namespace
}  // namespace ruv::vulkan
