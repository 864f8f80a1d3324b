#pragma once
// The concept graph's data types and operations, usable natively by any module
// that links kvl_conceptgraph_core: nodes and edges are the Python objects
// bound by korvel.graph.conceptgraph, reachable with nb::inst_ptr<T>().
//
// Records stay the caller's own Python objects: a node keeps the record
// mapping and its vector list themselves, and the graph's maps are plain
// dicts that callers hold and read live.
#include <nanobind/nanobind.h>
#include <cstdint>
#include <vector>

namespace kvl::graph {
namespace nb = nanobind;

struct GraphNode {
    nb::object session_id;  // the record's id, also the node's key in `nodes`
    nb::object summary;
    nb::object created_at;
    nb::object tags;        // sets of normalised terms
    nb::object entities;
    nb::object key_points;
    nb::object embedding;   // the record's vector list itself
    nb::object memoria;     // the record mapping itself
    nb::object neighbors;   // dict: neighbour id -> edge entry shared with it
    double density = 0.0;
    double centrality = 0.0;
};

struct GraphEdge {
    int64_t shared_tags = 0;
    int64_t shared_entities = 0;
    int64_t shared_key_points = 0;
    double embedding_similarity = 0.0;  // running maximum over the edge's life
    double weight = 0.0;
};

struct ConceptGraph {
    nb::object nodes;  // dict: id -> GraphNode, in order of first add
    nb::object edges;  // dict: (smaller id, larger id) -> GraphEdge
    int64_t total_conversations = 0;
    double similarity_threshold = 0.75;
    double tag_weight = 1.0;
    double entity_weight = 1.2;
    double key_point_weight = 1.1;
    double embedding_weight = 2.5;
};

// The node behind a Python object, or a TypeError for anything else.
GraphNode &node_of(nb::handle obj);
// A new Python GraphNode / GraphEdge object.
nb::object new_node(GraphNode &&node);
nb::object new_edge();

// ---- model (incremental edges) ----
nb::object ensure_node(ConceptGraph &g, nb::handle memoria);
nb::object add_conversation(ConceptGraph &g, nb::handle memoria);
// `_update_edge` with its argument checks; ids are looked up in `nodes`.
void update_edge(ConceptGraph &g, nb::handle session_a, nb::handle session_b, nb::handle shared_tags,
                 nb::handle shared_entities, nb::handle shared_key_points, nb::handle embedding_similarity);
// The edge update proper, for callers that already hold both nodes.
void update_edge_between(ConceptGraph &g, GraphNode &a, GraphNode &b, nb::handle id_a, nb::handle id_b,
                         int64_t shared_tags, int64_t shared_entities, int64_t shared_key_points,
                         double similarity);
void clear(ConceptGraph &g);

// ---- batch build ----
nb::list add_conversations(ConceptGraph &g, nb::handle memorias);
nb::list similarity_matrix(nb::handle embeddings);

// ---- measures and statistics ----
void calculate_node_density(GraphNode &node);
void calculate_node_centrality(const ConceptGraph &g, GraphNode &node);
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
nb::dict to_dict(const ConceptGraph &g, nb::handle max_nodes, nb::handle max_edges_per_node,
                 nb::handle summary_chars);
nb::str short_text(nb::handle text, nb::handle limit);
nb::list shortest_path(const ConceptGraph &g, nb::handle source_id, nb::handle target_id);

}  // namespace kvl::graph
