#pragma once
// Small conversions of Python values every module needs: a truth test that
// passes errors on, text comparisons and slices, UTF-8 and file system bytes.
#include <nanobind/nanobind.h>
#include <string>

namespace kvl {
namespace nb = nanobind;

// bool(value); an exception raised by __bool__ or __len__ propagates.
bool truthy(nb::handle value);

// True when value is a str (or subclass) equal to the ASCII text.
bool text_equals(nb::handle value, const char *ascii);

// True when the str holds nothing but white space, as str.isspace() or an
// empty str would say.
bool is_blank_text(nb::handle text);

// text[start:end] for a str.
nb::object substring(nb::handle text, Py_ssize_t start, Py_ssize_t end);

// The str's UTF-8 bytes; raises for lone surrogates.
std::string utf8_of(nb::handle text);
// False when the str has no UTF-8 form (it holds a lone surrogate).
bool has_utf8_form(nb::handle text);

// A path (str, bytes or os.PathLike) as the file system's bytes, as
// os.fsencode(os.fspath(path)) gives them; ValueError "embedded null byte"
// where the bytes could not name a file.
std::string fs_path(nb::handle path);

// time.monotonic(), to the same bit.
double monotonic_seconds();

}  // namespace kvl
