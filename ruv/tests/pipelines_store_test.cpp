// Compute pipelines and the pipeline store with real pipelines on the test
// device, real shader files and a real file watcher.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ruv/src/app/user_event.hpp"
#include "ruv/src/graphics/pipeline_store.hpp"
#include "ruv/src/platform/debug_text.hpp"
#include "ruv/src/vulkan/command_buffer.hpp"
#include "ruv/src/vulkan/command_pool.hpp"
#include "ruv/src/vulkan/compute_pipeline.hpp"
#include "ruv/src/vulkan/descriptor_set_layout.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/tests/support/log_capture.hpp"
#include "ruv/tests/support/temp_dir.hpp"
#include "ruv/tests/support/vulkan_test_device.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ruv::graphics::ComputePipelineConfig;
using ruv::graphics::PipelineKey;
using ruv::graphics::PipelineStore;
using ruv::vulkan::ComputePipeline;
using ruv::vulkan::PipelineError;
using Clock = std::chrono::steady_clock;

using ruv::testing::TempDir;

namespace {

// Smallest valid compute shader; it compiles under any macros the tests pass.
const std::string plain_source = "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n";
// Breaks only the builds that define VARIANT_A.
const std::string breaks_variant_a =
    "#version 450\n#ifdef VARIANT_A\n#error variant a is broken\n#endif\nlayout(local_size_x = 1) in;\nvoid main() {}\n";
// The undeclared name "nope" makes every build fail, and the error text contains that name.
const std::string broken_source = "#version 450\nlayout(local_size_x = 1) in;\nvoid main() { nope = 1; }\n";
// What the demo engine's passes look like: images pushed per dispatch and 12 bytes of push constants.
const std::string pass_source = R"(#version 450
layout(local_size_x = WORKGROUP_SIZE) in;
layout(set = 0, binding = 0, rgba8) uniform image2D images[NUM_IMAGES];
layout(push_constant) uniform Push { float time; int first_in; int first_out; } push;
void EP() { if (push.first_out >= 0) imageStore(images[0], ivec2(gl_GlobalInvocationID.xy), vec4(push.time)); }
)";

using Queue = ruv::platform::UserEventQueue<ruv::app::UserEvent>;

// Each test gets its own event queue and temporary folder, but shares one test device and one
// process-wide log capture.
class Store : public ::testing::Test {
protected:
    void SetUp() override {
        // Death-test children re-execute the binary instead of only forking the process that holds
        // the device and watcher threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The capture is shared across the process, so it is cleared to leave only this test's
        // lines.
        capture().clear();
    }
    static ruv::testing::LogCapture& capture() { return ruv::testing::LogCapture::install(); }
    static const std::shared_ptr<ruv::vulkan::Device>& device() { return ruv::testing::VulkanTestDevice::get().device; }

    // The store posts GlslUpdate events for changed shader files onto this queue through the
    // EventLoopProxy.
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    TempDir dir;

    // Each call builds a separate store on the shared device, posting onto this test's queue.
    PipelineStore make_store() { return PipelineStore(device(), ruv::app::EventLoopProxy(queue)); }

    // Only the path and macros are set; descriptor set layouts and push constant ranges stay empty
    // unless a test adds them.
    static ComputePipelineConfig config(fs::path path, ruv::vulkan::MacroMap macros = {}) {
        ComputePipelineConfig c;
        c.shader_path = std::move(path);
        c.macros = std::move(macros);
        return c;
    }
    // On an error it records the text, then std::get throws std::bad_variant_access, so the test
    // goes no further.
    static PipelineKey key_of(std::variant<PipelineKey, PipelineError> result) {
        if (auto* error = std::get_if<PipelineError>(&result)) ADD_FAILURE() << error->text;
        return std::get<PipelineKey>(result);
    }

