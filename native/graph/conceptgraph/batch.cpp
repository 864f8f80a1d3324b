// Batch build: every pair of the graph examined in one pass. Pairs that share
// terms come from posting lists, pairs similar enough from the similarity
// screen, and pairs with an edge from the edge map; all other pairs would
// leave the graph unchanged and are never visited.
#include "graph/conceptgraph/access.hpp"
#include "graph/conceptgraph/similarity.hpp"
#include "graph/conceptgraph/terms.hpp"
#include "common/args.hpp"

#include <algorithm>

namespace kvl::graph {

namespace {

// Live edges, listed under the earlier of their two positions.
struct Linked {
    uint32_t later, slot;
};
std::vector<std::vector<Linked>> existing_edges(const ConceptGraph &g) {
    std::vector<std::vector<Linked>> under(g.members.size());
    for (uint32_t slot = 0; slot < g.store.slots(); ++slot) {
        const EdgeRecord &r = g.store[slot];
        if (r.live()) under[std::min(r.a, r.b)].push_back({std::max(r.a, r.b), slot});
    }
    return under;
}

// Edges of an earlier batch that still wait for their similarity read it
// from that batch's vectors before those are replaced.
void settle_deferred(ConceptGraph &g) {
    if (!g.retained) return;
    for (uint32_t slot = 0; slot < g.store.slots(); ++slot)
        if (g.store[slot].live() && g.store[slot].deferred) edge_values(g, slot);
    g.retained.reset();
}

// Links every pair of the graph's nodes, i ascending then j ascending.
void link_all_pairs(ConceptGraph &g) {
    settle_deferred(g);
    const size_t n = g.members.size();
    std::vector<nb::object> held(n);
    std::vector<nb::handle> vectors(n);
    std::vector<GraphNode *> nodes(n);
    for (size_t i = 0; i < n; ++i) {
        nodes[i] = &node_of(g.members[i]);
        held[i] = nodes[i]->embedding;
        vectors[i] = held[i];
    }
    // Every vector is read, and refused, before any pair.
    std::shared_ptr<const VectorTable> table = std::make_shared<VectorTable>(vectors);
    if (n < 2) return;

    auto sets_of = [&](nb::object GraphNode::*field) {
        std::vector<nb::object> sets(n);
        for (size_t i = 0; i < n; ++i) sets[i] = nodes[i]->*field;
        return sets;
    };
    const TermIndex terms[3] = {TermIndex(sets_of(&GraphNode::tags)), TermIndex(sets_of(&GraphNode::entities)),
                                TermIndex(sets_of(&GraphNode::key_points))};
    const std::vector<std::vector<Linked>> linked = existing_edges(g);
    SimilarityScreen screen(*table, g.similarity_threshold);
    // New edges below the threshold take their similarity from here when read.
    g.retained = table;

    // Per-partner scratch for one row, reset after the row.
    std::vector<uint32_t> shared[3] = {std::vector<uint32_t>(n), std::vector<uint32_t>(n), std::vector<uint32_t>(n)};
    std::vector<double> similarity(n);
    std::vector<uint32_t> slot_of(n, kNoSlot);
    std::vector<uint8_t> seen(n), has_similarity(n);
    std::vector<uint32_t> partners;

    for (size_t i = 0; i < n; ++i) {
        partners.clear();
        auto meet = [&](uint32_t j) {
            if (!seen[j]) {
                seen[j] = 1;
                partners.push_back(j);
            }
        };
        for (int c = 0; c < 3; ++c)
            for (const auto &occ : terms[c].of_node[i]) {
                const std::vector<uint32_t> &holders = terms[c].postings[occ.term];
                for (size_t r = occ.rank + 1; r < holders.size(); ++r) {
                    meet(holders[r]);
                    ++shared[c][holders[r]];
                }
            }
        for (const auto &hit : screen.row(i)) {
            meet(hit.j);
            similarity[hit.j] = hit.similarity;
            has_similarity[hit.j] = 1;
        }
        for (const Linked &l : linked[i]) {
            meet(l.later);
            slot_of[l.later] = l.slot;
        }
        // Ascending partners: sorted when few, read off the marks when many.
        if (partners.size() * 16 < n - i) {
            std::sort(partners.begin(), partners.end());
        } else {
            partners.clear();
            for (size_t j = i + 1; j < n; ++j)
                if (seen[j]) partners.push_back((uint32_t)j);
        }

        for (uint32_t j : partners) {
            int64_t counts[3] = {shared[0][j], shared[1][j], shared[2][j]};
            if (has_similarity[j]) apply_update(g, (uint32_t)i, j, slot_of[j], counts, similarity[j], false);
            else if (slot_of[j] != kNoSlot)
                apply_update(g, (uint32_t)i, j, slot_of[j], counts, table->similarity(i, j), false);
            else apply_update(g, (uint32_t)i, j, kNoSlot, counts, 0.0, true);
        }
        for (uint32_t j : partners) {
            shared[0][j] = shared[1][j] = shared[2][j] = seen[j] = has_similarity[j] = 0;
            slot_of[j] = kNoSlot;
        }
    }
}

}  // namespace

nb::list add_conversations(ConceptGraph &g, nb::handle memorias) {
    require_list(memorias, "memorias");
    GraphUse use(g);
    nb::list result;
    // The list is the caller's: it may change while records are read.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(memorias.ptr()); ++i) {
        nb::object record = nb::borrow(PyList_GET_ITEM(memorias.ptr(), i));
        result.append(node_for(g, record));
    }
    g.total_conversations = PyDict_GET_SIZE(g.nodes.ptr());
    link_all_pairs(g);
    return result;
}

}  // namespace kvl::graph
