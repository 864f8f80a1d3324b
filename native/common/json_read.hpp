#pragma once
// Native JSON reader with json.loads semantics: floats for numbers with a
// fraction or exponent, ints of any size otherwise, NaN/Infinity/-Infinity
// accepted, lone surrogate escapes kept, raw control characters refused in
// strings, the last of duplicate keys winning, and json.JSONDecodeError (with
// the character position) for malformed text.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

namespace kvl::json {
namespace nb = nanobind;

// json.loads(text) for a str.
nb::object loads(nb::handle text);

// A non-empty array that is a member value of an object directly inside the
// top-level array (a record's list, in a memory file), whose text is exactly
// what json.dumps(..., indent=2) writes for it there: numbers only, each
// spelled as repr spells it, laid out at that depth.
struct RecordArray {
    PyObject *list;      // borrowed from the result
    size_t begin, end;   // its text, bracket to bracket: data[begin, end)
};

// json.loads of UTF-8 bytes that the caller has checked (is_valid_utf8);
// the text is decoded only to report an error. With `record_arrays`, also
// lists the arrays described above, so their text can be reused.
nb::object loads_utf8(const char *data, size_t size, std::vector<RecordArray> *record_arrays = nullptr);

}  // namespace kvl::json
