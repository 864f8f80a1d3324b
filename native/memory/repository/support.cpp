/*
 * Shared helpers for the repository: key-interned record accessors, a scope predicate reused
 * across a scan, the public view that drops vector fields, and makers of UUIDs and local
 * timestamps. Module attributes are read through this_module() at each call, so a replacement made
 * at run time is seen on the next use. scan_records and records_in_scope choose their source the
 * same way: the backend's scoped listing when any scope argument is set, the repository's memories
 * otherwise. scan_records also prefers records the backend lends, and it returns a new list either
 * way.
 */
#include "memory/repository/support.hpp"
#include "common/pyimport.hpp"
#include "common/scope_match.hpp"

#include <sys/random.h>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace kvl::repository {

const Logger &logger() {
    static const Logger log("korvel.memory.repository");
    return log;
}

// _is_valid_at is looked up once before the loop, so a replacement made while the loop runs is not
// seen until the next call.
nb::list valid_now(nb::handle records) {
    nb::object is_valid_at = module_attr("_is_valid_at");
    nb::list live;
    for (nb::handle record : records)
        if (truthy(is_valid_at(record))) live.append(record);
    return live;
}

bool debug_on(nb::handle self) { return truthy(self.attr("debug")); }

void check_scope(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    require_str(user_id, "user_id", true);
    require_str(session_id, "session_id", true);
    require_str(tenant_id, "tenant_id", true);
}

nb::object module_attr(const char *name) { return this_module().attr(name); }

void set_module_attr(const char *name, nb::handle value) { this_module().attr(name) = value; }

const char *const PRIVATE_FIELD_NAMES[3] = {"embedding", "embedding_identifier", CALIBRATION_KEY};

nb::dict public_record(nb::handle record) {
    require_dict(record, "record");
    // Copying whole and dropping the private keys keeps the order of the rest.
    nb::dict out = nb::steal<nb::dict>(PyDict_Copy(record.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    // PyDict_Pop with a null result slot returns 0 for a missing key, so a record without vectors
    // passes unchanged; only a real error raises.
    for (const char *name : PRIVATE_FIELD_NAMES)
        if (PyDict_Pop(out.ptr(), interned(name), nullptr) < 0) throw nb::python_error();
    return out;
}

// When all three scope values are None, _match_tenant is never looked up and every record matches.
// scope_ keeps borrowed handles, so the caller's arguments must outlive the matcher.
ScopeMatch::ScopeMatch(nb::handle user_id, nb::handle session_id, nb::handle tenant_id)
    : everything_(user_id.is_none() && session_id.is_none() && tenant_id.is_none()),
      match_(everything_ ? nb::none() : module_attr("_match_tenant")),
      native_(!everything_ && is_package_scope_predicate(match_)), scope_{user_id, session_id, tenant_id} {}

bool ScopeMatch::operator()(nb::handle record) const {
    if (everything_) return true;
    // An empty answer means the native path cannot judge this record, and the module predicate is
    // called instead.
    if (native_)
        if (std::optional<bool> verdict = match_scope_natively(record, scope_[0], scope_[1], scope_[2]))
            return *verdict;
    // The keyword-name tuple is built on first use and kept for the process, not rebuilt per
    // record.
    static KeptObject scope_names;
    PyObject *kwnames = scope_names.get([] {
        PyObject *names = PyTuple_Pack(3, interned("user_id"), interned("session_id"), interned("tenant_id"));
        if (!names) throw nb::python_error();
        return nb::steal(names);
    }).ptr();
    // Slot 0 stays null so PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee borrow it. The count 1
    // makes record the only positional argument, and the three scope values bind by keyword
    // through kwnames.
    PyObject *args[5] = {nullptr, record.ptr(), scope_[0].ptr(), scope_[1].ptr(), scope_[2].ptr()};
    PyObject *r = PyObject_Vectorcall(match_.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r) throw nb::python_error();
    return truthy(nb::steal(r));
}

nb::object record_get(nb::handle record, const char *key, nb::handle fallback) {
    return record_value(record, interned(key), fallback);
}

bool record_has(nb::handle record, const char *key) {
    int r = PySequence_Contains(record.ptr(), interned(key));
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void record_set(nb::handle record, const char *key, nb::handle value) {
    if (PyObject_SetItem(record.ptr(), interned(key), value.ptr()) < 0) throw nb::python_error();
}

nb::str new_uuid4() {
    unsigned char b[16];
    size_t filled = 0;
    // getrandom may fill fewer bytes than asked or be interrupted, so it loops until all 16 are
    // set. EINTR retries, and any other failure raises OSError.
    while (filled < sizeof b) {
        ssize_t n = getrandom(b + filled, sizeof b - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        filled += (size_t)n;
    }
    b[6] = (unsigned char)((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    char text[36];
    size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout: 32 hex digits plus 4
        // dashes fill all 36 chars, and the length is passed explicitly, so no terminator is
        // needed.
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = hex[b[i] >> 4];
        text[at++] = hex[b[i] & 0x0f];
    }
    return nb::str(text, sizeof text);
}

nb::object local_now_iso() {
    // What datetime.now().isoformat() gives: local time, microseconds
    // truncated, shown only when not zero.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    localtime_r(&ts.tv_sec, &local);
    // With tv_nsec 5000, micros is 5 and the suffix is ".000005". Any tv_nsec below 1000 truncates
    // to 0, so no fraction is written.
    long micros = ts.tv_nsec / 1000;
    char text[40];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (micros) n += std::snprintf(text + n, sizeof text - n, ".%06ld", micros);
    return nb::str(text, (size_t)n);
}

nb::object check_exact_list_result(nb::object value) {
    if (!value.is_none() && !PyList_CheckExact(value.ptr())) raise_result_type("list", value);
    return value;
}

ScanRecords scan_records(nb::handle self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    nb::object backend = self.attr("_backend");
    nb::object source;
    bool lent = nb::hasattr(backend, "_shared_records");
    if (lent)
        source = check_list_result(backend.attr("_shared_records")(
            nb::arg("user_id") = user_id, nb::arg("session_id") = session_id, nb::arg("tenant_id") = tenant_id));
    else if (user_id.is_none() && session_id.is_none() && tenant_id.is_none())
        source = self.attr("memories");
    else
        source = backend.attr("all_records")(nb::arg("user_id") = user_id, nb::arg("session_id") = session_id,
                                             nb::arg("tenant_id") = tenant_id);
    // The copy lets callers reorder or trim the list without touching the backend's lent list or
    // the repository's memories.
    PyObject *copied = PySequence_List(source.ptr());
    if (!copied) throw nb::python_error();
    return {nb::steal<nb::list>(copied), lent};
}

nb::list records_in_scope(nb::handle self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    ScopeMatch in_scope(user_id, session_id, tenant_id);
    bool scoped = !user_id.is_none() || !session_id.is_none() || !tenant_id.is_none();
    // The backend's scoped listing is still passed through the predicate, so each kept record
    // satisfies _match_tenant whatever the backend filtered.
    nb::object source = scoped ? self.attr("_backend").attr("all_records")(nb::arg("user_id") = user_id,
                                                                          nb::arg("session_id") = session_id,
                                                                          nb::arg("tenant_id") = tenant_id)
                               : self.attr("memories");
    nb::list kept;
    for (nb::handle record : source)
        if (in_scope(record)) kept.append(record);
    return kept;
}

}  // namespace kvl::repository
