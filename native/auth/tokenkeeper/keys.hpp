#pragma once
// API keys, token identifiers and key digests, and the search of a table for
// the record a key opens.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <unordered_map>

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

// The same search through an index by digest, kept per holder. The index
// is trusted only while nothing it rests on has changed: it watches the table
// (a dict watcher sees every insertion, removal and replacement) and every
// assignment of a record's `hashed_key` is counted, so any change makes it
// rebuild at the next search. Tables it cannot index (not a dict, a digest
// that is not a plain str) are walked.
class DigestIndex {
  public:
    nb::object find(nb::handle tokens, const std::string &digest);

  private:
    void rebuild(nb::handle tokens);
    PyObject *table_ = nullptr;  // not owned: only compared, while current
    uint64_t generation_ = 0;
    bool current_ = false, walk_ = false;
    // Digest text to the first record holding it; borrowed from the table,
    // which keeps them while the index is current.
    std::unordered_map<std::string, PyObject *> first_;
};

// Counts a change the digest indexes must see; called for every assignment of
// a record's hashed_key. Installs the table watcher at module load.
void digests_changed();
void install_table_watcher();

}  // namespace kvl::tokenkeeper
