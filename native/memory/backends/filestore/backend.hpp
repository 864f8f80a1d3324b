#pragma once
// FileStorageBackend: every record of a store in one in-memory list (the very
// mappings callers hand in), persisted whole to one JSON or TOON memory file,
// optionally inside the encrypted envelope, with vector search through a flat
// inner-product index or an exact cosine scan.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <sys/stat.h>

#include "common/file_signature.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/file_lock.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/pylock.hpp"
#include "common/pyvalue.hpp"
#include "file_text.hpp"
#include "lazy_records.hpp"
#include "vector_cache.hpp"
#include "vector_index.hpp"

namespace kvl::filestore {
namespace nb = nanobind;

// The one logger of the file store's sources.
inline const Logger logger("korvel.memory.backends.filestore");

// Module-level names that tests may patch, read at each use.
nb::object module_attr(const char *name);
bool module_flag(const char *name);
void set_module(nb::handle module);

// Interned record keys.
struct Keys {
    nb::object id, embedding, score, method;
};
const Keys &keys();

class FileStorageBackend {
  public:
    FileStorageBackend(nb::handle memory_file, nb::handle storage_format, nb::handle encryptor, bool lazy_load,
                       bool enable_embeddings, bool debug);

    // Attributes exposed to Python.
    nb::object memory_file, storage_format, encryptor, lock, memories;
    void replace_memories(nb::handle list) {
        memories = nb::borrow(list);
        list_in_step_ = false;
        ++changes_;
    }
    bool lazy_load, enable_embeddings, debug;
    nb::object faiss_index;   // the index module's VectorIndex, or None
    nb::object faiss_id_map;  // list of record ids, one per index row

    // Several processes share one memory file. Each operation holds the
    // backend lock and first brings the list up to date with the file; writers
    // also hold the lock file beside it, so no save is lost between processes.
    class Access {
      public:
        // write_as_is: no reload (a direct _save_to_file); hold: held for
        // writing, but only the writes made within count as changes.
        enum Kind { read, write, write_as_is, hold };
        Access(FileStorageBackend &backend, Kind kind);
        ~Access();
        Access(const Access &) = delete;
        Access &operator=(const Access &) = delete;

      private:
        void release_file_lock();
        FileStorageBackend &backend_;
        PyLockGuard guard_;
        bool writes_;
        uint64_t joined_hold_ = 0;  // the hold this Access counts in; 0: none
    };
    // work() holding the store for writing, across processes too.
    nb::object run_exclusive(nb::handle work);
    // Reloads the store when the file changed since this process last read
    // or wrote it; returns the reload count.
    uint64_t reload_if_changed();
    uint64_t generation() const { return generation_; }
    // Counts the changes to the records: each write through this backend
    // (counted when it ends) and each load. What a caller derived from the
    // records is current while the count it read first is unchanged.
    uint64_t changes() const { return changes_; }

    // Garbage-collector support: a record may refer back to its store.
    int traverse(visitproc visit, void *arg) const;
    void clear_references();

    // Persistence (persistence.cpp).
    void load();
    void save_to_file();
    nb::object get_memory_detail(nb::handle memory_id);
    void convert_storage_format(nb::handle new_format, nb::handle new_file);