    // The queue's mutex is held because the watcher posts from another thread. Every queued event
    // must be a GlslUpdate, or std::get throws.
    std::vector<fs::path> posted() {
        std::lock_guard lock(queue->mutex);
        std::vector<fs::path> out;
        for (const auto& event : queue->events) out.push_back(std::get<ruv::app::UserEvent::GlslUpdate>(event.value).path);
        return out;
    }
    // Polls every 10 ms for up to 15 s and reports whether at least count events arrived; extra
    // events still return true.
    bool wait_posted(std::size_t count, std::chrono::milliseconds limit = 15000ms) {
        const auto until = Clock::now() + limit;
        while (posted().size() < count && Clock::now() < until) std::this_thread::sleep_for(10ms);
        return posted().size() >= count;
    }

    // Keeps only the "ruv::vulkan" lines that begin with the given prefix.
    static std::vector<std::string> vulkan_lines(std::string_view starting) {
        std::vector<std::string> out;
        for (const auto& line : capture().messages("ruv::vulkan"))
            if (line.rfind(starting, 0) == 0) out.push_back(line);
        return out;
    }
};

TEST_F(Store, ComputePipelineLogsItsHandleAndDestroysOnTheLastRelease) {
    const fs::path file = dir.write("a.comp", plain_source);
    auto created = ComputePipeline::create(device(), file, {}, {}, {});
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ComputePipeline>>(created));
    auto pipeline = std::get<std::shared_ptr<ComputePipeline>>(std::move(created));
    EXPECT_EQ(pipeline->bind_point(), VK_PIPELINE_BIND_POINT_COMPUTE);
    EXPECT_NE(pipeline->layout(), VK_NULL_HANDLE);
    const std::string handle = ruv::vulkan::handle_text(pipeline->handle());
    // Creation logs exactly one line, carrying the pipeline handle.
    EXPECT_EQ(vulkan_lines("Created compute pipeline"), std::vector<std::string>{"Created compute pipeline: [" + handle + "]"});

    // as_resource shares ownership of the pipeline. Dropping the typed pointer alone destroys
    // nothing, and the destroy line appears only when the last owner goes.
    std::shared_ptr<ruv::vulkan::Resource> kept = pipeline->as_resource();
    pipeline.reset();
    EXPECT_TRUE(vulkan_lines("Destroyed compute pipeline").empty());
    kept.reset();
    EXPECT_EQ(vulkan_lines("Destroyed compute pipeline"), std::vector<std::string>{"Destroyed compute pipeline: [" + handle + "]"});
    // The shader module is not logged.
    for (const auto& line : capture().messages("ruv::vulkan")) EXPECT_EQ(line.find("shader module"), std::string::npos);
}

TEST_F(Store, ACompileErrorCreatesAndLogsNothing) {
    const fs::path file = dir.write("bad.comp", broken_source);
    const auto created = ComputePipeline::create(device(), file, {}, {}, {});
    ASSERT_TRUE(std::holds_alternative<PipelineError>(created));
    EXPECT_NE(std::get<PipelineError>(created).text.find("nope"), std::string::npos);
    // An unfiltered capture stays empty: a failed compile creates no Vulkan object and logs under
    // no target.
    EXPECT_TRUE(capture().messages().empty());
}

// Indices count successful inserts from 1 with version 1. The failed insert after the third key
// takes no index, so the keys run {1,1} through {5,1}.
TEST_F(Store, KeysCountSuccessfulInsertsAndBadKeysGiveNone) {
    auto store = make_store();
    const fs::path good = dir.write("good.comp", plain_source);
    const fs::path bad = dir.write("bad.comp", broken_source);
    std::vector<PipelineKey> keys;
    for (int i = 0; i < 5; ++i) {
        keys.push_back(key_of(store.insert(config(good))));
        if (i == 2) {
            const auto failed = store.insert(config(bad));
            ASSERT_TRUE(std::holds_alternative<PipelineError>(failed));
            EXPECT_EQ(std::get<PipelineError>(failed).text.rfind("compilation error", 0), 0u);
        }
    }
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(keys[i], (PipelineKey{i + 1, 1}));
        EXPECT_NE(store.get(keys[i]), nullptr);
    }
    // Two inserts of the same file and macros still hold separate pipelines.
    EXPECT_NE(store.get(keys[0]), store.get(keys[1]));
    // Every other key gives null: index 0 or 6, version 0 or 2, or an index far past the end.
    for (const PipelineKey key : {PipelineKey{6, 1}, PipelineKey{0, 1}, PipelineKey{0, 0}, PipelineKey{1, 0},
                                  PipelineKey{1, 2}, PipelineKey{UINT32_MAX, 1}})
        EXPECT_EQ(store.get(key), nullptr) << key.index << "," << key.version;
}

