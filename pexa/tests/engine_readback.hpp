// Test-only: copies a storage image (in GENERAL, device idle) into host memory.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ruv/src/graphics/renderer.hpp"
#include "ruv/src/vulkan/image.hpp"

namespace pexa::testing {

struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4
    // Row-major, 4 bytes per pixel: (1, 2) in a 640-wide image starts at byte (2*640+1)*4 = 5124.
    std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
        const std::size_t i = (std::size_t{y} * width + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    }
    // Little-endian packing, with red as the low byte, so a 32-bit value a shader stored bytewise
    // reads back whole.
    std::uint32_t word(std::uint32_t x, std::uint32_t y) const {
        const auto p = at(x, y);
        return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
               (std::uint32_t{p[3]} << 24);
    }
};

Pixels read_image(const ruv::graphics::Renderer& renderer, const ruv::vulkan::Image& image);

}  // namespace pexa::testing
