/*
 * Creates a GPU-only 2D image with memory from the shared allocator, a view over its single mip
 * level and layer, and a sampler. Construction runs image, memory, bind, view, sampler in that
 * order. destroy undoes them and drops the device and allocator references. Moving transfers every
 * handle and the allocation and leaves the source with an empty device pointer, so its destroy
 * does nothing.
 */
#include "ruv/src/vulkan/image.hpp"

#include <utility>

#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/log.hpp"
#include "ruv/src/vulkan/device.hpp"

namespace ruv::vulkan {
namespace {
constexpr const char* target = "ruv::vulkan";
// The image and its view both use this one format.
constexpr VkFormat image_format = VK_FORMAT_R8G8B8A8_UNORM;
}  // namespace

Image::Image(std::shared_ptr<Device> device, std::shared_ptr<Allocator> allocator, std::uint32_t width,
             std::uint32_t height, VkImageUsageFlags usage)
    : device_(std::move(device)), allocator_(std::move(allocator)), width_(width), height_(height) {
    const DeviceCommands& vk = device_->commands();
    VkDevice device_handle = device_->handle();

    VkImageCreateInfo image_info{};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.flags = 0;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = image_format;
    image_info.extent = {width, height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = usage;
    image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    check(vk.vkCreateImage(device_handle, &image_info, nullptr, &image_), "Failed to create image");
    RUV_TRACE(target, "Created image: [{}]", handle_text(image_));

    VkMemoryRequirements requirements{};
    vk.vkGetImageMemoryRequirements(device_handle, image_, &requirements);
    // Optimal tiling makes the image a non-linear resource.
    auto allocated = allocator_->allocate("Image", requirements, MemoryLocation::GpuOnly, false,
                                          AllocationPlacement::Managed);
    // The allocator reports failure as a string instead of an Allocation, and that string is
    // passed to fatal.
    if (auto* error = std::get_if<std::string>(&allocated)) fatal(*error);
    allocation_ = std::get<Allocation>(allocated);

    // Memory must be bound before the view is created; the image is placed at allocation_->offset
    // inside that memory.
    check(vk.vkBindImageMemory(device_handle, image_, allocation_->memory, allocation_->offset),
          "Failed to bind image memory");

    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.flags = 0;
    view_info.image = image_;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = image_format;
    view_info.components = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B,
                            VK_COMPONENT_SWIZZLE_A};
    // Color aspect, base mip 0 with one level, base layer 0 with one layer: the whole image.
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    check(vk.vkCreateImageView(device_handle, &view_info, nullptr, &view_), "Failed to create image");

    // Every member zero: nearest filters, repeat addressing, no anisotropy or
    // compare. It only rides along in storage-image descriptors.
    VkSamplerCreateInfo sampler_info{};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    check(vk.vkCreateSampler(device_handle, &sampler_info, nullptr, &sampler_), "Failed to create sampler");
}

Image::~Image() { destroy(); }

Image::Image(Image&& other) noexcept
    : image_(std::exchange(other.image_, VK_NULL_HANDLE)),
      view_(std::exchange(other.view_, VK_NULL_HANDLE)),
      sampler_(std::exchange(other.sampler_, VK_NULL_HANDLE)),
      device_(std::move(other.device_)),
      allocator_(std::move(other.allocator_)),
      allocation_(std::exchange(other.allocation_, std::nullopt)),
      width_(other.width_),
      height_(other.height_) {}

Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        // Releases this image's own handles and memory before taking over the other's. The self
        // check keeps an image from destroying what it is about to take.
        destroy();
        image_ = std::exchange(other.image_, VK_NULL_HANDLE);
        view_ = std::exchange(other.view_, VK_NULL_HANDLE);
        sampler_ = std::exchange(other.sampler_, VK_NULL_HANDLE);
        device_ = std::move(other.device_);
        allocator_ = std::move(other.allocator_);
        // exchange leaves the source's allocation empty, so it can never be freed twice.
        allocation_ = std::exchange(other.allocation_, std::nullopt);
        width_ = other.width_;
        // The sizes are copied, so the source keeps its old width and height.
        height_ = other.height_;
    }
    return *this;
}

void Image::destroy() noexcept {
    // A moved-from shared_ptr is empty, and destroy itself resets device_, so a moved-from object
    // or a second call returns here.
    if (!device_) return;  // moved from
    const DeviceCommands& vk = device_->commands();
    VkDevice device_handle = device_->handle();
    // Captured before vkDestroyImage so the trace can still name the handle.
    const std::string image_text = handle_text(image_);

    vk.vkDestroySampler(device_handle, sampler_, nullptr);
    vk.vkDestroyImageView(device_handle, view_, nullptr);
    // exchange clears allocation_ first, so the memory is handed back at most once.
    if (auto allocation = std::exchange(allocation_, std::nullopt)) {
        const std::string memory_text = allocation_text(*allocation);
        if (auto error = allocator_->free(*allocation)) fatal(*error);
        RUV_TRACE(target, "Destroyed image memory: [{}]", memory_text);
    }
    vk.vkDestroyImage(device_handle, image_, nullptr);
    RUV_TRACE(target, "Destroyed image: [{}]", image_text);

    // Null handles and an empty device_ mark the image as destroyed for later calls.
    image_ = VK_NULL_HANDLE;
    view_ = VK_NULL_HANDLE;
    sampler_ = VK_NULL_HANDLE;
    device_.reset();
    allocator_.reset();
}

}  // namespace ruv::vulkan
