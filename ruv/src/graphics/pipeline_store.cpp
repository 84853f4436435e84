#include "ruv/src/graphics/pipeline_store.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/file_watcher.hpp"
#include "ruv/src/platform/log.hpp"
#include "ruv/src/vulkan/descriptor_set_layout.hpp"
#include "ruv/src/vulkan/device.hpp"

namespace ruv::graphics {
namespace {

constexpr std::string_view log_target = "ruv::graphics::pipeline_store";
constexpr auto debounce_time = std::chrono::milliseconds(250);

// A path's components for suffix matching. Either separator splits; a drive
// prefix and a leading separator are components of their own; empty and "."
// components carry no meaning ("./src/a.comp" names the same file as "src/a.comp").
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> out;
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    std::size_t i = 0;
    if (text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
        out.push_back(text.substr(0, 2));
        i = 2;
    }
    if (i < text.size() && is_separator(text[i])) {
        out.push_back("/");  // the root, whichever separator spells it
        ++i;
    }
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && !is_separator(text[end])) ++end;
        const std::string_view part = text.substr(i, end - i);
        if (!part.empty() && part != ".") out.push_back(part);
        i = end + 1;
    }
    return out;
}

}  // namespace

bool path_ends_with(const std::filesystem::path& path, const std::filesystem::path& suffix) {
    const auto whole = components(path.native());
    const auto tail = components(suffix.native());
    if (tail.size() > whole.size()) return false;
    return std::equal(tail.rbegin(), tail.rend(), whole.rbegin());
}

void handle_watch_event(const app::EventLoopProxy& proxy, platform::DebounceResult result) {
    if (auto* error = std::get_if<platform::WatchError>(&result)) {
        RUV_ERROR(log_target, "{}", error->text());
        return;
    }
    // Every settled path once, in batch order: two files saved inside one
    // debounce window must both be reloaded.
    std::vector<std::filesystem::path> posted;
    for (auto& event : std::get<std::vector<platform::DebouncedEvent>>(result)) {
        if (event.kind != platform::DebouncedEventKind::Settled) continue;
        if (std::find(posted.begin(), posted.end(), event.path) != posted.end()) continue;
        posted.push_back(event.path);
        if (auto returned = proxy.send_event(app::UserEvent{app::UserEvent::GlslUpdate{event.path}})) {
            // The loop is gone (shutdown): on the watcher's thread this ends that thread only.
            ruv::fatal("Failed to send event", "EventLoopClosed(" + app::debug_text(*returned) + ")");
        }
    }
}

struct PipelineStore::State {
    struct Slot {
        std::uint32_t version = 0;  // odd while it holds an entry
        std::optional<PipelineEntry> entry;
    };

    std::shared_ptr<vulkan::Device> device;
    std::vector<Slot> pipelines;
    std::unique_ptr<platform::FileWatcher> watcher;
    mutable std::mutex mutex;

    // The fields go in the order they are listed: the device reference, then
    // each slot (its config before its pipeline), then the watcher.
    ~State() {
        device.reset();
        for (auto& slot : pipelines) {
            if (!slot.entry) continue;
            ComputePipelineConfig& config = slot.entry->config;
            config.shader_path = std::filesystem::path();
            vulkan::release_layout_list(config.descriptor_set_layouts);
            config = ComputePipelineConfig{};
            slot.entry->pipeline.reset();
        }
        pipelines.clear();
        watcher.reset();
    }
};

PipelineStore::PipelineStore(std::shared_ptr<vulkan::Device> device, app::EventLoopProxy proxy)
    : state_(std::make_shared<State>()) {
    auto created = platform::FileWatcher::create(
        debounce_time,
        [proxy = std::move(proxy)](platform::DebounceResult result) { handle_watch_event(proxy, std::move(result)); });
    if (auto* error = std::get_if<platform::WatchError>(&created))
        ruv::fatal("Failed to create file watcher", error->text());
    state_->watcher = std::move(std::get<std::unique_ptr<platform::FileWatcher>>(created));
    state_->device = std::move(device);
    state_->pipelines.push_back(State::Slot{});  // slot 0: no key ever refers to it
}

std::variant<PipelineKey, vulkan::PipelineError> PipelineStore::insert(ComputePipelineConfig config) {
    State& state = *state_;
    // A refused config (and its layout references) goes only after the lock.
    ComputePipelineConfig discarded;
    std::lock_guard lock(state.mutex);
    // Watched before anything is compiled: a missing file stops here.
    if (auto error = state.watcher->watch(config.shader_path, platform::RecursiveMode::Recursive))
        ruv::fatal(error->text());
    auto built = vulkan::ComputePipeline::create(state.device, config.shader_path, config.descriptor_set_layouts,
                                                 config.push_constant_ranges, config.macros);
    if (auto* error = std::get_if<vulkan::PipelineError>(&built)) {
        discarded = std::move(config);
        return std::move(*error);
    }
    State::Slot slot;
    slot.version = 1;
    slot.entry = PipelineEntry{std::move(config), std::move(std::get<std::shared_ptr<vulkan::ComputePipeline>>(built))};
    state.pipelines.push_back(std::move(slot));
    return PipelineKey{static_cast<std::uint32_t>(state.pipelines.size() - 1), 1};
}

std::shared_ptr<vulkan::ComputePipeline> PipelineStore::get(PipelineKey key) const {
    const State& state = *state_;
    std::lock_guard lock(state.mutex);
    if (key.index >= state.pipelines.size()) return nullptr;
    const State::Slot& slot = state.pipelines[key.index];
    if (slot.version != key.version || !slot.entry) return nullptr;
    return slot.entry->pipeline;
}

std::optional<vulkan::PipelineError> PipelineStore::reload(const std::filesystem::path& changed_path) {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    const std::shared_ptr<vulkan::Device> device = state.device;
    for (std::size_t index = 1; index < state.pipelines.size(); ++index) {
        State::Slot& slot = state.pipelines[index];
        if (slot.version % 2 == 0 || !slot.entry) continue;
        const ComputePipelineConfig& config = slot.entry->config;
        if (!path_ends_with(changed_path, config.shader_path)) continue;
        // Read by the configured path. A file caught mid-save is an error to
        // report, not a reason to end the program.
        auto built = vulkan::ComputePipeline::create(device, config.shader_path, config.descriptor_set_layouts,
                                                     config.push_constant_ranges, config.macros,
                                                     vulkan::SourceFailure::Return);
        if (auto* error = std::get_if<vulkan::PipelineError>(&built)) return std::move(*error);
        slot.entry->pipeline = std::move(std::get<std::shared_ptr<vulkan::ComputePipeline>>(built));
    }
    return std::nullopt;
}

}  // namespace ruv::graphics
