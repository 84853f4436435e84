// Vulkan without prototypes: the program imports vkGetInstanceProcAddr from
// the loader and resolves every other command into the tables below.
// The command lists are X-macros, one list per table, kept only here.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// VK_NO_PROTOTYPES hides vulkan.h's own declarations, so the one command linked directly from the
// loader is declared here with C linkage; every other command is reached through it.
extern "C" VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance,
                                                                            const char* name);

// Global commands are the ones the Vulkan loader resolves with a null VkInstance, which is why
// GlobalCommands can exist before any instance does.
#define RUV_VK_GLOBAL_COMMANDS(X)          \
    X(vkCreateInstance)                    \
    X(vkEnumerateInstanceExtensionProperties) \
    X(vkEnumerateInstanceLayerProperties)

// These need a live VkInstance to resolve. vkGetDeviceProcAddr is here because it is the resolver
// that the device-level loaders below take as their first argument.
#define RUV_VK_INSTANCE_COMMANDS(X)                \
    X(vkDestroyInstance)                           \
    X(vkEnumeratePhysicalDevices)                  \
    X(vkGetPhysicalDeviceProperties)               \
    X(vkGetPhysicalDeviceFeatures)                 \
    X(vkGetPhysicalDeviceMemoryProperties)         \
    X(vkGetPhysicalDeviceQueueFamilyProperties)    \
    X(vkEnumerateDeviceExtensionProperties)        \
    X(vkCreateDevice)                              \
    X(vkGetDeviceProcAddr)

// Surface commands come from an instance extension, so they resolve through vkGetInstanceProcAddr
// with the instance, like the core instance list.
#define RUV_VK_SURFACE_COMMANDS(X)                 \
    X(vkDestroySurfaceKHR)                         \
    X(vkGetPhysicalDeviceSurfaceSupportKHR)        \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)   \
    X(vkGetPhysicalDeviceSurfaceFormatsKHR)        \
    X(vkGetPhysicalDeviceSurfacePresentModesKHR)

#define RUV_VK_DEBUG_UTILS_COMMANDS(X)   \
    X(vkCreateDebugUtilsMessengerEXT)    \
    X(vkDestroyDebugUtilsMessengerEXT)   \
    X(vkSubmitDebugUtilsMessageEXT)

// Resolved through vkGetDeviceProcAddr for one VkDevice, so a DeviceCommands table is meant for
// the device it was loaded with.
#define RUV_VK_DEVICE_COMMANDS(X)          \
    X(vkDestroyDevice)                     \
    X(vkGetDeviceQueue)                    \
    X(vkDeviceWaitIdle)                    \
    X(vkQueueSubmit)                       \
    X(vkQueueWaitIdle)                     \
    X(vkCreateFence)                       \
    X(vkDestroyFence)                      \
    X(vkWaitForFences)                     \
    X(vkResetFences)                       \
    X(vkGetFenceStatus)                    \
    X(vkCreateSemaphore)                   \
    X(vkDestroySemaphore)                  \
    X(vkCreateCommandPool)                 \
    X(vkDestroyCommandPool)                \
    X(vkAllocateCommandBuffers)            \
    X(vkFreeCommandBuffers)                \
    X(vkBeginCommandBuffer)                \
    X(vkEndCommandBuffer)                  \
    X(vkCmdBindPipeline)                   \
    X(vkCmdPushConstants)                  \
    X(vkCmdDispatch)                       \
    X(vkCmdPipelineBarrier)                \
    X(vkCmdClearColorImage)                \
    X(vkCmdBlitImage)                      \
    X(vkCmdCopyImage)                      \
    X(vkCmdCopyImageToBuffer)              \
    X(vkCmdFillBuffer)                     \
    X(vkAllocateMemory)                    \
    X(vkFreeMemory)                        \
    X(vkMapMemory)                         \
    X(vkUnmapMemory)                       \
    X(vkInvalidateMappedMemoryRanges)      \
    X(vkFlushMappedMemoryRanges)           \
    X(vkCreateBuffer)                      \
    X(vkDestroyBuffer)                     \
    X(vkGetBufferMemoryRequirements)       \
    X(vkBindBufferMemory)                  \
    X(vkCreateImage)                       \
    X(vkDestroyImage)                      \
    X(vkGetImageMemoryRequirements)        \
    X(vkBindImageMemory)                   \
    X(vkCreateImageView)                   \
    X(vkDestroyImageView)                  \
    X(vkCreateSampler)                     \
    X(vkDestroySampler)                    \
    X(vkCreateDescriptorSetLayout)         \
    X(vkDestroyDescriptorSetLayout)        \
    X(vkCreatePipelineLayout)              \
    X(vkDestroyPipelineLayout)             \
    X(vkCreateShaderModule)                \
    X(vkDestroyShaderModule)               \
    X(vkCreateComputePipelines)            \
    X(vkDestroyPipeline)

// Swapchain and push-descriptor commands are device extensions and get their own tables, loaded
// with the same device resolver as DeviceCommands.
#define RUV_VK_SWAPCHAIN_COMMANDS(X)  \
    X(vkCreateSwapchainKHR)           \
    X(vkDestroySwapchainKHR)          \
    X(vkGetSwapchainImagesKHR)        \
    X(vkAcquireNextImageKHR)          \
    X(vkQueuePresentKHR)

