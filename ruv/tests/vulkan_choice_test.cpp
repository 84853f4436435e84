// The bring-up's decisions, fed with fabricated driver answers.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruv/src/vulkan/instance.hpp"
#include "ruv/src/vulkan/swapchain.hpp"
#include "ruv/src/vulkan/vk.hpp"
#include "ruv/tests/support/log_capture.hpp"

namespace ruv::vulkan {
namespace {

using platform::DisplayKind;

// The threadsafe style makes each death test re-run the test binary, so the child starts without
// any state the parent has built up.
class DeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// ---- instance extensions ----------------------------------------------------

struct ExtensionCase {
    DisplayKind kind;
    std::vector<std::string> expected;
};

// Each display kind needs VK_KHR_surface plus its own surface extension. Both Apple kinds share
// the metal one, and Other gets none.
TEST(SurfaceExtensions, FollowTheDisplayKind) {
    const std::vector<ExtensionCase> cases = {
        {DisplayKind::Windows, {"VK_KHR_surface", "VK_KHR_win32_surface"}},
        {DisplayKind::Xlib, {"VK_KHR_surface", "VK_KHR_xlib_surface"}},
        {DisplayKind::Xcb, {"VK_KHR_surface", "VK_KHR_xcb_surface"}},
        {DisplayKind::Wayland, {"VK_KHR_surface", "VK_KHR_wayland_surface"}},
        {DisplayKind::Android, {"VK_KHR_surface", "VK_KHR_android_surface"}},
        {DisplayKind::AppKit, {"VK_KHR_surface", "VK_EXT_metal_surface"}},
        {DisplayKind::UiKit, {"VK_KHR_surface", "VK_EXT_metal_surface"}},
        {DisplayKind::Other, {}},
    };
    for (const auto& c : cases) {
        // Copied into strings so the result compares directly with the expected vector.
        const auto names = surface_extensions(c.kind);
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), c.expected)
            << "kind " << static_cast<int>(c.kind);
    }
}

// With kind Other there is no surface extension to ask for. Instance creation stops with code 101
// and output that starts with the result name, followed by a "    at " line.
TEST_F(DeathTest, UnknownDisplayKindStopsBeforeTheInstance) {
    EXPECT_EXIT(Instance::create(Entry::load(), DisplayKind::Other), ::testing::ExitedWithCode(101),
                "^VK_ERROR_EXTENSION_NOT_PRESENT\n    at ");
}

// ---- device and queue family choice ----------------------------------------

constexpr VkQueueFlags graphics = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
// compute has no graphics bit, so a family with these flags can never be chosen, whatever it
// reports about presenting.
constexpr VkQueueFlags compute = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
// The extensions a FakeDevice reports by default. Cases drop entries from this list to show that
// such a device is skipped.
const std::vector<std::string> all_extensions = {"VK_KHR_maintenance1", "VK_KHR_swapchain",
                                                 "VK_KHR_push_descriptor"};

// A fabricated device: its families' flags, which of them can present, its
// extensions, and whether the driver fails to list those.
struct FakeDevice {
    // One entry per queue family. presents is indexed the same way and is read with .at only for
    // families the walk asks about.
    std::vector<VkQueueFlags> families;
    std::vector<bool> presents;
    std::vector<std::string> extensions = all_extensions;
    bool extensions_fail = false;
};

// One present-support query, recorded as device index and family index, so the tests can check
// which queries were made and in what order.
struct Asked {
    std::size_t device;
    std::uint32_t family;
    bool operator==(const Asked&) const = default;
};

struct ChoiceCase {
    const char* name;
    std::vector<FakeDevice> devices;
    DeviceChoice expected;
    // An empty list here means no query was ever made.
    std::vector<Asked> asked;            // the support queries, in order
    std::vector<std::size_t> described;  // the devices described, in order
};

// Adapts a list of FakeDevices to choose_device's two callbacks. describe builds a DeviceCandidate
// from the device's families and extensions, and the present query looks up presents. asked and
// described may be null when only the outcome matters.
DeviceChoice run_choice(const std::vector<FakeDevice>& devices, std::vector<Asked>* asked,
                        std::vector<std::size_t>* described = nullptr) {
    return choose_device(
        devices.size(),
        [&](std::size_t index) {
            if (described) described->push_back(index);
            const FakeDevice& d = devices.at(index);
            DeviceCandidate c;
            for (VkQueueFlags flags : d.families)
                c.queue_families.push_back(VkQueueFamilyProperties{flags, 1, 0, {1, 1, 1}});
            // The real description stops here through the same helper.
            check(d.extensions_fail ? VK_ERROR_OUT_OF_HOST_MEMORY : VK_SUCCESS,
                  "Failed to enumerate device extensions");
            c.extensions = d.extensions;
            return c;
        },
        [&](std::size_t device, std::uint32_t family) {
            if (asked) asked->push_back({device, family});
            // Converts the vector<bool> element reference to a plain bool.
            return static_cast<bool>(devices.at(device).presents.at(family));
        });
}

