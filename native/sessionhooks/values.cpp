// Small helpers over Python values, the environment and paths.
#include "sessionhooks/hooks.hpp"
#include "common/pyimport.hpp"

#include <cerrno>

namespace kvl::hooks {

bool present(PyObject *value) {
    if (!value || value == Py_None) return false;
    return !(PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) == 0);
}

bool blank(nb::handle value) { return !truthy(value); }

nb::object get(nb::handle mapping, const char *key) {
    PyObject *value = PyDict_GetItemString(mapping.ptr(), key);
    return value ? nb::borrow(value) : nb::none();
}

nb::object pick_first(nb::handle payload, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        nb::object value = get(payload, key);
        if (present(value.ptr())) return value;
    }
    return nb::none();
}

bool is_empty_str(nb::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0; }

nb::str make_str(std::string_view utf8) { return nb::str(utf8.data(), utf8.size()); }

nb::object without_lone_surrogates(nb::handle value) {
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_KIND(value.ptr()) == PyUnicode_1BYTE_KIND) return nb::borrow(value);
    PyObject *text = value.ptr();
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text), first = 0;
    auto is_surrogate = [](Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; };
    while (first < n && !is_surrogate(PyUnicode_READ(kind, data, first))) ++first;
    if (first == n) return nb::borrow(value);
    PyObject *copy = PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(text));
    if (!copy) throw nb::python_error();
    nb::object result = nb::steal(copy);
    int copy_kind = PyUnicode_KIND(copy);
    void *out = PyUnicode_DATA(copy);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        PyUnicode_WRITE(copy_kind, out, i, is_surrogate(c) ? 0xFFFD : c);
    }
    return result;
}

nb::object strip(nb::handle text) { return text.attr("strip")(); }
nb::object lower(nb::handle text) { return text.attr("lower")(); }

static nb::handle environ() {
    static KeptImport env("os", "environ");
    return env.get();
}

nb::object env_get(const char *name) { return environ().attr("get")(name); }
nb::object env_get(nb::handle name) { return environ().attr("get")(name); }

nb::object env_trimmed(const char *name, bool lowered) {
    nb::object value = env_get(name);
    if (value.is_none()) return nb::str("");
    nb::object trimmed = strip(value);
    return lowered ? lower(trimmed) : trimmed;
}

void env_set(const char *name, nb::handle value) { environ()[name] = value; }

nb::object os_error_text(int err, nb::handle path) {
    nb::object error = nb::steal(PyObject_CallFunction(PyExc_OSError, "isO", err, strerror(err), path.ptr()));
    if (!error.is_valid()) throw nb::python_error();
    return nb::str(error);
}

nb::object join_path(nb::handle dir, const char *name) {
    static KeptImport join("os.path", "join");
    return join.get()(dir, name);
}

nb::object home_dir() {
    nb::object home = kvl::import_module("os.path").attr("expanduser")("~");
    if (text_equals(home, "~")) {
        PyErr_SetString(PyExc_RuntimeError, "Could not determine home directory.");
        throw nb::python_error();
    }
    return home;
}

nb::object module_attr(const char *module, const char *name) { return kvl::import_module(module).attr(name); }

}  // namespace kvl::hooks
