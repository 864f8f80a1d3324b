#include "common/vecmath.hpp"

#include "common/args.hpp"
#include "common/pyfloat.hpp"
#include "common/pyseq.hpp"
#include <algorithm>
#include <cmath>

namespace kvl {

// Eight independent lanes: vectorises on every x86-64 level without any
// reassociation, so each build (and each clone below) gives identical sums.
__attribute__((target_clones("avx2", "default")))
double dot(const double *a, const double *b, size_t n) {
    double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int l = 0; l < 8; ++l) lane[l] += a[i + l] * b[i + l];
    for (int l = 0; i < n; ++i, ++l) lane[l] += a[i] * b[i];
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

double norm(const double *a, size_t n) { return std::sqrt(norm_squared(a, n)); }

double cosine(const double *a, size_t na, const double *b, size_t nb) {
    if (na == 0 || nb == 0 || na != nb) return 0.0;
    return cosine_from_parts(dot(a, b, na), norm(a, na), norm(b, nb));
}

// Exact floats and ints convert without running Python code.
static inline bool convert_plain(PyObject *item, double &value) {
    if (PyFloat_CheckExact(item)) {
        value = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (PyLong_CheckExact(item)) {
        value = PyLong_AsDouble(item);
        if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return true;
    }
    return false;
}

// Reads a list or tuple of plain numbers in place: no Python code runs, so
// the items cannot change under the loop. False (out cleared) when an item
// needs converting.
static bool read_plain(PyObject *o, std::vector<double> &out) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject **items = PySequence_Fast_ITEMS(o);
    out.resize((size_t)n);
    Py_ssize_t i = 0;
    while (i < n && convert_plain(items[i], out[(size_t)i])) ++i;
    if (i == n) return true;
    out.clear();
    return false;
}

// An item's __float__ may change the sequence (or, through a nested call,
// the caller's buffer): converts from a snapshot into a buffer of our own
// and hands it over once no Python code can run.
static void read_snapshot(const SequenceSnapshot &items, std::vector<double> &out) {
    std::vector<double> values((size_t)items.size());
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        double &v = values[(size_t)i];
        if (!convert_plain(items[i].ptr(), v)) v = float_arg(items[i]);
    }
    out = std::move(values);
}

void read_vector(nb::handle seq, std::vector<double> &out) {
    out.clear();
    if (seq.is_none()) return;
    PyObject *o = seq.ptr();
    if ((PyList_Check(o) || PyTuple_Check(o)) && read_plain(o, out)) return;
    read_snapshot(SequenceSnapshot(seq, "vector must be a sequence of numbers"), out);
}

// A number, or an object that converts itself to one; text, None and
// containers are not. Runs no Python code.
static bool is_real_number(PyObject *item) {
    if (PyFloat_Check(item) || PyLong_Check(item)) return true;
    PyNumberMethods *as_number = Py_TYPE(item)->tp_as_number;
    return as_number && (as_number->nb_float || as_number->nb_index);
}

static bool is_text(PyObject *o) { return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o); }

bool read_stored_vector(nb::handle value, std::vector<double> &out) {
    out.clear();
    PyObject *o = value.ptr();
    if (o == Py_None) return true;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        if (read_plain(o, out)) return true;
    } else if (!PySequence_Check(o) || is_text(o)) {
        return false;
    }
    SequenceSnapshot items(value, "vector must be a sequence of numbers");
    for (PyObject *item : items)
        if (!is_real_number(item)) return false;
    read_snapshot(items, out);
    return true;
}

// None, or a list or tuple of ints and floats: what a record may store as a
// vector.
static Py_ssize_t first_non_number(PyObject *vector) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(vector); ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(vector, i);
        if (!PyFloat_Check(item) && !PyLong_Check(item)) return i;
    }
    return -1;
}

