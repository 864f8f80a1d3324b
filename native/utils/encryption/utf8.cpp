/*
 * Computes how many bytes the UTF-8 form of a text takes, and writes that form for a range of its
 * characters, reading storage of 1, 2 or 4 bytes per character. encoded_length and encode each
 * switch on the width and call a template instantiated for the matching unsigned integer type.
 * length_of starts from one byte per character, adds one per threshold crossed, and rejects
 * surrogates. encode_chars copies ASCII runs a 64-bit word at a time and writes one to four bytes
 * for each other character. encode expects text that encoded_length has accepted.
 */
#include "utf8.hpp"

#include <cstring>

namespace kvl::utf8 {

namespace {

template <typename Char> std::optional<size_t> length_of(const Char *s, size_t n) {
    // Branch-free 32-bit tallies over blocks (at most 3 extra bytes per
    // character, so a block cannot overflow) let the compiler vectorise.
    constexpr size_t kBlock = size_t{1} << 28;
    size_t total = n;
    uint32_t surrogates = 0;
    for (size_t base = 0; base < n; base += kBlock) {
        // The last block ends at n, not at a full kBlock.
        const size_t end = n - base < kBlock ? n : base + kBlock;
        uint32_t extra = 0;
        for (size_t i = base; i < end; ++i) {
            uint32_t c = s[i];
            // Each threshold passed adds one byte, e.g. 0x20AC passes 0x7F and 0x7FF, giving 1 + 2
            // = 3 bytes.
            extra += (uint32_t)(c > 0x7F) + (uint32_t)(c > 0x7FF) + (uint32_t)(c > 0xFFFF);
            // Unsigned wrap-around makes values below 0xD800 huge, so one comparison tests for
            // 0xD800–0xDFFF.
            surrogates |= (uint32_t)((c - 0xD800u) < 0x800u);
        }
        total += extra;
    }
    if (surrogates) return std::nullopt;
    return total;
}

// Mask of the bits that are set only in non-ASCII characters, for four
// characters read at once as one 64-bit word (eight for one-byte storage).
template <typename Char> constexpr uint64_t non_ascii_mask();
template <> constexpr uint64_t non_ascii_mask<uint8_t>() { return 0x8080808080808080ull; }
template <> constexpr uint64_t non_ascii_mask<uint16_t>() { return 0xFF80FF80FF80FF80ull; }
template <> constexpr uint64_t non_ascii_mask<uint32_t>() { return 0xFFFFFF80FFFFFF80ull; }

template <typename Char> size_t encode_chars(const Char *s, size_t n, uint8_t *out) {
    constexpr size_t per_word = 8 / sizeof(Char);
    uint8_t *start = out;
    size_t i = 0;
    while (i < n) {
        // Runs of ASCII, a word at a time.
        while (i + per_word <= n) {
            uint64_t word;
            // memcpy reads per_word characters with no alignment requirement.
            std::memcpy(&word, s + i, 8);
            // A word holding any non-ASCII character falls through to the one-character path.
            if (word & non_ascii_mask<Char>()) break;
            for (size_t k = 0; k < per_word; ++k) out[k] = (uint8_t)s[i + k];
            out += per_word;
            i += per_word;
        }
        if (i == n) break;
        uint32_t c = s[i++];
        if (c < 0x80) {
            *out++ = (uint8_t)c;
        } else if (c < 0x800) {
            *out++ = (uint8_t)(0xC0 | c >> 6);
            *out++ = (uint8_t)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out++ = (uint8_t)(0xE0 | c >> 12);
            *out++ = (uint8_t)(0x80 | (c >> 6 & 0x3F));
            *out++ = (uint8_t)(0x80 | (c & 0x3F));
        } else {
            *out++ = (uint8_t)(0xF0 | c >> 18);
            *out++ = (uint8_t)(0x80 | (c >> 12 & 0x3F));
            *out++ = (uint8_t)(0x80 | (c >> 6 & 0x3F));
            *out++ = (uint8_t)(0x80 | (c & 0x3F));
        }
    }
    return (size_t)(out - start);
}

}  // namespace

std::optional<size_t> encoded_length(const Characters &text) {
    switch (text.width) {
        case 1: return length_of(static_cast<const uint8_t *>(text.data), text.length);
        case 2: return length_of(static_cast<const uint16_t *>(text.data), text.length);
        // Any width other than 1 or 2 is read as 4 bytes per character.
        default: return length_of(static_cast<const uint32_t *>(text.data), text.length);
    }
}

size_t encode(const Characters &text, size_t from, size_t count, uint8_t *out) {
    switch (text.width) {
        // from counts characters, so it is added after the cast to the element type.
        case 1: return encode_chars(static_cast<const uint8_t *>(text.data) + from, count, out);
        case 2: return encode_chars(static_cast<const uint16_t *>(text.data) + from, count, out);
        default: return encode_chars(static_cast<const uint32_t *>(text.data) + from, count, out);
    }
}

}  // namespace kvl::utf8
