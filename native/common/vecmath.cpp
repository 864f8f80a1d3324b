#include "common/vecmath.hpp"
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

void read_vector(nb::handle seq, std::vector<double> &out) {
    out.clear();
    if (seq.is_none()) return;
    PyObject *fast = PySequence_Fast(seq.ptr(), "vector must be a sequence of numbers");
    if (!fast) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject **items = PySequence_Fast_ITEMS(fast);
    out.resize((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *it = items[i];
        double v;
        if (PyFloat_CheckExact(it)) v = PyFloat_AS_DOUBLE(it);
        else {
            v = PyFloat_AsDouble(it);
            if (v == -1.0 && PyErr_Occurred()) {
                Py_DECREF(fast);
                throw nb::python_error();
            }
        }
        out[(size_t)i] = v;
    }
    Py_DECREF(fast);
}

double cosine_py(nb::handle a, nb::handle b) {
    thread_local std::vector<double> va, vb;
    read_vector(a, va);
    read_vector(b, vb);
    return cosine(va.data(), va.size(), vb.data(), vb.size());
}

}  // namespace kvl
