#pragma once
// The decoded records of the rows this instance has listed, each with the
// row version it came from. Listing a table again transfers only the rows
// whose version changed, so a repository that lists every record on each
// search decodes only what other writers changed since. Callers get deep
// copies: nothing they change reaches the cache. Used with the GIL held.
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kvl::sqlstore {
namespace nb = nanobind;

class RecordCache {
  public:
    // The cached record of id when it came from this row version, else null.
    PyObject *find(std::string_view id, std::string_view version) const;
    // The cached record of id, whatever its version.
    PyObject *find_any(std::string_view id) const;
    void store(std::string id, std::string version, nb::object record);
    // Forgets every row not in ids (after a listing of the whole table).
    void keep_only(const std::unordered_set<std::string_view> &ids);

  private:
    struct Entry {
        std::string version;
        nb::object record;
    };
    std::unordered_map<std::string, Entry> entries_;
};

// A copy of a decoded JSON value that shares no mutable container with it.
nb::object deep_copy(nb::handle value);

}  // namespace kvl::sqlstore
