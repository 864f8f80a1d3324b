#pragma once
// The stored form of one token checked before a key is admitted by it: what
// a hand-edited file gets wrong (a field missing, unknown or of the wrong
// kind, a negative limit, an expiry that is no date) is named, so that the
// token is refused instead of read as if sound ("admin" taken as the letters
// a, d, m, i, n; the text "yes" taken as true).
#include <nanobind/nanobind.h>

#include <optional>

namespace kvl::tokenkeeper {
namespace nb = nanobind;

// Why the stored form `data` (a dict) cannot be served, naming the field;
// nothing when it is sound. Never quotes the digest.
std::optional<nb::str> unsound_field(nb::handle data);

// The same of a record already built (a Token; nothing for another object).
std::optional<nb::str> unsound_record(nb::handle record);

// The JSON kind of a parsed value, in words ("null", "a string", ...).
const char *json_kind(nb::handle value);

}  // namespace kvl::tokenkeeper
