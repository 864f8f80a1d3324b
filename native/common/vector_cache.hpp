#pragma once
// Native copies of Python vectors (lists of floats held by records and graph
// nodes), read once per vector object so repeated scans do not convert the
// same floats again. An entry holds its vector object, so the address cannot
// be reused, and is trusted while the object keeps its length: stored vectors
// are not edited in place, except by a caller that then saves the record
// again, and the save forgets them.
//
// Callers hold the GIL and use an entry before running any Python code.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kvl {
namespace nb = nanobind;

struct CachedVector {
    nb::object source;
    std::vector<double> values;  // empty for an empty vector
    double norm = 0.0;           // kvl::norm of values
    uint64_t sweep = 0;
};

class VectorCache {
  public:
    // The vector of `vector` (a sequence of numbers; None, and anything else
    // that is not one, reads as empty).
    const CachedVector &get(nb::handle vector);

    // A scan that fetches every vector it needs between these two calls lets
    // the cache forget vectors that are no longer in use, once it holds
    // clearly more than the scan touched.
    void begin_sweep() { ++sweep_, touched_ = 0; }
    void end_sweep();

    // Drops the copy of a vector whose values may have changed in place.
    void forget(nb::handle vector) { map_.erase(vector.ptr()); }

  private:
    std::unordered_map<PyObject *, CachedVector> map_;
    uint64_t sweep_ = 0;
    size_t touched_ = 0;
};

}  // namespace kvl
