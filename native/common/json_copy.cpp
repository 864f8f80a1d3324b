#include "common/json_copy.hpp"
#include "common/pyseq.hpp"

namespace kvl::json {

nb::object deep_copy(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyDict_CheckExact(v)) {
        RecursionGuard guard(" while copying a record");
        nb::object copy = nb::steal(_PyDict_NewPresized(PyDict_GET_SIZE(v)));
        if (!copy.is_valid()) throw nb::python_error();
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &key, &item)) {
            // Held: hashing a key, or copying a value, may run Python code
            // that changes this mapping.
            nb::object k = nb::borrow(key), value = nb::borrow(item);
            if (PyDict_SetItem(copy.ptr(), k.ptr(), deep_copy(value).ptr()) < 0) throw nb::python_error();
        }
        return copy;
    }
    if (PyList_CheckExact(v)) {
        RecursionGuard guard(" while copying a record");
        Py_ssize_t n = PyList_GET_SIZE(v);
        nb::object copy = nb::steal(PyList_New(n));
        if (!copy.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Copying a nested value may run Python code that shortens this
            // list: the copy ends where the list now does.
            if (i >= PyList_GET_SIZE(v)) {
                if (PyList_SetSlice(copy.ptr(), i, n, nullptr) < 0) throw nb::python_error();
                break;
            }
            nb::object item = nb::borrow(PyList_GET_ITEM(v, i));
            bool nested = PyDict_CheckExact(item.ptr()) || PyList_CheckExact(item.ptr());
            PyList_SET_ITEM(copy.ptr(), i, nested ? deep_copy(item).release().ptr() : item.release().ptr());
        }
        return copy;
    }
    return nb::borrow(value);
}

}  // namespace kvl::json
