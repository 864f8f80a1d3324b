#pragma once
// Posting lists of one term field (tags, entities or key points) over a list
// of nodes: each term numbered once, with the nodes holding it in ascending
// order. Terms are equal as set members are (hash and equality).
#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace kvl::graph {
namespace nb = nanobind;

struct TermIndex {
    struct Occurrence {
        uint32_t term;
        uint32_t rank;  // this node's place in the term's posting list
    };
    std::vector<std::vector<uint32_t>> postings;
    std::vector<std::vector<Occurrence>> of_node;

    // sets[i]: the term set of node i (each must be a set).
    explicit TermIndex(const std::vector<nb::object> &sets);
    // The nodes holding term, or nullptr when none does.
    const std::vector<uint32_t> *holders(nb::handle term) const;

  private:
    nb::dict numbers_;  // term -> number
};

}  // namespace kvl::graph
