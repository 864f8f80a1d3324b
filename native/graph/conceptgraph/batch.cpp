// Batch build: every pair of the graph examined in one pass. Pairs that share
// terms come from posting lists, pairs similar enough from the similarity
// screen, and pairs with an edge from the edge map; all other pairs would
// leave the graph unchanged and are never visited.
#include "graph/conceptgraph/access.hpp"
#include "graph/conceptgraph/similarity.hpp"
#include "common/args.hpp"

#include <algorithm>

namespace kvl::graph {

namespace {

// The tags, entities or key points of every node as term numbers, with the
// nodes holding each term in ascending order.
struct TermIndex {
    struct Occurrence {
        uint32_t term;
        uint32_t rank;  // this node's place in the term's posting list
    };
    std::vector<std::vector<uint32_t>> postings;
    std::vector<std::vector<Occurrence>> of_node;

    TermIndex(const std::vector<GraphNode *> &nodes, nb::object GraphNode::*field) {
        nb::dict numbers;  // term -> number; equality as for set intersection
        of_node.resize(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            nb::object it = nb::steal(PyObject_GetIter(term_set(nodes[i]->*field).ptr()));
            if (!it.is_valid()) throw nb::python_error();
            while (PyObject *raw = PyIter_Next(it.ptr())) {
                nb::object term = nb::steal(raw);
                nb::handle known = dict_get(numbers, term);
                uint32_t t;
                if (known.is_valid()) {
                    t = (uint32_t)PyLong_AsUnsignedLong(known.ptr());
                } else {
                    t = (uint32_t)postings.size();
                    numbers[term] = nb::int_(t);
                    postings.emplace_back();
                }
                of_node[i].push_back({t, (uint32_t)postings[t].size()});
                postings[t].push_back((uint32_t)i);
            }
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
};

// Pairs (i, j), i < j, that hold an edge now, listed under i.
std::vector<std::vector<uint32_t>> existing_edges(const ConceptGraph &g, const std::vector<nb::object> &ids) {
    std::vector<std::vector<uint32_t>> later(ids.size());
    if (PyDict_GET_SIZE(g.edges.ptr()) == 0) return later;
    nb::dict position;
    for (size_t i = 0; i < ids.size(); ++i) position[ids[i]] = nb::int_(i);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(g.edges.ptr(), &pos, &key, &value)) {
        if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) continue;
        nb::object pair = nb::borrow(key);
        nb::handle p = dict_get(position, PyTuple_GET_ITEM(pair.ptr(), 0));
        nb::handle q = dict_get(position, PyTuple_GET_ITEM(pair.ptr(), 1));
        if (!p.is_valid() || !q.is_valid()) continue;
        size_t a = PyLong_AsSize_t(p.ptr()), b = PyLong_AsSize_t(q.ptr());
        if (a != b) later[std::min(a, b)].push_back((uint32_t)std::max(a, b));
    }
    return later;
}

// Pauses the cyclic collector for a scope. The pair loop allocates a key tuple
// per edge, and every collection those trigger would walk all the records the
// caller holds only to find nothing: the loop makes no reference cycles.
class CollectorPause {
  public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }

  private:
    int was_enabled_;
};

// Links every pair of the graph's nodes, i ascending then j ascending.
void link_all_pairs(ConceptGraph &g) {
    const std::vector<nb::object> objects = node_objects(g);
    std::vector<nb::object> ids;
    std::vector<GraphNode *> nodes;
    for (const nb::object &obj : objects) {
        nodes.push_back(&node_of(obj));
        ids.push_back(nodes.back()->session_id);
    }
    const size_t n = nodes.size();
    std::vector<nb::handle> vectors(n);
    for (size_t i = 0; i < n; ++i) vectors[i] = nodes[i]->embedding;
    VectorTable table(vectors);  // every vector is read, and refused, before any pair
    if (n < 2) return;

    const TermIndex terms[3] = {TermIndex(nodes, &GraphNode::tags), TermIndex(nodes, &GraphNode::entities),
                                TermIndex(nodes, &GraphNode::key_points)};
    const std::vector<std::vector<uint32_t>> linked = existing_edges(g, ids);
    const double threshold = g.similarity_threshold;
    SimilarityScreen screen(table, threshold);

    // Per-partner scratch for one row, reset after the row.
    std::vector<uint32_t> shared[3] = {std::vector<uint32_t>(n), std::vector<uint32_t>(n), std::vector<uint32_t>(n)};
    std::vector<double> similarity(n);
    std::vector<uint8_t> seen(n), has_similarity(n);
    std::vector<uint32_t> partners;

    CollectorPause pause;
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
        for (uint32_t j : linked[i]) meet(j);
        std::sort(partners.begin(), partners.end());

        for (uint32_t j : partners) {
            double sim = has_similarity[j] ? similarity[j] : table.similarity(i, j);
            update_edge_between(g, *nodes[i], *nodes[j], ids[i], ids[j], shared[0][j], shared[1][j], shared[2][j],
                                sim);
        }
        for (uint32_t j : partners) shared[0][j] = shared[1][j] = shared[2][j] = seen[j] = has_similarity[j] = 0;
    }
}

}  // namespace

nb::list add_conversations(ConceptGraph &g, nb::handle memorias) {
    require_list(memorias, "memorias");
    nb::list result;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(memorias.ptr()); ++i)
        result.append(ensure_node(g, nb::borrow(PyList_GET_ITEM(memorias.ptr(), i))));
    g.total_conversations = PyDict_GET_SIZE(g.nodes.ptr());
    link_all_pairs(g);
    return result;
}

}  // namespace kvl::graph
