// The viewer export: the most central nodes, the edges among them thinned to
// each node's strongest, as plain JSON-ready mappings.
#include "graph/conceptgraph/access.hpp"
#include "common/args.hpp"
#include "common/pyfloat.hpp"
#include "common/pyvalue.hpp"

#include <algorithm>

namespace kvl::graph {

namespace {

// Returns the text object itself when limit is zero or negative or the text already fits;
// otherwise it keeps the first limit - 1 characters and appends the fixed suffix. The suffix
// string is created on the first call and reused after that.
nb::object shorten(nb::handle text, int64_t limit) {
    if (limit <= 0 || PyUnicode_GET_LENGTH(text.ptr()) <= limit) return nb::borrow(text);
    static PyObject *ellipsis = PyUnicode_FromString("\xe2\x80\xa6");
    nb::object head = substring(text, 0, (Py_ssize_t)(limit - 1));
    nb::object out = nb::steal(PyUnicode_Concat(head.ptr(), ellipsis));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

// Rounds with py_round to four digits, then boxes the result as a Python float, so every exported
// measure has the same precision.
nb::object rounded(double v) { return nb::steal(PyFloat_FromDouble(py_round(v, 4))); }

// record.get(key), None when absent. A node's record is whatever was stored
// (anything may have been put there), and so is its source: one that is no
// mapping is refused with the TypeError naming its type.
nb::object get_or_none(nb::handle record, PyObject *key) { return record_value(record, key, nb::none()); }
nb::object source_get_or_none(nb::handle source, PyObject *key) {
    return mapping_value(source, key, nb::none(), "stored source");
}

// Copies any iterable of terms into a new list and sorts it with Python's own ordering. This gives
// the exported sets a fixed order, and terms that cannot be compared raise the Python error.
nb::object sorted_terms(const nb::object &terms) {
    nb::object list = nb::steal(PySequence_List(terms.ptr()));
    if (!list.is_valid() || PyList_Sort(list.ptr()) < 0) throw nb::python_error();
    return list;
}

// Edge keys in ascending order: first ids, then second ids.
bool key_before(PyObject *a, PyObject *b) {
    // Equality is tested before less-than, so the second ids are consulted only when the first ids
    // compare equal.
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject *x = PyTuple_GET_ITEM(a, i), *y = PyTuple_GET_ITEM(b, i);
        int eq = PyObject_RichCompareBool(x, y, Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) continue;
        int lt = PyObject_RichCompareBool(x, y, Py_LT);
        if (lt < 0) throw nb::python_error();
        return lt;
    }
    // Two equal keys are not before each other, which keeps this a strict ordering for
    // partial_sort.
    return false;
}

// A summary of None exports as the empty string, and any other summary must be a str before it is
// shortened.
nb::dict export_node(const GraphNode &node, int64_t summary_chars) {
    const Keys &k = keys();
    nb::object summary = nb::str("");
    if (!node.summary.is_none()) {
        require_str(node.summary, "text");
        summary = shorten(node.summary, summary_chars);
    }
    nb::object source = get_or_none(node.memoria, k.source);
    // Author and origin are looked up only for a truthy source. A missing, None or empty source
    // gives None for both, and the mapping check is never reached.
    bool has_source = truthy(source);

    nb::dict out;
    out[k.id] = node.session_id;
    out[k.summary] = summary;
    out[k.created_at] = node.created_at;
    out[k.tags] = sorted_terms(node.tags);
    out[k.entities] = sorted_terms(node.entities);
    out[k.density] = rounded(node.density);
    out[k.centrality] = rounded(node.centrality);
    out[k.superseded_by] = get_or_none(node.memoria, k.superseded_by);
    out[k.valid_until] = get_or_none(node.memoria, k.valid_until);
    out[k.author] = has_source ? source_get_or_none(source, k.author) : nb::none();
    out[k.origin] = has_source ? source_get_or_none(source, k.origin) : nb::none();
    return out;
}

// One edge between two kept nodes, carrying what its export and the per-node thinning need.
struct Candidate {
    nb::object key;  // (smaller id, larger id)
    EdgeValues values;
    size_t ends[2];  // kept-node indices of the two ids
};

// The source and target come from the key tuple, so the smaller id is always the source.
nb::dict export_edge(const Candidate &c) {
    const Keys &k = keys();
    nb::dict out;
    out[k.source] = nb::handle(PyTuple_GET_ITEM(c.key.ptr(), 0));
    out[k.target] = nb::handle(PyTuple_GET_ITEM(c.key.ptr(), 1));
    out[k.weight] = rounded(c.values.weight);
    out[k.shared_tags] = nb::int_(c.values.shared[0]);
    out[k.shared_entities] = nb::int_(c.values.shared[1]);
    out[k.shared_key_points] = nb::int_(c.values.shared[2]);
    out[k.embedding_similarity] = rounded(c.values.similarity);
    return out;
}

// Reorders a GraphEdge's fields into EdgeValues layout: the three shared counts, then similarity,
// then weight.
EdgeValues values_of(const GraphEdge &e) {
    return {{e.shared_tags, e.shared_entities, e.shared_key_points}, e.embedding_similarity, e.weight};
}

// Edges between kept nodes, in the order of `edges`, read from the mapping
// Python holds once it has it.
std::vector<Candidate> mapped_candidates(const ConceptGraph &g, const nb::dict &kept_index) {
    // Because Python may have changed the edges mapping, it is the authority once it exists.
    std::vector<Candidate> out;
    nb::object map = g.edges_view;
    std::vector<std::pair<nb::object, nb::object>> items;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(map.ptr(), &pos, &key, &value)) items.emplace_back(nb::borrow(key), nb::borrow(value));
    for (auto &[key_obj, edge_obj] : items) {
        // Keys that are not 2-tuples are skipped, as are edges with an end outside kept_index. The
        // ends are the rank indices stored as the values of kept_index.
        if (!PyTuple_Check(key_obj.ptr()) || PyTuple_GET_SIZE(key_obj.ptr()) != 2) continue;
        nb::handle a = dict_get(kept_index, PyTuple_GET_ITEM(key_obj.ptr(), 0));
        if (!a.is_valid()) continue;
        nb::handle b = dict_get(kept_index, PyTuple_GET_ITEM(key_obj.ptr(), 1));
        if (!b.is_valid()) continue;
        out.push_back({key_obj, values_of(edge_of(edge_obj)), {PyLong_AsSize_t(a.ptr()), PyLong_AsSize_t(b.ptr())}});
    }
    return out;
}

// The same from the native edges: only the kept nodes' adjacencies are read.
std::vector<Candidate> native_candidates(ConceptGraph &g, const std::vector<const GraphNode *> &kept) {
    // Maps each graph position to its rank among the kept nodes, or -1 when the node was not kept.
    std::vector<int64_t> kept_at(g.members.size(), -1);
    for (size_t i = 0; i < kept.size(); ++i)
        if (kept[i]->graph == &g) kept_at[kept[i]->position] = (int64_t)i;
    std::vector<uint32_t> slots;
    for (const GraphNode *node : kept) {
        // A node that this graph did not create has no native edges here.
        if (node->graph != &g) continue;
        for (uint32_t slot : g.adjacency[node->position].slots) {
            uint32_t other = other_end(g.store[slot], node->position);
            // Each edge is seen once from each end, so only the end whose partner has the larger
            // position records it. An edge between positions 2 and 5 is pushed while walking 2 and
            // skipped while walking 5.
            if (kept_at[other] >= 0 && other > node->position) slots.push_back(slot);
        }
    }
    // Slots are handed out in insertion order, so sorting them gives the order in which the edges
    // were last inserted.
    std::sort(slots.begin(), slots.end());
    std::vector<Candidate> out;
    out.reserve(slots.size());
    for (uint32_t slot : slots) {
        const EdgeRecord &r = g.store[slot];
        out.push_back({edge_key(g, slot), edge_values(g, slot), {(size_t)kept_at[r.a], (size_t)kept_at[r.b]}});
    }
    return out;
}

}  // namespace