TEST_F(Store, PassShaderWithLayoutsRangesAndMacros) {
    auto store = make_store();
    const fs::path file = dir.write("pass.comp", pass_source);
    // The binding count of 3 matches NUM_IMAGES = 3 given to the shader below.
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 3, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    ComputePipelineConfig c = config(file, {{"NUM_IMAGES", "3"}, {"WORKGROUP_SIZE", "32"}});
    c.descriptor_set_layouts.push_back(ruv::vulkan::DescriptorSetLayout::create_push_descriptor(device(), {&binding, 1}));
    // 12 bytes covers the shader's push block: one float and two ints of 4 bytes each.
    c.push_constant_ranges.push_back({VK_SHADER_STAGE_COMPUTE_BIT, 0, 12});
    const PipelineKey key = key_of(store.insert(std::move(c)));
    EXPECT_NE(store.get(key), nullptr);
}

// A reload rebuilds every entry configured with the changed path, here slots 1 and 3, and logs
// their creation in slot order. Entries with other paths keep their pipelines.
TEST_F(Store, ReloadRebuildsEveryMatchingEntryInSlotOrder) {
    auto store = make_store();
    const fs::path shared = dir.write("shaders/shared.comp", plain_source);
    const fs::path other = dir.write("shaders/other.comp", plain_source);
    const PipelineKey first = key_of(store.insert(config(shared)));
    const PipelineKey unrelated = key_of(store.insert(config(other)));
    const PipelineKey second = key_of(store.insert(config(shared, {{"VARIANT", "2"}})));
    // Held here so no handle is reused while the order is checked.
    const auto old_first = store.get(first), old_unrelated = store.get(unrelated), old_second = store.get(second);

    // A path no entry uses returns no error and rebuilds nothing.
    EXPECT_FALSE(store.reload(dir.path() / "shaders" / "unknown.comp"));
    EXPECT_EQ(store.get(first), old_first);

    capture().clear();
    // A successful reload returns an empty result.
    EXPECT_FALSE(store.reload(shared));
    const auto new_first = store.get(first), new_second = store.get(second);
    EXPECT_NE(new_first, old_first);
    EXPECT_NE(new_second, old_second);
    EXPECT_EQ(store.get(unrelated), old_unrelated);
    const std::string created = "Created compute pipeline: [";
    EXPECT_EQ(vulkan_lines(created),
              (std::vector<std::string>{created + ruv::vulkan::handle_text(new_first->handle()) + "]",
                                        created + ruv::vulkan::handle_text(new_second->handle()) + "]"}));
}

// The rewritten file fails only for the VARIANT_A build. Slots are rebuilt in order, and the
// reload returns at the failing slot's error.
TEST_F(Store, ReloadStopsAtTheFirstCompileError) {
    auto store = make_store();
    const fs::path file = dir.write("variants.comp", plain_source);
    const PipelineKey fine_first = key_of(store.insert(config(file, {{"VARIANT_B", "1"}})));
    const PipelineKey breaks = key_of(store.insert(config(file, {{"VARIANT_A", "1"}})));
    const PipelineKey fine_after = key_of(store.insert(config(file, {{"VARIANT_B", "1"}})));
    const auto old_first = store.get(fine_first), old_breaks = store.get(breaks), old_after = store.get(fine_after);

    dir.write("variants.comp", breaks_variant_a);
    const auto error = store.reload(file);
    ASSERT_TRUE(error);
    EXPECT_NE(error->text.find("variant a is broken"), std::string::npos) << error->text;
    EXPECT_NE(store.get(fine_first), old_first);   // before the failure: rebuilt
    EXPECT_EQ(store.get(breaks), old_breaks);      // failed: kept
    EXPECT_EQ(store.get(fine_after), old_after);   // after it: not looked at
}

