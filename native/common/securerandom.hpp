#pragma once
// Bytes from OpenSSL's cryptographically secure generator, for keys, IVs and
// tokens. Safe to call without the GIL.
#include <cstddef>
#include <cstdint>

namespace kvl {

// Fills out[0..len); throws std::runtime_error when the generator fails.
void secure_random(uint8_t *out, size_t len);

// Wipes secret material in a way the compiler cannot optimise away.
void secure_wipe(void *data, size_t len);

}  // namespace kvl