// Traces the walk. In "later graphics family", family 0 is compute and is never asked, family 1
// answers no, and family 2 answers yes, giving {0,2}. In the push-descriptor case, device 0 is
// described but gets no present query, which shows the extensions are checked before any family.
// The walk stops at the first match, so later devices are never described.
TEST(ChooseDevice, TakesTheFirstGraphicsFamilyThatPresents) {
    const std::vector<ChoiceCase> cases = {
        {"one family", {{{graphics}, {true}}}, {0, 0}, {{0, 0}}, {0}},
        {"first of two suitable devices, the second never described",
         {{{graphics}, {true}}, {{graphics}, {true}}},
         {0, 0},
         {{0, 0}},
         {0}},
        {"graphics family without present skipped for a later device",
         {{{graphics}, {false}}, {{graphics}, {true}}, {{graphics}, {true}}},
         {1, 0},
         {{0, 0}, {1, 0}},
         {0, 1}},
        {"later graphics family of the same device",
         {{{compute, graphics, graphics}, {true, false, true}}},
         {0, 2},
         {{0, 1}, {0, 2}},
         {0}},
        {"present-only compute family never chosen nor asked",
         {{{compute, graphics}, {true, false}}, {{graphics}, {true}}},
         {1, 0},
         {{0, 1}, {1, 0}},
         {0, 1}},
        {"device without push descriptors skipped",
         {{{graphics}, {true}, {"VK_KHR_swapchain"}}, {{graphics}, {true}}},
         {1, 0},
         {{1, 0}},
         {0, 1}},
        {"device without swapchain skipped",
         {{{graphics}, {true}, {"VK_KHR_push_descriptor"}}, {{compute, graphics}, {false, true}}},
         {1, 1},
         {{1, 1}},
         {0, 1}},
        {"a later device whose extensions cannot be listed is never reached",
         {{{graphics}, {true}}, {{graphics}, {true}, all_extensions, true}},
         {0, 0},
         {{0, 0}},
         {0}},
    };
    for (const auto& c : cases) {
        std::vector<Asked> asked;
        std::vector<std::size_t> described;
        // Each case checks the result together with the exact queries and descriptions, so a
        // correct result reached by a different walk still fails.
        EXPECT_EQ(run_choice(c.devices, &asked, &described), c.expected) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
        EXPECT_EQ(described, c.described) << c.name;
    }
}

// The first case fails present on device 0, and the second lacks required extensions on device 0.
// Either way the walk goes on to device 1, whose listing fails. In the third case the failing
// device comes first. The message is the check text, then ": " and the result name.
TEST_F(DeathTest, ExtensionListingFailureOfAReachedDeviceStops) {
    // The walk reaches the failing device: after one without present support or
    // without a required extension, or as the first device.
    const std::vector<std::vector<FakeDevice>> cases = {
        {{{graphics}, {false}}, {{graphics}, {true}, all_extensions, true}},
        {{{graphics}, {true}, {"VK_KHR_swapchain"}}, {{graphics}, {true}, all_extensions, true}},
        {{{graphics}, {true}, all_extensions, true}, {{graphics}, {true}}},
    };
    for (const auto& devices : cases)
        EXPECT_EXIT(run_choice(devices, nullptr), ::testing::ExitedWithCode(101),
                    "^Failed to enumerate device extensions: VK_ERROR_OUT_OF_HOST_MEMORY\n    at ");
}

// Cases, in order: no devices at all; graphics without present; compute only; no extensions; and a
// compute family that presents while graphics does not, next to a device missing extensions.
TEST_F(DeathTest, NothingSuitableStops) {
    const std::vector<std::vector<FakeDevice>> cases = {
        {},
        {{{graphics}, {false}}},
        {{{compute}, {true}}},
        {{{graphics}, {true}, {}}},
        {{{graphics, compute}, {false, true}}, {{graphics}, {true}, {"VK_KHR_swapchain"}}},
    };
    for (const auto& devices : cases)
        EXPECT_EXIT(run_choice(devices, nullptr), ::testing::ExitedWithCode(101),
                    "^Couldn't find a suitable device.\n    at ");
}

