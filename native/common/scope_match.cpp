/*
 * Answers the package's scope predicate for exact-dict records without calling it. Each filter
 * given (tenant, user, session) is compared with the record's stored value through Python's !=,
 * and the first difference rejects the record. Missing keys read as None. The session comes from
 * the record's "source" mapping.
 */
#include "common/scope_match.hpp"

#include "common/pyimport.hpp"
#include "common/pyvalue.hpp"

namespace kvl {

namespace {

// mapping.get(key) of an exact dict.
nb::object dict_value(nb::handle mapping, PyObject *key) {
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key);
    if (!value && PyErr_Occurred()) throw nb::python_error();
    // A missing key reads as None, as dict.get would give it.
    return nb::borrow(value ? value : Py_None);
}

// `stored != wanted`, with the interpreter's comparison.
bool differs(const nb::object &stored, nb::handle wanted) {
    nb::object verdict = nb::steal(PyObject_RichCompare(stored.ptr(), wanted.ptr(), Py_NE));
    if (!verdict.is_valid()) throw nb::python_error();
    // The != result may be any object, so its truth is taken with bool(), and errors propagate.
    return truthy(verdict);
}

// The session the record's `source` names: `source.get("session_id")` when
// the source is a dict of any kind, else None.
nb::object source_session(nb::handle record) {
    // Static, so the interned keys are made on the first call only.
    static PyObject *source_key = interned("source"), *session_key = interned("session_id");
    nb::object source = dict_value(record, source_key);
    // An exact dict is read directly; a dict subclass goes through its own get, which may be
    // overridden.
    if (PyDict_CheckExact(source.ptr())) return dict_value(source, session_key);
    int is_dict = PyObject_IsInstance(source.ptr(), (PyObject *)&PyDict_Type);
    if (is_dict < 0) throw nb::python_error();
    if (!is_dict) return nb::none();
    return source.attr("get")(nb::handle(session_key));
}

}  // namespace

bool is_package_scope_predicate(nb::handle predicate) {
    return predicate.is(import_from("korvel.memory.backends.base", "match_tenant"));
}

std::optional<bool> match_scope_natively(nb::handle record, nb::handle user_id, nb::handle session_id,
                                         nb::handle tenant_id) {
    // Anything but an exact dict is left to the Python predicate.
    if (!PyDict_CheckExact(record.ptr())) return std::nullopt;
    static PyObject *tenant_key = interned("tenant_id"), *user_key = interned("user_id");
    // The checks run tenant, then user, then session, each only when its filter is not None, and
    // stop at the first mismatch; later comparisons are skipped.
    if (!tenant_id.is_none() && differs(dict_value(record, tenant_key), tenant_id)) return false;
    if (!user_id.is_none() && differs(dict_value(record, user_key), user_id)) return false;
    if (!session_id.is_none() && differs(source_session(record), session_id)) return false;
    return true;
}

}  // namespace kvl
