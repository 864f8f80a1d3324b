/*
 * Keeps, for each projected record, the loaded record's keys in order and the JSON text of every
 * member its projection drops or reads otherwise, keyed by the projection's address. project
 * builds the projection and its shadow at load time. write and restore then merge the projection's
 * current values with that saved text: values that differ from what the projection was given come
 * from the projection, and everything else comes from the saved text. same_dropped compares two
 * shadows. keep_only, given the store's current list, forgets the shadows of projections no longer
 * in it. The frozensets of field names are each built once on first use and held in a static.
 */
#include "lazy_records.hpp"
#include "common/pyimport.hpp"

#include "common/json_read.hpp"
#include "common/stored_record.hpp"

#include <unordered_set>

namespace kvl::filestore {

namespace {

// Thirteen names, exposed by lazy_fields; kept_fields adds the scope and calibration names to
// them.
const char *const LAZY_FIELDS[] = {"id",         "summary", "tags",      "entities",   "key_points",
                                   "embedding",  "created_at", "user_id", "source",     "sentiment",
                                   "confidence", "identifiers", "embedding_identifier"};
const char *const SCOPE_FIELDS[] = {"tenant_id", "valid_from", "valid_until", "superseded_by"};
// Searches compare the calibration a record's vectors were made under with
// the provider's own.
const char *const VECTOR_NOTE_FIELDS[] = {"embedding_calibration"};

nb::object make_frozenset(std::initializer_list<const char *const *> groups, std::initializer_list<size_t> sizes) {
    nb::list names;
    auto size = sizes.begin();
    for (const char *const *group : groups) {
        // Groups and sizes are walked in step: the nth size says how many names to take from the
        // nth group.
        for (size_t i = 0; i < *size; ++i) names.append(nb::str(group[i]));
        ++size;
    }
    return nb::steal(PyFrozenSet_New(names.ptr()));
}

}  // namespace

nb::object LazyRecords::value_of(const Member &m) {
    // Each call parses the saved text again, so every restore gets its own new object.
    return json::loads_utf8(m.value_json.data(), m.value_json.size());
}

nb::object LazyRecords::lazy_fields() {
    // Kept for good: it must outlive the interpreter's finalisation.
    static KeptObject fields;
    return nb::borrow(fields.get([] { return make_frozenset({LAZY_FIELDS}, {std::size(LAZY_FIELDS)}); }));
}

nb::object LazyRecords::kept_fields() {
    static KeptObject fields;
    return nb::borrow(fields.get([] {
        return make_frozenset({LAZY_FIELDS, SCOPE_FIELDS, VECTOR_NOTE_FIELDS},
                              {std::size(LAZY_FIELDS), std::size(SCOPE_FIELDS), std::size(VECTOR_NOTE_FIELDS)});
    }));
}

nb::object LazyRecords::project(nb::handle record, bool lazy, std::vector<nb::object> &odd) {
    using stored_record::Reading;
    // Outside lazy mode, the scan stops at the first member read_field does not read as is. Only
    // when none is found is the record returned itself, with no shadow.
    if (!lazy) {
        // Most records read as they are: no copy is made of them.
        bool as_is = true;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        nb::object replacement;
        while (as_is && PyDict_Next(record.ptr(), &pos, &k, &v))
            as_is = stored_record::read_field(k, v, &replacement) == Reading::as_is;
        if (as_is) return nb::borrow(record);
    }
    PyObject *kept = kept_fields().ptr();
    nb::object projection = nb::steal(PyDict_New());
    Shadow shadow;
    bool shadowed = false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(record.ptr(), &pos, &k, &v)) {
        int keep = 1;
        // In lazy mode a key that is not str is never kept. A failing membership test gives -1 and
        // is raised just below.
        if (lazy) keep = PyUnicode_Check(k) ? PySet_Contains(kept, k) : 0;
        if (keep < 0) throw nb::python_error();
        nb::object replacement;
        // Dropped members are not passed to read_field, so their keys never go to odd.
        Reading reading = keep ? stored_record::read_field(k, v, &replacement) : Reading::as_is;
        if (reading != Reading::as_is) odd.push_back(nb::borrow(k));
        // A member is kept only when its key is in the kept set and it does not read as absent. An
        // absent member is left out of the projection but still remembered with its text.
        Member m{nb::borrow(k), {}, keep == 1 && reading != Reading::absent};
        if (reading == Reading::replaced) m.read_as = replacement;
        if (m.kept && PyDict_SetItem(projection.ptr(), k, m.read_as.is_valid() ? m.read_as.ptr() : v) < 0)
            throw nb::python_error();
        // The stored value v is saved as text, not the replacement, so a write puts back what the
        // file held. A member kept as is saves no text, because the projection holds its value.
        if (!m.kept || m.read_as.is_valid()) {
            json::write(m.value_json, v, FILE_LAYOUT, MEMBER_LEVEL);
            shadowed = true;
        }
        shadow.members.push_back(std::move(m));
    }
    // A shadow exists only when some member was dropped or replaced. Otherwise the projection is a
    // plain copy that write and restore pass over.
    if (shadowed) {
        shadow.projection = projection;
        // The shadow holds the projection, so no other live object can take its address as a key.
        shadows_.emplace(projection.ptr(), std::move(shadow));
    }
    return projection;
}

