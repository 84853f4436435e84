/*
 * Turns a GLSL file into SPIR-V words with the shaderc library, and wraps the words in a Vulkan
 * shader module. compile_shader picks the shader stage from the file extension, reads and
 * UTF-8-checks the source, adds the macros and compiles. It then either copies out the words or
 * builds error text through shader_error_text, which first cuts a non-UTF-8 compiler message down
 * to its valid prefix. Source problems either stop the program or come back as a PipelineError, as
 * the caller chooses; a non-UTF-8 path, an unknown extension and compiler setup failures always
 * stop. A static compiler object, made on the first compile, keeps the library's shared state
 * alive between calls.
 */
#include "ruv/src/vulkan/pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <shaderc/shaderc.h>

#include "ruv/src/platform/debug_text.hpp"
#include "ruv/src/platform/fatal.hpp"
#include "ruv/src/platform/utf8.hpp"
#include "ruv/src/platform/log.hpp"
#include "ruv/src/vulkan/device.hpp"

namespace ruv::vulkan {
namespace {

constexpr std::string_view log_target = "ruv::vulkan";

// An error_len of 0 marks a sequence cut off by the end of the input rather than a bad byte; e.g.
// valid_up_to 7 with error_len 2 gives "invalid utf-8 sequence of 2 bytes from index 7".
std::string utf8_error_text(const Utf8Check& check) {
    if (check.error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", check.valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", check.error_len, check.valid_up_to);
}

// The compiler's message as text, with the part after invalid UTF-8 marked off.
std::string message_text(std::string_view message) {
    // Valid text is kept whole. Otherwise only the valid prefix survives: a message whose first 12
    // bytes are valid becomes those 12 bytes plus the marker. With no valid prefix at all, the
    // text says instead where and how the bytes fail.
    const Utf8Check check = check_utf8(message);
    if (check.ok) return std::string(message);
    if (check.valid_up_to == 0) return "invalid UTF-8 string: " + utf8_error_text(check);
    return std::string(message.substr(0, check.valid_up_to)) + " (followed by invalid UTF-8 characters)";
}

// A failure to take the source in: stop, or hand its text back.
struct SourceError {
    std::string message;
    std::string detail;  // empty: the message stands alone
    std::string text() const { return detail.empty() ? message : message + ": " + detail; }
};

// The whole file as UTF-8 text, or why not.
std::variant<std::string, SourceError> read_source(const std::filesystem::path& path) {
    // The message names the path's debug form and the detail says what went wrong, so fatal can
    // print both parts and text() can join them.
    const std::string& name = path.native();
    const std::string failed = "Failed to read file: " + ruv::debug_text(path);
    // A NUL inside the name would cut the C string handed to open, so such a name is refused
    // before any system call.
    if (name.find('\0') != std::string::npos) return SourceError{failed, "file name contained an unexpected NUL byte"};
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SourceError{failed, std::strerror(errno)};
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A read interrupted by a signal is retried. Any other error closes the descriptor
            // first and reports the errno captured before close could change it.
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return SourceError{failed, std::strerror(error)};
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // The UTF-8 check runs on the whole file after reading, so a file cut mid-character fails
    // here.
    if (!check_utf8(text).ok) return SourceError{failed, "stream did not contain valid UTF-8"};
    return text;
}

std::optional<shaderc_shader_kind> kind_of(std::string_view path_text) {
    // The extension is the text after the last dot anywhere in the path, so "dir.d/shader" yields
    // "d/shader" and no kind. A path with no dot is compared whole, so a file named just "frag"
    // counts as a fragment shader.
    const auto dot = path_text.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? path_text : path_text.substr(dot + 1);
    if (extension == "vert") return shaderc_glsl_vertex_shader;
    if (extension == "frag") return shaderc_glsl_fragment_shader;
    if (extension == "comp") return shaderc_glsl_compute_shader;
    return std::nullopt;
}

// With one error and message "x" the text is "compilation error: x"; with 3 errors and a
// multi-line message it is "3 compilation errors:", a newline, then the message. Other listed
// statuses put their name before the message; any unlisted status, success included, stops the
// program.
std::string error_text(shaderc_compilation_status status, std::size_t error_count, const std::string& message) {
    const auto with = [&](std::string head) { return message.empty() ? head : head + ": " + message; };
    switch (status) {
        case shaderc_compilation_status_compilation_error: {
            std::string text = error_count == 1 ? std::string("compilation error")
                                                : fmt::format("{} compilation errors", error_count);
            if (!message.empty()) text += (message.find('\n') != std::string::npos ? ":\n" : ": ") + message;
            return text;
        }
        case shaderc_compilation_status_internal_error: return with("internal error");
        case shaderc_compilation_status_invalid_stage: return with("invalid stage");
        case shaderc_compilation_status_invalid_assembly: return with("invalid assembly");
        case shaderc_compilation_status_null_result_object: return with("null result object");
        default: ruv::fatal("unhandled shaderc error case");
    }
}

// Releasing the last live compiler object tears the compiler library's
// process-wide state down, and the next compile rebuilds its built-in tables
// (tens of milliseconds per shader). One object nobody compiles with keeps it
// set up from the first compile on. Being made after the library's own statics,
// it is released before them at exit; a fatal stop never releases it.
void keep_compiler_library_set_up() {
    struct Keeper {
        shaderc_compiler_t compiler = shaderc_compiler_initialize();
        ~Keeper() { shaderc_compiler_release(compiler); }
    };
    // A function-local static is built once, on the first call, and destroyed at normal exit in
    // reverse order of construction.
    static const Keeper keeper;
}

}  // namespace

namespace detail {
std::string shader_error_text(int status, std::size_t error_count, std::string_view raw_message) {
    // The message is made into valid text before formatting, so the final string never carries the
    // compiler's invalid bytes.
    return error_text(static_cast<shaderc_compilation_status>(status), error_count, message_text(raw_message));
}
}  // namespace detail

std::string PipelineError::debug_text() const {
    return "ShaderCompilation(" + ruv::debug_text(text) + ")";
}

std::variant<std::vector<std::uint32_t>, PipelineError> compile_shader(std::filesystem::path path,
                                                                        const MacroMap& macros,
                                                                        SourceFailure on_source_failure) {
    const std::string& path_text = path.native();
    // This check and the kind check below stop whatever on_source_failure says; only failures in
    // taking the source in follow it.
    if (!check_utf8(path_text).ok) ruv::fatal("Shader path is not valid Unicode", ruv::debug_text(path));

    // Decided before the file is touched.
    const auto kind = kind_of(path_text);
    if (!kind) ruv::fatal("Unknown shader type");

    // On Return the message and detail come back joined as "message: detail"; on Stop they reach
    // fatal as separate parts.
    auto source = read_source(path);
    if (auto* error = std::get_if<SourceError>(&source)) {
        if (on_source_failure == SourceFailure::Return) return PipelineError{error->text()};
        ruv::fatal(error->message, error->detail);
    }
    const std::string& source_text = std::get<std::string>(source);

    // This is called before the per-call compiler is made, so releasing that compiler at the end
    // is never the last release.
    keep_compiler_library_set_up();
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    if (compiler == nullptr) ruv::fatal("Failed to initialize the shader compiler");
    shaderc_compile_options_t options = shaderc_compile_options_initialize();
    if (options == nullptr) ruv::fatal("Failed to initialize the shader compile options");
    // Every return from here on calls release, after any result has been released, so options and
    // compiler do not outlive the call.
    const auto release = [&] {
        shaderc_compile_options_release(options);
        shaderc_compiler_release(compiler);
    };

    // Names and values are passed with explicit lengths, but a NUL inside either stops the program
    // rather than being passed on.
    const auto define = [&](std::string_view name, std::string_view value) {
        if (name.find('\0') != std::string_view::npos) ruv::fatal("cannot convert name to c string");
        if (value.find('\0') != std::string_view::npos) ruv::fatal("cannot convert value to c string");
        shaderc_compile_options_add_macro_definition(options, name.data(), name.size(), value.data(), value.size());
    };
    // EP is set to main ahead of the caller's macros, matching the entry point name given to the
    // compile below.
    define("EP", "main");
    for (const auto& [name, value] : macros) define(name, value);

    // read_source accepts NUL bytes, since they are valid UTF-8, so a source holding one is
    // refused here; like other source failures it follows on_source_failure.
    if (source_text.find('\0') != std::string::npos) {
        release();
        if (on_source_failure == SourceFailure::Return) return PipelineError{"cannot convert source_text to c string"};
        ruv::fatal("cannot convert source_text to c string");
    }
    if (path_text.find('\0') != std::string::npos) ruv::fatal("cannot convert input_file_name to c string");

    // The path goes in as the input file name, which shaderc uses when naming the file in its
    // messages.
    shaderc_compilation_result_t result = shaderc_compile_into_spv(
        compiler, source_text.data(), source_text.size(), *kind, path_text.c_str(), "main", options);
    const shaderc_compilation_status status = shaderc_result_get_compilation_status(result);

    if (status == shaderc_compilation_status_success) {
        RUV_TRACE(log_target, "Compiled shader code: {}", ruv::debug_text(path));
        const std::size_t length = shaderc_result_get_length(result);
        // The byte length is split into whole 32-bit words, e.g. 1,024 bytes give 256 words. The
        // bytes are copied out because they belong to the result released next.
        std::vector<std::uint32_t> words(length / 4);
        std::memcpy(words.data(), shaderc_result_get_bytes(result), words.size() * 4);
        shaderc_result_release(result);
        release();
        return words;
    }

    const std::size_t error_count = shaderc_result_get_num_errors(result);
    // A null message is treated as empty, which leaves the status name alone in the text.
    const char* raw_message = shaderc_result_get_error_message(result);
    std::string text =
        detail::shader_error_text(status, error_count, raw_message == nullptr ? std::string_view{} : raw_message);
    shaderc_result_release(result);
    release();
    return PipelineError{std::move(text)};
}

VkShaderModule create_shader_module(const Device& device, const std::vector<std::uint32_t>& words) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.flags = 0;
    // codeSize is in bytes, four per word: 256 words give 1,024. A failure stops with "Failed to
    // create shader module"; the returned module is not destroyed here.
    info.codeSize = words.size() * sizeof(std::uint32_t);
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    check(device.commands().vkCreateShaderModule(device.handle(), &info, nullptr, &module),
          "Failed to create shader module");
    return module;
}

}  // namespace ruv::vulkan
