#pragma once
// Interned keys and small accessors shared by the graph's source files.
#include "graph/conceptgraph/graph.hpp"

namespace kvl::graph {

// Interned key strings, made once and kept for the life of the process.
struct Keys {
    PyObject *id, *summary, *created_at, *tags, *entities, *key_points, *embedding;
    PyObject *shared_tags, *shared_entities, *shared_key_points, *embedding_similarity, *weight;
    PyObject *superseded_by, *valid_until, *source, *target, *author, *origin;
    PyObject *nodes, *edges, *total_nodes, *truncated, *centrality, *density;
    PyObject *total_edges, *total_conversations, *avg_density, *avg_centrality, *global_density;
    PyObject *density_entropy, *top_density, *top_centrality;
    PyObject *zero;  // the float 0.0, shared by every entry that holds it
};
const Keys &keys();

GraphEdge &edge_of(nb::handle obj);

// A node's term field as a set (held), or a TypeError.
nb::object term_set(const nb::object &field);
// normalize_items of the record's list under key; an absent key is an empty set.
nb::object normalized_terms(nb::handle record, PyObject *key);
// The node's neighbour map as a dict (held), or a TypeError.
nb::object neighbor_map(GraphNode &node);
// The "weight" of an edge entry; absent_ok gives 0.0 for an entry without one.
double entry_weight(nb::handle entry, bool absent_ok = false);

// dict lookup that raises on errors and returns a null handle when absent.
inline nb::handle dict_get(nb::handle dict, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Highest first for rankings; NaN after every number, so the order stays a
// strict weak ordering whatever the values.
inline bool ranks_before(double a, double b) { return a > b || (b != b && a == a); }

// The graph's node objects in insertion order, held for the length of a
// computation that may run Python code (a mapping's lookups, comparisons).
std::vector<nb::object> node_objects(const ConceptGraph &g);

// The node object stored under id in `nodes`, or a KeyError naming the id.
nb::object node_at(const ConceptGraph &g, nb::handle id);

// Gets or creates the record's node, with no GraphUse of its own.
nb::object node_for(ConceptGraph &g, nb::handle memoria);

// The GraphEdge object of the edge in slot, made and kept on first use; and
// the five values written into one.
nb::object edge_object(ConceptGraph &g, uint32_t slot);
void write_edge(GraphEdge &e, const EdgeValues &v);

// A new neighbour entry holding the five values.
nb::object make_entry(const EdgeValues &v);

}  // namespace kvl::graph
