#pragma once
// Native unit-length copies of the records' embeddings (float32 and half
// precision), read once per embedding object, so searches do not convert
// Python floats again. They feed the index and the exact scan's prefilter; the scores a search returns are
// always computed by the shared cosine kernel from the records' own vectors.
// An entry stays valid while the record holds the same embedding object of
// the same length (records are read-only views; a new vector arrives as a
// new list, or in a list changed in place and handed back to add, which
// forgets it).
#include <nanobind/nanobind.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "unit_vectors.hpp"

namespace kvl::filestore {
namespace nb = nanobind;

// The copy is the embedding scaled to length 1 (all zeros for a zero
// vector): `width` floats at `offset` in the cache's float32 slab, and the
// same values in half precision at the same offset of its half slab.
struct CachedVector {
    nb::object source;
    size_t offset = 0, width = 0;
    uint64_t sweep = 0;
};

class VectorCache {
  public:
    // The copy of an embedding (a sequence of numbers). Offsets stay valid
    // until end_sweep or trim; pointers from at() until the next get.
    const CachedVector &get(PyObject *embedding);
    const CachedVector *find(PyObject *embedding) const;
    // get() for the record at a list position, remembering the answer per
    // position so repeated scans of an unchanged list skip the hash lookup.
    const CachedVector &get_at(size_t position, PyObject *embedding);
    const float *at(size_t offset) const { return slab_.data() + offset; }
    const uint16_t *half_at(size_t offset) const { return half_.data() + offset; }

    // Entries not fetched between begin_sweep and end_sweep are dropped, and
    // the rest laid out in the order they were fetched, so scans in list
    // order read the slab front to back.
    void begin_sweep();
    void end_sweep();
    // Bounds the cache when searches fetch without sweeping.
    void trim(size_t live_records);
    // Drops the copy of an embedding whose values may have changed in place.
    void forget(PyObject *embedding);
    // Visits the embeddings held, for the garbage collector.
    int traverse(visitproc visit, void *arg) const {
        for (const auto &[key, entry] : map_) Py_VISIT(entry.source.ptr());
        return 0;
    }

  private:
    std::unordered_map<PyObject *, CachedVector> map_;
    std::vector<float> slab_;
    std::vector<uint16_t> half_;
    std::vector<PyObject *> fetched_;  // during a sweep, in fetch order
    struct Remembered {
        PyObject *embedding;  // kept alive by its entry
        const CachedVector *entry;
        uint64_t layout;
    };
    std::vector<Remembered> by_position_;
    uint64_t layout_ = 0;  // changes whenever entries move or go
    uint64_t sweep_ = 0;
    bool sweeping_ = false;
    size_t orphaned_ = 0;  // floats of the slabs no entry refers to any more
};

}  // namespace kvl::filestore
