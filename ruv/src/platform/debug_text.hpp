#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ruv {

// Text in double quotes with backslashes, double quotes and control characters
// escaped as in a string literal ("a\nb" shows as "a\\nb" inside the quotes).
std::string debug_text(std::string_view text);
inline std::string debug_text(const std::filesystem::path& path) { return debug_text(path.native()); }

}  // namespace ruv
