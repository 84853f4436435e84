#pragma once

#include <memory>

#include "ruv/src/vulkan/vk.hpp"

namespace ruv::graphics {
class Renderer;
}
namespace ruv::vulkan {
class CommandBuffer;
}

namespace ruv::app {

// The one component the framework drives; it records everything of a frame.
class RenderComponent {
public:
    virtual ~RenderComponent() = default;
    // Once, right after the renderer exists.
    virtual void init(graphics::Renderer& renderer) = 0;
    // Every frame, with the frame's begun command buffer and the acquired swapchain
    // image, which it takes from UNDEFINED and must leave in PRESENT_SRC_KHR.
    virtual void render(const graphics::Renderer& renderer,
                        const std::shared_ptr<vulkan::CommandBuffer>& command_buffer,
                        VkImage swapchain_image) = 0;
};

}  // namespace ruv::app
