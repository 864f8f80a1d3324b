#pragma once
// The graph's edges in native form: one 32-byte record per edge, in the order
// the edges were (last) inserted, stored in fixed-size chunks so the store
// grows without ever copying what it holds.
#include "common/fsum.hpp"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kvl::graph {

constexpr uint32_t kNoSlot = UINT32_MAX;

struct EdgeRecord {
    uint32_t a = kNoSlot, b = kNoSlot;  // positions of the two nodes; a == kNoSlot: removed
    double weight = 0.0;
    double similarity = 0.0;  // running maximum of the similarities passed
    uint16_t shared[3] = {0, 0, 0};  // kWideCount: the count is kept aside
    bool deferred = false;           // similarity still to be read from the retained vectors
    bool live() const { return a != kNoSlot; }
};
static_assert(sizeof(EdgeRecord) == 32);

class EdgeStore {
  public:
    static constexpr uint16_t kWideCount = UINT16_MAX;

    uint32_t slots() const { return count_; }
    size_t live() const { return live_; }
    EdgeRecord &operator[](uint32_t s) { return chunks_[s >> kShift][s & kMask]; }
    const EdgeRecord &operator[](uint32_t s) const { return chunks_[s >> kShift][s & kMask]; }

    // Appends a live record; its counts are set with set_shared.
    uint32_t append(uint32_t a, uint32_t b);
    void remove(uint32_t s);
    int64_t shared(uint32_t s, int c) const;
    void set_shared(uint32_t s, int c, int64_t value);
    void clear();

  private:
    static constexpr unsigned kShift = 15;
    static constexpr uint32_t kMask = (1u << kShift) - 1;
    std::vector<std::unique_ptr<EdgeRecord[]>> chunks_;
    uint32_t count_ = 0;
    size_t live_ = 0;
    std::unordered_map<uint64_t, int64_t> wide_;  // slot * 4 + count index -> value
};

}  // namespace kvl::graph
