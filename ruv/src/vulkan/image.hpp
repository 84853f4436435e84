#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ruv/src/vulkan/allocator.hpp"
#include "ruv/src/vulkan/vk.hpp"

namespace ruv::vulkan {

class Device;

// A 2D R8G8B8A8_UNORM image with optimal tiling, its memory from the shared
// allocator, a whole-image view and a default sampler. Created in the
// undefined layout. Owned by value: movable, not copyable.
class Image {
public:
    // Stops the program on every failure.
    Image(std::shared_ptr<Device> device, std::shared_ptr<Allocator> allocator, std::uint32_t width,
          std::uint32_t height, VkImageUsageFlags usage);
    // Sampler, view, memory, image; then the device, then the allocator reference.
    // The device must be idle as far as this image is concerned.
    ~Image();
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    VkImage image() const noexcept { return image_; }
    VkImageView view() const noexcept { return view_; }
    VkSampler sampler() const noexcept { return sampler_; }
    std::uint32_t width() const noexcept { return width_; }
    std::uint32_t height() const noexcept { return height_; }
    const std::shared_ptr<Device>& device() const noexcept { return device_; }
    const std::shared_ptr<Allocator>& allocator() const noexcept { return allocator_; }
    const std::optional<Allocation>& allocation() const noexcept { return allocation_; }

private:
    void destroy() noexcept;

    VkImage image_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    VkSampler sampler_ = VK_NULL_HANDLE;
    std::shared_ptr<Device> device_;
    std::shared_ptr<Allocator> allocator_;
    std::optional<Allocation> allocation_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace ruv::vulkan
