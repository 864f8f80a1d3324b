// The strongest path: a shortest path where each edge counts as the
// reciprocal of its weight, settled in (distance, id) order.
#include "graph/conceptgraph/access.hpp"
#include "common/args.hpp"

#include <limits>
#include <queue>

namespace kvl::graph {

namespace {

// Two exact str objects compare by code point through PyUnicode_Compare. Any other pair uses
// Python's < and raises on error, so mixed id types that refuse to compare end the search with
// that exception.
bool id_less(nb::handle a, nb::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) return PyUnicode_Compare(a.ptr(), b.ptr()) < 0;
    int lt = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (lt < 0) throw nb::python_error();
    return lt;
}

// Holds an owned reference, so an id stays alive while its entry waits in the heap.
struct Pending {
    double distance;
    nb::object id;
};

// Orders the heap so that the smallest (distance, id) comes out first.
struct LaterFirst {
    // std::priority_queue pops the greatest element, so returning true means a leaves after b.
    // Example: (1.0, "b") against (1.0, "a") is true, so "a" leaves first.
    bool operator()(const Pending &a, const Pending &b) const {
        if (a.distance != b.distance) return a.distance > b.distance;
        return id_less(b.id, a.id);
    }
};

bool contains(nb::handle set, nb::handle key) {
    int found = PySet_Contains(set.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    return found;
}

bool same_id(nb::handle a, nb::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq;
}

// The (neighbour id, weight) pairs of a node, in neighbour order: from the
// native edges, or from the map Python holds for it (entries taken first).
std::vector<std::pair<nb::object, double>> weighted_neighbors(nb::handle node_obj) {
    // The extra reference keeps the node alive while its neighbours are read.
    nb::object held = nb::borrow(node_obj);
    GraphNode &node = node_of(held);
    std::vector<std::pair<nb::object, double>> out;
    if (reads_native(node)) {
        const ConceptGraph &g = *node.graph;
        // Each adjacency slot names an edge record, and other_end gives the neighbour's position,
        // which g.ids maps back to an id.
        for (uint32_t slot : g.adjacency[node.position].slots) {
            const EdgeRecord &r = g.store[slot];
            out.emplace_back(g.ids[other_end(r, node.position)], r.weight);
        }
        return out;
    }
    nb::object map = neighbor_map(node);
    // PyDict_Next must not run while the dict changes, so every key and entry is copied out with a
    // new reference before any weight is read.
    std::vector<std::pair<nb::object, nb::object>> items;
    Py_ssize_t pos = 0;
    PyObject *key, *entry;
    while (PyDict_Next(map.ptr(), &pos, &key, &entry)) items.emplace_back(nb::borrow(key), nb::borrow(entry));
    for (auto &[id, entry_obj] : items) out.emplace_back(id, entry_weight(entry_obj, true));
    return out;
}

}  // namespace

// Both ids must be str. If either is missing from nodes the result is empty, and equal ids give a
// one-element path.
nb::list shortest_path(ConceptGraph &g, nb::handle source_id, nb::handle target_id) {
    require_str(source_id, "source_id");
    require_str(target_id, "target_id");
    nb::list path;
    if (!dict_get(g.nodes, source_id).is_valid() || !dict_get(g.nodes, target_id).is_valid()) return path;
    if (same_id(source_id, target_id)) {
        path.append(source_id);
        return path;
    }

    // Dijkstra with lazy deletion: a node can sit in the heap several times, and the copies popped
    // after it is settled are skipped by the visited check.
    nb::dict distances, previous;
    nb::set visited;
    std::priority_queue<Pending, std::vector<Pending>, LaterFirst> heap;
    distances[source_id] = 0.0;
    heap.push({0.0, nb::borrow(source_id)});
    while (!heap.empty()) {
        Pending current = heap.top();
        heap.pop();
        if (contains(visited, current.id)) continue;
        visited.add(current.id);
        // Popping the target settles its distance, so the search stops there.
        if (same_id(current.id, target_id)) break;
        for (auto &[neighbor, weight] : weighted_neighbors(node_at(g, current.id))) {
            // Non-positive weights are skipped, since 1/weight would be infinite or negative. Cost
            // falls as weight rises: hops of weight 2 and 4 cost 0.5 + 0.25 = 0.75, which beats a
            // direct edge of weight 1 costing 1.0.
            if (weight <= 0.0 || contains(visited, neighbor)) continue;
            double candidate = current.distance + 1.0 / weight;
            nb::handle known = dict_get(distances, neighbor);
            double best = known.is_valid() ? float_arg(known) : std::numeric_limits<double>::infinity();
            // With a strict <, an equally short route found later keeps the earlier predecessor.
            if (candidate < best) {
                distances[neighbor] = candidate;
                previous[neighbor] = current.id;
                heap.push({candidate, neighbor});
            }
        }
    }

    // With no predecessor the target was never reached, and the result is an empty list.
    if (!dict_get(previous, target_id).is_valid()) return path;
    path.append(target_id);
    nb::object last = nb::borrow(target_id);
    while (!same_id(last, source_id)) {
        nb::handle before = dict_get(previous, last);
        // The predecessor chain is walked back to the source. A missing link raises KeyError with
        // the id where it broke.
        if (!before.is_valid()) {
            PyErr_SetObject(PyExc_KeyError, last.ptr());
            throw nb::python_error();
        }
        last = nb::borrow(before);
        path.append(last);
    }
    // The chain was built target-first, so reversing it gives source to target.
    if (PyList_Reverse(path.ptr()) < 0) throw nb::python_error();
    return path;
}

}  // namespace kvl::graph
