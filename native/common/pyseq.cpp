/*
 * Implements the container-walking helpers. SequenceSnapshot pins a tuple, or an owned copy of a
 * list or other iterable, and exposes that copy's item array. dict_items_snapshot returns the
 * owned pairs from PyDict_Items. descending_order ranks list positions through Python's own sort.
 * has_only_text_keys checks the keys by exact type only.
 */
#include "common/pyseq.hpp"

namespace kvl {

SequenceSnapshot::SequenceSnapshot(nb::handle seq, const char *error) {
    PyObject *o = seq.ptr();
    if (PyTuple_Check(o)) {
        holder_ = nb::borrow(o);
    } else if (PyList_Check(o)) {
        // A list is copied into a tuple, so later changes to the caller's list cannot move or free
        // the items read through items_.
        PyObject *copy = PyList_AsTuple(o);
        if (!copy) throw nb::python_error();
        holder_ = nb::steal(copy);
    } else {
        // A fresh list: only this snapshot refers to it.
        PyObject *fast = PySequence_Fast(o, error);
        if (!fast) throw nb::python_error();
        holder_ = nb::steal(fast);
    }
    // Read from holder_, not from the argument, so the pointer refers to storage the snapshot
    // itself keeps alive.
    items_ = PySequence_Fast_ITEMS(holder_.ptr());
    size_ = PySequence_Fast_GET_SIZE(holder_.ptr());
}

nb::list dict_items_snapshot(nb::handle dict) {
    PyObject *items = PyDict_Items(dict.ptr());
    if (!items) throw nb::python_error();
    return nb::steal<nb::list>(items);
}

std::vector<Py_ssize_t> descending_order(nb::handle keys) {
    Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    nb::list positions;
    for (Py_ssize_t i = 0; i < n; ++i) positions.append(nb::int_(i));
    // The keys are read once, before any comparison; `positions` is ours alone.
    positions.attr("sort")(nb::arg("key") = keys.attr("__getitem__"), nb::arg("reverse") = true);
    // For keys [3, 7, 3] the reverse stable sort leaves positions as [1, 0, 2]: the largest key
    // comes first and the two 3s keep their original order.
    std::vector<Py_ssize_t> order((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) order[(size_t)i] = PyLong_AsSsize_t(PyList_GET_ITEM(positions.ptr(), i));
    return order;
}

bool has_only_text_keys(nb::handle dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next hands out borrowed keys without calling Python code; an empty dict skips the
    // loop and gives true.
    while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

}  // namespace kvl
