#pragma once
// The memory file's JSON text, exactly json.dumps(records, indent=2,
// ensure_ascii=False), written record by record so that the text of each
// record's vectors can be kept between whole-file writes: formatting their
// floats is most of a write's cost, and a store's vectors rarely change
// between two writes.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json_write.hpp"

namespace kvl::filestore {
namespace nb = nanobind;

// A lone surrogate (which a JSON escape in the file can put into a record)
// has no UTF-8 form: it is written back as the escape it was read from.
inline const json::WriteOptions FILE_LAYOUT{2, false, json::LoneSurrogates::escape};
// Members of a record nested in the top-level array sit at level 2.
constexpr int MEMBER_LEVEL = 2;

// The text of a whole-file write: runs of freshly written text between
// references to cached text, so the cached text goes to the file without
// being copied into one string first.
class TextPieces {
  public:
    std::string &fresh() { return fresh_; }  // appends go to the current run
    // Shared, so the text outlives its cache entry while the file is written
    // without the GIL: `size` bytes of `text` from `offset`.
    void add_cached(std::shared_ptr<const std::string> text, size_t offset, size_t size);
    // The pieces in order; valid while this object stays unchanged.
    std::vector<std::string_view> views() const;
    std::string joined() const;
    size_t fresh_size() const { return fresh_.size(); }

  private:
    struct Piece {
        std::shared_ptr<const std::string> cached;  // null: a run of fresh_ from offset
        size_t offset, size;
    };
    void close_run();
    std::string fresh_;
    std::vector<Piece> pieces_;
    size_t run_start_ = 0;
};

// Starts a member of a record: the brace or comma, the line break and
// indentation, the key and the colon.
void open_member(std::string &out, bool first, PyObject *key);
// Ends a record whose first member was opened (first is still true when
// none was: the record is then "{}").
void close_record(std::string &out, bool first);

// A vector of a loaded record whose text in the file is what the writer
// writes for it: file[begin, end).
struct LoadedVector {
    nb::object vector;
    size_t begin, end;
};

// The text of the records' vectors (`embedding`, `embedding_identifier`). An
// entry is reused while the record holds the same list object of the same
// length (records are read-only views; a new vector arrives as a new list, or
// in a list changed in place and handed back to add, which forgets it), the
// rule the vector cache of the searches follows too.
class VectorTextCache {
  public:
    // After a load: drops the text of vectors that are not `live` (in the
    // loaded list) any more, and adds entries for `vectors`, referring to
    // their text in the loaded file's text (`file`), so the next write copies
    // it instead of formatting the numbers again. A loaded file's text is
    // kept while at least half of it is referred to (a reload keeps the
    // unchanged records, and with them the text of the earlier load); then
    // its remaining entries get their own copy.
    void adopt_loaded(std::shared_ptr<const std::string> file, const std::vector<LoadedVector> &vectors,
                      const std::unordered_set<PyObject *> &live);

    // Appends the file text of `value`, the value of member `key` of a record.
    void write_member_value(TextPieces &out, PyObject *key, PyObject *value);

    // A whole-file write fetches every vector between these two calls; what
    // it did not fetch belongs to records that are gone and is dropped.
    void begin_write() { ++write_; }
    void end_write();
    void clear() {
        map_.clear();
        loaded_.clear();
    }
    // Drops the text of a vector whose values may have changed in place.
    void forget(PyObject *value) { map_.erase(value); }
    // Visits the vectors held, for the garbage collector.
    int traverse(visitproc visit, void *arg) const {
        for (const auto &[key, entry] : map_) Py_VISIT(entry.source.ptr());
        return 0;
    }

  private:
    struct Entry {
        nb::object source;  // held, so its address cannot be reused
        Py_ssize_t length = 0;
        std::shared_ptr<const std::string> text;  // its own, or the loaded file's
        size_t offset = 0, size = 0;
        uint64_t write = 0;
    };
    std::unordered_map<PyObject *, Entry> map_;
    uint64_t write_ = 0;
    std::vector<std::shared_ptr<const std::string>> loaded_;  // loaded files' text that entries refer to
    // Lets go of each loaded file's text that less than half is referred to
    // of, giving its entries their own copy.
    void release_sparse_loaded();
};

// Appends one element of the file's top-level array: a record member by
// member, its vectors through `texts`; anything else as the writer lays it out.
void write_record(TextPieces &out, PyObject *record, VectorTextCache &texts);

}  // namespace kvl::filestore