// Checks that text is a str and saturates the limit to int64, then applies the same shortening
// used for node summaries.
nb::str short_text(nb::handle text, nb::handle limit) {
    require_str(text, "text");
    return nb::borrow<nb::str>(shorten(text, int_arg_saturating(limit, "limit")));
}

nb::dict to_dict(ConceptGraph &g, nb::handle max_nodes_arg, nb::handle max_edges_arg,
                 nb::handle summary_chars_arg) {
    // All arguments are converted before the graph is touched. A max_nodes or max_edges_per_node
    // of zero or less means no limit.
    const int64_t max_nodes = int_arg_saturating(max_nodes_arg, "max_nodes");
    const int64_t max_edges_per_node = int_arg_saturating(max_edges_arg, "max_edges_per_node");
    const int64_t summary_chars = int_arg_saturating(summary_chars_arg, "summary_chars");
    const Keys &k = keys();

    // Rank by centrality (stable) and cut.
    const std::vector<nb::object> held = node_objects(g);
    std::vector<const GraphNode *> ranked;
    for (const nb::object &node : held) ranked.push_back(&node_of(node));
    // Nodes with equal centrality keep their order from `nodes`.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const GraphNode *a, const GraphNode *b) { return ranks_before(a->centrality, b->centrality); });
    const size_t total = ranked.size();
    // With 30 nodes, max_nodes 50 keeps 30 and max_nodes 10 keeps 10.
    const size_t kept = max_nodes > 0 ? std::min<size_t>((size_t)max_nodes, total) : total;
    nb::dict kept_index;
    for (size_t i = 0; i < kept; ++i) kept_index[ranked[i]->session_id] = nb::int_(i);

    // Edges between kept nodes, in the edge map's order.
    std::vector<Candidate> candidates;
    {
        // Lookups may run Python code, and while this use is active that code cannot change the
        // graph under the walk.
        GraphUse use(g);
        std::vector<const GraphNode *> kept_nodes(ranked.begin(), ranked.begin() + (std::ptrdiff_t)kept);
        candidates = g.edges_view.is_valid() ? mapped_candidates(g, kept_index) : native_candidates(g, kept_nodes);
    }

    // Each kept node nominates its strongest edges; an edge survives when
    // either end nominated it.
    std::vector<uint8_t> survives(candidates.size(), 1);
    if (max_edges_per_node > 0) {
        // For each kept node, the candidates that touch it. Every candidate is listed under both
        // of its ends.
        std::vector<std::vector<uint32_t>> touching(kept);
        for (size_t c = 0; c < candidates.size(); ++c)
            for (size_t end : candidates[c].ends) touching[end].push_back((uint32_t)c);
        std::fill(survives.begin(), survives.end(), 0);
        // Orders by weight using ranks_before, the same order as the centrality ranking. Equal
        // weights fall back to ascending key, so the choice is deterministic.
        auto stronger = [&](uint32_t x, uint32_t y) {
            double wx = candidates[x].values.weight, wy = candidates[y].values.weight;
            if (ranks_before(wx, wy)) return true;
            if (ranks_before(wy, wx)) return false;
            return key_before(candidates[x].key.ptr(), candidates[y].key.ptr());
        };
        for (auto &list : touching) {
            // For a node with 7 edges and a limit of 3, its 3 strongest edges are marked. An edge
            // survives when either end marks it, so a node can still end up with more than 3
            // edges.
            size_t take = std::min<size_t>(list.size(), (size_t)max_edges_per_node);
            std::partial_sort(list.begin(), list.begin() + (std::ptrdiff_t)take, list.end(), stronger);
            for (size_t i = 0; i < take; ++i) survives[list[i]] = 1;
        }
    }

    nb::list nodes_out, edges_out;
    for (size_t i = 0; i < kept; ++i) nodes_out.append(export_node(*ranked[i], summary_chars));
    // Edges are output in candidate order, not in order of strength.
    for (size_t c = 0; c < candidates.size(); ++c)
        if (survives[c]) edges_out.append(export_edge(candidates[c]));

    nb::dict out;
    out[k.nodes] = nodes_out;
    out[k.edges] = edges_out;
    out[k.total_nodes] = nb::int_(total);
    // True only when max_nodes cut some nodes; thinned edges do not set it.
    out[k.truncated] = nb::bool_(kept < total);
    return out;
}

}  // namespace kvl::graph