    // Record operations (records.cpp).
    void add(nb::handle record);
    nb::object add_batch(nb::handle records);
    nb::object get(nb::handle memory_id);
    bool update(nb::handle memory_id, nb::handle fields);
    bool remove(nb::handle memory_id);
    nb::object all_records(nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
    nb::object stats(nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
    void clear(nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
    nb::object scope_ids(nb::handle user_id, nb::handle session_id, nb::handle allowed_ids, nb::handle tenant_id);

    // Vector index and search (search.cpp). The index a load calls for is
    // built when first needed (an unscoped search, or a look at it): a
    // process that only writes, or searches within a scope, never pays for
    // it. Until then the operations that keep it up to date leave it alone,
    // since the build reads the list as it is by then.
    void build_faiss_index();
    void refresh_faiss_index();
    void defer_index();   // after the first load: due when a record holds a vector
    void ensure_index();  // builds the index when it is due
    // After _faiss_index or _faiss_id_map were set from outside: the next
    // refresh rebuilds.
    void forget_index_rows() {
        row_embeddings_.clear();
        index_pending_ = false;
    }
    void update_faiss_index(nb::handle embedding, nb::handle memory_id);
    nb::object vector_search(nb::handle query, nb::handle top_k, nb::handle threshold, nb::handle user_id,
                             nb::handle session_id, nb::handle tenant_id, nb::handle allowed_ids);
    nb::object faiss_search(nb::handle query, double threshold, int64_t limit);

  private:
    FileSignature seen_;       // the file as this process last read or wrote it
    uint64_t generation_ = 0;  // reloads so far: other processes' changes taken in
    uint64_t changes_ = 0;
    // The hold of the lock file: the lock, how many Access objects share it,
    // the process they are in and a number per hold, so that an Access lets
    // go of the hold it joined and of no later one (a child made by fork
    // inside a hold drops its parent's and may take its own).
    std::unique_ptr<FileLock> file_lock_;
    int file_lock_depth_ = 0;
    long file_lock_owner_ = 0;
    uint64_t file_lock_hold_ = 0;
    void drop_file_lock();
    void sync_with_file();
    std::string lock_path() const;
    // OSError when the lock file of a hold was removed or replaced: the lock
    // no longer holds off other writers. `what_then` says what became of the
    // work.
    void refuse_lost_lock(const char *what_then) const;
    // The text of that OSError, or None while the lock file is in place.
    nb::object lost_lock(const char *what_then) const;
    bool file_lock_lost() const;  // a lock is held and its file is no longer at its path
    // Thrown by a write that found the file replaced since it was read (a
    // writer that went without the lock, or held a lock file that was
    // removed or replaced): nothing was written.
    struct FileChangedMeanwhile {};
    [[noreturn]] void refuse_changed_file(const char *what_then) const;
    static constexpr int write_attempts = 8;
    // op() under a write Access; when the file changed meanwhile, the lock
    // is taken again (on the lock file the path names now), the file read
    // again and op() run again on what it holds.
    template <typename Op> auto write_through(Op &&op) -> decltype(op()) {
        for (int attempt = 1;; ++attempt) {
            try {
                Access access(*this, Access::write);
                return op();
            } catch (const FileChangedMeanwhile &) {
                if (attempt == write_attempts)
                    refuse_changed_file("other writers kept changing it while this write was made again and "
                                        "again; the write was not made");
            }
        }
    }
    LazyRecords lazy_;
    VectorTextCache texts_;
    VectorCache vectors_;
    std::vector<nb::object> row_embeddings_;  // the embedding behind each index row
    bool index_pending_ = false;               // the index is due but not built yet
    // Set when the memory file exists but could not be loaded: that file is
    // moved aside before anything is written over it.
    std::string unreadable_file_;
    // Set when the memory file's list held entries that are not records: the
    // file is kept aside as it was before a write leaves them out.
    std::string not_records_file_;
    void keep_not_records_aside(const std::string &target);
    // The loaded records without a usable id: reads pass them over, and
    // writes put them back at their place in the list.
    struct PassedOver {
        Py_ssize_t place;
        nb::object record;
    };
    std::vector<PassedOver> passed_over_;
    nb::object with_passed_over(nb::handle records);
    // Each warning about the file's records is logged once by a backend,
    // however often the file is read again.
    std::unordered_set<std::string> warned_;
    void warn_once(nb::handle message);
    size_t last_text_size_ = 0;  // size hint for the next serialisation's fresh text
    // Whether the list holds what the file held when this process last read
    // or wrote it (seen_); false once the list was replaced from outside.
    bool list_in_step_ = false;
    // The detail read's index of that list by id, while it is in step with
    // the file version `file`: a detail is then a copy of the loaded record
    // instead of a read of the whole file.
    struct DetailIndex {
        FileSignature file;
        PyObject *list = nullptr;  // identity only: memories holds the list
        Py_ssize_t size = -1;
        nb::dict by_id;
    } detail_;
    // The record with that id as the file holds it, from the loaded list;
    // an invalid object when only the file can tell.
    nb::object loaded_detail(nb::handle memory_id);

    std::string path() const;  // memory_file in the file-system encoding
    void serialize(nb::handle records, nb::handle format, TextPieces &out);  // UTF-8 text of a list of records
    // Writes `records` (memories, or what memories is about to become) to
    // `path`. `from_seen`: only over the version this process read or wrote
    // last (seen_), else FileChangedMeanwhile, or within a longer hold an
    // OSError; otherwise over whatever is there.
    void write_store(const std::string &path, nb::handle format, nb::handle records, bool from_seen = true);
    void move_unreadable_aside(const std::string &target);
    // The memory file's text: a str (from the envelope) or, for a plain file,
    // its bytes once checked to be UTF-8.
    struct FileText {
        nb::object text;
        std::shared_ptr<const std::string> utf8;
        bool blank = false;
        nb::object as_str() const;
    };
    FileText read_text(const std::string &path, struct stat *status = nullptr);
    // One read of the memory file: the store it holds, or why it holds none.
    struct FileRead {
        enum Kind { store, missing, blank, undecodable, refused } kind = missing;
        FileSignature file;  // the version read
        FileText text;
        nb::object data;  // store: the records
        std::vector<json::RecordArray> vectors;
        std::shared_ptr<nb::python_error> error;  // missing, undecodable, refused: why
    };
    FileRead read_once(const std::string &path);
    // Other programs rewrite a file in place (truncate, then write): a read
    // in that window finds it empty or cut short. A read that finds no store
    // where this process saw a file is made again until the file holds a
    // store or has stayed the same for a moment; what it found then is the
    // file's own state (settled_read.cpp).
    FileRead read_settled(const std::string &path);
    bool may_be_midway(const FileRead &read) const;
    // The text inside the envelope; EncryptedStoreError without a key or
    // with another one.
    nb::object decrypt(nb::handle envelope);
    // The file's records; `vectors`, when given, receives the arrays whose
    // text the writer would write as it stands (JSON files only).
    nb::object decode(const FileText &text, nb::handle format, std::vector<json::RecordArray> *vectors = nullptr);
    // Points the text cache at the loaded records' vectors in the file's
    // text (`arrays`), once memories holds what was loaded.
    void adopt_vector_text(const FileText &text, const std::vector<json::RecordArray> &arrays);

    // Position of the first record of `records` (a list only this call
    // holds) with this id, or -1.
    static Py_ssize_t find(nb::handle records, nb::handle id);
    // Makes the live list hold exactly `records`, keeping its identity.
    void commit(nb::handle records);
    void after_list_rebuilt();
    // True when an index row held one of the records' vectors.
    bool forget_cached_vectors(const std::vector<nb::object> &records);
    void append_to_index(nb::handle record);
    FlatIndex *index() const;
    nb::object exact_scan(const std::vector<double> &query, double threshold, int64_t top_k, nb::handle visible);
};

// match_tenant(record, user_id, session_id, tenant_id) as a truth value, for
// the records of one scan: judged natively while the module's predicate is
// the package's own, and by the predicate itself when it was replaced.
class ScopeFilter {
  public:
    ScopeFilter(nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
    bool operator()(nb::handle record) const;

  private:
    nb::object user_id_, session_id_, tenant_id_, predicate_;
    bool native_;
};
bool scope_given(nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
// A new list with the same items, held by it.
nb::object list_copy(nb::handle list);
// A stored element that is not a record (a caller may put anything into the
// live list) raises TypeError naming its type.
void require_record(PyObject *record);
// The record's `id`, or None when the record has none; require_record first.
PyObject *record_id(PyObject *record);

}  // namespace kvl::filestore
