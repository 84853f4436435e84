// Set-up and per-frame recording of the demo engine (App::init, App::render),
// and the pieces of the shader interface they share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pexa/src/app/app.hpp"
#include "ruv/src/vulkan/pipeline.hpp"

namespace pexa::app {

inline constexpr std::uint32_t workgroup_size = 32;

// What every dispatch receives, 12 bytes, no padding.
struct PushConstants {
    float time = 0.0f;
    std::int32_t input_index = -1;   // first input image, -1 for none
    std::int32_t output_index = -1;  // first output image, -1 for none
};
static_assert(sizeof(PushConstants) == 12);
static_assert(offsetof(PushConstants, input_index) == 4);
static_assert(offsetof(PushConstants, output_index) == 8);

// Work groups of 32 along one side of the extent, by 32-bit float arithmetic
// with a saturating conversion.
std::uint32_t full_screen_group_count(std::uint32_t side);

// The work-group counts of one pass for a given swapchain extent.
struct GroupCounts {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;
    friend bool operator==(const GroupCounts&, const GroupCounts&) = default;
};
GroupCounts group_counts(const DispatchConfig& dispatch, VkExtent2D extent);

// NUM_IMAGES and WORKGROUP_SIZE.
ruv::vulkan::MacroMap shader_macros(std::uint32_t image_count);

// The first index of a list as the shader sees it, -1 for an empty list.
std::int32_t first_index(const std::vector<std::uint32_t>& indices);

// The render clock as the shaders get it: seconds + nanoseconds / 1e9 in 32-bit float.
float render_clock_seconds(std::chrono::nanoseconds elapsed);

}  // namespace pexa::app