#define RUV_VK_PUSH_DESCRIPTOR_COMMANDS(X) \
    X(vkCmdPushDescriptorSetKHR)           \
    X(vkCmdPushDescriptorSetWithTemplateKHR)

namespace ruv::vulkan {

// Expands each listed name into a field of its PFN_ type that starts as nullptr. A command that is
// never resolved stays null, and adding a name to a list adds the field without further edits.
#define RUV_VK_MEMBER(name) PFN_##name name = nullptr;
// Field order in each table follows the order of its list.
struct GlobalCommands { RUV_VK_GLOBAL_COMMANDS(RUV_VK_MEMBER) };
struct InstanceCommands { RUV_VK_INSTANCE_COMMANDS(RUV_VK_MEMBER) };
struct SurfaceCommands { RUV_VK_SURFACE_COMMANDS(RUV_VK_MEMBER) };
struct DebugUtilsCommands { RUV_VK_DEBUG_UTILS_COMMANDS(RUV_VK_MEMBER) };
struct DeviceCommands { RUV_VK_DEVICE_COMMANDS(RUV_VK_MEMBER) };
struct SwapchainCommands { RUV_VK_SWAPCHAIN_COMMANDS(RUV_VK_MEMBER) };
struct PushDescriptorCommands { RUV_VK_PUSH_DESCRIPTOR_COMMANDS(RUV_VK_MEMBER) };
#undef RUV_VK_MEMBER

// The loader entry: the global commands, resolved through the loader's
// vkGetInstanceProcAddr. Holds no library of its own.
struct Entry {
    // The resolver for every instance-level and global command. It is the loader's own export, not
    // a copy of a library handle.
    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
    GlobalCommands global;
    static Entry load();
};

// Instance-level loaders take the instance explicitly, so each VkInstance needs its own tables.
InstanceCommands load_instance_commands(const Entry& entry, VkInstance instance);
SurfaceCommands load_surface_commands(const Entry& entry, VkInstance instance);
DebugUtilsCommands load_debug_utils_commands(const Entry& entry, VkInstance instance);
// Device-level loaders take the vkGetDeviceProcAddr pointer from InstanceCommands rather than an
// Entry.
DeviceCommands load_device_commands(PFN_vkGetDeviceProcAddr get_device_proc_addr, VkDevice device);
SwapchainCommands load_swapchain_commands(PFN_vkGetDeviceProcAddr get_device_proc_addr, VkDevice device);
PushDescriptorCommands load_push_descriptor_commands(PFN_vkGetDeviceProcAddr get_device_proc_addr,
                                                     VkDevice device);

// "0x" and the handle in lower-case hex without leading zeros.
std::string handle_text(std::uint64_t handle);
// Vulkan handles are pointers on some platforms and 64-bit integers on others. The if constexpr
// picks reinterpret_cast or static_cast, so both forms reach the uint64_t overload, e.g. a handle
// with value 0x1f gives "0x1f".
template <class Handle>
std::string handle_text(Handle handle) {
    if constexpr (std::is_pointer_v<Handle>)
        return handle_text(reinterpret_cast<std::uint64_t>(handle));
    else
        return handle_text(static_cast<std::uint64_t>(handle));
}

// The enumerant name of a result ("VK_ERROR_OUT_OF_DATE_KHR"), or its number.
std::string result_name(VkResult result);

// Stops with "<message>: <result name>" unless result is VK_SUCCESS.
void check(VkResult result, std::string_view message,
           std::source_location where = std::source_location::current());
// Stops with the result name alone unless result is VK_SUCCESS.
void check(VkResult result, std::source_location where = std::source_location::current());

// Names without the VK_FORMAT_ / VK_COLOR_SPACE_ prefix and _KHR suffix, or the number.
std::string format_name(VkFormat format);
std::string color_space_name(VkColorSpaceKHR color_space);

// Count-then-fill enumeration, repeated while the filling call says VK_INCOMPLETE.
// call(count*, data*) -> VkResult; the list, or the first failing result.
template <class T, class Call>
VkResult enumerate(Call&& call, std::vector<T>& out) {
    // The count can change between the two calls. When the filling call reports VK_INCOMPLETE, the
    // loop starts over with a fresh count rather than trusting the old one.
    for (;;) {
        std::uint32_t count = 0;
        // A null data pointer asks only for the count. The cast makes the second argument T*, so
        // call can be a generic lambda forwarding to the Vulkan command.
        VkResult result = call(&count, static_cast<T*>(nullptr));
        // On failure out is left as it was on the first pass, or as an earlier pass filled it on a
        // later one.
        if (result != VK_SUCCESS && result != VK_INCOMPLETE) return result;
        // Value-initialised elements give every field of T a zero start before the driver writes
        // into it.
        out.assign(count, T{});
        // count goes in as the capacity of out and comes back as the number of elements actually
        // written.
        result = call(&count, out.data());
        if (result == VK_INCOMPLETE) continue;
        if (result != VK_SUCCESS) return result;
        // The fill may write fewer elements than first counted, e.g. 3 counted then 2 written
        // shrinks out to 2.
        out.resize(count);
        return VK_SUCCESS;
    }
}

}  // namespace ruv::vulkan