// Each case leaves the file missing, not valid UTF-8, or holding a NUL. Every reload returns the
// failure as text and keeps the old pipeline, and a later good save rebuilds it.
TEST_F(Store, AFileCaughtMidSaveIsAnErrorAndThePipelineStays) {
    auto store = make_store();
    const fs::path file = dir.write("x.comp", plain_source);
    const PipelineKey key = key_of(store.insert(config(file)));
    const auto old = store.get(key);
    struct Case {
        std::string contents;  // empty: the file is gone
        std::string expected;
    };
    const Case cases[] = {
        {"", "Failed to read file: " + ruv::debug_text(file) + ": No such file or directory"},
        {"#version 450\n// caf\xe9\nvoid main() {}\n",
         "Failed to read file: " + ruv::debug_text(file) + ": stream did not contain valid UTF-8"},
        {std::string("#version 450\nvoid main() {}\n\0\n", 29), "cannot convert source_text to c string"},
    };
    for (const auto& c : cases) {
        // An empty contents string stands for a deleted file, so the file is removed instead of
        // written.
        if (c.contents.empty())
            fs::remove(file);
        else
            dir.write("x.comp", c.contents);
        const auto error = store.reload(file);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text, c.expected);
        EXPECT_EQ(store.get(key), old);
    }
    dir.write("x.comp", plain_source);
    EXPECT_FALSE(store.reload(file));
    EXPECT_NE(store.get(key), old);
}

// Unlike reload, insert stops the process on an unreadable file. A missing file gives its own "No
// path was found." message, and "(^|\n)" lets other output precede the line.
TEST_F(Store, InsertStopsOnAMissingOrUnreadableFile) {
    const fs::path missing = dir.path() / "missing.comp";
    EXPECT_EXIT(make_store().insert(config(missing)), ::testing::ExitedWithCode(101),
                "(^|\n)No path was found\\. about \\[\"/[^\"]*/missing\\.comp\"\\]\n");
    const fs::path latin1 = dir.write("latin1.comp", "#version 450\n// caf\xe9\nvoid main() {}\n");
    EXPECT_EXIT(make_store().insert(config(latin1)), ::testing::ExitedWithCode(101),
                "(^|\n)Failed to read file: \"/[^\"]*/latin1\\.comp\": stream did not contain valid UTF-8\n");
}

// When the store ends, each slot's descriptor set layout is destroyed before that slot's pipeline,
// and slot 1 is finished before slot 2 starts.
TEST_F(Store, DestructionReleasesEachSlotsConfigBeforeItsPipeline) {
    std::vector<std::string> layouts, pipelines;
    {
        auto store = make_store();
        const fs::path file = dir.write("a.comp", plain_source);
        for (int i = 0; i < 2; ++i) {
            ComputePipelineConfig c = config(file);
            VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                                 nullptr};
            c.descriptor_set_layouts.push_back(
                ruv::vulkan::DescriptorSetLayout::create_push_descriptor(device(), {&binding, 1}));
            // The layout handle is recorded before the config is moved into the store.
            layouts.push_back(ruv::vulkan::handle_text(c.descriptor_set_layouts[0]->handle()));
            const PipelineKey key = key_of(store.insert(std::move(c)));
            pipelines.push_back(ruv::vulkan::handle_text(store.get(key)->handle()));
        }
        // Clearing inside the scope leaves only the lines logged as the store is destroyed at the
        // closing brace.
        capture().clear();
    }
    std::vector<std::string> destroyed;
    for (const auto& line : capture().messages("ruv::vulkan"))
        if (line.rfind("Destroyed", 0) == 0) destroyed.push_back(line);
    EXPECT_EQ(destroyed, (std::vector<std::string>{
                             "Destroyed descriptor set layout: [" + layouts[0] + "]",
                             "Destroyed compute pipeline: [" + pipelines[0] + "]",
                             "Destroyed descriptor set layout: [" + layouts[1] + "]",
                             "Destroyed compute pipeline: [" + pipelines[1] + "]",
                         }));
}

