// Budgets and boundary cuts for session summaries.
#include "sessionhooks/hooks.hpp"
#include "common/args.hpp"

#include <algorithm>
#include <cmath>

namespace kvl::hooks {

namespace {

constexpr const char *ELLIPSIS = "\xE2\x80\xA6";

// Last position in window[0, end) where needle starts, or -1.
Py_ssize_t rfind(nb::handle window, nb::handle needle) {
    Py_ssize_t at = PyUnicode_Find(window.ptr(), needle.ptr(), 0, PyUnicode_GET_LENGTH(window.ptr()), -1);
    if (at == -2) throw nb::python_error();
    return at;
}

}  // namespace

nb::object truncate_at_boundary(nb::handle text, nb::handle limit_arg) {
    require_str(text, "text");
    // A budget below zero leaves room for nothing, as zero does.
    int64_t limit = std::max<int64_t>(int_arg_saturating(limit_arg, "limit"), 0);
    nb::object trimmed = strip(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(trimmed.ptr());
    if (length <= limit) return trimmed;
    nb::object window = substring(trimmed, 0, (Py_ssize_t)limit);
    // The integer part, kept as a double: a tuned ratio may put it past the
    // 64-bit range (or make it NaN, which no cut reaches).
    const double floor = std::trunc((double)limit * float_arg(constant("_MIN_TRUNCATE_RATIO")));

    Py_ssize_t sentence_cut = -1;
    for (const nb::object &ending : constant_texts("_SENTENCE_ENDINGS"))
        sentence_cut = std::max(sentence_cut, rfind(window, ending));
    if (sentence_cut >= 0 && (double)sentence_cut >= floor) return strip(substring(window, 0, sentence_cut + 1));

    Py_ssize_t word_cut = rfind(window, nb::str(" "));
    Py_ssize_t keep = word_cut >= 0 && (double)word_cut >= floor ? word_cut : PyUnicode_GET_LENGTH(window.ptr());
    return strip(substring(window, 0, keep)) + nb::str(ELLIPSIS);
}

nb::object summary_limit(nb::handle env_var, nb::handle default_value) {
    require_str(env_var, "env_var");
    nb::object fallback = int_arg_object(default_value, "default");
    nb::object value = env_get(env_var);
    if (value.is_none()) return fallback;
    value = strip(value);
    if (is_empty_str(value)) return fallback;
    // int()'s own reading: a sign, digits of any script, single underscores.
    PyObject *parsed = PyLong_FromUnicodeObject(value.ptr(), 10);
    if (!parsed) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return fallback;
    }
    nb::object number = nb::steal(parsed);
    nb::int_ zero(0);
    int positive = PyObject_RichCompareBool(number.ptr(), zero.ptr(), Py_GT);
    if (positive < 0) throw nb::python_error();
    return positive ? number : fallback;
}

}  // namespace kvl::hooks
