/*
 * Builds a compute pipeline from a shader file. compile_shader turns the source into SPIR-V words,
 * which become a temporary shader module, and the given descriptor set layouts and push constant
 * ranges form a pipeline layout. The object owns the pipeline and its layout and is handed out
 * only through a shared_ptr, so as_resource can give command buffers another reference. Both
 * handles are destroyed together when the last reference goes.
 */
#include "ruv/src/vulkan/compute_pipeline.hpp"

#include "ruv/src/platform/log.hpp"
#include "ruv/src/vulkan/descriptor_set_layout.hpp"
#include "ruv/src/vulkan/device.hpp"

namespace ruv::vulkan {
namespace {
constexpr std::string_view log_target = "ruv::vulkan";
}

std::variant<std::shared_ptr<ComputePipeline>, PipelineError> ComputePipeline::create(
    const std::shared_ptr<Device>& device, std::filesystem::path shader_path,
    const std::vector<std::shared_ptr<DescriptorSetLayout>>& descriptor_set_layouts,
    const std::vector<VkPushConstantRange>& push_constant_ranges, const MacroMap& macros,
    SourceFailure on_source_failure) {
    auto compiled = compile_shader(std::move(shader_path), macros, on_source_failure);
    // A compile failure returns before any Vulkan object exists, so there is nothing to clean up.
    if (auto* error = std::get_if<PipelineError>(&compiled)) return std::move(*error);
    const auto& words = std::get<std::vector<std::uint32_t>>(compiled);

    const DeviceCommands& vk = device->commands();
    VkShaderModule module = create_shader_module(*device, words);

    std::vector<VkDescriptorSetLayout> set_layouts;
    set_layouts.reserve(descriptor_set_layouts.size());
    // Only the raw handles go into the layout; the pipeline keeps no reference to the
    // DescriptorSetLayout objects.
    for (const auto& set_layout : descriptor_set_layouts) set_layouts.push_back(set_layout->handle());

    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.flags = 0;
    layout_info.setLayoutCount = static_cast<std::uint32_t>(set_layouts.size());
    layout_info.pSetLayouts = set_layouts.data();
    layout_info.pushConstantRangeCount = static_cast<std::uint32_t>(push_constant_ranges.size());
    layout_info.pPushConstantRanges = push_constant_ranges.data();
    VkPipelineLayout layout = VK_NULL_HANDLE;
    check(vk.vkCreatePipelineLayout(device->handle(), &layout_info, nullptr, &layout),
          "Failed to create pipeline layout");

    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipeline_info.flags = 0;
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.flags = 0;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    // The shader's entry point must be named main.
    pipeline_info.stage.pName = "main";
    pipeline_info.stage.pSpecializationInfo = nullptr;
    pipeline_info.layout = layout;
    pipeline_info.basePipelineHandle = VK_NULL_HANDLE;
    pipeline_info.basePipelineIndex = 0;
    VkPipeline pipeline = VK_NULL_HANDLE;
    check(vk.vkCreateComputePipelines(device->handle(), VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline),
          "Failed to create compute pipeline");

    RUV_TRACE(log_target, "Created compute pipeline: [{}]", handle_text(pipeline));
    // The module is needed only while the pipeline is built, so it is destroyed right after.
    vk.vkDestroyShaderModule(device->handle(), module, nullptr);

    return std::shared_ptr<ComputePipeline>(new ComputePipeline(device, layout, pipeline));
}

ComputePipeline::ComputePipeline(std::shared_ptr<Device> device, VkPipelineLayout layout, VkPipeline pipeline)
    : device_(std::move(device)), layout_(layout), pipeline_(pipeline) {}

ComputePipeline::~ComputePipeline() {
    const std::string handle = handle_text(pipeline_);
    const DeviceCommands& vk = device_->commands();
    vk.vkDestroyPipeline(device_->handle(), pipeline_, nullptr);
    // The pipeline goes before the layout it was created with.
    vk.vkDestroyPipelineLayout(device_->handle(), layout_, nullptr);
    RUV_TRACE(log_target, "Destroyed compute pipeline: [{}]", handle);
    // device_ goes last, as the member declared first.
}

std::shared_ptr<Resource> ComputePipeline::as_resource() const {
    // shared_from_this works because create hands the object out only in a shared_ptr. Called from
    // a const method it yields a pointer to const, which the cast removes before the result
    // converts to Resource.
    return std::const_pointer_cast<ComputePipeline>(shared_from_this());
}

}  // namespace ruv::vulkan
