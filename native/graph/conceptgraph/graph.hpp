#pragma once
// The concept graph's data types and operations, usable natively by any module
// that links kvl_conceptgraph_core: nodes and edges are the Python objects
// bound by korvel.graph.conceptgraph, reachable with nb::inst_ptr<T>().
//
// Records stay the caller's own Python objects: a node keeps the record
// mapping and its vector list themselves. Edges live natively and compactly
// (edges.hpp); the `edges` mapping, the GraphEdge objects in it, each node's
// `neighbors` and the entries in them are made only when Python code asks for
// them, and from then on kept in step with every change, so a graph of a
// large project where every memory shares one entity costs tens of bytes per
// edge, not hundreds.
#include "graph/conceptgraph/edges.hpp"

#include <nanobind/nanobind.h>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kvl::graph {
namespace nb = nanobind;

struct ConceptGraph;
class VectorTable;

struct GraphNode {
    nb::object session_id;  // the record's id, also the node's key in `nodes`
    nb::object summary;
    nb::object created_at;
    nb::object tags;        // sets of normalised terms
    nb::object entities;
    nb::object key_points;
    nb::object embedding;   // the record's vector list itself
    nb::object memoria;     // the record mapping itself
    // dict: neighbour id -> edge entry. Unset on a graph's node until Python
    // reads it; once set (read or assigned) the graph keeps it in step, and
    // measures read it instead of the native edges.
    nb::object neighbors;
    double density = 0.0;
    double centrality = 0.0;
    ConceptGraph *graph = nullptr;  // the graph whose native edges this node has
    uint32_t position = 0;          // its place in that graph
};

// The object `edges` holds for an edge once Python has asked for `edges`;
// the graph writes every update of the edge into it.
struct GraphEdge {
    int64_t shared_tags = 0;
    int64_t shared_entities = 0;
    int64_t shared_key_points = 0;
    double embedding_similarity = 0.0;  // running maximum over the edge's life
    double weight = 0.0;
};

struct EdgeValues {
    int64_t shared[3];
    double similarity, weight;
};

// Adjacency of one node: its live edges in the order they were (last)
// inserted, which is also the order of its `neighbors`, and the running
// compensated sum of their weights in that order.
struct NodeEdges {
    std::vector<uint32_t> slots;
    NeumaierSum weights;
    bool weights_current = true;  // false after an edge's weight changed or one was removed
};

struct ConceptGraph {
    nb::object nodes;       // dict: id -> GraphNode, in order of first add
    nb::object edges_view;  // dict handed out as `edges`; unset until first read
    int64_t total_conversations = 0;
    double similarity_threshold = 0.75;
    double tag_weight = 1.0;
    double entity_weight = 1.2;
    double key_point_weight = 1.1;
    double embedding_weight = 2.5;

    // This graph's nodes by position (order of creation) with their ids as
    // they were keyed, and their edges.
    std::vector<nb::object> members, ids;
    std::vector<uint8_t> text_id;  // the id is exactly text (edges need it)
    std::vector<NodeEdges> adjacency;
    EdgeStore store;
    // Python objects handed out for edges, by slot: the neighbour entry shared
    // by both ends, and the GraphEdge object of `edges` (which, like the
    // mapping, Python may change; the graph then goes by it).
    std::unordered_map<uint32_t, nb::object> entries, edge_objects;
    // The vectors of the last batch build: edges whose similarity was below
    // every threshold record it lazily from here (the exact kernel value).
    std::shared_ptr<const VectorTable> retained;
    bool busy = false;  // an operation is walking the graph

    ConceptGraph(double threshold, double tag, double entity, double key_point, double embedding);
    ConceptGraph(const ConceptGraph &) = delete;
    ConceptGraph &operator=(const ConceptGraph &) = delete;
    ~ConceptGraph();
};

// Marks the graph as in use for one operation. Python code that runs in the
// middle (a term's __eq__, a weight's __float__, a collection) cannot change
// the graph under it: such a change raises RuntimeError instead.
class GraphUse {
  public:
    explicit GraphUse(ConceptGraph &g);
    ~GraphUse() { g_.busy = false; }
    GraphUse(const GraphUse &) = delete;
    GraphUse &operator=(const GraphUse &) = delete;

