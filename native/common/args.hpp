#pragma once
// Argument and result checks shared by all modules, with the interpreter's
// own error texts so callers see the same messages everywhere.
#include <nanobind/nanobind.h>
#include <cstdint>

namespace kvl {
namespace nb = nanobind;

// Raises TypeError "Argument '<name>' has incorrect type (expected <expected>, got <type>)".
[[noreturn]] void raise_arg_type(const char *name, const char *expected, nb::handle given);

// Raises TypeError "Expected <expected>, got <type>".
[[noreturn]] void raise_result_type(const char *expected, nb::handle given);

// Exact-type tests: subclasses are refused; allow_none lets None through.
void require_str(nb::handle obj, const char *name, bool allow_none = false);
void require_bytes(nb::handle obj, const char *name, bool allow_none = false);
void require_list(nb::handle obj, const char *name, bool allow_none = false);
void require_dict(nb::handle obj, const char *name, bool allow_none = false);
void require_set(nb::handle obj, const char *name, bool allow_none = false);

// Integer parameters take any number, truncated toward zero (bool is 0 or 1);
// anything else is refused with the "int" argument error. A number whose own
// conversion (__int__, __index__, __float__) raises passes that exception on.
// Every outside integer goes through these.
int64_t int_arg(nb::handle obj, const char *name);
// Same conversion, returning a Python int (no overflow limit).
nb::object int_arg_object(nb::handle obj, const char *name);
// Same conversion, clamped to the 64-bit range (for counts and limits, where
// any value past the range means "all" or "none").
int64_t int_arg_saturating(nb::handle obj, const char *name);

// Float parameters take any real number (int, float, objects with __float__
// or __index__); anything else raises the interpreter's own TypeError.
double float_arg(nb::handle obj);

// A result declared as an integer: any number, converted as the parameters
// are; anything else raises TypeError "Expected int, got <type>".
nb::object int_result(nb::handle value);

// Result checks for methods declared to return a list or a dict (None passes).
nb::object check_list_result(nb::object value);
nb::object check_dict_result(nb::object value);

const char *py_type_name(nb::handle obj);

}  // namespace kvl
