#pragma once
// Strict UTF-8 checks on raw bytes, accepting exactly what the interpreter's
// strict UTF-8 decoder accepts (no surrogates, no overlong forms).
#include <cstddef>

namespace kvl {

bool is_valid_utf8(const char *data, size_t size);

}  // namespace kvl
