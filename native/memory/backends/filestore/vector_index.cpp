#include "vector_index.hpp"
#include "common/pyimport.hpp"

#include <algorithm>
#include <cmath>

#include "unit_vectors.hpp"

namespace kvl::filestore {

const flatindex::Api &index_module() {
    // Kept for good, as the module it points into stays loaded.
    static KeptImport capsule("korvel.memory.backends._flatindex", "_api");
    void *table = PyCapsule_GetPointer(capsule.get().ptr(), flatindex::CAPSULE_NAME);
    if (!table) throw nb::python_error();
    return *static_cast<const flatindex::Api *>(table);
}

void search_index(const FlatIndex &index, const std::vector<float> &query, int64_t k, std::vector<float> &scores,
                  std::vector<int64_t> &rows) {
    // Every stored row against the query with the vectorised kernel (the
    // library's own single-query loop is scalar in distribution builds),
    // then the k best, best first, ties by row.
    const size_t d = (size_t)index.d(), n = (size_t)index.ntotal();
    const float *stored = index.rows();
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

}  // namespace kvl::filestore