bool LazyRecords::has_member(const Shadow &s, PyObject *key) {
    // Identity is tried first for every member. The equality pass below runs only for a str key.
    for (const Member &m : s.members)
        if (m.key.ptr() == key) return true;
    // Loaded keys are text; comparing text runs no Python code, so the
    // record being walked cannot change meanwhile.
    if (!PyUnicode_Check(key)) return false;
    for (const Member &m : s.members)
        if (PyUnicode_Check(m.key.ptr()) && PyUnicode_Compare(m.key.ptr(), key) == 0) return true;
    return false;
}

bool LazyRecords::write(TextPieces &out, PyObject *record, VectorTextCache &texts) const {
    auto it = shadows_.find(record);
    if (it == shadows_.end()) return false;
    const Shadow &s = it->second;
    bool first = true;
    // Members are walked in the loaded record's order, so the file keeps that key order.
    for (const Member &m : s.members) {
        PyObject *v = PyDict_GetItemWithError(record, m.key.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        if (!v && m.kept) continue;  // never removed by the record operations
        open_member(out.fresh(), first, m.key.ptr());
        first = false;
        // A value other than the replacement the projection was given (compared by identity) is
        // written as the projection holds it now. A dropped member, or one whose replacement is
        // still in place, gets its saved stored text.
        if (v && v != m.read_as.ptr()) texts.write_member_value(out, m.key.ptr(), v);
        else out.fresh() += m.value_json;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // Keys added to the projection since the load follow, in the projection's order.
    while (PyDict_Next(record, &pos, &k, &v)) {
        if (has_member(s, k)) continue;
        open_member(out.fresh(), first, k);
        first = false;
        texts.write_member_value(out, k, v);
    }
    close_record(out.fresh(), first);
    return true;
}

nb::object LazyRecords::restore(nb::handle record) const {
    auto it = shadows_.find(record.ptr());
    if (it == shadows_.end()) return nb::borrow(record);
    nb::object full = nb::steal(PyDict_New());
    for (const Member &m : it->second.members) {
        PyObject *v = PyDict_GetItemWithError(record.ptr(), m.key.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        // The same choice as in write: the projection's current value, or otherwise the value
        // parsed from the saved text.
        if (v && v != m.read_as.ptr()) {
            if (PyDict_SetItem(full.ptr(), m.key.ptr(), v) < 0) throw nb::python_error();
        } else if (v || !m.kept) {
            full[m.key] = value_of(m);
        }
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(record.ptr(), &pos, &k, &v)) {
        // Held: a key that is not exact text hashes with its own code, which
        // may change the record.
        nb::object key = nb::borrow(k), value = nb::borrow(v);
        // Members from the shadow are already in full, so only keys added after the load are
        // appended here.
        int has = PyDict_Contains(full.ptr(), key.ptr());
        if (has < 0) throw nb::python_error();
        if (!has && PyDict_SetItem(full.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    }
    return full;
}

bool LazyRecords::same_dropped(nb::handle a, nb::handle b) const {
    auto ia = shadows_.find(a.ptr()), ib = shadows_.find(b.ptr());
    // Two records without shadows count as the same; a record with a shadow never matches one
    // without.
    if (ia == shadows_.end() || ib == shadows_.end()) return ia == ib;
    const std::vector<Member> &ma = ia->second.members, &mb = ib->second.members;
    if (ma.size() != mb.size()) return false;
    for (size_t i = 0; i < ma.size(); ++i) {
        // Members are compared pairwise in order, by kept flag and saved text byte for byte.
        // Members kept as is both have empty text. Example: two records that dropped "notes" with
        // texts "\"a\"" and "\"b\"" differ.
        if (ma[i].kept != mb[i].kept || ma[i].value_json != mb[i].value_json) return false;
        // Comparing keys with == may run Python code, and its error is raised.
        int eq = PyObject_RichCompareBool(ma[i].key.ptr(), mb[i].key.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (!eq) return false;
    }
    return true;
}

void LazyRecords::keep_only(nb::handle list) {
    if (shadows_.empty()) return;
    std::unordered_set<PyObject *> live;
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    // Projections are matched by identity. A shadow whose projection is not in the list is erased,
    // which releases the projection it held.
    for (Py_ssize_t i = 0; i < n; ++i) live.insert(PyList_GET_ITEM(list.ptr(), i));
    for (auto it = shadows_.begin(); it != shadows_.end();)
        it = live.count(it->first) ? std::next(it) : shadows_.erase(it);
}

}  // namespace kvl::filestore
