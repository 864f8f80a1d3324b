#pragma once
// API keys, token identifiers and key digests, and the search of a table for
// the record a key opens.
#include <nanobind/nanobind.h>

#include <string>

namespace kvl::tokenkeeper {
namespace nb = nanobind;

// `prefix` followed by the URL-safe Base64 (no padding) of 32 secure random
// bytes.
nb::object generate_key(nb::handle prefix);

// "tok_" followed by the 16 hexadecimal digits of 8 secure random bytes.
nb::object generate_token_id();

// SHA-256 of the key's UTF-8 bytes, as 64 lower-case hexadecimal digits.
// A text without a UTF-8 form (a lone surrogate) raises the encoding error.
std::string key_digest(nb::handle api_key);

// Whether `api_key` is worth a digest: not empty and beginning with the
// holder's TOKEN_PREFIX, read at each call.
bool has_key_prefix(nb::handle holder, nb::handle api_key);

// The first record of the table, in table order, whose `hashed_key` equals
// `digest`; None when there is none.
nb::object find_by_digest(nb::handle tokens, const std::string &digest);

}  // namespace kvl::tokenkeeper
