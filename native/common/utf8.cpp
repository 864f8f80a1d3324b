/*
 * Checks a byte buffer as strict UTF-8 in one pass, skipping ASCII eight bytes at a time and
 * checking each longer sequence by the length its lead byte allows and the range of its first
 * continuation byte.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kvl {

bool is_valid_utf8(const char *data, size_t size) {
    const unsigned char *p = (const unsigned char *)data, *end = p + size;
    while (p < end) {
        // ASCII runs eight bytes at a time.
        if (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            // No high bit set in any of the eight bytes means all are ASCII.
            if (!(word & 0x8080808080808080ull)) {
                p += 8;
                continue;
            }
        }
        unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        size_t n;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        // The narrowed ranges refuse overlong forms (E0 80..9F, F0 80..8F), surrogates (ED A0..BF)
        // and values above U+10FFFF (F4 90..BF); C0, C1 and F5..FF never lead.
        if (b >= 0xC2 && b <= 0xDF) n = 1;
        else if (b == 0xE0) n = 2, lo = 0xA0;
        else if (b == 0xED) n = 2, hi = 0x9F;  // no surrogates
        else if (b >= 0xE1 && b <= 0xEF) n = 2;
        else if (b == 0xF0) n = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) n = 3;
        else if (b == 0xF4) n = 3, hi = 0x8F;
        else return false;
        // The n continuation bytes must all lie before the end, so a sequence cut off at the end
        // fails.
        if ((size_t)(end - p) <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (size_t i = 2; i <= n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

}  // namespace kvl
