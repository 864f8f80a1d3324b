// Node measures (density, centrality), rankings, statistics and the density
// entropy. Sums are compensated exactly as the interpreter's sum() does it.
#include "graph/conceptgraph/access.hpp"
#include "common/args.hpp"
#include "common/fsum.hpp"

#include <algorithm>
#include <cmath>

namespace kvl::graph {

namespace {

// Walks the held objects returned by node_objects, so each node stays alive while fn runs.
template <typename Fn> void for_each_node(const ConceptGraph &g, Fn &&fn) {
    for (const nb::object &node : node_objects(g)) fn(node);
}

template <typename Fn> void for_each_listed_node(const ConceptGraph &g, nb::handle node_ids, Fn &&fn) {
    // node_ids must be a set. Ids that are not in `nodes` are skipped without error.
    require_set(node_ids, "node_ids");
    nb::object it = nb::steal(PyObject_GetIter(node_ids.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object id = nb::steal(raw);
        nb::handle node = dict_get(g.nodes, id);
        if (!node.is_valid()) continue;
        nb::object held = nb::borrow(node);
        // Raises a TypeError before fn runs if the entry in `nodes` is not a GraphNode.
        node_of(held);
        fn(held);
    }
    // PyIter_Next returns null both at the end and on an error, so the error is checked here after
    // the loop.
    if (PyErr_Occurred()) throw nb::python_error();
}

nb::object real(double v) { return nb::steal(PyFloat_FromDouble(v)); }

// The first `limit` nodes by `measure`, as (summary, value) pairs, with the
// end bound of a list slice.
nb::list ranking(const ConceptGraph &g, int64_t limit, double GraphNode::*measure) {
    std::vector<nb::object> held = node_objects(g);
    std::vector<GraphNode *> nodes;
    for (const nb::object &node : held) nodes.push_back(&node_of(node));
    // A stable sort, so ties keep their order from `nodes`.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [&](const GraphNode *a, const GraphNode *b) { return ranks_before(a->*measure, b->*measure); });
    int64_t n = (int64_t)nodes.size();
    // The end is clamped like a Python slice end. For 10 nodes, a limit of -3 gives 7, 15 gives
    // 10, and -20 gives 0.
    int64_t end = limit < 0 ? std::max<int64_t>(0, n + limit) : std::min(limit, n);
    nb::list out;
    for (int64_t i = 0; i < end; ++i) out.append(nb::make_tuple(nodes[(size_t)i]->summary, real(nodes[(size_t)i]->*measure)));
    return out;
}

// Density is the mean edge weight, and 0 for a node with no edges.
double density_of(const WeightSum &ws) { return ws.count ? ws.sum.result() / (double)ws.count : 0.0; }

double centrality_of(const ConceptGraph &g, const WeightSum &ws) {
    // Centrality is (count * 0.4 + weight sum * 0.6) / max(total_conversations, 1). For 3 edges
    // with weights summing to 5 out of 10 conversations, that is (1.2 + 3.0) / 10 = 0.42.
    double divisor = (double)std::max<int64_t>(g.total_conversations, 1);
    return ((double)ws.count * 0.4 + ws.sum.result() * 0.6) / divisor;
}

}  // namespace

// The measure is written through the held node object: reading the weights
// may run Python code that drops every other reference to it.
void calculate_node_density(nb::handle node) {
    nb::object held = nb::borrow(node);
    double density = density_of(neighbor_weights(held));
    // node_of is called only after the weights have been read, so no pointer is held across the
    // Python calls.
    node_of(held).density = density;
}

void calculate_node_centrality(const ConceptGraph &g, nb::handle node) {
    nb::object held = nb::borrow(node);
    double centrality = centrality_of(g, neighbor_weights(held));
    node_of(held).centrality = centrality;
}

void calculate_densities(ConceptGraph &g) { for_each_node(g, calculate_node_density); }

void calculate_centralities(ConceptGraph &g) {
    for_each_node(g, [&](nb::handle n) { calculate_node_centrality(g, n); });
}

void calculate_densities_for(ConceptGraph &g, nb::handle node_ids) {
    for_each_listed_node(g, node_ids, calculate_node_density);
}

void calculate_centralities_for(ConceptGraph &g, nb::handle node_ids) {
    for_each_listed_node(g, node_ids, [&](nb::handle n) { calculate_node_centrality(g, n); });
}

nb::list top_density_nodes(ConceptGraph &g, nb::handle limit) {
    int64_t lim = int_arg_saturating(limit, "limit");
    // Every node's measure is recomputed first, so the ranking reflects the current edges.
    calculate_densities(g);
    return ranking(g, lim, &GraphNode::density);
}

nb::list top_centrality_nodes(ConceptGraph &g, nb::handle limit) {
    int64_t lim = int_arg_saturating(limit, "limit");
    calculate_centralities(g);
    return ranking(g, lim, &GraphNode::centrality);
}

nb::dict get_stats(ConceptGraph &g) {
    // Both measures from one read of each neighbour map; the rankings below
    // would recompute exactly these values, so they reuse them.
    for_each_node(g, [&](nb::handle n) {
        WeightSum ws = neighbor_weights(n);
        GraphNode &node = node_of(n);
        node.density = density_of(ws);
        node.centrality = centrality_of(g, ws);
    });
    const Keys &k = keys();
    const int64_t node_count = PyDict_GET_SIZE(g.nodes.ptr());
    // The `edges` mapping is counted when it exists, because Python may have added or removed
    // items in it.
    const int64_t edge_count =
        g.edges_view.is_valid() ? PyDict_GET_SIZE(g.edges_view.ptr()) : (int64_t)g.store.live();
    // For 5 nodes this is 10 possible pairs. With 0 or 1 node it is 0, and the global density is
    // then reported as 0.
    const double possible_edges = (double)(node_count * (node_count - 1)) / 2.0;
    std::vector<double> densities;
    NeumaierSum density_sum, centrality_sum;
    for_each_node(g, [&](nb::handle h) {
        const GraphNode &n = node_of(h);
        densities.push_back(n.density);
        density_sum.add(n.density);
        centrality_sum.add(n.centrality);
    });
    // Keeps the averages at 0 for an empty graph instead of dividing by zero.
    const double divisor = (double)std::max<int64_t>(node_count, 1);

    nb::dict stats;
    stats[k.total_nodes] = nb::int_(node_count);
    stats[k.total_edges] = nb::int_(edge_count);
    stats[k.total_conversations] = nb::int_(g.total_conversations);
    stats[k.avg_density] = real(density_sum.result() / divisor);
    stats[k.avg_centrality] = real(centrality_sum.result() / divisor);
    stats[k.global_density] = real(possible_edges > 0 ? (double)edge_count / possible_edges : 0.0);
    stats[k.density_entropy] = real(density_entropy(densities, 10));
    stats[k.top_density] = ranking(g, 10, &GraphNode::density);
    stats[k.top_centrality] = ranking(g, 10, &GraphNode::centrality);
    return stats;
}

double density_entropy(const std::vector<double> &values, int64_t n_bins) {
    // Fewer than two values, or a maximum at or below zero, gives an entropy of 0 with no binning.
    if (values.size() < 2) return 0.0;
    n_bins = std::max<int64_t>(n_bins, -1);  // any bound below 1 fails alike; keeps n_bins - 1 in range
    double max_value = values[0];
    for (double v : values)
        if (v > max_value) max_value = v;
    if (max_value <= 0.0) return 0.0;

    // A negative bound gives no bins at all, so every value then fails the index check below.
    std::vector<int64_t> counts((size_t)std::max<int64_t>(n_bins, 0), 0);
    const int64_t bins = (int64_t)counts.size();
    for (double v : values) {
        // With a maximum of 4 and 10 bins, the value 2 scales to 5. The value 4 scales to 10,
        // which is then clamped to bin 9.
        double scaled = std::trunc((v / max_value) * (double)n_bins);
        // NaN and infinity raise the same errors that Python's int() raises.
        if (std::isnan(scaled)) throw nb::value_error("cannot convert float NaN to integer");
        if (std::isinf(scaled)) {
            PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
            throw nb::python_error();
        }
        // min(index, n_bins - 1), then list indexing (negative counts from the end).
        int64_t index = scaled >= (double)(n_bins - 1) ? n_bins - 1 : (int64_t)scaled;
        if (index < 0) index += bins;
        if (index < 0 || index >= bins) throw nb::index_error("list index out of range");
        ++counts[(size_t)index];
    }
    const double total = (double)values.size();
    double entropy = 0.0;
    // The Shannon entropy of the bin shares. Four values split evenly over two bins give ln 2,
    // which the next step divides by ln 10 for about 0.301.
    for (int64_t c : counts)
        if (c > 0) {
            double p = (double)c / total;
            entropy -= p * std::log(p);
        }
    // Dividing by ln(n_bins) bounds the result at 1. A single bin makes the divisor 0, which
    // raises ZeroDivisionError.
    const double scale = std::log((double)n_bins);
    if (scale == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw nb::python_error();
    }
    return entropy / scale;
}

double density_entropy_py(nb::handle values, nb::handle n_bins) {
    // values must be a list. Each item is converted with float_arg before any binning.
    require_list(values, "values");
    int64_t bins = int_arg_saturating(n_bins, "n_bins");
    std::vector<double> v;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) v.push_back(float_arg(PyList_GET_ITEM(values.ptr(), i)));
    return density_entropy(v, bins);
}

}  // namespace kvl::graph
