#pragma once
// The flat inner-product index over L2-normalised 32-bit vectors, so an inner
// product is a cosine. Exposed to Python as the backend's `_faiss_index`.
// Vectors arrive already scaled to unit length in double precision
// (to_unit), which is what the library's normalize_L2 would do, without
// waking its thread team for every single vector.
#include <faiss/IndexFlat.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kvl::filestore {

class VectorIndex {
  public:
    explicit VectorIndex(int64_t d) : index_(std::make_unique<faiss::IndexFlatIP>(d)) {}

    int64_t d() const { return index_->d; }
    int64_t ntotal() const { return index_->ntotal; }

    // Adds n unit-length rows of width d (see to_unit).
    void add(const float *rows, int64_t n) { index_->add(n, rows); }

    // Replaces row r with a unit-length row of width d, in place.
    void set_row(int64_t r, const float *row);

    // Keeps only the first n rows.
    void truncate(int64_t n);

    // The k best rows for one unit-length query: scores and row positions,
    // best first, ties by row.
    void search(const std::vector<float> &query, int64_t k, std::vector<float> &scores,
                std::vector<int64_t> &rows) const;

  private:
    std::unique_ptr<faiss::IndexFlatIP> index_;
};

}  // namespace kvl::filestore
