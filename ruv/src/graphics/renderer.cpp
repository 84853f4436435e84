/*
 * Brings up the Vulkan objects for one window and drives the frame loop. The instance, surface,
 * device, queue, command pool, allocator and swapchain come first, then one command buffer, two
 * semaphores and one signalled fence per swapchain image, and last the pipeline store. draw waits
 * on the current slot's fence, acquires an image, lets the render component record into the slot's
 * command buffer, then submits and presents. The destructor does nothing when fields_ is null;
 * otherwise it waits for the device to go idle before releasing anything.
 */
#include "ruv/src/graphics/renderer.hpp"

#include <utility>

#include "ruv/src/app/render_component.hpp"
#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/vulkan/allocator.hpp"
#include "ruv/src/vulkan/command_buffer.hpp"
#include "ruv/src/vulkan/device.hpp"
#include "ruv/src/vulkan/instance.hpp"
#include "ruv/src/vulkan/surface.hpp"
#include "ruv/src/vulkan/swapchain.hpp"

namespace ruv::graphics {

// Declared in the order of teardown; ~Renderer releases them explicitly in this
// order, since C++ would otherwise run it backwards.
struct Renderer::Fields {
    std::optional<PipelineStore> pipeline_store;
    // In draw these are indexed by the acquired image, not by the frame slot.
    std::vector<VkSemaphore> render_finished_semaphores;
    // Indexed by frame slot, because acquire needs one before the image index is known.
    std::vector<VkSemaphore> image_available_semaphores;
    std::vector<std::shared_ptr<vulkan::CommandBuffer>> command_buffers;
    std::optional<vulkan::CommandPool> command_pool;
    std::shared_ptr<vulkan::Swapchain> swapchain;
    // Neither optional nor reset in the destructor, so it goes only when Fields itself is
    // destroyed.
    vulkan::Entry entry;
    std::optional<vulkan::Surface> surface;
    std::vector<VkFence> in_flight_fences;
    std::shared_ptr<vulkan::Allocator> allocator;
    std::shared_ptr<vulkan::Device> device;
    std::shared_ptr<vulkan::Instance> instance;

