#pragma once
// UTF-8 encoding of a str's characters straight from its storage (1, 2 or 4
// bytes per character), so large texts can be encoded piece by piece without
// the GIL and without a whole temporary copy.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kvl::utf8 {

struct Characters {
    const void *data;
    size_t length;
    int width;  // bytes per character: 1, 2 or 4
};

// Most UTF-8 bytes one character of this width can take.
constexpr size_t max_bytes_per_char(int width) { return width == 1 ? 2 : width == 2 ? 3 : 4; }

// Bytes of the UTF-8 encoding, or nothing when a character is a surrogate
// (which UTF-8 cannot hold).
std::optional<size_t> encoded_length(const Characters &text);

// Encodes characters [from, from + count) into out, which must hold
// count * max_bytes_per_char(width) bytes; returns the bytes written. The
// text must have passed encoded_length.
size_t encode(const Characters &text, size_t from, size_t count, uint8_t *out);

}  // namespace kvl::utf8
