#include "common/args.hpp"

namespace kvl {

const char *py_type_name(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

void raise_arg_type(const char *name, const char *expected, nb::handle given) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, py_type_name(given));
    throw nb::python_error();
}

void raise_result_type(const char *expected, nb::handle given) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, py_type_name(given));
    throw nb::python_error();
}

static inline void require_exact(nb::handle obj, PyTypeObject *tp, const char *name, const char *expected,
                                 bool allow_none) {
    if (Py_IS_TYPE(obj.ptr(), tp)) return;
    if (allow_none && obj.is_none()) return;
    raise_arg_type(name, expected, obj);
}

void require_str(nb::handle o, const char *n, bool a) { require_exact(o, &PyUnicode_Type, n, "str", a); }
void require_bytes(nb::handle o, const char *n, bool a) { require_exact(o, &PyBytes_Type, n, "bytes", a); }
void require_list(nb::handle o, const char *n, bool a) { require_exact(o, &PyList_Type, n, "list", a); }
void require_dict(nb::handle o, const char *n, bool a) { require_exact(o, &PyDict_Type, n, "dict", a); }
void require_set(nb::handle o, const char *n, bool a) { require_exact(o, &PySet_Type, n, "set", a); }

// int(value) for any number, or a null object when the value is no number.
// int(): bool becomes 0/1, a float is truncated toward zero (NaN and the
// infinities raise the interpreter's ValueError / OverflowError), and the
// value's own __int__ / __index__ run, an int subclass's included: whatever
// they raise is the caller's answer.
static nb::object int_of_number(nb::handle obj) {
    PyObject *o = obj.ptr();
    if (PyLong_CheckExact(o)) return nb::borrow(obj);
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return nb::object();
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    if (!nm || (!nm->nb_int && !nm->nb_index && !nm->nb_float)) return nb::object();
    PyObject *r;
    if (nm->nb_int || nm->nb_index) {
        r = PyNumber_Long(o);
    } else {
        // A number that only converts to float truncates the same way.
        nb::object real = nb::steal(PyNumber_Float(o));
        if (!real.is_valid()) throw nb::python_error();
        r = PyLong_FromDouble(PyFloat_AS_DOUBLE(real.ptr()));
    }
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object int_arg_object(nb::handle obj, const char *name) {
    nb::object value = int_of_number(obj);
    if (!value.is_valid()) raise_arg_type(name, "int", obj);
    return value;
}

nb::object int_result(nb::handle value) {
    nb::object converted = int_of_number(value);
    if (!converted.is_valid()) raise_result_type("int", value);
    return converted;
}

int64_t int_arg(nb::handle obj, const char *name) {
    nb::object v = int_arg_object(obj, name);
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return (int64_t)r;
}

double float_arg(nb::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    // Real numbers only: text is refused ("must be real number, not str").
    double d = PyFloat_AsDouble(obj.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

int64_t int_arg_saturating(nb::handle obj, const char *name) {
    nb::object value = int_arg_object(obj, name);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0) return INT64_MIN;
    return (int64_t)v;
}

nb::object check_list_result(nb::object value) {
    if (!value.is_none() && !PyList_Check(value.ptr())) raise_result_type("list", value);
    return value;
}

nb::object check_dict_result(nb::object value) {
    if (!value.is_none() && !PyDict_Check(value.ptr())) raise_result_type("dict", value);
    return value;
}

}  // namespace kvl
