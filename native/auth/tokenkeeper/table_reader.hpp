#pragma once
// The tokens file read straight into records, for files in the shape the
// keeper writes: an object of token objects whose members are stored fields,
// with plain strings (no escapes), literals, small integers and lists of plain
// strings; any other nested value is read by the general JSON reader. The
// result is exactly what the general reader followed by Token.from_dict
// gives. A file of any other shape, well-formed or not, is declined and left
// to the general path, which then gives the same table or the same error.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>

namespace kvl::tokenkeeper {
namespace nb = nanobind;

// `data` is valid UTF-8.
std::optional<nb::object> read_table_directly(const char *data, size_t size);

}  // namespace kvl::tokenkeeper