// Binding a pipeline into a command buffer keeps it alive after the store replaces it. The old
// pipeline is destroyed only when that buffer is begun again.
TEST_F(Store, AReplacedPipelineLivesUntilItsCommandBufferIsBegunAgain) {
    auto& vk = ruv::testing::VulkanTestDevice::get();
    ruv::vulkan::CommandPool pool(vk.device, vk.queue_family_index);
    auto commands = ruv::vulkan::CommandBuffer::create(vk.device, pool);
    auto store = make_store();
    const fs::path file = dir.write("live.comp", plain_source);
    const PipelineKey key = key_of(store.insert(config(file)));
    std::string old_handle;
    {
        const auto pipeline = store.get(key);
        old_handle = ruv::vulkan::handle_text(pipeline->handle());
        commands->begin();
        commands->bind_pipeline(*pipeline);
        commands->end();
        vk.device->submit_single_time(vk.queue, *commands);
    }
    capture().clear();
    // The store now holds a new pipeline, but no destroy line has appeared for the old handle yet.
    ASSERT_FALSE(store.reload(file));
    EXPECT_NE(ruv::vulkan::handle_text(store.get(key)->handle()), old_handle);
    const std::string gone = "Destroyed compute pipeline: [" + old_handle + "]";
    EXPECT_TRUE(vulkan_lines(gone).empty());
    // Beginning the buffer releases what it held from the earlier recording, and the old
    // pipeline's destroy line appears.
    commands->begin();
    EXPECT_EQ(vulkan_lines(gone), std::vector<std::string>{gone});
    commands->end();
}

TEST_F(Store, ASavedShaderIsPostedAndReloadedByTheWatchersPath) {
    auto store = make_store();
    const fs::path a = dir.write("src/shaders/a.comp", plain_source);
    const fs::path b = dir.write("src/shaders/b.comp", plain_source);
    // Configured relative to the working directory, one of them with a leading "./".
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    // One path is given plainly and one with a leading "./", both relative to the temporary
    // folder.
    const PipelineKey key_a = key_of(store.insert(config("src/shaders/a.comp")));
    const PipelineKey key_b = key_of(store.insert(config("./src/shaders/b.comp")));
    const auto old_a = store.get(key_a), old_b = store.get(key_b);

    // Saved together: both come through.
    dir.write("src/shaders/a.comp", plain_source + "// a\n");
    dir.write("src/shaders/b.comp", plain_source + "// b\n");
    // Both saves must be posted within the wait. The extra 400 ms lets any duplicate events arrive
    // before the exact list is checked.
    ASSERT_TRUE(wait_posted(2));
    std::this_thread::sleep_for(400ms);
    auto paths = posted();
    // Sorting removes arrival order: "./src/..." comes before "src/..." because '.' sorts before
    // 's'.
    std::sort(paths.begin(), paths.end());
    // Posted paths are the working directory joined with each configured path, keeping "./" as
    // written.
    EXPECT_EQ(paths, (std::vector<fs::path>{dir.path() / "./src/shaders/b.comp", dir.path() / "src/shaders/a.comp"}));
    // Reloading by each posted path must rebuild its pipeline.
    for (const auto& path : paths) EXPECT_FALSE(store.reload(path)) << path;
    EXPECT_NE(store.get(key_a), old_a);
    EXPECT_NE(store.get(key_b), old_b);
    // And b is rebuilt from a's path spelled the other way round too.
    const auto rebuilt_b = store.get(key_b);
    // b is also matched by its path without the "./", since a leading "./" is ignored when
    // matching paths.
    EXPECT_FALSE(store.reload(dir.path() / "src/shaders/b.comp"));
    EXPECT_NE(store.get(key_b), rebuilt_b);
    fs::current_path(previous);
    (void)a;
    (void)b;
}

}  // namespace
