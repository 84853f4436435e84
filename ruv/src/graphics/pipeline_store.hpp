#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ruv/src/app/user_event.hpp"
#include "ruv/src/platform/file_watcher.hpp"
#include "ruv/src/vulkan/compute_pipeline.hpp"
#include "ruv/src/vulkan/pipeline.hpp"

namespace ruv::vulkan {
class Device;
class DescriptorSetLayout;
}  // namespace ruv::vulkan

namespace ruv::graphics {

// Everything needed to build, and rebuild, one compute pipeline.
struct ComputePipelineConfig {
    std::filesystem::path shader_path;
    std::vector<std::shared_ptr<vulkan::DescriptorSetLayout>> descriptor_set_layouts;
    std::vector<VkPushConstantRange> push_constant_ranges;
    vulkan::MacroMap macros;
};

struct PipelineKey {
    std::uint32_t index = 0;
    std::uint32_t version = 0;
    friend bool operator==(const PipelineKey&, const PipelineKey&) = default;
};

struct PipelineEntry {
    ComputePipelineConfig config;
    std::shared_ptr<vulkan::ComputePipeline> pipeline;
};

// Compute pipelines by key, rebuilt when their shader files change on disk.
// A shared reference to the locked store; copies share it.
class PipelineStore {
public:
    // Starts watching; the proxy moves into the watcher's callback.
    PipelineStore(std::shared_ptr<vulkan::Device> device, app::EventLoopProxy proxy);

    std::variant<PipelineKey, vulkan::PipelineError> insert(ComputePipelineConfig config);
    std::shared_ptr<vulkan::ComputePipeline> get(PipelineKey key) const;
    // Rebuilds, in slot order, every pipeline whose configured path the changed
    // path ends with; stops at the first compile error and returns it.
    std::optional<vulkan::PipelineError> reload(const std::filesystem::path& changed_path);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The watcher's callback: posts one GlslUpdate per distinct settled path of a
// batch, logs a watcher error. A failed post (the loop is gone) is a fatal
// stop, which ends only the calling thread when that is not the main thread.
void handle_watch_event(const app::EventLoopProxy& proxy, platform::DebounceResult result);

// Whether `path` ends with `suffix`, component by component (either separator).
bool path_ends_with(const std::filesystem::path& path, const std::filesystem::path& suffix);

}  // namespace ruv::graphics
