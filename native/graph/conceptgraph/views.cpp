// The Python side of the native edges: the `edges` mapping with its GraphEdge
// objects, each node's `neighbors` with the entries shared by both ends. Each
// is made on first read, kept, and from then on changed with every edge
// update (model.cpp), so it behaves as if it had always existed.
#include "graph/conceptgraph/access.hpp"
#include "graph/conceptgraph/similarity.hpp"
#include "common/args.hpp"

namespace kvl::graph {

ConceptGraph::ConceptGraph(double threshold, double tag, double entity, double key_point, double embedding)
    : nodes(nb::dict()), similarity_threshold(threshold), tag_weight(tag), entity_weight(entity),
      key_point_weight(key_point), embedding_weight(embedding) {}

ConceptGraph::~ConceptGraph() {
    // Nodes dropped with the graph need nothing; nodes someone else holds
    // (the `nodes` mapping included, when it outlives the graph) keep their
    // neighbours.
    bool dict_goes = !nodes.is_valid() || Py_REFCNT(nodes.ptr()) == 1;
    release_edges(*this, true, dict_goes);
}

GraphUse::GraphUse(ConceptGraph &g) : g_(g) {
    if (g.busy) {
        PyErr_SetString(PyExc_RuntimeError, "ConceptGraph changed during another operation on it");
        throw nb::python_error();
    }
    g.busy = true;
}

EdgeValues edge_values(ConceptGraph &g, uint32_t slot) {
    EdgeRecord &r = g.store[slot];
    if (r.deferred) {
        // A new edge starts from 0.0 and keeps the larger value.
        double s = g.retained->similarity(r.a, r.b);
        r.similarity = s > 0.0 ? s : 0.0;
        r.deferred = false;
    }
    return {{g.store.shared(slot, 0), g.store.shared(slot, 1), g.store.shared(slot, 2)}, r.similarity, r.weight};
}

nb::object edge_key(const ConceptGraph &g, uint32_t slot) {
    const EdgeRecord &r = g.store[slot];
    PyObject *a = g.ids[r.a].ptr(), *b = g.ids[r.b].ptr();
    if (PyUnicode_Compare(a, b) > 0) std::swap(a, b);
    PyObject *key = PyTuple_Pack(2, a, b);
    if (!key) throw nb::python_error();
    return nb::steal(key);
}

bool reads_native(const GraphNode &node) { return node.graph && !node.neighbors.is_valid(); }

static nb::object entry_for(ConceptGraph &g, uint32_t slot) {
    auto it = g.entries.find(slot);
    if (it != g.entries.end()) return it->second;
    nb::object entry = make_entry(edge_values(g, slot));
    g.entries[slot] = entry;
    return entry;
}

nb::object neighbors_of(GraphNode &node) {
    if (node.neighbors.is_valid()) return node.neighbors;
    nb::object map = nb::dict();
    if (ConceptGraph *g = node.graph) {
        const std::vector<uint32_t> slots = g->adjacency[node.position].slots;
        for (uint32_t slot : slots) {
            // Making an entry may start a collection that tears the graph down.
            if (node.graph != g) break;
            nb::object entry = entry_for(*g, slot);
            if (node.graph != g) break;
            if (PyDict_SetItem(map.ptr(), g->ids[other_end(g->store[slot], node.position)].ptr(), entry.ptr()) < 0)
                throw nb::python_error();
        }
    }
    if (!node.neighbors.is_valid()) node.neighbors = map;
    return node.neighbors;
}

void write_edge(GraphEdge &e, const EdgeValues &v) {
    e.shared_tags = v.shared[0];
    e.shared_entities = v.shared[1];
    e.shared_key_points = v.shared[2];
    e.embedding_similarity = v.similarity;
    e.weight = v.weight;
}

nb::object edge_object(ConceptGraph &g, uint32_t slot) {
    auto it = g.edge_objects.find(slot);
    if (it != g.edge_objects.end()) return it->second;
    GraphEdge values;
    write_edge(values, edge_values(g, slot));
    nb::object obj = new_edge(values);
    g.edge_objects[slot] = obj;
    return obj;
}

nb::object edges_of(ConceptGraph &g) {
    if (g.edges_view.is_valid()) return g.edges_view;
    nb::object map = nb::dict();
    for (uint32_t slot = 0; slot < g.store.slots(); ++slot) {
        if (!g.store[slot].live()) continue;
        nb::object key = edge_key(g, slot), obj = edge_object(g, slot);
        if (PyDict_SetItem(map.ptr(), key.ptr(), obj.ptr()) < 0) throw nb::python_error();
    }
    g.edges_view = map;
    return map;
}

// Reads the node's edges natively, or its neighbour map entry by entry once
// Python has it: a weight's __float__ may change the map or the node, so the
// entries are taken first and held.
WeightSum neighbor_weights(nb::handle node_obj) {
    nb::object held = nb::borrow(node_obj);
    GraphNode &node = node_of(held);
    WeightSum ws;
    if (reads_native(node)) {
        ConceptGraph &g = *node.graph;
        NodeEdges &adj = g.adjacency[node.position];
        if (!adj.weights_current) {
            adj.weights = NeumaierSum{};
            for (uint32_t slot : adj.slots) adj.weights.add(g.store[slot].weight);
            adj.weights_current = true;
        }
        ws.sum = adj.weights;
        ws.count = (Py_ssize_t)adj.slots.size();
        return ws;
    }
    nb::object map = neighbor_map(node);
    std::vector<nb::object> entries;
    entries.reserve((size_t)PyDict_GET_SIZE(map.ptr()));
    Py_ssize_t pos = 0;
    PyObject *key, *entry;
    while (PyDict_Next(map.ptr(), &pos, &key, &entry)) entries.push_back(nb::borrow(entry));
    for (const nb::object &e : entries) {
        ws.sum.add(entry_weight(e));
        ++ws.count;
    }
    return ws;
}

void release_edges(ConceptGraph &g, bool keep_held_neighbors, bool dict_goes) {
    if (keep_held_neighbors) {
        for (size_t p = 0; p < g.members.size(); ++p) {
            nb::handle node = g.members[p];
            GraphNode &n = *nb::inst_ptr<GraphNode>(node);
            if (n.graph != &g || n.neighbors.is_valid()) continue;
            Py_ssize_t ours = 1;
            if (dict_goes && g.nodes.is_valid() && PyDict_Check(g.nodes.ptr())) {
                PyObject *stored = PyDict_GetItemWithError(g.nodes.ptr(), g.ids[p].ptr());
                if (!stored && PyErr_Occurred()) PyErr_Clear();
                ours += stored == node.ptr();
            }
            if (Py_REFCNT(node.ptr()) > ours) neighbors_of(n);
        }
    }
    for (const nb::object &node : g.members) {
        GraphNode &n = *nb::inst_ptr<GraphNode>(node);
        if (n.graph == &g) n.graph = nullptr;
    }
    // Move the references out before dropping them: a node's last reference
    // may run a finalizer that reads this graph.
    std::vector<nb::object> members = std::move(g.members), ids = std::move(g.ids);
    std::unordered_map<uint32_t, nb::object> entries = std::move(g.entries), edge_objects = std::move(g.edge_objects);
    g.members.clear();
    g.ids.clear();
    g.entries.clear();
    g.edge_objects.clear();
    g.text_id.clear();
    g.adjacency.clear();
    g.store.clear();
    g.retained.reset();
}

}  // namespace kvl::graph
