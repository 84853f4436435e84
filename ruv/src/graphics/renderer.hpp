#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "ruv/src/app/user_event.hpp"
#include "ruv/src/app/window.hpp"
#include "ruv/src/graphics/pipeline_store.hpp"
#include "ruv/src/vulkan/command_pool.hpp"
#include "ruv/src/vulkan/vk.hpp"

namespace ruv::app {
class RenderComponent;
}
namespace ruv::vulkan {
class Allocator;
class CommandBuffer;
class Device;
class Instance;
class Surface;
class Swapchain;
}  // namespace ruv::vulkan

namespace ruv::graphics {

// Every device-level object of the framework, brought up in one fixed order
// and torn down in one fixed order; and the frame loop.
class Renderer {
public:
    Renderer(const app::WindowInfo& window_info, app::EventLoopProxy proxy, bool vsync);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // One frame: fence wait, acquire, the component's recording, submit, present.
    void draw(app::RenderComponent& component);

    // One image layout barrier. Arguments: layouts, then stages, then access masks.
    void transition_image(const std::shared_ptr<vulkan::CommandBuffer>& command_buffer, VkImage image,
                          VkImageLayout old_layout, VkImageLayout new_layout, VkPipelineStageFlags src_stage,
                          VkPipelineStageFlags dst_stage, VkAccessFlags src_access,
                          VkAccessFlags dst_access) const;

    const std::shared_ptr<vulkan::Device>& device() const noexcept;
    const std::shared_ptr<vulkan::Allocator>& allocator() const noexcept;
    const vulkan::CommandPool& command_pool() const noexcept;
    const std::shared_ptr<vulkan::Swapchain>& swapchain() const noexcept;
    PipelineStore& pipeline_store() noexcept;
    const PipelineStore& pipeline_store() const noexcept;
    VkQueue queue() const noexcept;
    VkPhysicalDevice physical_device() const noexcept;
    std::chrono::steady_clock::time_point start_time() const noexcept;
    std::size_t frame_index() const noexcept;

private:
    struct Fields;
    std::unique_ptr<Fields> fields_;
};

}  // namespace ruv::graphics
