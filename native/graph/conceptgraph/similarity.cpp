/*
 * Flattens every embedding into one double array and keeps each vector's offset, width, norm and
 * kind. Similarity is an exact cosine, and it is 0.0 whenever the widths differ or a width is
 * zero. SimilarityScreen groups the non-inert vectors by width and, when BLAS is present, keeps
 * unit-length float copies of the screened vectors. Rows are computed 512 at a time with one
 * single-precision product, which only discards pairs that cannot reach the threshold. Every pair
 * that survives is rescored exactly, and only partners later in the group are listed, so each pair
 * appears once. similarity_matrix instead fills a full symmetric matrix with exact scores.
 */
#include "graph/conceptgraph/similarity.hpp"
#include "graph/conceptgraph/access.hpp"
#include "graph/conceptgraph/blas.hpp"
#include "common/args.hpp"
#include "common/gil_release.hpp"
#include "common/vecmath.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace kvl::graph {

namespace {
// Caps a block's float products at 512 rows times the remaining group size.
constexpr size_t kBlockRows = 512;
// Vectors whose norm lies inside this range are scaled to unit length and
// screened in single precision; outside it products could under- or overflow.
constexpr double kScreenNormMin = 1e-75, kScreenNormMax = 1e75;
// Beyond this width the single-precision error bound below stops holding.
constexpr uint32_t kScreenWidthMax = 1u << 20;
}  // namespace

VectorTable::VectorTable(const std::vector<nb::handle> &vectors) {
    size_t n = vectors.size();
    offset_.resize(n);
    width_.resize(n);
    norm_.resize(n);
    kind_.resize(n);
    std::vector<double> buf;
    for (size_t i = 0; i < n; ++i) {
        read_stored_vector(vectors[i], buf);
        offset_[i] = values_.size();
        width_[i] = (uint32_t)buf.size();
        values_.insert(values_.end(), buf.begin(), buf.end());
    }
    for (size_t i = 0; i < n; ++i) {
        double nrm = width_[i] ? kvl::norm(values_.data() + offset_[i], width_[i]) : 0.0;
        norm_[i] = nrm;
        // Empty vectors, zero norms and non-finite norms are inert. Finite vectors too small, too
        // large or too wide for the float screen are compared exactly.
        if (width_[i] == 0 || nrm == 0.0 || !std::isfinite(nrm)) kind_[i] = Kind::Inert;
        else if (nrm < kScreenNormMin || nrm > kScreenNormMax || width_[i] > kScreenWidthMax) kind_[i] = Kind::Exact;
        else kind_[i] = Kind::Screened;
    }
}

double VectorTable::similarity(size_t i, size_t j) const {
    uint32_t w = width_[i];
    // A zero width or a width mismatch yields 0.0 before any dot product is taken.
    if (w == 0 || w != width_[j]) return 0.0;
    return cosine_from_parts(dot(values_.data() + offset_[i], values_.data() + offset_[j], w), norm_[i], norm_[j]);
}

SimilarityScreen::SimilarityScreen(const VectorTable &table, double threshold)
    : table_(table), threshold_(threshold), blas_(blas_available()) {
    size_t n = table.size();
    // UINT32_MAX marks a vector that is in no group, and row() returns the empty none_ list for
    // it.
    group_of_.assign(n, UINT32_MAX);
    local_of_.assign(n, 0);
    std::unordered_map<uint32_t, uint32_t> by_width;
    for (size_t i = 0; i < n; ++i) {
        // Inert vectors never reach a threshold on their own: they join no group.
        if (table.kind_[i] == VectorTable::Kind::Inert) continue;
        // The first vector of a width opens a group. Example: widths 3, 5, 3 give group 0 with
        // members [0, 2] and group 1 with member [1].
        auto [it, fresh] = by_width.try_emplace(table.width_[i], (uint32_t)groups_.size());
        if (fresh) groups_.push_back(Group{table.width_[i]});
        Group &g = groups_[it->second];
        group_of_[i] = it->second;
        local_of_[i] = (uint32_t)g.members.size();
        if (table.kind_[i] == VectorTable::Kind::Exact) g.exact.push_back(local_of_[i]);
        g.members.push_back((uint32_t)i);
    }
    if (!blas_) return;  // without BLAS every pair is compared exactly
    for (Group &g : groups_) {
        // Rows of Exact members stay zero. Their pairs are found through g.exact, never through
        // the products.
        g.unit.assign(g.members.size() * g.width, 0.0f);
        for (size_t l = 0; l < g.members.size(); ++l) {
            uint32_t i = g.members[l];
            if (table.kind_[i] != VectorTable::Kind::Screened) continue;
            const double *v = table.values_.data() + table.offset_[i];
            float *u = g.unit.data() + l * g.width;
            for (uint32_t c = 0; c < g.width; ++c) u[c] = (float)(v[c] / table.norm_[i]);
        }
    }
}