  private:
    ConceptGraph &g_;
};

// The node behind a Python object, or a TypeError for anything else.
GraphNode &node_of(nb::handle obj);
// A new Python GraphNode / GraphEdge object.
nb::object new_node(GraphNode &&node);
nb::object new_edge(const GraphEdge &values);

// ---- native edges and their Python views (views.cpp) ----
// The five values of the edge in slot (its similarity resolved).
EdgeValues edge_values(ConceptGraph &g, uint32_t slot);
// The position at the other end of the edge in slot.
inline uint32_t other_end(const EdgeRecord &r, uint32_t p) { return r.a == p ? r.b : r.a; }
// (smaller id, larger id) of the edge in slot.
nb::object edge_key(const ConceptGraph &g, uint32_t slot);
// The node at position p uses the native edges for its measures and walks.
bool reads_native(const GraphNode &node);
// The node's `neighbors`, made from the native edges on first read.
nb::object neighbors_of(GraphNode &node);
// The graph's `edges`, made on first read.
nb::object edges_of(ConceptGraph &g);
// Sum and count of the weights of the node's edges, in neighbour order.
struct WeightSum {
    NeumaierSum sum;
    Py_ssize_t count = 0;
};
WeightSum neighbor_weights(nb::handle node_obj);
// Forgets every native edge and detaches the nodes. With keep_held_neighbors,
// nodes that others still hold get their `neighbors` first; the `nodes`
// mapping's own references count as others' unless dict_goes.
void release_edges(ConceptGraph &g, bool keep_held_neighbors, bool dict_goes = true);

// ---- model (incremental edges) ----
nb::object ensure_node(ConceptGraph &g, nb::handle memoria);
nb::object add_conversation(ConceptGraph &g, nb::handle memoria);
// `_update_edge` with its argument checks; ids are looked up in `nodes`.
void update_edge(ConceptGraph &g, nb::handle session_a, nb::handle session_b, nb::handle shared_tags,
                 nb::handle shared_entities, nb::handle shared_key_points, nb::handle embedding_similarity);
// One update of the edge of positions i and j: slot is their live edge or
// kNoSlot. A deferred similarity is known to be below the threshold and is
// recorded lazily from the retained vectors (new edges of a batch only).
void apply_update(ConceptGraph &g, uint32_t i, uint32_t j, uint32_t slot, const int64_t shared[3], double similarity,
                  bool similarity_deferred);
void clear(ConceptGraph &g);
// Ids of the node's neighbours, in neighbour order, without making entries.
nb::list neighbor_ids(ConceptGraph &g, nb::handle session_id);

// ---- batch build ----
nb::list add_conversations(ConceptGraph &g, nb::handle memorias);
nb::list similarity_matrix(nb::handle embeddings);

// ---- measures and statistics ----
void calculate_node_density(nb::handle node);
void calculate_node_centrality(const ConceptGraph &g, nb::handle node);
void calculate_densities(ConceptGraph &g);
void calculate_centralities(ConceptGraph &g);
void calculate_densities_for(ConceptGraph &g, nb::handle node_ids);
void calculate_centralities_for(ConceptGraph &g, nb::handle node_ids);
nb::list top_density_nodes(ConceptGraph &g, nb::handle limit);
nb::list top_centrality_nodes(ConceptGraph &g, nb::handle limit);
nb::dict get_stats(ConceptGraph &g);
double density_entropy(const std::vector<double> &values, int64_t n_bins);
double density_entropy_py(nb::handle values, nb::handle n_bins);

// ---- viewer export and strongest path ----
nb::dict to_dict(ConceptGraph &g, nb::handle max_nodes, nb::handle max_edges_per_node, nb::handle summary_chars);
nb::str short_text(nb::handle text, nb::handle limit);
nb::list shortest_path(ConceptGraph &g, nb::handle source_id, nb::handle target_id);

}  // namespace kvl::graph
