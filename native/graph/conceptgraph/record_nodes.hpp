#pragma once
// The nodes a batch build would make of a list of records, with the density
// each would have in the built graph, computed one node at a time and with no
// edge stored: enough to score a few nodes of a graph that was never built.
#include "graph/conceptgraph/similarity.hpp"
#include "graph/conceptgraph/terms.hpp"

#include <nanobind/nanobind.h>
#include <memory>
#include <vector>

namespace kvl::graph {
namespace nb = nanobind;

// The five values that weigh an edge (ConceptGraph's attributes of the same names).
struct EdgeWeights {
    double similarity_threshold, tag_weight, entity_weight, key_point_weight, embedding_weight;
};

class RecordNodes {
  public:
    // Reads the records exactly as add_conversations does (one node per id,
    // the first record of an id kept; the same checks, errors and order).
    explicit RecordNodes(nb::handle records);

    size_t size() const { return records_.size(); }
    nb::handle record(size_t p) const { return records_[p]; }
    // Field 0, 1, 2: tags, entities, key points.
    const TermIndex &terms(int field) const { return *terms_[field]; }
    const VectorTable &vectors() const { return *vectors_; }
    // Every id is exactly text, as the edges of a built graph require.
    bool text_ids() const { return text_ids_; }

    // The density node p has in the graph these records build: the mean
    // weight of its edges, summed in the graph's neighbour order.
    double density(size_t p, const EdgeWeights &w);

  private:
    std::vector<nb::object> records_;
    std::unique_ptr<TermIndex> terms_[3];
    std::unique_ptr<VectorTable> vectors_;
    bool text_ids_ = true;
    std::vector<uint32_t> shared_[3];  // scratch of density(), zero between calls
};

}  // namespace kvl::graph
