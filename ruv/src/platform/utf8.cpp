/*
 * Walks the bytes once, turning each lead byte into a sequence width and second-byte range, then
 * checks the continuation bytes. It stops at the first ill-formed sequence and reports where it
 * starts and how long it is.
 */
#include "ruv/src/platform/utf8.hpp"

namespace ruv {

Utf8Check check_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        std::size_t width = 0;
        unsigned char low = 0x80, high = 0xbf;  // range of the second byte
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            width = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            width = 3;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;  // no surrogates
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            width = 4;
            // F0 raises the floor to reject overlong forms, and F4 lowers the ceiling so code
            // points stay at or below U+10FFFF.
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;
        } else {
            return {i, 1, false};
        }
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= size) return {i, 0, false};
            const unsigned char c = bytes[i + k];
            const bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xbf);
            // error_len counts the bytes accepted before the bad one, so E2 82 41 fails at k=2 and
            // reports length 2.
            if (!fits) return {i, k, false};
        }
        i += width;
    }
    return {size, 0, true};
}

}  // namespace ruv
