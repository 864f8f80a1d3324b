#pragma once
// Embedding similarities of many vectors at once. Every value handed out is
// the shared cosine kernel's, bit for bit, so a batch build and one-by-one
// adds record the same similarities; BLAS only screens which pairs could
// reach the threshold.
#include "graph/conceptgraph/blas.hpp"

#include <nanobind/nanobind.h>
#include <cstdint>
#include <vector>

namespace kvl::graph {
namespace nb = nanobind;

class VectorTable {
  public:
    // Reads every vector (a sequence of numbers; None, empty, or anything
    // that is not numbers means none). A number that converts to no float
    // raises, before any pair is compared.
    explicit VectorTable(const std::vector<nb::handle> &vectors);

    size_t size() const { return width_.size(); }
    // The values, width and norm of the vector at position i.
    const double *values(size_t i) const { return values_.data() + offset_[i]; }
    uint32_t width(size_t i) const { return width_[i]; }
    double norm(size_t i) const { return norm_[i]; }
    // The kernel's cosine of the vectors at positions i and j (0.0 for
    // missing or mismatched vectors).
    double similarity(size_t i, size_t j) const;

  private:
    friend class SimilarityScreen;
    enum class Kind : uint8_t {
        Screened,  // unit-scaled copy checked in single precision first
        Exact,     // norm too extreme for the screen: always compared exactly
        Inert,     // empty, zero or non-finite: similarity 0.0 or NaN only
    };
    std::vector<double> values_;
    std::vector<size_t> offset_;
    std::vector<uint32_t> width_;
    std::vector<double> norm_;
    std::vector<Kind> kind_;
};

// Pairs (i, j), i < j, whose similarity is at or above a threshold, handed
// out row by row in ascending i; rows are computed natively in blocks, with
// the GIL released, so memory stays proportional to a block.
class SimilarityScreen {
  public:
    struct Hit {
        uint32_t j;
        double similarity;
    };
    SimilarityScreen(const VectorTable &table, double threshold);
    // The hits of row i (in no particular order); rows must be asked for in
    // ascending order.
    const std::vector<Hit> &row(size_t i);

  private:
    struct Group {
        uint32_t width;
        std::vector<uint32_t> members;  // positions, ascending
        std::vector<uint32_t> exact;    // local indices of Exact members
        std::vector<float> unit;        // members x width, row-major
        size_t block_start = 0, block_end = 0;
        std::vector<std::vector<Hit>> hits;  // per row of the current block
    };
    void compute_block(Group &g, size_t start);

    const VectorTable &table_;
    double threshold_;
    bool blas_;  // false: no screen, every pair compared exactly
    std::vector<Group> groups_;
    std::vector<uint32_t> group_of_, local_of_;
    std::vector<float> products_;
    std::vector<Hit> none_;
};

}  // namespace kvl::graph
