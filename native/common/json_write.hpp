#pragma once
// Native JSON writer giving exactly the text of json.dumps(value, indent=...,
// ensure_ascii=...) with the default separators: the same float repr, the
// same escapes, the key order of each mapping, and the same errors for values
// it cannot write.
#include <nanobind/nanobind.h>
#include <string>

namespace kvl::json {
namespace nb = nanobind;

// Without ensure_ascii, what becomes of a lone surrogate (which a JSON escape
// can put into a str), which has no UTF-8 form.
enum class LoneSurrogates {
    refuse,  // UnicodeEncodeError, as encoding the text for a file does
    pass,    // its "surrogatepass" bytes, for text decoded back the same way
    escape,  // its \uXXXX escape, as the JSON text that made it spelled it
};

struct WriteOptions {
    int indent = -1;  // -1 is indent=None (one line); 0 or more is indented layout
    bool ensure_ascii = true;
    LoneSurrogates surrogates = LoneSurrogates::refuse;
    // false is allow_nan=False: NaN and the infinities raise ValueError "Out of
    // range float values are not JSON compliant: nan", for readers that keep
    // to strict JSON (a database's json type).
    bool allow_nan = true;
};

// Appends the JSON text of value, as UTF-8. level is the indentation level the
// value starts at (the text of a member nested `level` containers deep).
// Raises TypeError for values json.dumps cannot write, ValueError for a
// container that holds itself, RecursionError for runaway nesting.
void write(std::string &out, nb::handle value, const WriteOptions &opts, int level = 0);

// json.dumps as a Python str (lone surrogates included).
nb::object dumps(nb::handle value, const WriteOptions &opts);

// The quoted, escaped JSON text of a str.
void append_string(std::string &out, PyObject *str, bool ensure_ascii,
                   LoneSurrogates surrogates = LoneSurrogates::refuse);

// A mapping key as json writes it: str as is; float, bool, None and int as
// their JSON text in quotes; TypeError for any other key.
void append_key(std::string &out, PyObject *key, bool ensure_ascii, LoneSurrogates surrogates = LoneSurrogates::refuse);

// Python's float repr with json's spellings of NaN and the infinities.
void append_float(std::string &out, double x);

// An int (or int subclass) as json writes it: int.__repr__, whatever the
// subclass's own __repr__ or __str__ say; ValueError past the interpreter's
// digit limit.
void append_int(std::string &out, PyObject *number);

}  // namespace kvl::json
