// The demo engine against a real renderer (lavapipe, harness X server): set-up
// checks and stops, what each frame records as seen by test shaders read back
// from the GPU, and the teardown order.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pexa/src/app/app.hpp"
#include "pexa/src/app/draw_orch.hpp"
#include "pexa/tests/engine_readback.hpp"
#include "ruv/src/graphics/renderer.hpp"
#include "ruv/src/platform/event_loop_proxy.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/src/vulkan/image.hpp"
#include "ruv/src/vulkan/swapchain.hpp"
#include "ruv/tests/renderer_test_window.hpp"
#include "ruv/tests/support/log_capture.hpp"

namespace pexa::app {
namespace {

using ruv::graphics::Renderer;
using ruv::testing::LogCapture;
using ruv::testing::TestWindow;
using testing::Pixels;
using Rgba = std::array<std::uint8_t, 4>;

// The set-up stop tests expect this text twice in a child's output: once in the draw_orch log line
// and once more later.
constexpr const char* index_stop = "Image index out of bounds, provide enough image resources";

// Lets the renderer be built without an event loop running.
ruv::app::EventLoopProxy make_proxy() {
    auto queue = std::make_shared<ruv::platform::UserEventQueue<ruv::app::UserEvent>>();
    // No loop runs here: the watcher's posts come straight back.
    queue->closed = true;
    return ruv::app::EventLoopProxy(queue);
}

// A window and the whole renderer on it.
struct Gpu {
    TestWindow window{640, 480};
    Renderer renderer{window.info(), make_proxy(), false};
};

// A single workgroup, whatever the extent.
DispatchConfig one_group() { return DispatchConfig{DispatchConfig::Explicit{1, 1, 1}}; }
DispatchConfig full_screen() { return DispatchConfig{DispatchConfig::FullScreen{}}; }

// A probe pass dispatched as one workgroup with the given image indices.
PassConfig probe(std::vector<std::uint32_t> inputs, std::vector<std::uint32_t> outputs) {
    return PassConfig{"data/probe.comp", std::move(inputs), std::move(outputs), one_group()};
}

// Runs init, then `frames` frames, then waits for the GPU.
void run_frames(Renderer& renderer, App& app, int frames) {
    // Waiting for the device makes the frames' GPU work finish before any readback.
    for (int i = 0; i < frames; ++i) renderer.draw(app);
    renderer.device()->wait_idle();
}

// The probe stores the frame time as raw float bits in a pixel word; this turns the word back into
// the float.
float bits_float(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

class EngineTest : public ::testing::Test {
protected:
    // Installed once for the suite, so the teardown test can read the messages logged by images.
    static void SetUpTestSuite() { LogCapture::install(); }
    // The "threadsafe" style re-runs the test binary for each death test, so the child does not
    // inherit the parent's threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// ---------------------------------------------------------------- pure pieces

struct CountCase {
    std::uint32_t width, height;
    GroupCounts expected;
};

TEST(EngineGroupCounts, FullScreenCountsFollowTheExtent) {
    // Each side is divided by 32 and rounded up; z is 1 in every full-screen case. For example,
    // 1921 gives 61, 1080 gives 34 (33.75 rounded up), and 0 gives 0.
    const std::vector<CountCase> cases{
        {1920, 1080, {60, 34, 1}}, {1921, 1080, {61, 34, 1}}, {32, 32, {1, 1, 1}},  {33, 1, {2, 1, 1}},
        {2560, 1440, {80, 45, 1}}, {2880, 1620, {90, 51, 1}}, {0, 0, {0, 0, 1}},    {31, 64, {1, 2, 1}},
        {640, 480, {20, 15, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(group_counts(full_screen(), {c.width, c.height}), c.expected) << c.width << "x" << c.height;
    }
    // Explicit counts pass through whatever the extent.
    EXPECT_EQ(group_counts(DispatchConfig{DispatchConfig::Explicit{3, 4, 5}}, {1920, 1080}), (GroupCounts{3, 4, 5}));
}

TEST(EngineGroupCounts, FloatRuleMatchesIntegerCeilingBelowTwoToTheTwentyFour) {
    // Checks the float rule against integer ceiling division on values up to 2^24 - 1.
    for (std::uint32_t s : {1u, 31u, 32u, 33u, 1000u, 65535u, 16777215u})
        EXPECT_EQ(full_screen_group_count(s), (s + 31) / 32) << s;
    // Above 2^24 the 32-bit float rounds the side first.
    EXPECT_EQ(full_screen_group_count(4294967295u), 134217728u);
}

TEST(EngineShaderInterface, MacrosAndPushConstants) {
    // The shader macros are the image count and a workgroup size of 32, both as strings.
    EXPECT_EQ(shader_macros(3), (ruv::vulkan::MacroMap{{"NUM_IMAGES", "3"}, {"WORKGROUP_SIZE", "32"}}));
    EXPECT_EQ(shader_macros(10).at("NUM_IMAGES"), "10");
    // first_index gives -1 for an empty list. 4294967295 also reads as -1, the same as no index.
    EXPECT_EQ(first_index({}), -1);
    EXPECT_EQ(first_index({5, 0}), 5);
    EXPECT_EQ(first_index({4294967295u}), -1);
    // 3 s plus 500000000 ns is 3.5 s as a float.
    EXPECT_EQ(render_clock_seconds(std::chrono::seconds(3) + std::chrono::nanoseconds(500000000)), 3.5f);
    EXPECT_EQ(render_clock_seconds(std::chrono::nanoseconds(0)), 0.0f);
}

TEST(EngineApp, RunCopiesNothingItDoesNotNeedAndDestroysBeforeInitQuietly) {
    // Construction only stores the configs: no stream, sink, layout, images or passes exist until
    // init. Destroying such an App must not stop.
    DrawConfig draw{{probe({}, {0})}, {ImageConfig{}}};
    AudioConfig audio{AudioConfig::File{"some/music.flac"}};
    {
        App app(std::move(draw), audio);
        EXPECT_EQ(std::get<AudioConfig::File>(app.audio_config.value).path, "some/music.flac");
        EXPECT_FALSE(app.output_stream);
        EXPECT_FALSE(app.sink);
        EXPECT_FALSE(app.descriptor_set_layout);
        EXPECT_FALSE(app.images.has_value());
        EXPECT_FALSE(app.passes.has_value());
    }
    // The caller's copy is its own.
    EXPECT_EQ(std::get<AudioConfig::File>(audio.value).path, "some/music.flac");
}

// ---------------------------------------------------------------- set-up stops

struct StopCase {
    const char* name;
    DrawConfig draw;
};

// Each case runs in its own death-test child and must exit with 101. The pattern expects the
// draw_orch log line with the index message, and the message again later.
TEST_F(EngineTest, IndexChecksStopSetUp) {
    const std::vector<ImageConfig> three(3);
    std::vector<StopCase> cases;
    cases.push_back({"no images, no outputs", DrawConfig{{}, {}}});
    cases.push_back({"no images, a pass without outputs", DrawConfig{{probe({}, {})}, {}}});
    cases.push_back({"output equal to the image count", DrawConfig{{probe({}, {3})}, three}});
    cases.push_back({"a later output out of range", DrawConfig{{probe({}, {0, 7})}, three}});
    cases.push_back({"largest unsigned output", DrawConfig{{probe({}, {4294967295u})}, three}});
    cases.push_back({"out-of-range output of a later pass", DrawConfig{{probe({}, {0}), probe({}, {2, 3})}, three}});
    // Inputs are checked as well: a shader would read outside its array.
    cases.push_back({"input out of range", DrawConfig{{probe({7}, {0})}, three}});
    cases.push_back({"a later input out of range", DrawConfig{{probe({0, 3}, {0})}, three}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Gpu is built inside the lambda, so each child makes its own window and renderer.
        const auto init = [&c] {
            Gpu gpu;
            App app(std::move(c.draw), AudioConfig{});
            app.init(gpu.renderer);
        };
        EXPECT_EXIT(init(), ::testing::ExitedWithCode(101),
            std::string("\\[log 1 pexa::app::draw_orch\\] ") + index_stop + ".*" + index_stop);
    }
}

TEST_F(EngineTest, HighestIndexInRangePasses) {
    Gpu gpu;
    // Index 2 is the highest valid index for three images, both as an input and among the outputs,
    // so set-up must go through.
    App app(DrawConfig{{PassConfig{"data/fill.comp", {2}, {2, 0, 1}, full_screen()}}, std::vector<ImageConfig>(3)},
            AudioConfig{});
    app.init(gpu.renderer);
    ASSERT_TRUE(app.passes.has_value());
    EXPECT_EQ(app.passes->size(), 1u);
    gpu.renderer.device()->wait_idle();
}

TEST_F(EngineTest, SecondOfFivePassesFailingStopsBeforeTheRest) {
    // Passes three to five name files that do not exist: compiling any of them
    // would stop with a different message.
    const auto init_five = [] {
        Gpu gpu;
        DrawConfig draw{{PassConfig{"data/fill.comp", {}, {0}, full_screen()},
                         PassConfig{"data/broken.comp", {}, {0}, full_screen()},
                         PassConfig{"data/missing_3.comp", {}, {0}, full_screen()},
                         PassConfig{"data/missing_4.comp", {}, {0}, full_screen()},
                         PassConfig{"data/missing_5.comp", {}, {0}, full_screen()}},
                        {ImageConfig{}}};
        App app(std::move(draw), AudioConfig{});
        app.init(gpu.renderer);
    };
    EXPECT_EXIT(init_five(), ::testing::ExitedWithCode(101),
        "Compiled shader code: \"data/fill.comp\".*Created compute pipeline: .*"
        "Failed to create shader pass: ShaderCompilation\\(\"[^\n]*broken.comp:4: error: [^\n]*this_is_not_glsl");
}

TEST_F(EngineTest, NoPassesStillClearsAndShowsTheLastImage) {
    Gpu gpu;
    // 0.2, 0.4 and 0.6 scale by 255 to 51, 102 and 153.
    App app(DrawConfig{{}, {ImageConfig{{{0.0f, 0.0f, 0.0f}}}, ImageConfig{{{0.2f, 0.4f, 0.6f}}}}}, AudioConfig{});
    app.init(gpu.renderer);
    ASSERT_TRUE(app.passes.has_value());
    EXPECT_TRUE(app.passes->empty());
    run_frames(gpu.renderer, app, 3);
    const Pixels last = testing::read_image(gpu.renderer, *app.images->back().image);
    EXPECT_EQ(last.at(0, 0), (Rgba{51, 102, 153, 255}));
    EXPECT_EQ(last.at(639, 479), (Rgba{51, 102, 153, 255}));
}

TEST_F(EngineTest, RecordingWithoutAnythingToShowStops) {
    // Before set-up.
    const auto before_init = [] {
        Gpu gpu;
        App app(DrawConfig{{}, {ImageConfig{}}}, AudioConfig{});
        gpu.renderer.draw(app);
    };
    // An empty pattern accepts any message; only the exit code 101 is checked.
    EXPECT_EXIT(before_init(), ::testing::ExitedWithCode(101), "");
    // An image list emptied behind set-up's back: nothing to copy to the window.
    const auto no_images = [] {
        Gpu gpu;
        App app(DrawConfig{{}, {ImageConfig{}}}, AudioConfig{});
        app.init(gpu.renderer);
        // Clearing the list after init reaches the stop for an image list with nothing to output.
        app.images->clear();
        gpu.renderer.draw(app);
    };
    EXPECT_EXIT(no_images(), ::testing::ExitedWithCode(101), "No images found to output");
}

// ---------------------------------------------------------------- set-up results

TEST_F(EngineTest, SetUpBuildsImagesPassesAndKeys) {
    Gpu gpu;
    // Every image is sized to the swapchain's extent.
    const VkExtent2D extent = gpu.renderer.swapchain()->extent();
    DrawConfig draw{{probe({}, {0}), probe({1}, {2}),
                     PassConfig{"data/fill.comp", {}, {0}, full_screen()},
                     PassConfig{"data/probe.comp", {}, {}, DispatchConfig{DispatchConfig::Explicit{2, 3, 4}}}},
                    {ImageConfig{{{1.0f, 1.0f, 1.0f}}}, ImageConfig{}, ImageConfig{}, ImageConfig{}}};
    App app(std::move(draw), AudioConfig{});
    app.init(gpu.renderer);

    ASSERT_TRUE(app.descriptor_set_layout);
    ASSERT_TRUE(app.images.has_value());
    ASSERT_EQ(app.images->size(), 4u);
    for (const auto& entry : *app.images) {
        EXPECT_EQ(entry.image->width(), extent.width);
        EXPECT_EQ(entry.image->height(), extent.height);
    }
    // A clear colour is kept only where the config gives one.
    EXPECT_TRUE(app.images->at(0).config.clear_color.has_value());
    EXPECT_FALSE(app.images->at(1).config.clear_color.has_value());

    ASSERT_TRUE(app.passes.has_value());
    ASSERT_EQ(app.passes->size(), 4u);
    const auto& p = *app.passes;
    EXPECT_EQ(p[1].input_indices, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(p[1].output_indices, (std::vector<std::uint32_t>{2}));
    // Pass 0 is one group, pass 2 follows the extent, and pass 3 keeps its explicit 2×3×4.
    EXPECT_EQ((GroupCounts{p[0].group_count_x, p[0].group_count_y, p[0].group_count_z}), (GroupCounts{1, 1, 1}));
    EXPECT_EQ((GroupCounts{p[2].group_count_x, p[2].group_count_y, p[2].group_count_z}),
              group_counts(full_screen(), extent));
    EXPECT_EQ((GroupCounts{p[3].group_count_x, p[3].group_count_y, p[3].group_count_z}), (GroupCounts{2, 3, 4}));
    // Three passes from one file: three pipelines under three keys.
    EXPECT_FALSE(p[0].pipeline_key == p[1].pipeline_key);
    EXPECT_FALSE(p[0].pipeline_key == p[3].pipeline_key);
    EXPECT_FALSE(p[1].pipeline_key == p[3].pipeline_key);
    auto& store = gpu.renderer.pipeline_store();
    EXPECT_NE(store.get(p[0].pipeline_key), store.get(p[1].pipeline_key));
    // Every key must resolve to a pipeline in the store.
    for (const auto& pass : p) EXPECT_NE(store.get(pass.pipeline_key), nullptr);
    gpu.renderer.device()->wait_idle();
}

// ---------------------------------------------------------------- frames

// Images: 0 the probes' log (cleared black), 1 cleared, 2 never cleared, 3 cleared and shown.
// Passes: probe(none, none), probe([1,0], [3,2]), probe([0], [1]) made to miss
// in the store, probe([3], [2]), probe(none, [1]).
class EngineFrames : public EngineTest {
protected:
    // Each test gets a fresh window, renderer and App. Pass 2 is then pointed at key {4096, 0},
    // which the store has no pipeline under.
    void SetUp() override {
        EngineTest::SetUp();
        gpu = std::make_unique<Gpu>();
        DrawConfig draw{{probe({}, {}), probe({1, 0}, {3, 2}), probe({0}, {1}), probe({3}, {2}), probe({}, {1})},
                        {ImageConfig{{{0.0f, 0.0f, 0.0f}}}, ImageConfig{{{0.2f, 0.4f, 0.6f}}}, ImageConfig{},
                         ImageConfig{{{0.8f, 0.6f, 0.4f}}}}};
        app = std::make_unique<App>(std::move(draw), AudioConfig{});
        app->init(gpu->renderer);
        // A key the store has no pipeline for: the pass must vanish from the frame.
        app->passes->at(2).pipeline_key = ruv::graphics::PipelineKey{4096, 0};
    }
    // Waits for the GPU, then releases the App before the Gpu whose renderer made its images.
    void TearDown() override {
        gpu->renderer.device()->wait_idle();
        app.reset();
        gpu.reset();
    }
    Pixels read(std::size_t index) { return testing::read_image(gpu->renderer, *app->images->at(index).image); }

    std::unique_ptr<Gpu> gpu;
    std::unique_ptr<App> app;
};

// Each clear component scales by 255: 0.2, 0.4, 0.6 become 51, 102, 153, and 0.8, 0.6, 0.4 become
// 204, 153, 102.
constexpr Rgba black{0, 0, 0, 255};
constexpr Rgba clear1{51, 102, 153, 255};
constexpr Rgba clear3{204, 153, 102, 255};
// The expected values below read as the n-th recorded probe leaving red n at pixel (5,5) of its
// first output.
Rgba marker(std::uint8_t n) { return {n, 0, 0, 255}; }

TEST_F(EngineFrames, PassesRunInOrderWithTheirPushConstantsAndSeeEveryImage) {
    const auto before = std::chrono::steady_clock::now();
    run_frames(gpu->renderer, *app, 4);
    const float ceiling =
        render_clock_seconds(std::chrono::steady_clock::now() - gpu->renderer.start_time());
    const float floor = render_clock_seconds(before - gpu->renderer.start_time());

    // In image 0, the checks read the probe count at (0, 0) in red. Row y holds probe y: time bits
    // at x = 0, first input at 1, first output at 2, and pixel (5,5) of images 0 to 3 at x = 3 to
    // 6.
    const Pixels log = read(0);
    // Four probes were recorded; the one without a pipeline was not.
    EXPECT_EQ(log.at(0, 0)[0], 4);
    EXPECT_EQ(log.at(0, 5), black) << "a fifth probe ran";

    struct Row {
        std::int32_t input, output;
        Rgba seen0, seen1, seen2, seen3;  // pixel (5,5) of every image, in array order
    };
    // Image 2 already shows marker(3) before any probe this frame, because it is never cleared and
    // keeps the previous frame's mark. Image 3 turns to marker(2) only after the second probe
    // writes to it.
    const std::vector<Row> rows{
        {-1, -1, black, clear1, marker(3), clear3},
        {1, 3, black, clear1, marker(3), clear3},
        {3, 2, black, clear1, marker(3), marker(2)},
        {-1, 1, black, clear1, marker(3), marker(2)},
    };
    // Row 1's time is the reference every later row must equal.
    const std::uint32_t time_bits = log.word(0, 1);
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE("probe row " + std::to_string(r + 1));
        const std::uint32_t y = r + 1;
        EXPECT_EQ(log.word(0, y), time_bits) << "every pass of a frame gets the same time";
        EXPECT_EQ(static_cast<std::int32_t>(log.word(1, y)), rows[r].input);
        EXPECT_EQ(static_cast<std::int32_t>(log.word(2, y)), rows[r].output);
        EXPECT_EQ(log.at(3, y), rows[r].seen0);
        EXPECT_EQ(log.at(4, y), rows[r].seen1);
        EXPECT_EQ(log.at(5, y), rows[r].seen2);
        EXPECT_EQ(log.at(6, y), rows[r].seen3);
    }
    const float time = bits_float(time_bits);
    // The frame time must fall between the clock readings taken before and after the frames.
    EXPECT_GE(time, floor);
    EXPECT_LE(time, ceiling);

    // Cleared images are (r, g, b, 1) again every frame; the passes' marks sit on top.
    const Pixels image1 = read(1);
    // The checks expect green at (0,0) one above the clear value (103 rather than 102) after the
    // clear. (5,5) holds the last mark, and untouched pixels show the plain clear colour.
    EXPECT_EQ(image1.at(5, 5), marker(4));
    EXPECT_EQ(image1.at(0, 0), (Rgba{51, 103, 153, 255}));
    EXPECT_EQ(image1.at(100, 100), clear1);
    const Pixels image3 = read(3);
    EXPECT_EQ(image3.at(5, 5), marker(2));
    EXPECT_EQ(image3.at(0, 0), (Rgba{204, 154, 102, 255}));
    EXPECT_EQ(image3.at(639, 479), clear3);
}

TEST_F(EngineFrames, UnclearedImageKeepsItsContentAcrossFrames) {
    run_frames(gpu->renderer, *app, 2);
    // Image 2 is never cleared, so its green at (0,0) carries over across frames.
    const std::uint8_t first = read(2).at(0, 0)[1];
    run_frames(gpu->renderer, *app, 5);
    const std::uint8_t later = read(2).at(0, 0)[1];
    // The cast to uint8 keeps the difference correct even if green wraps past 255.
    EXPECT_EQ(static_cast<std::uint8_t>(later - first), 5);
}

TEST_F(EngineFrames, TimeAdvancesBetweenFrames) {
    run_frames(gpu->renderer, *app, 1);
    const float t1 = bits_float(read(0).word(0, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    run_frames(gpu->renderer, *app, 1);
    const float t2 = bits_float(read(0).word(0, 1));
    // A 30 ms sleep against a required gain of more than 20 ms leaves 10 ms of slack.
    EXPECT_GT(t2, t1 + 0.02f);
}

TEST_F(EngineTest, FullScreenPassCoversEveryPixelOfItsImage) {
    Gpu gpu;
    App app(DrawConfig{{PassConfig{"data/fill.comp", {}, {0}, full_screen()}}, {ImageConfig{{{0.0f, 0.0f, 1.0f}}}}},
            AudioConfig{});
    app.init(gpu.renderer);
    run_frames(gpu.renderer, app, 2);
    const Pixels pixels = testing::read_image(gpu.renderer, *app.images->front().image);
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < pixels.height; ++y)
        for (std::uint32_t x = 0; x < pixels.width; ++x)
            if (pixels.at(x, y) != Rgba{static_cast<std::uint8_t>(x % 256), static_cast<std::uint8_t>(y % 256), 7, 255})
                ++wrong;
    EXPECT_EQ(wrong, 0u);
}

// ---------------------------------------------------------------- teardown

TEST_F(EngineTest, AppTearsDownImagesInListOrderAndLeavesTheLayoutToTheStore) {
    Gpu gpu;
    auto app = std::make_unique<App>(
        DrawConfig{{probe({}, {0})}, {ImageConfig{}, ImageConfig{}, ImageConfig{}, ImageConfig{}}}, AudioConfig{});
    app->init(gpu.renderer);
    run_frames(gpu.renderer, *app, 1);
    // The expected messages are built in list order from each image's handle text.
    std::vector<std::string> expected;
    for (const auto& entry : *app->images)
        expected.push_back("Destroyed image: [" + ruv::vulkan::handle_text(entry.image->image()) + "]");

    auto& capture = LogCapture::install();
    // Drops set-up and frame messages, so only what the reset logs is compared.
    capture.clear();
    app.reset();
    std::vector<std::string> destroyed;
    bool layout_destroyed = false;
    for (const auto& m : capture.messages()) {
        if (m.rfind("Destroyed image: [", 0) == 0) destroyed.push_back(m);
        if (m.rfind("Destroyed descriptor set layout", 0) == 0) layout_destroyed = true;
    }
    EXPECT_EQ(destroyed, expected);
    // Destroying the App must not destroy the descriptor set layout.
    EXPECT_FALSE(layout_destroyed) << "the pipeline store still holds the layout";
}

}  // namespace
}  // namespace pexa::app
