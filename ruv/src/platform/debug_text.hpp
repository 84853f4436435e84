#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ruv {

// Text in double quotes with backslashes, double quotes and control characters
// escaped as in a string literal ("a\nb" shows as "a\\nb" inside the quotes).
std::string debug_text(std::string_view text);
// A std::string converts to both string_view and path: these pick the text form.
inline std::string debug_text(const std::string& text) { return debug_text(std::string_view(text)); }
inline std::string debug_text(const char* text) { return debug_text(std::string_view(text)); }
inline std::string debug_text(const std::filesystem::path& path) { return debug_text(std::string_view(path.native())); }

}  // namespace ruv