// ---- enumeration -------------------------------------------------------------

TEST(Enumerate, RepeatsBothCallsWhileTheFillSaysIncomplete) {
    // The list grows between the count and the fill twice, then settles.
    std::vector<int> source = {1, 2};
    int count_calls = 0;
    int fill_calls = 0;
    // The 99 already in out must not survive: the result holds only what the last fill wrote.
    std::vector<int> out = {99};
    const VkResult result = enumerate<int>(
        [&](std::uint32_t* count, int* data) {
            if (data == nullptr) {
                ++count_calls;
                *count = static_cast<std::uint32_t>(source.size());
                return VK_SUCCESS;
            }
            ++fill_calls;
            if (fill_calls <= 2) {
                source.push_back(static_cast<int>(source.size()) + 1);
                for (std::uint32_t i = 0; i < *count; ++i) data[i] = source[i];
                return VK_INCOMPLETE;
            }
            *count = static_cast<std::uint32_t>(source.size());
            for (std::uint32_t i = 0; i < *count; ++i) data[i] = source[i];
            return VK_SUCCESS;
        },
        out);
    EXPECT_EQ(result, VK_SUCCESS);
    EXPECT_EQ(count_calls, 3);
    EXPECT_EQ(fill_calls, 3);
    EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
}

// A failure from the count call is returned without any fill. A failure from the fill, after a
// good count, is returned as it is.
TEST(Enumerate, HandsBackTheFirstFailure) {
    const std::vector<std::pair<bool, VkResult>> cases = {{true, VK_ERROR_OUT_OF_HOST_MEMORY},
                                                          {false, VK_ERROR_SURFACE_LOST_KHR}};
    for (const auto& [fail_count, failure] : cases) {
        std::vector<int> out;
        const VkResult result = enumerate<int>(
            [&](std::uint32_t* count, int* data) {
                if (data == nullptr) {
                    *count = 3;
                    return fail_count ? failure : VK_SUCCESS;
                }
                return failure;
            },
            out);
        EXPECT_EQ(result, failure);
    }
}

// ---- names ------------------------------------------------------------------

TEST(Names, HandlesResultsFormatsAndColorSpaces) {
    // Handles are printed as lowercase hex with 0x. A dispatchable handle, which is a pointer,
    // goes through the same form, and zero prints as "0x0".
    EXPECT_EQ(handle_text(std::uint64_t{0x55ae209950f0}), "0x55ae209950f0");
    EXPECT_EQ(handle_text(std::uint64_t{0}), "0x0");
    EXPECT_EQ(handle_text(reinterpret_cast<VkInstance>(std::uintptr_t{0xABC})), "0xabc");

    EXPECT_EQ(result_name(VK_SUCCESS), "VK_SUCCESS");
    EXPECT_EQ(result_name(VK_ERROR_OUT_OF_DATE_KHR), "VK_ERROR_OUT_OF_DATE_KHR");
    EXPECT_EQ(result_name(VK_ERROR_EXTENSION_NOT_PRESENT), "VK_ERROR_EXTENSION_NOT_PRESENT");
    EXPECT_EQ(result_name(VK_SUBOPTIMAL_KHR), "VK_SUBOPTIMAL_KHR");
    // A value with no known name falls back to its decimal number.
    EXPECT_EQ(result_name(static_cast<VkResult>(-12345)), "-12345");

    // Format names lose the VK_FORMAT_ prefix. Colour-space names lose VK_COLOR_SPACE_ and _KHR
    // but keep _EXT, as HDR10_ST2084_EXT shows.
    EXPECT_EQ(format_name(VK_FORMAT_R8G8B8A8_UNORM), "R8G8B8A8_UNORM");
    EXPECT_EQ(format_name(VK_FORMAT_B8G8R8A8_SRGB), "B8G8R8A8_SRGB");
    EXPECT_EQ(format_name(VK_FORMAT_UNDEFINED), "UNDEFINED");
    EXPECT_EQ(format_name(static_cast<VkFormat>(4242)), "4242");
    EXPECT_EQ(color_space_name(VK_COLOR_SPACE_SRGB_NONLINEAR_KHR), "SRGB_NONLINEAR");
    EXPECT_EQ(color_space_name(VK_COLOR_SPACE_HDR10_ST2084_EXT), "HDR10_ST2084_EXT");
    EXPECT_EQ(color_space_name(static_cast<VkColorSpaceKHR>(77)), "77");

    EXPECT_EQ(surface_format_text({VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}),
              "SurfaceFormatKHR { format: R8G8B8A8_UNORM, color_space: SRGB_NONLINEAR }");
    EXPECT_EQ(surface_format_text({static_cast<VkFormat>(4242), static_cast<VkColorSpaceKHR>(77)}),
              "SurfaceFormatKHR { format: 4242, color_space: 77 }");
}

