// korvel.memory.origin: which client wrote a memory, stamped into its source.
#include "common/args.hpp"
#include "common/module_init.hpp"
#include "common/pyimport.hpp"
#include "common/pyvalue.hpp"

namespace nb = nanobind;

namespace {

constexpr const char *kOriginVariable = "KORVEL_ORIGIN";

nb::object origin_from_environment() {
    static kvl::KeptImport environment("os", "environ");
    return environment.get().attr("get")(kOriginVariable);
}

// The explicit origin, else KORVEL_ORIGIN, trimmed and lower-cased; None when
// nothing is left. Any token passes: the known labels are a convention.
nb::object resolve_origin(nb::handle explicit_origin) {
    kvl::require_str(explicit_origin, "explicit", true);
    nb::object value = explicit_origin.is_none() ? origin_from_environment() : nb::borrow(explicit_origin);
    if (value.is_none()) return nb::none();
    nb::object normalised = value.attr("strip")().attr("lower")();
    if (nb::len(normalised) == 0) return nb::none();
    return normalised;
}

// Precedence: the explicit origin, then the one already in data["source"],
// then the environment. The record's source is replaced by a copy carrying the
// origin (holders of the old mapping keep it unchanged); with no origin the
// record is left as it was.
nb::object apply_source_origin(nb::handle data, nb::handle origin) {
    kvl::require_dict(data, "data");
    kvl::require_str(origin, "origin", true);
    static PyObject *source_key = PyUnicode_InternFromString("source");
    static PyObject *origin_key = PyUnicode_InternFromString("origin");

    // Owned: the truth test may run Python code that replaces data["source"].
    PyObject *found = PyDict_GetItemWithError(data.ptr(), source_key);
    if (!found && PyErr_Occurred()) throw nb::python_error();
    nb::object stored = nb::borrow(found);
    bool given = found && kvl::truthy(stored);
    nb::object source = nb::steal(given ? PyObject_CallOneArg((PyObject *)&PyDict_Type, stored.ptr()) : PyDict_New());
    if (!source.is_valid()) throw nb::python_error();

    nb::object candidate = nb::borrow(origin);
    if (candidate.is_none()) {
        PyObject *current = PyDict_GetItemWithError(source.ptr(), origin_key);
        if (!current && PyErr_Occurred()) throw nb::python_error();
        if (current) candidate = nb::borrow(current);
    }
    nb::object resolved = resolve_origin(candidate);
    if (resolved.is_none()) return nb::borrow(data);
    if (PyDict_SetItem(source.ptr(), origin_key, resolved.ptr()) < 0 ||
        PyDict_SetItem(data.ptr(), source_key, source.ptr()) < 0)
        throw nb::python_error();
    return nb::borrow(data);
}

}  // namespace

#define PyInit_origin kvl_nanobind_PyInit_origin
NB_MODULE(origin, m) {
    kvl::leave_live_threads_out_of_leak_report();
    m.doc() = "Origin tagging: the client that wrote a memory, in its source mapping.";
    m.attr("KNOWN_ORIGINS") = nb::make_tuple("claude-code", "codex", "grok", "api", "custom");
    m.def("resolve_origin", &resolve_origin, nb::arg("explicit").none() = nb::none(),
          "The explicit origin or KORVEL_ORIGIN, trimmed and lower-cased; None when empty or unset.");
    m.def("apply_source_origin", &apply_source_origin, nb::arg("data").none(), nb::arg("origin").none() = nb::none(),
          "Stamps the resolved origin into data['source'] (as a new mapping) and returns data.");
}
#undef PyInit_origin
KVL_LOAD_WHOLE(origin)
