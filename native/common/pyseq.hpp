#pragma once
// Walking Python containers while Python code may run.
//
// Any call into Python (an item's __float__, __eq__, __hash__, __bool__,
// __repr__, a user callback, or another thread at a GIL switch) may clear,
// replace or regrow the container being walked and free its items. The rule
// in this code base: no borrowed pointer, size or index survives such a call.
// These helpers make the rule cheap to follow:
// - SequenceSnapshot: a strong, unchangeable copy of a sequence's items, taken
//   before any item is converted;
// - list_item_or_null: an owned item of a list, read with the list's current
//   size, for loops that re-check the size after every callback;
// - dict_items_snapshot: owned key/value pairs of a dict;
// - RecursionGuard: the interpreter's own depth limit for recursive walks over
//   user data, so runaway nesting raises RecursionError instead of
//   overflowing the native stack.
#include <nanobind/nanobind.h>

#include <vector>

namespace kvl {
namespace nb = nanobind;

class SequenceSnapshot {
  public:
    // Tuples are held as they are; lists are copied (strong references to
    // their current items); any other iterable is read into a list of our own.
    // A non-iterable raises TypeError with `error` as its text.
    SequenceSnapshot(nb::handle seq, const char *error);

    Py_ssize_t size() const { return size_; }
    // Borrowed from the snapshot: valid while the snapshot lives, whatever
    // Python code runs meanwhile.
    nb::handle operator[](Py_ssize_t i) const { return items_[i]; }
    PyObject *const *begin() const { return items_; }
    PyObject *const *end() const { return items_ + size_; }
    nb::handle object() const { return holder_; }

  private:
    nb::object holder_;  // a tuple, or a list nobody else can reach
    PyObject **items_ = nullptr;
    Py_ssize_t size_ = 0;
};

// list[i] as an owned reference, or a null object when i is past the list's
// current end (the list may have shrunk since the index was found).
inline nb::object list_item_or_null(nb::handle list, Py_ssize_t i) {
    if (i < 0 || i >= PyList_GET_SIZE(list.ptr())) return nb::object();
    return nb::borrow(PyList_GET_ITEM(list.ptr(), i));
}

// The (key, value) pairs of a dict as a new list of tuples: keys and values
// stay alive while comparisons or conversions of them run Python code.
nb::list dict_items_snapshot(nb::handle dict);

// The positions of `keys` (a list) ordered by descending key, equal keys in
// their original order. The interpreter's own list sort does the comparing:
// it stays within bounds whatever the keys' comparisons answer (inconsistent
// answers, or code that changes the list meanwhile), where a native sort
// over Python comparisons would not.
std::vector<Py_ssize_t> descending_order(nb::handle keys);

// True when every key of a dict is an exact str: hashing and comparing such
// keys runs no Python code, so a PyDict_Next walk that only compares keys and
// stores pairs elsewhere needs no snapshot.
bool has_only_text_keys(nb::handle dict);

class RecursionGuard {
  public:
    // `where` completes the message: "maximum recursion depth exceeded<where>".
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace kvl