// A successful check returns normally. A failure stops with code 101, printing the message, ": "
// and the result name, or only the result name when no message is given.
TEST_F(DeathTest, CheckStopsWithMessageAndResult) {
    check(VK_SUCCESS, "Never");
    EXPECT_EXIT(check(VK_ERROR_DEVICE_LOST, "Failed to create fence"), ::testing::ExitedWithCode(101),
                "^Failed to create fence: VK_ERROR_DEVICE_LOST\n    at ");
    EXPECT_EXIT(check(VK_ERROR_OUT_OF_HOST_MEMORY), ::testing::ExitedWithCode(101),
                "^VK_ERROR_OUT_OF_HOST_MEMORY\n    at ");
}

// ---- swapchain choices --------------------------------------------------------

constexpr VkSurfaceFormatKHR rgba_unorm{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
constexpr VkSurfaceFormatKHR bgra_unorm{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
constexpr VkSurfaceFormatKHR bgra_srgb{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
constexpr VkSurfaceFormatKHR rgba_unorm_p3{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT};
constexpr VkSurfaceFormatKHR bgra_unorm_p3{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT};
constexpr VkSurfaceFormatKHR rgb10{VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT};

// The first choice is R8G8B8A8_UNORM in SRGB_NONLINEAR anywhere in the list, then B8G8R8A8_UNORM
// in SRGB_NONLINEAR, and otherwise the first entry. A matching format in another colour space does
// not count; in the P3 cases the first entry is chosen instead.
TEST(ChooseSurfaceFormat, PrefersUnormSrgbNonlinear) {
    struct Case {
        const char* name;
        std::vector<VkSurfaceFormatKHR> formats;
        VkSurfaceFormatKHR expected;
    };
    const std::vector<Case> cases = {
        {"RGBA wins over an earlier BGRA", {bgra_unorm, rgba_unorm}, rgba_unorm},
        {"the driver here: sRGB first, then BGRA UNORM", {bgra_srgb, bgra_unorm}, bgra_unorm},
        {"RGBA only in another colour space, BGRA UNORM later", {rgba_unorm_p3, bgra_srgb, bgra_unorm}, bgra_unorm},
        {"RGBA only in another colour space: the first entry", {rgb10, rgba_unorm_p3}, rgb10},
        {"BGRA UNORM only in another colour space: the first entry", {bgra_srgb, bgra_unorm_p3}, bgra_srgb},
        {"one entry", {rgb10}, rgb10},
    };
    for (const auto& c : cases) {
        const VkSurfaceFormatKHR chosen = choose_surface_format(c.formats);
        EXPECT_EQ(chosen.format, c.expected.format) << c.name;
        EXPECT_EQ(chosen.colorSpace, c.expected.colorSpace) << c.name;
    }
}

// An empty list has no first entry to fall back on, so it stops the process with code 101.
TEST_F(DeathTest, NoSurfaceFormatStops) {
    EXPECT_EXIT(choose_surface_format({}), ::testing::ExitedWithCode(101), "^No surface format found\n    at ");
}

// The requested mode is used when it is offered. Otherwise the result is FIFO, even when the list
// is empty or does not contain FIFO.
TEST(ChoosePresentMode, TakesTheRequestedModeOrFifo) {
    struct Case {
        std::vector<VkPresentModeKHR> offered;
        VkPresentModeKHR requested;
        VkPresentModeKHR expected;
    };
    const std::vector<Case> cases = {
        {{VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR},
         VK_PRESENT_MODE_IMMEDIATE_KHR,
         VK_PRESENT_MODE_IMMEDIATE_KHR},
        {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR}, VK_PRESENT_MODE_IMMEDIATE_KHR,
         VK_PRESENT_MODE_FIFO_KHR},
        {{VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR}, VK_PRESENT_MODE_FIFO_KHR,
         VK_PRESENT_MODE_FIFO_KHR},
        {{VK_PRESENT_MODE_MAILBOX_KHR}, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_MAILBOX_KHR},
        {{}, VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_present_mode(c.offered, c.requested), c.expected);
}

// Only the three extents are filled in; every other capability stays zero.
VkSurfaceCapabilitiesKHR capabilities(VkExtent2D current, VkExtent2D min, VkExtent2D max) {
    VkSurfaceCapabilitiesKHR caps{};
    caps.currentExtent = current;
    caps.minImageExtent = min;
    caps.maxImageExtent = max;
    return caps;
}

// A current extent of 0xFFFFFFFF in both sides means the swapchain decides the size. Then each
// side of the window is clamped on its own, for example {50,900} within 100..800 becomes
// {100,800}. Any other current extent is used as it is, and the window is ignored.
TEST(ChooseExtent, UsesCurrentExtentOrTheWindowWithinTheLimits) {
    constexpr std::uint32_t any = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        VkSurfaceCapabilitiesKHR caps;
        VkExtent2D window;
        VkExtent2D expected;
    };
    const std::vector<Case> cases = {
        {"current extent as reported", capabilities({1280, 720}, {1, 1}, {16384, 16384}), {1920, 1080}, {1280, 720}},
        {"left to the swapchain: the window", capabilities({any, any}, {1, 1}, {16384, 16384}), {1920, 1080},
         {1920, 1080}},
        {"window clamped down", capabilities({any, any}, {1, 1}, {1024, 768}), {1920, 1080}, {1024, 768}},
        {"window clamped up", capabilities({any, any}, {64, 64}, {4096, 4096}), {0, 10}, {64, 64}},
        {"each side on its own", capabilities({any, any}, {100, 100}, {800, 800}), {50, 900}, {100, 800}},
    };
    for (const auto& c : cases) {
        const VkExtent2D extent = choose_extent(c.caps, c.window.width, c.window.height);
        EXPECT_EQ(extent.width, c.expected.width) << c.name;
        EXPECT_EQ(extent.height, c.expected.height) << c.name;
    }
}

// The minimum plus one, capped at the maximum, with a maximum of 0 meaning no cap. For example,
// 2..0 gives 3, 3..3 gives 3 and 1..2 gives 2.
TEST(ChooseImageCount, OneMoreThanTheMinimumWithinTheMaximum) {
    struct Case {
        std::uint32_t min, max, expected;
    };
    const std::vector<Case> cases = {{2, 0, 3}, {3, 0, 4}, {3, 3, 3}, {2, 3, 3}, {2, 8, 3}, {1, 2, 2}};
    for (const auto& c : cases) {
        VkSurfaceCapabilitiesKHR caps{};
        caps.minImageCount = c.min;
        caps.maxImageCount = c.max;
        EXPECT_EQ(choose_image_count(caps), c.expected) << c.min << ".." << c.max;
    }
}

// Identity is chosen whenever it is among the supported transforms, even if the current transform
// is a rotation. Otherwise the current transform is kept.
TEST(ChoosePreTransform, IdentityWhenSupportedElseCurrent) {
    struct Case {
        VkSurfaceTransformFlagsKHR supported;
        VkSurfaceTransformFlagBitsKHR current;
        VkSurfaceTransformFlagBitsKHR expected;
    };
    const std::vector<Case> cases = {
        {VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR,
         VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR},
        {VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR | VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR,
         VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR},
        {VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR | VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR,
         VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR, VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR},
    };
    for (const auto& c : cases) {
        VkSurfaceCapabilitiesKHR caps{};
        caps.supportedTransforms = c.supported;
        caps.currentTransform = c.current;
        EXPECT_EQ(choose_pre_transform(caps), c.expected);
    }
}

// VK_SUCCESS and VK_SUBOPTIMAL_KHR return normally. Every other result stops with code 101 and the
// given message, including VK_TIMEOUT, which is not an error code.
TEST_F(DeathTest, PresentationAcceptsSuccessAndSuboptimalOnly) {
    check_presentation(VK_SUCCESS, "Failed to present queue");
    check_presentation(VK_SUBOPTIMAL_KHR, "Failed to acquire next image");
    EXPECT_EXIT(check_presentation(VK_ERROR_OUT_OF_DATE_KHR, "Failed to acquire next image"),
                ::testing::ExitedWithCode(101), "^Failed to acquire next image: VK_ERROR_OUT_OF_DATE_KHR\n    at ");
    EXPECT_EXIT(check_presentation(VK_TIMEOUT, "Failed to acquire next image"), ::testing::ExitedWithCode(101),
                "^Failed to acquire next image: VK_TIMEOUT\n    at ");
    EXPECT_EXIT(check_presentation(VK_ERROR_SURFACE_LOST_KHR, "Failed to present queue"),
                ::testing::ExitedWithCode(101), "^Failed to present queue: VK_ERROR_SURFACE_LOST_KHR\n    at ");
}

// ---- debug callback -------------------------------------------------------------

struct CallbackCase {
    VkDebugUtilsMessageSeverityFlagBitsEXT severity;
    VkDebugUtilsMessageTypeFlagsEXT types;
    log::Level level;
    const char* target;
    const char* message;
};

constexpr auto general = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
constexpr auto validation = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
constexpr auto performance = VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;

// EXPECT_NONFATAL_FAILURE cannot refer to local variables, so the case under test is passed
// through this global. It is set before each call.
const CallbackCase* current_case = nullptr;

VkBool32 call_with_current_case() {
    VkDebugUtilsMessengerCallbackDataEXT data{};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessage = "text";
    // The message text is always "text" and no user data is passed, so only severity and type vary
    // between cases.
    return debug_callback(current_case->severity, current_case->types, &data, nullptr);
}

// Verbose maps to Debug, Info to Info, Warning to Warn and Error to Error. "[Validation] " is
// added only when validation is the only type bit set. The two cast severities map to Warn, go to
// the ruv::vulkan::instance target, and get an extra leading space.
TEST(DebugCallback, LevelTargetAndPrefixFollowSeverityAndType) {
    auto& capture = testing::LogCapture::install();
    const std::vector<CallbackCase> cases = {
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, general, log::Level::Debug, "ruv::vulkan", "text"},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, validation, log::Level::Info, "ruv::vulkan",
         "[Validation] text"},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, general, log::Level::Warn, "ruv::vulkan", "text"},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, validation, log::Level::Warn, "ruv::vulkan",
         "[Validation] text"},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, validation, log::Level::Error, "ruv::vulkan",
         "[Validation] text"},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, validation | performance, log::Level::Error, "ruv::vulkan",
         "text"},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, performance, log::Level::Info, "ruv::vulkan", "text"},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, 0, log::Level::Info, "ruv::vulkan", "text"},
        {static_cast<VkDebugUtilsMessageSeverityFlagBitsEXT>(0x2), general, log::Level::Warn,
         "ruv::vulkan::instance", " text"},
        {static_cast<VkDebugUtilsMessageSeverityFlagBitsEXT>(0x1100), validation, log::Level::Warn,
         "ruv::vulkan::instance", "[Validation]  text"},
    };
    for (const auto& c : cases) {
        // Cleared before each case, so the captured lines hold only this call's record.
        capture.clear();
        current_case = &c;
        // The test logger turns a validation error into a test failure: here it is expected.
        if (c.level == log::Level::Error && std::string_view(c.message).starts_with("[Validation]"))
            EXPECT_NONFATAL_FAILURE(EXPECT_EQ(call_with_current_case(), VK_FALSE), "validation error");
        else
            EXPECT_EQ(call_with_current_case(), VK_FALSE);
        const auto lines = capture.lines();
        // ASSERT stops this test when the count is wrong, before lines[0] is read.
        ASSERT_EQ(lines.size(), 1u) << c.message;
        EXPECT_EQ(lines[0].level, c.level) << c.message;
        EXPECT_EQ(lines[0].target, c.target) << c.message;
        EXPECT_EQ(lines[0].message, c.message);
    }
}

// Multi-byte UTF-8 text in two-, three- and four-byte sequences must reach the log unchanged.
TEST(DebugCallback, KeepsMultiByteText) {
    auto& capture = testing::LogCapture::install();
    capture.clear();
    VkDebugUtilsMessengerCallbackDataEXT data{};
    data.pMessage = "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80";
    debug_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, general, &data, nullptr);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, data.pMessage);
}

// A stray byte, a cut-off sequence, an overlong form and an encoded surrogate each stop the
// process with code 101 instead of being logged.
TEST_F(DeathTest, InvalidUtf8MessageStops) {
    for (const char* text : {"bad \xff byte", "cut \xc3", "overlong \xc0\xaf", "surrogate \xed\xa0\x80"}) {
        VkDebugUtilsMessengerCallbackDataEXT data{};
        data.pMessage = text;
        EXPECT_EXIT(debug_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, general, &data, nullptr),
                    ::testing::ExitedWithCode(101), "^Debug message is not valid UTF-8\n    at ");
    }
}

}  // namespace
}  // namespace ruv::vulkan
