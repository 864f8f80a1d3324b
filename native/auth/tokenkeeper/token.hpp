#pragma once
// Token: the record of one API token. Its eleven fields are Python-visible
// attributes holding whatever objects they were given (a record read from a
// damaged file holds what the file held); the rules below use them as Python
// would and raise the interpreter's own errors for values of another kind.
#include <nanobind/nanobind.h>

#include "common/pyvalue.hpp"

namespace kvl::tokenkeeper {
namespace nb = nanobind;

enum TokenField : int {
    kTokenId,
    kName,
    kHashedKey,
    kCreatedAt,
    kExpiresAt,
    kLastUsed,
    kPermissions,
    kRateLimit,
    kIsActive,
    kMetadata,
    kRequestTimestamps,
    kFieldCount
};
// The first ten fields form the stored form; the request instants live only
// in memory.
constexpr int kStoredFields = kRequestTimestamps;
extern const char *const kFieldNames[kFieldCount];

struct Token {
    nb::object field[kFieldCount];
    // A bit (1 << field) for each stored field that the values the record
    // was built from did not hold, so it took its default; cleared when the
    // field is set.
    unsigned defaulted = 0;

    void set(int i, nb::object value) {
        field[i] = std::move(value);
        defaulted &= ~(1u << i);
    }
};

// The record inside obj (a Token or an instance of a derived class), or null.
Token *as_token(nb::handle obj);

// Token.from_dict(data) called on `cls`: exactly Token is built natively,
// a derived class through its own constructor.
nb::object token_from_dict(nb::handle cls, nb::handle data);

// A new Token (exactly) holding the given field values; unset ones (null
// handles) take their defaults.
nb::object make_token(nb::object (&values)[kFieldCount]);

// The rules one validation asks, in the order it asks them. Each reads the
// fields through owned references, so Python code run by a comparison may
// change the record without harm.
bool is_expired(nb::handle token);
bool is_rate_limited(nb::handle token);
void record_request(nb::handle token);

// The local wall-clock time as datetime.now().isoformat() writes it, through
// the module's `datetime` (so a test can stand a fixed clock in for it).
nb::object now_iso();

void bind_token(nb::module_ &m);

}  // namespace kvl::tokenkeeper
