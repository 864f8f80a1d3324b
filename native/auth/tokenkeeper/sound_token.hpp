#pragma once
// The stored form of one token checked before a key is admitted by it: what
// a hand-edited file gets wrong (a field missing, unknown or of the wrong
// kind, a negative limit, an expiry that is no date) is named, so that the
// token is refused instead of read as if sound ("admin" taken as the letters
// a, d, m, i, n; the text "yes" taken as true).
#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

namespace kvl::tokenkeeper {
namespace nb = nanobind;

// Why the stored form `data` (a dict) cannot be served, naming the field;
// nothing when it is sound. Never quotes the digest.
std::optional<nb::str> unsound_field(nb::handle data);

// The same of a record already built (a Token; nothing for another object).
std::optional<nb::str> unsound_record(nb::handle record);

// The permissions a token may hold; any other name refuses the token.
constexpr const char *kPermissionNames[] = {"read", "write", "admin"};

// Raises ValueError naming `permissions` when a list given for a token holds
// anything but those names: no key of such a token would ever be admitted.
void require_permission_names(nb::handle permissions);

struct Refusal {
    nb::object filed_id;  // the id the table files it under
    nb::object record;
    nb::str reason;
};

// The tokens of a table (a dict of records) that admit no key, each with
// why: a stored form that is unsound, a token_id other than the id it is
// filed under, or a hashed_key that another token holds too (then both).
// The one rule of the keeper's validation, the read-only reader and the
// listing alike.
std::vector<Refusal> refused_tokens(nb::handle table);

// The JSON kind of a parsed value, in words ("null", "a string", ...).
const char *json_kind(nb::handle value);

}  // namespace kvl::tokenkeeper
