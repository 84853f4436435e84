#pragma once

#include <filesystem>
#include <memory>
#include <variant>
#include <vector>

#include "ruv/src/vulkan/pipeline.hpp"
#include "ruv/src/vulkan/vk.hpp"

namespace ruv::vulkan {

class Device;
class DescriptorSetLayout;

// Something a command buffer keeps alive while its recorded commands may still run.
class Resource {
public:
    virtual ~Resource() = default;
};

// What a command buffer needs to bind a pipeline and push against it.
class Pipeline {
public:
    virtual ~Pipeline() = default;
    virtual VkPipeline handle() const noexcept = 0;
    virtual VkPipelineBindPoint bind_point() const noexcept = 0;
    virtual VkPipelineLayout layout() const noexcept = 0;
    // A new reference to the same object, seen as a Resource.
    virtual std::shared_ptr<Resource> as_resource() const = 0;
};

class ComputePipeline final : public Pipeline,
                              public Resource,
                              public std::enable_shared_from_this<ComputePipeline> {
public:
    // The compiler's error comes back unchanged; nothing is created then.
    static std::variant<std::shared_ptr<ComputePipeline>, PipelineError> create(
        const std::shared_ptr<Device>& device, std::filesystem::path shader_path,
        const std::vector<std::shared_ptr<DescriptorSetLayout>>& descriptor_set_layouts,
        const std::vector<VkPushConstantRange>& push_constant_ranges, const MacroMap& macros,
        SourceFailure on_source_failure = SourceFailure::Stop);
    ~ComputePipeline() override;
    ComputePipeline(const ComputePipeline&) = delete;
    ComputePipeline& operator=(const ComputePipeline&) = delete;

    VkPipeline handle() const noexcept override { return pipeline_; }
    VkPipelineBindPoint bind_point() const noexcept override { return VK_PIPELINE_BIND_POINT_COMPUTE; }
    VkPipelineLayout layout() const noexcept override { return layout_; }
    std::shared_ptr<Resource> as_resource() const override;
    const std::shared_ptr<Device>& device() const noexcept { return device_; }

private:
    ComputePipeline(std::shared_ptr<Device> device, VkPipelineLayout layout, VkPipeline pipeline);
    std::shared_ptr<Device> device_;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace ruv::vulkan
