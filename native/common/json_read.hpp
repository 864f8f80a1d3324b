#pragma once
// Native JSON reader with json.loads semantics: floats for numbers with a
// fraction or exponent, ints of any size otherwise, NaN/Infinity/-Infinity
// accepted, lone surrogate escapes kept, raw control characters refused in
// strings, the last of duplicate keys winning, and json.JSONDecodeError (with
// the character position) for malformed text.
#include <nanobind/nanobind.h>

namespace kvl::json {
namespace nb = nanobind;

// json.loads(text) for a str.
nb::object loads(nb::handle text);

// json.loads of UTF-8 bytes that the caller has checked (is_valid_utf8);
// the text is decoded only to report an error.
nb::object loads_utf8(const char *data, size_t size);

}  // namespace kvl::json
