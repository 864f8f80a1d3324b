#include "common/vecmath.hpp"

#include "common/args.hpp"
#include "common/pyfloat.hpp"
#include "common/pyseq.hpp"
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

void read_vector(nb::handle seq, std::vector<double> &out) {
    out.clear();
    if (seq.is_none()) return;
    PyObject *o = seq.ptr();
    // The common case, a list or tuple of plain numbers, is read in place:
    // no Python code runs, so the items cannot change under the loop.
    if (PyList_Check(o) || PyTuple_Check(o)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject **items = PySequence_Fast_ITEMS(o);
        out.resize((size_t)n);
        Py_ssize_t i = 0;
        while (i < n && convert_plain(items[i], out[(size_t)i])) ++i;
        if (i == n) return;
        out.clear();
    }
    // Otherwise an item's __float__ may change the sequence (or, through a
    // nested call, the caller's buffer): convert from a snapshot into a
    // buffer of our own and hand it over once no Python code can run.
    SequenceSnapshot items(seq, "vector must be a sequence of numbers");
    std::vector<double> values((size_t)items.size());
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        double &v = values[(size_t)i];
        if (!convert_plain(items[i].ptr(), v)) v = float_arg(items[i]);
    }
    out = std::move(values);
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

void require_finite_record_vectors(nb::handle record, const std::string &where) {
    if (!PyDict_Check(record.ptr())) return;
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
