#include "common/pyfloat.hpp"
#include <Python.h>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nanobind/nanobind.h>

namespace kvl {

void append_float_repr(std::string &out, double x, bool json_style) {
    if (!std::isfinite(x)) {
        if (std::isnan(x)) out += json_style ? "NaN" : "nan";
        else if (x > 0) out += json_style ? "Infinity" : "inf";
        else out += json_style ? "-Infinity" : "-inf";
        return;
    }
    char *s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw nanobind::python_error();
    out += s;
    PyMem_Free(s);
}

void append_fixed(std::string &out, double x, int decimals) {
    char *s = PyOS_double_to_string(x, 'f', decimals, 0, nullptr);
    if (!s) throw nanobind::python_error();
    out += s;
    PyMem_Free(s);
}

double parse_double(std::string_view text) {
    double value;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nan("");
    return value;
}

std::string float_repr(double x, bool json_style) {
    std::string out;
    append_float_repr(out, x, json_style);
    return out;
}

double py_round(double x, int ndigits) {
    if (!std::isfinite(x) || x == 0.0) return x;
    // The interpreter rounds through a correctly rounded decimal string and
    // parses it back; the 'f' conversion uses the same dtoa mode.
    char *s = PyOS_double_to_string(x, 'f', ndigits, 0, nullptr);
    if (!s) throw nanobind::python_error();
    double r = PyOS_string_to_double(s, nullptr, nullptr);
    PyMem_Free(s);
    if (r == -1.0 && PyErr_Occurred()) throw nanobind::python_error();
    // round() keeps the sign of a result that rounds to zero.
    if (r == 0.0) return std::copysign(0.0, x);
    return r;
}

}  // namespace kvl
