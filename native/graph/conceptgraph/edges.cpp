/*
 * Stores edge records in fixed-size chunks allocated as needed, with a slot split into a chunk (s
 * >> kShift) and an offset within it. Removing an edge only marks it dead, and its slot is not
 * reused. A share count outside [0, kWideCount) is stored in wide_, keyed by slot*4+c, with
 * kWideCount left in the record as a marker.
 */
#include "graph/conceptgraph/edges.hpp"

#include <new>

namespace kvl::graph {

uint32_t EdgeStore::append(uint32_t a, uint32_t b) {
    // This cap keeps every slot index below kNoSlot, which marks a removed edge's ends.
    if (count_ == kNoSlot - 1) throw std::bad_alloc();
    if ((count_ >> kShift) == chunks_.size()) chunks_.emplace_back(new EdgeRecord[(size_t)kMask + 1]);
    uint32_t s = count_++;
    EdgeRecord &r = (*this)[s];
    r = EdgeRecord{};
    r.a = a;
    r.b = b;
    ++live_;
    return s;
}

void EdgeStore::remove(uint32_t s) {
    EdgeRecord &r = (*this)[s];
    if (!r.live()) return;
    for (int c = 0; c < 3; ++c)
        if (r.shared[c] == kWideCount) wide_.erase((uint64_t)s * 4 + (uint64_t)c);
    r.a = r.b = kNoSlot;
    --live_;
}

int64_t EdgeStore::shared(uint32_t s, int c) const {
    uint16_t v = (*this)[s].shared[c];
    if (v != kWideCount) return v;
    return wide_.at((uint64_t)s * 4 + (uint64_t)c);
}

void EdgeStore::set_shared(uint32_t s, int c, int64_t value) {
    EdgeRecord &r = (*this)[s];
    uint64_t key = (uint64_t)s * 4 + (uint64_t)c;
    if (value >= 0 && value < kWideCount) {
        if (r.shared[c] == kWideCount) wide_.erase(key);
        r.shared[c] = (uint16_t)value;
    } else {
        wide_[key] = value;
        r.shared[c] = kWideCount;
    }
}

void EdgeStore::clear() {
    chunks_.clear();
    wide_.clear();
    count_ = 0;
    live_ = 0;
}

}  // namespace kvl::graph
