#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ruv/src/vulkan/vk.hpp"

namespace ruv::vulkan {

class Device;

// Preprocessor definitions handed to every compile of a shader: name -> value.
using MacroMap = std::unordered_map<std::string, std::string>;

// A failed compile; the one error callers handle. Its one kind is ShaderCompilation.
struct PipelineError {
    std::string text;  // the compiler's text
    // The text unchanged.
    const std::string& display_text() const noexcept { return text; }
    // "ShaderCompilation(" + the text's debug form + ")".
    std::string debug_text() const;
};

// What to do when the source cannot be taken in (missing, unreadable, not UTF-8,
// holding a NUL): stop the program (start-up), or hand the failure's text back as
// a PipelineError (a hot reload, where the file may be caught mid-save).
enum class SourceFailure { Stop, Return };

// GLSL file -> SPIR-V words, or the compiler's error. Stops the program when the
// kind is unknown, and when the file cannot be read unless told to return that.
// The first call keeps the compiler library set up until the program ends.
std::variant<std::vector<std::uint32_t>, PipelineError> compile_shader(
    std::filesystem::path path, const MacroMap& macros, SourceFailure on_source_failure = SourceFailure::Stop);

namespace detail {
// The error text of a failed compile from the compiler's status (a
// shaderc_compilation_status value), error count and raw message bytes.
std::string shader_error_text(int status, std::size_t error_count, std::string_view raw_message);
}  // namespace detail

VkShaderModule create_shader_module(const Device& device, const std::vector<std::uint32_t>& words);

}  // namespace ruv::vulkan
