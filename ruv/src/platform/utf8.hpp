#pragma once

#include <cstddef>
#include <string_view>

namespace ruv {

// Where a byte string stops being UTF-8: how many leading bytes are valid, and
// how long the bad sequence is (0 when the text ends inside a sequence).
struct Utf8Check {
    std::size_t valid_up_to = 0;
    std::size_t error_len = 0;
    bool ok = true;
};

Utf8Check check_utf8(std::string_view text);
inline bool valid_utf8(std::string_view text) { return check_utf8(text).ok; }

}  // namespace ruv
