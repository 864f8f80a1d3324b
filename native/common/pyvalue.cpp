/*
 * Implements the shared value helpers, each turning a failing C API call into a thrown
 * nb::python_error. TextBytes falls back to surrogatepass bytes that it owns when UTF-8 encoding
 * fails. fs_path follows os.fspath and the file system encoding. monotonic_seconds rebuilds
 * time.monotonic's value from clock_gettime.
 */
#include "common/pyvalue.hpp"

#include <time.h>

namespace kvl {

bool truthy(nb::handle value) {
    // PyObject_IsTrue answers -1 on error, otherwise 0 or 1.
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void call_in_cleanup(nb::handle obj, const char *method) {
    PyObject *type, *value, *tb;
    // Fetching clears any pending exception, so the method runs with none set; the exception is
    // restored afterwards even when the call failed.
    PyErr_Fetch(&type, &value, &tb);
    PyObject *r = PyObject_CallMethod(obj.ptr(), method, nullptr);
    if (!r) PyErr_WriteUnraisable(obj.ptr());
    Py_XDECREF(r);
    PyErr_Restore(type, value, tb);
}

nb::object mapping_value(nb::handle mapping, PyObject *key, nb::handle fallback, const char *what) {
    if (PyDict_Check(mapping.ptr())) {
        // Exact dicts and dict subclasses both take the direct lookup, which bypasses any
        // overridden get.
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    PyObject *get = PyObject_GetAttrString(mapping.ptr(), "get");
    if (!get) {
        // Only a missing attribute becomes the TypeError; any other error from the lookup
        // propagates as it is.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a mapping, not %.200s", what, Py_TYPE(mapping.ptr())->tp_name);
        throw nb::python_error();
    }
    // Takes ownership of the bound get and calls get(key, fallback).
    return nb::steal(get)(nb::handle(key), fallback);
}

nb::object record_value(nb::handle record, PyObject *key, nb::handle fallback) {
    return mapping_value(record, key, fallback, "stored record");
}

bool text_equals(nb::handle value, const char *ascii) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), ascii) == 0;
}

bool is_blank_text(nb::handle text) {
    PyObject *s = text.ptr();
    // Reads code points straight from the str's storage, so no Python code runs; an empty str has
    // n == 0 and counts as blank.
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

nb::object substring(nb::handle text, Py_ssize_t start, Py_ssize_t end) {
    PyObject *part = PyUnicode_Substring(text.ptr(), start, end);
    if (!part) throw nb::python_error();
    return nb::steal(part);
}

TextBytes::TextBytes(nb::handle text, Form form) {
    Py_ssize_t size = 0;
    data_ = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data_) {
        // Form::utf8 passes the UnicodeEncodeError on. The escaped form recovers only from that
        // error, not from others such as MemoryError.
        if (form == Form::utf8 || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        // escaped_ owns the bytes object, so data_ stays valid for the life of this object.
        escaped_ = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
        if (!escaped_.is_valid()) throw nb::python_error();
        data_ = PyBytes_AS_STRING(escaped_.ptr());
        size = PyBytes_GET_SIZE(escaped_.ptr());
    }
    size_ = (size_t)size;
}

std::string utf8_of(nb::handle text) { return std::string(TextBytes(text, TextBytes::Form::utf8).view()); }

bool has_utf8_form(nb::handle text) {
    // A null size pointer only asks whether the UTF-8 form can be made.
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) return true;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

std::string fs_path(nb::handle path) {
    // PyOS_FSPath accepts str, bytes or os.PathLike objects and raises TypeError for anything
    // else.
    nb::object fspath = nb::steal(PyOS_FSPath(path.ptr()));
    if (!fspath.is_valid()) throw nb::python_error();
    std::string result;
    if (PyBytes_Check(fspath.ptr())) {
        result.assign(PyBytes_AS_STRING(fspath.ptr()), (size_t)PyBytes_GET_SIZE(fspath.ptr()));
    } else {
        nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(fspath.ptr()));
        if (!encoded.is_valid()) throw nb::python_error();
        result.assign(PyBytes_AS_STRING(encoded.ptr()), (size_t)PyBytes_GET_SIZE(encoded.ptr()));
    }
    // Checked after either branch has produced its bytes, so a NUL from a bytes path or from an
    // encoded str is caught alike.
    if (result.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw nb::python_error();
    }
    return result;
}

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // time.monotonic() divides the nanosecond count as a whole, so do the same.
    long long ns = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    // A count of whole seconds is divided as integers, so 5000000000 ns gives 5.0. Any other count
    // takes one floating division, so 1500000000 ns gives 1.5.
    return ns % 1000000000LL == 0 ? (double)(ns / 1000000000LL) : (double)ns / 1e9;
}

}  // namespace kvl
