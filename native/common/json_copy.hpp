#pragma once
// Copies of decoded JSON values (dicts, lists and immutable scalars), for
// callers that keep a decoded value and hand out copies of it.
#include <nanobind/nanobind.h>

namespace kvl::json {
namespace nb = nanobind;

// A copy of value that shares no dict or list with it; anything else is
// shared, as JSON's other values are immutable.
nb::object deep_copy(nb::handle value);

}  // namespace kvl::json