    std::chrono::steady_clock::time_point start_time;
    VkQueue queue = VK_NULL_HANDLE;
    // The slot of the next draw, from 0 to the image count minus one.
    std::size_t frame_index = 0;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
};

namespace {

VkSemaphore create_semaphore(const vulkan::Device& device) {
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    info.pNext = nullptr;
    info.flags = 0;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    vulkan::check(device.commands().vkCreateSemaphore(device.handle(), &info, nullptr, &semaphore),
                  "Failed to create semaphore");
    return semaphore;
}

// Created signalled so that draw's first wait on each slot returns at once.
VkFence create_signalled_fence(const vulkan::Device& device) {
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    info.pNext = nullptr;
    info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence fence = VK_NULL_HANDLE;
    vulkan::check(device.commands().vkCreateFence(device.handle(), &info, nullptr, &fence),
                  "Failed to create fence");
    return fence;
}

}  // namespace

Renderer::Renderer(const app::WindowInfo& window_info, app::EventLoopProxy proxy, bool vsync)
    : fields_(std::make_unique<Fields>()) {
    Fields& s = *fields_;

    // Each step feeds the next: the instance needs the display kind, the surface needs the
    // instance, and the physical device is picked against that surface.
    s.entry = vulkan::Entry::load();
    s.instance = vulkan::Instance::create(s.entry, window_info.display_handle.kind);
    s.surface.emplace(s.entry, *s.instance, window_info);
    const auto [physical_device, queue_family_index] =
        vulkan::pick_physical_device(*s.instance, s.entry, s.surface->handle());
    s.physical_device = physical_device;
    s.device = vulkan::Device::create(s.instance, physical_device, queue_family_index);
    // Queue 0 of the device's family, the same family the command pool is made for.
    s.device->commands().vkGetDeviceQueue(s.device->handle(), s.device->queue_family_index(), 0, &s.queue);
    s.command_pool.emplace(s.device, queue_family_index);

    // Only the leak report on; 256 MiB device-local and 64 MiB host-visible blocks.
    s.allocator = vulkan::Allocator::create(s.device, vulkan::standard_allocator_description(*s.device));

    // FIFO waits for the vertical blank; IMMEDIATE presents without waiting and may tear.
    const VkPresentModeKHR present_mode = vsync ? VK_PRESENT_MODE_FIFO_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR;
    s.swapchain =
        vulkan::Swapchain::create(*s.instance, physical_device, s.device, window_info, *s.surface, present_mode);

    // Frames in flight equal the swapchain image count: for example, three images give three
    // command buffers, three of each semaphore and three fences.
    const auto frames = static_cast<std::uint32_t>(s.swapchain->images().size());
    s.command_buffers.reserve(frames);
    for (std::uint32_t f = 0; f < frames; ++f)
        s.command_buffers.push_back(vulkan::CommandBuffer::create(s.device, *s.command_pool));
    s.image_available_semaphores.reserve(frames);
    for (std::uint32_t f = 0; f < frames; ++f) s.image_available_semaphores.push_back(create_semaphore(*s.device));
    s.render_finished_semaphores.reserve(frames);
    for (std::uint32_t f = 0; f < frames; ++f) s.render_finished_semaphores.push_back(create_semaphore(*s.device));
    s.in_flight_fences.reserve(frames);
    for (std::uint32_t f = 0; f < frames; ++f) s.in_flight_fences.push_back(create_signalled_fence(*s.device));

    // Created last, so the watcher starts only after the whole Vulkan setup has succeeded.
    s.pipeline_store.emplace(s.device, std::move(proxy));
    // The render clock counts the component's initialisation too.
    s.start_time = std::chrono::steady_clock::now();
    s.frame_index = 0;
}

Renderer::~Renderer() {
    if (!fields_) return;
    Fields& s = *fields_;
    const vulkan::DeviceCommands& vk = s.device->commands();
    const VkDevice device = s.device->handle();

    // No semaphore, fence or command buffer may be destroyed while queued work still uses it.
    s.device->wait_idle();
    for (VkSemaphore semaphore : s.render_finished_semaphores) vk.vkDestroySemaphore(device, semaphore, nullptr);
    for (VkSemaphore semaphore : s.image_available_semaphores) vk.vkDestroySemaphore(device, semaphore, nullptr);
    for (VkFence fence : s.in_flight_fences) vk.vkDestroyFence(device, fence, nullptr);

    // The store goes first because it holds its own device reference and the pipelines built on
    // it.
    s.pipeline_store.reset();
    s.render_finished_semaphores = {};
    s.image_available_semaphores = {};
    for (auto& command_buffer : s.command_buffers) command_buffer.reset();
    s.command_buffers = {};
    // The pool frees the command buffers' Vulkan handles with it.
    s.command_pool.reset();
    // The swapchain goes before the surface it was made on, and the surface before the instance.
    s.swapchain.reset();
    s.surface.reset();
    s.in_flight_fences = {};
    s.allocator.reset();
    s.device.reset();
    s.instance.reset();
}

void Renderer::draw(app::RenderComponent& component) {
    Fields& s = *fields_;
    const std::size_t f = s.frame_index;
    const VkFence fence = s.in_flight_fences[f];

    // Blocks until the last submission from this slot has finished, so its command buffer and
    // semaphore can be reused.
    s.device->wait_for_fence(fence);
    // The image index i can differ from slot f, so the acquire semaphore goes by slot and the
    // render-finished semaphore by image.
    const std::uint32_t i = s.swapchain->acquire_next_image(s.image_available_semaphores[f]);

    std::shared_ptr<vulkan::CommandBuffer> command_buffer = s.command_buffers[f];
    // Drops what the slot kept alive N frames ago; the fence says that frame is done.
    command_buffer->begin();
    component.render(*this, command_buffer, s.swapchain->images()[i]);
    command_buffer->end();
    command_buffer.reset();

    // Only now: a failed recording must not leave the slot's fence unsignalled.
    s.device->reset_fence(fence);
    const VkSemaphore wait_semaphore = s.image_available_semaphores[f];
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    const VkSemaphore signal_semaphore = s.render_finished_semaphores[i];
    s.device->submit(s.queue, *s.command_buffers[f], {&wait_semaphore, 1}, {&wait_stage, 1},
                     {&signal_semaphore, 1}, fence);
    // Present waits on image i's render-finished semaphore, which the submit above signals.
    s.swapchain->present(s.queue, signal_semaphore, i);

    // Wraps by the swapchain's image view count: with three views the slots run 0, 1, 2, 0.
    s.frame_index = (f + 1) % s.swapchain->image_views().size();
}

// Records one image memory barrier over the colour aspect's first mip level and array layer, with
// no queue family transfer and no dependency flags. The caller picks layouts, stages and access
// masks, for example UNDEFINED to PRESENT_SRC_KHR at the end of a frame.
void Renderer::transition_image(const std::shared_ptr<vulkan::CommandBuffer>& command_buffer, VkImage image,
                                VkImageLayout old_layout, VkImageLayout new_layout,
                                VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage,
                                VkAccessFlags src_access, VkAccessFlags dst_access) const {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.pNext = nullptr;
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = old_layout;
    barrier.newLayout = new_layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    barrier.subresourceRange.baseMipLevel = 0;
    barrier.subresourceRange.levelCount = 1;
    barrier.subresourceRange.baseArrayLayer = 0;
    barrier.subresourceRange.layerCount = 1;
    fields_->device->commands().vkCmdPipelineBarrier(command_buffer->handle(), src_stage, dst_stage, 0, 0, nullptr,
                                                     0, nullptr, 1, &barrier);
}

const std::shared_ptr<vulkan::Device>& Renderer::device() const noexcept { return fields_->device; }
const std::shared_ptr<vulkan::Allocator>& Renderer::allocator() const noexcept { return fields_->allocator; }
// The dereferencing accessors rely on the constructor having emplaced the pool and the store.
const vulkan::CommandPool& Renderer::command_pool() const noexcept { return *fields_->command_pool; }
const std::shared_ptr<vulkan::Swapchain>& Renderer::swapchain() const noexcept { return fields_->swapchain; }
PipelineStore& Renderer::pipeline_store() noexcept { return *fields_->pipeline_store; }
const PipelineStore& Renderer::pipeline_store() const noexcept { return *fields_->pipeline_store; }
VkQueue Renderer::queue() const noexcept { return fields_->queue; }
VkPhysicalDevice Renderer::physical_device() const noexcept { return fields_->physical_device; }
std::chrono::steady_clock::time_point Renderer::start_time() const noexcept { return fields_->start_time; }
// During render this is the slot being drawn, because draw advances it only after presenting.
std::size_t Renderer::frame_index() const noexcept { return fields_->frame_index; }

}  // namespace ruv::graphics
