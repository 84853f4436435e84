#include "pexa/tests/engine_readback.hpp"

#include <cstring>

#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/vulkan/command_buffer.hpp"
#include "ruv/src/vulkan/device.hpp"

namespace pexa::testing {

Pixels read_image(const ruv::graphics::Renderer& renderer, const ruv::vulkan::Image& image) {
    const auto& device = *renderer.device();
    const auto& vk = device.commands();
    const VkDeviceSize size = VkDeviceSize{image.width()} * image.height() * 4;

    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = size;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    ruv::vulkan::check(vk.vkCreateBuffer(device.handle(), &buffer_info, nullptr, &buffer), "readback buffer");

    VkMemoryRequirements requirements{};
    vk.vkGetBufferMemoryRequirements(device.handle(), buffer, &requirements);
    VkPhysicalDeviceMemoryProperties properties{};
    device.instance()->commands().vkGetPhysicalDeviceMemoryProperties(device.physical_device(), &properties);
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    std::uint32_t type = UINT32_MAX;
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i)
        if ((requirements.memoryTypeBits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            type = i;
            break;
        }
    if (type == UINT32_MAX) ruv::fatal("no host-visible memory for readback");
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ruv::vulkan::check(vk.vkAllocateMemory(device.handle(), &allocate, nullptr, &memory), "readback memory");
    ruv::vulkan::check(vk.vkBindBufferMemory(device.handle(), buffer, memory, 0), "readback bind");

    auto command_buffer = ruv::vulkan::CommandBuffer::create(renderer.device(), renderer.command_pool());
    command_buffer->begin();
    renderer.transition_image(command_buffer, image.image(), VK_IMAGE_LAYOUT_GENERAL,
                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {image.width(), image.height(), 1};
    vk.vkCmdCopyImageToBuffer(command_buffer->handle(), image.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1,
                              &region);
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
    void* mapped = nullptr;
    ruv::vulkan::check(vk.vkMapMemory(device.handle(), memory, 0, size, 0, &mapped), "readback map");
    std::memcpy(pixels.rgba.data(), mapped, size);
    vk.vkUnmapMemory(device.handle(), memory);
    vk.vkDestroyBuffer(device.handle(), buffer, nullptr);
    vk.vkFreeMemory(device.handle(), memory, nullptr);
    return pixels;
}

}  // namespace pexa::testing
