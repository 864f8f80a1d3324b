// Small helpers over Python values, the environment, paths and standard error.
#include "sessionhooks/hooks.hpp"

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

nb::object strip(nb::handle text) { return text.attr("strip")(); }
nb::object lower(nb::handle text) { return text.attr("lower")(); }

static nb::handle environ() {
    static PyObject *env = nb::object(nb::module_::import_("os").attr("environ")).release().ptr();
    return env;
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

void diagnose(nb::handle text) {
    nb::object err = nb::module_::import_("sys").attr("stderr");
    if (err.is_none()) return;
    err.attr("write")(nb::str("korvel hook: ") + nb::str(text) + nb::str("\n"));
    err.attr("flush")();
}

void diagnose(std::string_view text) { diagnose(make_str(text)); }

nb::object os_error_text(int err, nb::handle path) {
    nb::object error = nb::steal(PyObject_CallFunction(PyExc_OSError, "isO", err, strerror(err), path.ptr()));
    if (!error.is_valid()) throw nb::python_error();
    return nb::str(error);
}

nb::object final_component(nb::handle path) {
    // Trailing and repeated separators and "." components do not count; ".."
    // is a component like any other.
    nb::list parts = nb::borrow<nb::list>(path.attr("split")("/"));
    for (Py_ssize_t i = PyList_GET_SIZE(parts.ptr()) - 1; i >= 0; --i) {
        nb::object part = nb::borrow(PyList_GET_ITEM(parts.ptr(), i));
        if (is_empty_str(part) || text_equals(part, ".")) continue;
        return part;
    }
    return nb::str("");
}

nb::object join_path(nb::handle dir, const char *name) {
    static PyObject *join = nb::object(nb::module_::import_("os.path").attr("join")).release().ptr();
    return nb::handle(join)(dir, name);
}

nb::object home_dir() {
    nb::object home = nb::module_::import_("os.path").attr("expanduser")("~");
    if (text_equals(home, "~")) {
        PyErr_SetString(PyExc_RuntimeError, "Could not determine home directory.");
        throw nb::python_error();
    }
    return home;
}

nb::object module_attr(const char *module, const char *name) { return nb::module_::import_(module).attr(name); }

}  // namespace kvl::hooks
