/*
 * Copies a GPU image, assumed to hold 4 bytes per pixel, into host memory for tests. One command
 * buffer moves the image from GENERAL to transfer source, copies it into a host-visible buffer,
 * moves it back to GENERAL, and adds a transfer-to-host barrier. It is then submitted with
 * `submit_single_time`. The bytes are copied out of the buffer's mapping into a `Pixels` value
 * that carries the image's width and height.
 */
#include "pexa/tests/engine_readback.hpp"

#include <cstring>

#include "ruv/src/vulkan/command_buffer.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/tests/support/host_buffer.hpp"

namespace pexa::testing {

Pixels read_image(const ruv::graphics::Renderer& renderer, const ruv::vulkan::Image& image) {
    const auto& device = *renderer.device();
    const auto& vk = device.commands();
    // Widening to VkDeviceSize before multiplying keeps the product 64-bit. For example, 640×480
    // gives 1228800 bytes.
    const VkDeviceSize size = VkDeviceSize{image.width()} * image.height() * 4;

    const ruv::testing::HostBuffer buffer(renderer.device(), renderer.allocator(), size,
                                          VK_BUFFER_USAGE_TRANSFER_DST_BIT);

    auto command_buffer = ruv::vulkan::CommandBuffer::create(renderer.device(), renderer.command_pool());
    command_buffer->begin();
    // The source side covers compute-shader and transfer writes, so the copy waits for the frame's
    // work on the image.
    renderer.transition_image(command_buffer, image.image(), VK_IMAGE_LAYOUT_GENERAL,
                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy region{};
    // Mip level 0, layer 0, one layer. Zero row length and image height mean tightly packed rows
    // in the buffer.
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {image.width(), image.height(), 1};
    vk.vkCmdCopyImageToBuffer(command_buffer->handle(), image.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.handle(), 1,
                              &region);
    // Restores GENERAL, the layout the image is expected to be in for later frames and later
    // reads.
    renderer.transition_image(command_buffer, image.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                              VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_ACCESS_TRANSFER_READ_BIT,
                              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    // Makes the copy's writes visible to the host.
    VkMemoryBarrier to_host{};
    to_host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vk.vkCmdPipelineBarrier(command_buffer->handle(), VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                            &to_host, 0, nullptr, 0, nullptr);
    command_buffer->end();
    device.submit_single_time(renderer.queue(), *command_buffer);

    Pixels pixels;
    pixels.width = image.width();
    pixels.height = image.height();
    pixels.rgba.resize(size);
    std::memcpy(pixels.rgba.data(), buffer.mapped(), size);
    return pixels;
}

}  // namespace pexa::testing
