#pragma once
// The decoded records of the rows this instance has listed, and the last
// listings of a few scopes, so that a repository that lists every record on
// each search decodes only what other writers changed since.
//
// Row changes are told apart by transaction ids. Every entry remembers the
// oldest transaction still running when its record was last known to be the
// row's visible version (`seen`, a 64-bit id from the statement's snapshot).
// A visible row version written by a transaction older than that was
// visible then too, and a key has one visible version at a time, so it is
// the very version the entry holds. Row versions carry 32-bit ids, widened
// on the server to the latest 64-bit id they can stand for: a widened id is
// never older than the real one, so wrap-around can only cause a needless
// fetch, never a missed change. The row version text (id and position) must
// match as well.
//
// A listing keeps its scope's row count and the `seen` of its statement. The
// scope still holds exactly the listed versions when its count is unchanged
// and no row in it was written by a transaction as young as that: every row
// is then one that was listed, and none is missing.
//
// Used with the GIL held. Callers get the records themselves only through
// the repository's scan; everything else gets copies.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kvl::sqlstore {
namespace nb = nanobind;

class RecordCache {
  public:
    // The cached record of id when the row's visible version is still the
    // one it holds (version text, and written before the entry's `seen`);
    // the entry is then known current as of `seen`. Null otherwise.
    PyObject *confirm(std::string_view id, std::string_view version, uint64_t written, uint64_t seen);
    // The cached record of id, whatever its version.
    PyObject *find_any(std::string_view id) const;
    void store(std::string id, std::string version, uint64_t seen, nb::object record);
    // Forgets every row not in ids (after a listing of the whole table) and
    // returns the ids it forgot.
    std::vector<std::string> keep_only(const std::unordered_set<std::string_view> &ids);

    // This instance's own writes, so that a listing can tell them from other
    // writers' changes: the row version an upsert or update left (empty
    // after a deletion), kept until a listing meets it.
    void note_own(std::string id, std::string version);
    // True (and forgotten) when id's row is at the version this instance left.
    bool take_own(std::string_view id, std::string_view version);

    struct Listing {
        uint64_t generation = 0;  // of the connection that listed it
        long long count = 0;
        uint64_t seen = 0;
        nb::list records;  // never handed out itself, nor changed after it is stored
        std::vector<std::string> ids;
    };
    // The last listing of a scope (key), or null.
    Listing *listing(const std::string &key);
    void store_listing(const std::string &key, Listing listing);

  private:
    struct Entry {
        std::string version;
        uint64_t seen;
        nb::object record;
    };
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, std::string> own_;
    // Most recently used last; a few scopes only.
    std::vector<std::pair<std::string, Listing>> listings_;
};

}  // namespace kvl::sqlstore
