#pragma once
// Small bridges to the interpreter that several modules need: names imported
// at load, interned keys, and the exception of a generator-style throw().
#include <nanobind/nanobind.h>

namespace kvl {
namespace nb = nanobind;

// `from <module> import <name>`: a missing module or name is an ImportError.
nb::object import_from(const char *module, const char *name);

// An interned str for a fixed key, created once per process. Keyed by
// content: callers may pass any text, not only literals.
PyObject *interned(const char *literal);

// Raises what `throw(type, value)` of a generator raises: an instance as
// itself (a separate value is a TypeError), a class with the value, anything
// else a TypeError.
[[noreturn]] void raise_thrown(nb::handle type, nb::handle value);

}  // namespace kvl
