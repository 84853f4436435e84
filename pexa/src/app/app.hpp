// The demo engine's description types, its render component and its run entry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ruv/src/app/render_component.hpp"
#include "ruv/src/graphics/pipeline_store.hpp"

namespace ruv::app {
struct AppConfig;
}
namespace ruv::graphics {
class Renderer;
}
namespace ruv::vulkan {
class CommandBuffer;
class DescriptorSetLayout;
class Image;
}  // namespace ruv::vulkan

namespace pexa::app {

class MusicOutputStream;
class MusicSink;

// How many work groups each dispatch of a pass launches.
struct DispatchConfig {
    struct Explicit {
        std::uint32_t x = 1;
        std::uint32_t y = 1;
        std::uint32_t z = 1;
    };
    // Enough 32 x 32 groups to cover the swapchain extent, fixed at set-up.
    struct FullScreen {};
    std::variant<Explicit, FullScreen> value;
};

// One compute pass. Only the first element of each index list reaches the shader.
struct PassConfig {
    std::string shader_path;
    std::vector<std::uint32_t> input_indices;
    std::vector<std::uint32_t> output_indices;
    DispatchConfig dispatch;
};

// One storage image; with a clear colour it is filled with (r, g, b, 1) every
// frame, without one it keeps its content from frame to frame.
struct ImageConfig {
    std::optional<std::array<float, 3>> clear_color;
};

struct DrawConfig {
    std::vector<PassConfig> passes;
    std::vector<ImageConfig> images;  // the last one is shown
};

// A stateless generator: t -> (left, right).
using ProceduralFunction = std::pair<float, float> (*)(float);

struct AudioConfig {
    struct None {};
    struct Procedural {
        ProceduralFunction function = nullptr;
    };
    struct File {
        std::string path;  // relative to the working directory
    };
    std::variant<None, Procedural, File> value;
};

// One storage image of the App, in DrawConfig::images order.
struct ImageEntry {
    ImageConfig config;
    std::unique_ptr<ruv::vulkan::Image> image;
};

// One pass as the frame recording needs it; the store keeps the shader path.
struct ShaderPass {
    std::vector<std::uint32_t> input_indices;
    std::vector<std::uint32_t> output_indices;
    ruv::graphics::PipelineKey pipeline_key;
    std::uint32_t group_count_x = 0;
    std::uint32_t group_count_y = 0;
    std::uint32_t group_count_z = 0;
};

// The demo engine's render component. Fields are torn down in declaration
// order (the destructor does it explicitly, not C++'s reverse order).
class App final : public ruv::app::RenderComponent {
public:
    App(DrawConfig draw_config, AudioConfig audio_config);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The engine's one entry: returns once the event loop has ended and the
    // framework has torn everything down.
    static void run(ruv::app::AppConfig app_config, DrawConfig draw_config, AudioConfig audio_config);

    // Set-up and frame recording (draw_orch.cpp).
    void init(ruv::graphics::Renderer& renderer) override;
    void render(const ruv::graphics::Renderer& renderer,
                const std::shared_ptr<ruv::vulkan::CommandBuffer>& command_buffer,
                VkImage swapchain_image) override;

    // Music (music.cpp): start at the end of init for AudioConfig::File; keep in
    // step with the render clock every frame while a sink exists.
    void start_music();
    void resync_music(const ruv::graphics::Renderer& renderer);

    // Declaration order is destruction order.
    DrawConfig draw_config;
    AudioConfig audio_config;
    std::unique_ptr<MusicOutputStream> output_stream;  // empty: none
    std::unique_ptr<MusicSink> sink;                   // empty: none
    std::shared_ptr<ruv::vulkan::DescriptorSetLayout> descriptor_set_layout;  // empty until init
    std::optional<std::vector<ImageEntry>> images;
    std::optional<std::vector<ShaderPass>> passes;
};

}  // namespace pexa::app
