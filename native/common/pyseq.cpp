#include "common/pyseq.hpp"

namespace kvl {

SequenceSnapshot::SequenceSnapshot(nb::handle seq, const char *error) {
    PyObject *o = seq.ptr();
    if (PyTuple_Check(o)) {
        holder_ = nb::borrow(o);
    } else if (PyList_Check(o)) {
        PyObject *copy = PyList_AsTuple(o);
        if (!copy) throw nb::python_error();
        holder_ = nb::steal(copy);
    } else {
        // A fresh list: only this snapshot refers to it.
        PyObject *fast = PySequence_Fast(o, error);
        if (!fast) throw nb::python_error();
        holder_ = nb::steal(fast);
    }
    items_ = PySequence_Fast_ITEMS(holder_.ptr());
    size_ = PySequence_Fast_GET_SIZE(holder_.ptr());
}

nb::list dict_items_snapshot(nb::handle dict) {
    PyObject *items = PyDict_Items(dict.ptr());
    if (!items) throw nb::python_error();
    return nb::steal<nb::list>(items);
}

bool has_only_text_keys(nb::handle dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

}  // namespace kvl
