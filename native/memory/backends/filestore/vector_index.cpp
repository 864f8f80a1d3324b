#include "vector_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "unit_vectors.hpp"

namespace kvl::filestore {

void VectorIndex::search(const std::vector<float> &query, int64_t k, std::vector<float> &scores,
                         std::vector<int64_t> &rows) const {
    // Every stored row against the query with the vectorised kernel (the
    // library's own single-query loop is scalar in distribution builds),
    // then the k best, best first, ties by row.
    const size_t d = (size_t)index_->d, n = (size_t)index_->ntotal;
    const float *stored = index_->get_xb();
    std::vector<double> dots(n);
    for_row_ranges(n, d, [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) dots[r] = unit_dot(query.data(), stored + r * d, d);
    });
    std::vector<std::pair<float, int64_t>> all(n);
    for (size_t r = 0; r < n; ++r) {
        float score = (float)dots[r];
        all[r] = {std::isnan(score) ? -INFINITY : score, (int64_t)r};  // a broken vector ranks last
    }
    k = std::min<int64_t>(k, (int64_t)n);
    auto better = [](const auto &a, const auto &b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    };
    std::partial_sort(all.begin(), all.begin() + k, all.end(), better);
    scores.resize((size_t)k);
    rows.resize((size_t)k);
    for (int64_t j = 0; j < k; ++j) {
        scores[(size_t)j] = all[(size_t)j].first;
        rows[(size_t)j] = all[(size_t)j].second;
    }
}

void VectorIndex::set_row(int64_t r, const float *row) {
    std::memcpy(index_->get_xb() + r * index_->d, row, sizeof(float) * (size_t)index_->d);
}

void VectorIndex::truncate(int64_t n) {
    index_->codes.resize((size_t)n * index_->code_size);
    index_->ntotal = n;
}

}  // namespace kvl::filestore
