#pragma once
// URL-safe base64 ("-" and "_" for "+" and "/"). Pure C++, safe to call
// without the GIL.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kvl {

// Length of the encoding of `len` bytes: with "=" fill to a multiple of 4, or
// without any fill.
constexpr size_t b64_encoded_length(size_t len, bool pad = true) {
    return pad ? (len + 2) / 3 * 4 : len / 3 * 4 + (len % 3 ? len % 3 + 1 : 0);
}

// Writes exactly b64_encoded_length(len, pad) characters to out.
void b64url_encode(const uint8_t *data, size_t len, char *out, bool pad = true);

// Room that b64url_decode may need for `len` characters.
constexpr size_t b64_decoded_capacity(size_t len) { return len / 4 * 3 + 3; }

// Decodes URL-safe base64 with the leniency Fernet readers have: ASCII
// whitespace (space, tab, CR, LF, form feed) is ignored anywhere, the "="
// fill is optional but may not exceed what the last group needs nor come
// before data, and bits past the last whole byte are ignored. Any other
// character, or a lone character in the last group, is an error. Returns the
// number of bytes written, or nothing on error.
std::optional<size_t> b64url_decode(const char *text, size_t len, uint8_t *out);

}  // namespace kvl
