// validate_file_path: the gate for every file the store opens or writes.
#include "utils/text/bindings.hpp"
#include "common/pyimport.hpp"
#include "common/args.hpp"


namespace kvl::text {

namespace {

constexpr char kSep = '/';

// Whether any piece of the path between separators is exactly "..".
bool has_parent_component(nb::handle path) {
    PyObject *s = path.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s), piece_start = 0;
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i <= n; ++i) {
        if (i < n && PyUnicode_READ(kind, data, i) != (Py_UCS4)kSep) continue;
        if (i - piece_start == 2 && PyUnicode_READ(kind, data, piece_start) == '.' &&
            PyUnicode_READ(kind, data, piece_start + 1) == '.')
            return true;
        piece_start = i + 1;
    }
    return false;
}

[[noreturn]] void raise_value_error(PyObject *message) {
    if (message) PyErr_SetObject(PyExc_ValueError, message);
    Py_XDECREF(message);
    throw nb::python_error();
}

// Canonical absolute form, symbolic links resolved as far as the path exists.
nb::str real_path(nb::handle path) {
    static KeptImport realpath("os.path", "realpath");
    PyObject *r = PyObject_CallOneArg(realpath.get().ptr(), path.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

Py_UCS4 char_at(nb::handle s, Py_ssize_t i) { return PyUnicode_READ_CHAR(s.ptr(), i); }

bool contains(nb::handle base, nb::handle path) {
    Py_ssize_t nb_ = PyUnicode_GET_LENGTH(base.ptr()), np = PyUnicode_GET_LENGTH(path.ptr());
    if (np < nb_ || PyUnicode_Tailmatch(path.ptr(), base.ptr(), 0, nb_, -1) != 1) return false;
    if (np == nb_) return true;
    // A base that already ends with the separator ("/") contains everything
    // below it; otherwise the next character must be the separator, so that
    // "/srv/data2" is not inside "/srv/data".
    return (nb_ > 0 && char_at(base, nb_ - 1) == (Py_UCS4)kSep) || char_at(path, nb_) == (Py_UCS4)kSep;
}

nb::str validate_file_path(nb::handle path, nb::handle base_dir) {
    require_str(path, "path");
    require_str(base_dir, "base_dir", true);
    if (has_parent_component(path))
        raise_value_error(PyUnicode_FromFormat(
            "Path traversal detected in '%U'. Use an absolute path or a relative path without '..' components.",
            path.ptr()));
    nb::str resolved = real_path(path);
    if (!base_dir.is_none()) {
        nb::str base = real_path(base_dir);
        if (!contains(base, resolved))
            raise_value_error(PyUnicode_FromFormat("Path '%U' resolves outside allowed directory '%U'.", path.ptr(),
                                                   base_dir.ptr()));
    }
    return resolved;
}

}  // namespace

void bind_paths(nb::module_ &m) {
    m.def("validate_file_path", &validate_file_path, nb::arg("path").none(), nb::arg("base_dir").none() = nb::none(),
          "Resolved absolute path; refuses '..' components and, with base_dir, paths outside it.");
}

}  // namespace kvl::text
