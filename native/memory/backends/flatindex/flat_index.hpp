#pragma once
// The flat inner-product index over L2-normalised float32 rows, as the file
// store uses it: rows added, replaced and cut, read back for scoring. The
// module korvel.memory.backends._flatindex implements it; users reach it
// through the table of functions that module publishes, so they need not
// link the index library themselves.
#include <Python.h>

#include <cstdint>

namespace kvl::flatindex {

class FlatIndex {
  public:
    virtual ~FlatIndex() = default;
    virtual int64_t d() const = 0;
    virtual int64_t ntotal() const = 0;
    // Appends n unit-length rows of width d.
    virtual void add(const float *rows, int64_t n) = 0;
    // Replaces row r with a unit-length row of width d, in place.
    virtual void set_row(int64_t r, const float *row) = 0;
    // Keeps only the first n rows.
    virtual void truncate(int64_t n) = 0;
    // The ntotal rows, d floats each, one after the other.
    virtual const float *rows() const = 0;
};

// The module's attribute `_api`, a capsule named CAPSULE_NAME holding this table.
struct Api {
    // A new, empty index of width d as a Python object (the class
    // VectorIndex), or null with the error set.
    PyObject *(*create)(int64_t d);
    // The index inside such an object; null for any other object.
    FlatIndex *(*of)(PyObject *object);
};

inline constexpr const char *CAPSULE_NAME = "korvel.memory.backends._flatindex._api";

}  // namespace kvl::flatindex
