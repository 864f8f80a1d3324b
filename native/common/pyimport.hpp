#pragma once
// Small bridges to the interpreter that several modules need: names imported
// at load, interned keys, and the exception of a generator-style throw().
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace kvl {
namespace nb = nanobind;

// `from <module> import <name>`: a missing module or name is an ImportError.
nb::object import_from(const char *module, const char *name);

// Module attributes set at their first read instead of at load, for an
// optional package whose import only some callers need: reading any of
// `names` before it is set runs `load` once, through the module's
// __getattr__. `load` sets them with set_if_unset, so a value set earlier (a
// test's stand-in) stays; a name it leaves unset is an AttributeError.
void defer_attributes(nb::module_ &module, std::vector<std::string> names, void (*load)(nb::handle module));
void set_if_unset(nb::handle module, const char *name, nb::handle value);

// An interned str for a fixed key, created once per process. Keyed by
// content: callers may pass any text, not only literals.
PyObject *interned(const char *literal);

// Raises what `throw(type, value)` of a generator raises: an instance as
// itself (a separate value is a TypeError), a class with the value, anything
// else a TypeError.
[[noreturn]] void raise_thrown(nb::handle type, nb::handle value);

// Raises `exc_type(message)` with `cause` as its __cause__ (raise ... from cause).
[[noreturn]] void raise_from(nb::handle exc_type, nb::handle message, nb::handle cause);

}  // namespace kvl
