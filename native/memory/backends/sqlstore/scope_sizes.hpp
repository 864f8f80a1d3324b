#pragma once
// How a filtered vector search is planned. A filter that admits at most
// kExactLimit embedded rows must be ranked exactly; above it the index is
// faster. An allow-list's size is known, a scope's is not: it is counted,
// and the count is remembered for a while, so the next search of a small
// scope goes straight to the exact ranking (which is exact at any size, so
// a stale memory costs time, never correctness) and the next search of a
// large one counts cheaply instead of ranking up to the limit first.
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace kvl::sqlstore {

// Measured at 100,000 rows of width 128: an exact ranking of a scope of
// 5,000 rows took 5.5 ms, the index with an iterative scan 17 to 23 ms; at
// 10,000 rows 9.5 ms against 5 to 8 ms. Allow-lists (a key lookup per id)
// broke even near 6,000 ids.
constexpr int64_t kExactLimit = 5000;

// The candidate list of an index search. On clustered data pgvector's
// default of 40 leaves some queries in the wrong cluster with none of their
// neighbours (recall@10 0.95 to 0.99 over 100,000 rows of width 384 in 200
// clusters, varying from build to build); on the index this backend builds
// (ef_construction 128) 100 reaches 0.9995 to 1.0, and 400 found nothing
// more while costing 2.4 times as much at width 1536. It grows with top_k,
// to pgvector's bound.
constexpr int64_t kMinEfSearch = 100;

enum class Plan {
    exact,  // rank every admitted row
    probe,  // rank at most kExactLimit + 1 rows, counting them; the index above the limit
    count,  // count up to kExactLimit + 1 rows first, then rank exactly or use the index
    index,
};

// Used with the GIL held.
class ScopeSizes {
  public:
    Plan plan_for(const std::string &scope) const {
        auto it = sizes_.find(scope);
        if (it == sizes_.end()) return Plan::probe;
        if (it->second.admitted > kExactLimit) return Plan::count;
        return Clock::now() - it->second.counted < kFresh ? Plan::exact : Plan::probe;
    }
    void remember(const std::string &scope, long long admitted) {
        if (sizes_.size() >= kScopes && !sizes_.count(scope)) sizes_.clear();
        sizes_[scope] = Size{admitted, Clock::now()};
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kFresh = std::chrono::seconds(10);
    static constexpr size_t kScopes = 256;
    struct Size {
        long long admitted;
        Clock::time_point counted;
    };
    std::unordered_map<std::string, Size> sizes_;
};

}  // namespace kvl::sqlstore