const std::vector<SimilarityScreen::Hit> &SimilarityScreen::row(size_t i) {
    if (group_of_[i] == UINT32_MAX) return none_;
    Group &g = groups_[group_of_[i]];
    size_t l = local_of_[i];
    // A row outside the current block replaces that block, so rows of a group must be requested in
    // non-decreasing order.
    if (l >= g.block_end) compute_block(g, l);
    return g.hits[l - g.block_start];
}

void SimilarityScreen::compute_block(Group &g, size_t start) {
    using Kind = VectorTable::Kind;
    const size_t k = g.members.size(), w = g.width;
    // A block multiplies its rows against every member from start onward, which covers all later
    // partners. Example: k = 1200 and start = 512 give rows = 512 and cols = 688.
    const size_t end = std::min(start + kBlockRows, k), rows = end - start, cols = k - start;
    g.block_start = start;
    g.block_end = end;
    g.hits.resize(rows);
    // Bound on |single-precision screen - kernel value| for unit vectors of
    // width w (rounding to float, the product's sums, the kernel's own
    // rounding), with a factor 4 to spare.
    const double margin = (double)(w + 2) * std::ldexp(1.0, -22);
    const double cutoff = threshold_ - margin;
    const auto &kind = table_.kind_;

    // The GIL is released here because everything below reads only native arrays.
    GilRelease unlocked;
    bool screened = false;
    if (blas_) {
        products_.resize(rows * cols);
        const float *block = g.unit.data() + start * w;
        // Row r, column c of the product is the float dot product of members start+r and start+c.
        // Screening is used only when this call returns true.
        screened = blas_sgemm(kCblasRowMajor, kCblasNoTrans, kCblasTrans, (int)rows, (int)cols, (int)w, 1.0f, block,
                              (int)w, block, (int)w, 0.0f, products_.data(), (int)cols);
    }

    for (size_t r = 0; r < rows; ++r) {
        std::vector<Hit> &hits = g.hits[r];
        hits.clear();
        const size_t l = start + r;
        const uint32_t i = g.members[l];
        auto consider = [&](size_t other_local) {
            uint32_t j = g.members[other_local];
            double s = table_.similarity(i, j);
            if (s >= threshold_) hits.push_back({j, s});
        };
        // Without a screen, or for an Exact row, every later member of the group is compared
        // exactly.
        if (!screened || kind[i] == Kind::Exact) {
            for (size_t m = l + 1; m < k; ++m) consider(m);
            continue;
        }
        const float *p = products_.data() + r * cols;
        // Columns from r+1 onward are the later members. Only Screened partners whose float
        // product reaches the cutoff are rescored, and Exact partners come from g.exact below.
        for (size_t c = r + 1; c < cols; ++c)
            if ((double)p[c] >= cutoff && kind[g.members[start + c]] == Kind::Screened) consider(start + c);
        for (uint32_t m : g.exact)
            if (m > l) consider(m);
    }
}

// Each item is held with a new reference, so the caller changing the list cannot free a vector
// while it is read.
nb::list similarity_matrix(nb::handle embeddings) {
    require_list(embeddings, "embeddings");
    std::vector<nb::object> held;
    std::vector<nb::handle> vectors;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(embeddings.ptr()); ++i) {
        held.push_back(nb::borrow(PyList_GET_ITEM(embeddings.ptr(), i)));
        vectors.push_back(held.back());
    }
    VectorTable table(vectors);
    const size_t n = table.size();
    std::vector<double> sims(n * n, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i; j < n; ++j) sims[i * n + j] = sims[j * n + i] = table.similarity(i, j);

    nb::list rows;
    for (size_t i = 0; i < n; ++i) {
        // PyList_SET_ITEM takes over each float's reference, and every slot is filled before the
        // row is appended.
        nb::object row = nb::steal(PyList_New((Py_ssize_t)n));
        if (!row.is_valid()) throw nb::python_error();
        for (size_t j = 0; j < n; ++j) {
            PyObject *v = PyFloat_FromDouble(sims[i * n + j]);
            if (!v) throw nb::python_error();
            PyList_SET_ITEM(row.ptr(), (Py_ssize_t)j, v);
        }
        rows.append(row);
    }
    return rows;
}

}  // namespace kvl::graph
