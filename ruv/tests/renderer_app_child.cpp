// The framework end to end, for renderer_app_test: AppRunner::run with a
// component that clears every frame and, on the side, writes the frame's
// number into a host-visible buffer. At destruction the buffer shows whether
// the last submitted frame had finished, i.e. whether the device was idle.
#include <cstdint>
#include <cstring>
#include <memory>

#include "ruv/src/app/app.hpp"
#include "ruv/src/graphics/renderer.hpp"
#include "ruv/src/platform/log.hpp"
#include "ruv/src/vulkan/command_buffer.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/tests/support/host_buffer.hpp"

namespace {

// Tag on every log line this component writes.
constexpr std::string_view log_target = "renderer_app_child";

// Counts recorded frames and has the GPU copy each frame's number into a mapped buffer. The
// destructor can then compare the count with what the GPU last wrote.
class CountingClearComponent final : public ruv::app::RenderComponent {
public:
    ~CountingClearComponent() override {
        // Without init there is no buffer to read.
        if (!buffer_) return;
        std::uint32_t written = 0;
        // If the last submitted frame finished, the value written equals frames_ truncated to 32
        // bits.
        std::memcpy(&written, buffer_->mapped(), sizeof written);
        RUV_INFO(log_target, "Component destroyed: frames {}, last frame written {}", frames_, written);
        // Destroyed while the GPU still used it, this would be a validation error.
        buffer_.reset();
    }

    void init(ruv::graphics::Renderer& renderer) override {
        // Four bytes, enough for one 32-bit frame number, usable as a transfer destination.
        buffer_ = std::make_unique<ruv::testing::HostBuffer>(renderer.device(), renderer.allocator(), 4,
                                                             VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        // Zeroed, so a 0 read at destruction means no fill ever completed.
        std::memset(buffer_->mapped(), 0, 4);
        RUV_INFO(log_target, "Component initialised");
    }

    void render(const ruv::graphics::Renderer& renderer,
                const std::shared_ptr<ruv::vulkan::CommandBuffer>& command_buffer, VkImage image) override {
        const auto& vk = renderer.device()->commands();
        const VkCommandBuffer cb = command_buffer->handle();
        ++frames_;

        VkMemoryBarrier before{};
        before.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        before.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        before.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // Orders this frame's fill after earlier transfer writes to the same buffer.
        vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &before, 0,
                                nullptr, 0, nullptr);
        // vkCmdFillBuffer repeats a 32-bit word, so the frame count is narrowed to 32 bits here.
        vk.vkCmdFillBuffer(cb, buffer_->handle(), 0, 4, static_cast<std::uint32_t>(frames_));
        VkMemoryBarrier to_host{};
        to_host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        // Makes the fill visible to host reads of the mapped memory.
        vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0,
                                nullptr, 0, nullptr);

        // The old layout is given as undefined because the image is cleared whole, so its previous
        // contents need not be kept.
        renderer.transition_image(command_buffer, image, VK_IMAGE_LAYOUT_UNDEFINED,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                  VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
        const VkClearColorValue colour{{0.0f, 0.0f, 1.0f, 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vk.vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
        renderer.transition_image(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                  VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, 0);
        // A fixed marker in the log after ten frames have been recorded.
        if (frames_ == 10) RUV_INFO(log_target, "Frame 10 recorded");
    }

private:
    std::unique_ptr<ruv::testing::HostBuffer> buffer_;
    // Incremented once per render call.
    std::uint64_t frames_ = 0;
};

}  // namespace

int main() {
    ruv::app::AppConfig config;
    config.width = 640;
    config.height = 480;
    config.vsync = true;
    config.log_fps = false;
    // Runs vsynced at 640 by 480 in fullscreen until the runner returns, then exits with 0.
    config.fullscreen = true;
    ruv::app::AppRunner::run(config, std::make_unique<CountingClearComponent>());
    return 0;
}
