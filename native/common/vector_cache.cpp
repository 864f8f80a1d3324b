#include "common/vector_cache.hpp"

#include "common/vecmath.hpp"

namespace kvl {

// 0 for anything without a length: such a value reads as no vector.
static Py_ssize_t length_of(PyObject *o) {
    if (PyList_CheckExact(o)) return PyList_GET_SIZE(o);
    if (o == Py_None || !PySequence_Check(o)) return 0;
    Py_ssize_t n = PyObject_Length(o);
    if (n < 0) throw nb::python_error();
    return n;
}

const CachedVector &VectorCache::get(nb::handle vector) {
    PyObject *key = vector.ptr();
    // __len__ and __float__ may run Python code that uses this cache too:
    // measure before looking up, and insert only once the values are read.
    Py_ssize_t length = length_of(key);
    auto it = map_.find(key);
    if (it == map_.end() || (Py_ssize_t)it->second.values.size() != length) {
        CachedVector fresh;
        read_stored_vector(vector, fresh.values);
        fresh.norm = norm(fresh.values.data(), fresh.values.size());
        fresh.source = nb::borrow(vector);
        it = map_.insert_or_assign(key, std::move(fresh)).first;
    }
    if (it->second.sweep != sweep_) ++touched_;
    it->second.sweep = sweep_;
    return it->second;
}

void VectorCache::end_sweep() {
    if (map_.size() <= 2 * touched_ + 1024) return;
    for (auto it = map_.begin(); it != map_.end();)
        it = it->second.sweep == sweep_ ? std::next(it) : map_.erase(it);
}

}  // namespace kvl
