/*
 * Keeps one unit-length float32 copy and one half-precision copy of each embedding object, keyed
 * by its address and packed into two parallel slabs that share offsets. get converts on a miss and
 * appends to both slabs. get_at adds a per-position shortcut that holds only while layout_ is
 * unchanged. begin_sweep and end_sweep compact the slabs to the entries fetched in between, in
 * fetch order. trim and forget bound or drop entries, and every move or removal bumps layout_.
 */
#include "vector_cache.hpp"

#include "common/vecmath.hpp"

namespace kvl::filestore {

// 0 for anything without a length: such a value reads as no vector.
static Py_ssize_t length_of(PyObject *o) {
    if (PyList_CheckExact(o)) return PyList_GET_SIZE(o);
    if (!PySequence_Check(o)) return 0;
    Py_ssize_t n = PyObject_Length(o);
    if (n < 0) throw nb::python_error();
    return n;
}

const CachedVector &VectorCache::get(PyObject *embedding) {
    // Measured before the lookup: __len__ may run Python code that uses this
    // cache too.
    Py_ssize_t length = length_of(embedding);
    auto it = map_.find(embedding);
    // A cached width that differs from the current length means the list changed length in place,
    // so it is read again. The first fetch of an entry in a sweep is recorded in fetched_ for
    // end_sweep.
    if (it != map_.end() && (Py_ssize_t)it->second.width == length) {
        if (sweeping_ && it->second.sweep != sweep_) fetched_.push_back(embedding);
        it->second.sweep = sweep_;
        return it->second;
    }
    // Scratch buffers reused across calls on the same thread.
    thread_local std::vector<double> values;
    thread_local std::vector<float> unit;
    read_stored_vector(embedding, values);
    to_unit(values, unit);
    // A map node stays in place until it is erased, so references returned earlier, and those in
    // by_position_, stay valid across inserts and rehashes.
    CachedVector &slot = map_[embedding];
    slot.source = nb::borrow(embedding);
    slot.offset = slab_.size();
    slot.width = unit.size();
    slab_.insert(slab_.end(), unit.begin(), unit.end());
    for (float x : unit) half_.push_back(to_half(x));
    if (sweeping_ && slot.sweep != sweep_) fetched_.push_back(embedding);
    slot.sweep = sweep_;
    return slot;
}

const CachedVector &VectorCache::get_at(size_t position, PyObject *embedding) {
    if (position < by_position_.size() && by_position_[position].embedding == embedding) {
        Py_ssize_t length = length_of(embedding);  // may run Python code that uses this cache
        // length_of may run Python code that shrinks by_position_ through this cache, so the
        // bounds and the match are checked again after it. During a sweep the shortcut is skipped,
        // so get can record the fetch.
        if (position < by_position_.size()) {
            const Remembered &r = by_position_[position];
            if (r.embedding == embedding && r.layout == layout_ && !sweeping_ && (Py_ssize_t)r.entry->width == length)
                return *r.entry;
        }
    }
    const CachedVector &entry = get(embedding);
    if (position >= by_position_.size()) by_position_.resize(position + 1, {nullptr, nullptr, 0});
    by_position_[position] = {embedding, &entry, layout_};
    return entry;
}

const CachedVector *VectorCache::find(PyObject *embedding) const {
    auto it = map_.find(embedding);
    return it == map_.end() ? nullptr : &it->second;
}

void VectorCache::begin_sweep() {
    ++sweep_;
    sweeping_ = true;
    fetched_.clear();
}

void VectorCache::end_sweep() {
    std::vector<float> slab;
    std::vector<uint16_t> half;
    size_t total = 0;
    // Example: B is fetched first (width 3 at offset 6), then A (width 3 at 0). B moves to offset
    // 0 and A to 3, and entries not fetched are erased.
    for (PyObject *key : fetched_) total += map_[key].width;
    slab.reserve(total);
    half.reserve(total);
    for (PyObject *key : fetched_) {
        CachedVector &v = map_[key];
        auto from = (ptrdiff_t)v.offset, to = (ptrdiff_t)(v.offset + v.width);
        v.offset = slab.size();
        slab.insert(slab.end(), slab_.begin() + from, slab_.begin() + to);
        half.insert(half.end(), half_.begin() + from, half_.begin() + to);
    }
    for (auto it = map_.begin(); it != map_.end();)
        it = it->second.sweep == sweep_ ? std::next(it) : map_.erase(it);
    slab_.swap(slab);
    half_.swap(half);
    orphaned_ = 0;
    fetched_.clear();
    sweeping_ = false;
    ++layout_;
}

void VectorCache::trim(size_t live_records) {
    // Example: with 1,000 live records, the cache is cleared once it holds more than 3,024
    // entries.
    if (map_.size() > 2 * live_records + 1024 || orphaned_ > slab_.size() / 2 + 4096) {
        map_.clear();
        slab_.clear();
        half_.clear();
        by_position_.clear();
        orphaned_ = 0;
        ++layout_;
    }
}

void VectorCache::forget(PyObject *embedding) {
    auto it = map_.find(embedding);
    if (it == map_.end()) return;
    orphaned_ += it->second.width;
    map_.erase(it);
    ++layout_;  // positions remembered for it are stale
}

}  // namespace kvl::filestore
