#pragma once
// Helpers shared by every concern of the repository module: the module
// logger, the repository lock, scope-argument checks, module attributes read
// at each use, public views of records and small record accessors.
#include "memory/repository/repository.hpp"
#include "common/args.hpp"
#include "common/pyimport.hpp"
#include "common/log.hpp"
#include "common/pylock.hpp"
#include "common/pyvalue.hpp"

namespace kvl::repository {

// The logger "korvel.memory.repository".
const Logger &logger();

// The repository's `debug` switch, read at each use.
bool debug_on(nb::handle self);

// Holds the repository lock `self._lock` (re-entrant, the outer lock of the
// system) for a scope; the GIL is released while waiting for it.
class RepoLock {
  public:
    explicit RepoLock(nb::handle self) : guard_(self.attr("_lock")) {}

  private:
    PyLockGuard guard_;
};

// Scope arguments: each exactly str or None, else the argument TypeError
// naming `user_id`, `session_id` or `tenant_id`.
void check_scope(nb::handle user_id, nb::handle session_id, nb::handle tenant_id);

// Module attributes looked up at each use, so flags and imported services
// (TOON_AVAILABLE, _match_tenant, ConceptGraph, ...) can be replaced at run time.
nb::object module_attr(const char *name);
void set_module_attr(const char *name, nb::handle value);

// The record key naming the calibration its vectors were made under:
// bookkeeping beside the vectors, no content.
constexpr const char *CALIBRATION_KEY = "embedding_calibration";

// PRIVATE_FIELDS and public_record: the public view of a record is a new
// dict with every key but the private ones (the vectors and their
// bookkeeping), values shared.
extern const char *const PRIVATE_FIELD_NAMES[3];
nb::dict public_record(nb::handle record);

// `_match_tenant(record, user_id=..., session_id=..., tenant_id=...)` for one
// scope over many records: the module's predicate is looked up once per scan
// and called without building keyword arguments per record. An empty scope
// keeps every record without asking.
class ScopeMatch {
  public:
    ScopeMatch(nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
    bool operator()(nb::handle record) const;

  private:
    bool everything_;
    nb::object match_;
    bool native_;  // match_ is the package's own predicate: plain dicts are judged without calling it
    nb::handle scope_[3];
};

// The records a scan reads within a scope (all None: every record); the
// backend reads only the scope's rows where it can (PostgreSQL filters them
// in SQL). A backend that keeps decoded records lends them
// (`_shared_records`) instead of copying each one for every scan; lent
// records are only read, and what leaves the scan is a copy.
struct ScanRecords {
    nb::list records;
    bool lent;
};
ScanRecords scan_records(nb::handle self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id);

// The stored records in a scope (every record when no scope is given), as
// the backend lists them and the scope predicate keeps them, read from the
// scope's rows only where the backend can.
nb::list records_in_scope(nb::handle self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id);

// record.get(key, default): a direct lookup for dicts, the `get` method for
// other mappings.
nb::object record_get(nb::handle record, const char *key, nb::handle fallback = nb::none());
// `key in record`
bool record_has(nb::handle record, const char *key);
// record[key] = value
void record_set(nb::handle record, const char *key, nb::handle value);

// A random UUID version 4 in canonical text form.
nb::str new_uuid4();

// Current local wall-clock time as ISO 8601 text without offset, the form
// written into `created_at` (microseconds only when not zero).
nb::object local_now_iso();

// The records that the module's `_is_valid_at` holds valid now, in order.
nb::list valid_now(nb::handle records);

// Records the generator's calibration on a record whose vectors it just made
// (removes an earlier one when the generator names none).
void stamp_calibration(nb::handle self, nb::handle record);
// Whether the provider can embed the text: it has more than blanks.
bool embeddable(nb::handle text);
// Warns once per process when records of the search's `scope` with a
// summary hold no vector (saved before a provider was set, or refused by
// it), and once when stored records hold vectors made under another
// calibration than the generator's. `stored`: every stored record when the
// caller has them at hand, else null (read only when a look is due).
void notice_stale_vectors(nb::handle self, nb::handle scope, nb::handle stored);

// Raises "Expected list, got <type>" unless value is exactly a list or None.
nb::object check_exact_list_result(nb::object value);

}  // namespace kvl::repository