static void require_number_vector(PyObject *vector, const std::string &field) {
    if (vector == Py_None) return;
    if (!PyList_Check(vector) && !PyTuple_Check(vector)) {
        PyErr_Format(PyExc_TypeError, "%s must be a list of numbers, not %.200s", field.c_str(),
                     Py_TYPE(vector)->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t at = first_non_number(vector);
    if (at < 0) return;
    PyErr_Format(PyExc_TypeError, "%s[%zd] must be an int or a float, not %.200s", field.c_str(), at,
                 Py_TYPE(PySequence_Fast_GET_ITEM(vector, at))->tp_name);
    throw nb::python_error();
}

void require_finite(double value, const char *field) {
    if (std::isfinite(value)) return;
    PyErr_Format(PyExc_ValueError, "%s must hold finite numbers, not %s", field, float_repr(value).c_str());
    throw nb::python_error();
}

void require_finite(const std::vector<double> &values, const char *field) {
    for (double v : values) require_finite(v, field);
}

void require_finite_vector(nb::handle vector, const char *field) {
    PyObject *o = vector.ptr();
    if (!PyList_Check(o) && !PyTuple_Check(o)) return;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(o, i);
        if (PyFloat_Check(item)) require_finite(PyFloat_AS_DOUBLE(item), field);
    }
}

// The record named in errors: by its place in a batch ("records[2]."), and
// by its id when it has one, quoted and escaped as repr() does (a NUL, a
// control character or a lone surrogate in it is spelled out), its first
// 200 characters.
static std::string record_vector_field(nb::handle record, const std::string &where, const char *key,
                                       nb::handle given_id) {
    std::string name = where.empty() ? "record" : where.substr(0, where.size() - 1);
    PyObject *id = given_id.is_valid() ? given_id.ptr() : PyDict_GetItemString(record.ptr(), "id");
    if (id && PyUnicode_Check(id)) {
        nb::object head = nb::steal(PyUnicode_Substring(id, 0, 200));  // an exact str: its repr runs no code
        if (!head.is_valid()) throw nb::python_error();
        nb::object shown = nb::steal(PyObject_Repr(head.ptr()));
        if (!shown.is_valid()) throw nb::python_error();
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(shown.ptr(), &size);
        if (!text) throw nb::python_error();
        name += " " + std::string(text, (size_t)size);
    }
    return name + ": " + key;
}

void require_number_record_vectors(nb::handle record, const std::string &where, nb::handle id) {
    if (!PyDict_Check(record.ptr())) return;
    for (const char *key : {"embedding", "embedding_identifier"}) {
        PyObject *found = PyDict_GetItemString(record.ptr(), key);
        if (!found) continue;
        nb::object vector = nb::borrow(found);  // held: naming the record reads its id
        if (vector.is_none() ||
            ((PyList_Check(found) || PyTuple_Check(found)) && first_non_number(found) < 0))
            continue;
        require_number_vector(vector.ptr(), record_vector_field(record, where, key, id));
    }
}

void require_finite_record_vectors(nb::handle record, const std::string &where, nb::handle id) {
    if (!PyDict_Check(record.ptr())) return;
    require_number_record_vectors(record, where, id);
    for (const char *key : {"embedding", "embedding_identifier"}) {
        // Held: the dict may change while the items are looked at elsewhere.
        PyObject *found = PyDict_GetItemString(record.ptr(), key);
        if (!found) continue;
        nb::object vector = nb::borrow(found);
        require_finite_vector(vector, (where + key).c_str());
    }
}

double cosine_py(nb::handle a, nb::handle b) {
    // Reused buffers save an allocation per call; a call nested inside an
    // item's __float__ gets buffers of its own.
    thread_local std::vector<double> va, vb;
    thread_local bool busy = false;
    if (busy) {
        std::vector<double> na, nb_;
        read_vector(a, na);
        read_vector(b, nb_);
        return cosine(na.data(), na.size(), nb_.data(), nb_.size());
    }
    busy = true;
    struct Release {
        ~Release() { busy = false; }
    } release;
    read_vector(a, va);
    read_vector(b, vb);
    return cosine(va.data(), va.size(), vb.data(), vb.size());
}

}  // namespace kvl
