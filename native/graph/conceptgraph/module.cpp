// korvel.graph.conceptgraph: the concept graph of memory records.
#include "graph/conceptgraph/access.hpp"
#include "common/pyimport.hpp"
#include "common/args.hpp"
#include "common/module_init.hpp"
#include "common/pyfloat.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using namespace nb::literals;
using namespace kvl::graph;

namespace {

// A collection field left at None gets a fresh empty collection of its own.
nb::object or_fresh(nb::handle value, nb::object fresh) { return value.is_none() ? fresh : nb::borrow(value); }

// The fields' own reprs, whatever text they hold.
nb::str node_repr(const GraphNode &n) {
    // density and centrality are C++ doubles that nanobind turns into Python floats before
    // format() applies !r to them.
    return nb::str("GraphNode(session_id={!r}, summary={!r}, density={!r}, centrality={!r})")
        .format(n.session_id, n.summary, n.density, n.centrality);
}

// std::to_string on a double prints fixed six-decimal text, so the two float fields go through
// kvl::float_repr instead. The three counts are integers and use std::to_string.
std::string edge_repr(const GraphEdge &e) {
    return "GraphEdge(shared_tags=" + std::to_string(e.shared_tags) + ", shared_entities=" +
           std::to_string(e.shared_entities) + ", shared_key_points=" + std::to_string(e.shared_key_points) +
           ", embedding_similarity=" + kvl::float_repr(e.embedding_similarity) +
           ", weight=" + kvl::float_repr(e.weight) + ")";
}

// Garbage collection: a node holds its record, and a record (or anything it
// reaches) may hold the node or its graph.
int node_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type holds a reference to its type, which the traverse slot must
    // report.
    Py_VISIT(Py_TYPE(self));
    // Before __init__ has placed a GraphNode, the instance's storage holds no constructed fields,
    // so only the type may be visited.
    if (!nb::inst_ready(self)) return 0;
    GraphNode &n = *nb::inst_ptr<GraphNode>(self);
    // Every nb::object member is reported. density and centrality are plain doubles and hold no
    // references.
    for (nb::object *field : {&n.session_id, &n.summary, &n.created_at, &n.tags, &n.entities, &n.key_points,
                              &n.embedding, &n.memoria, &n.neighbors})
        Py_VISIT(field->ptr());
    return 0;
}

int node_clear(PyObject *self) {
    GraphNode &n = *nb::inst_ptr<GraphNode>(self);
    for (nb::object *field : {&n.session_id, &n.summary, &n.created_at, &n.tags, &n.entities, &n.key_points,
                              &n.embedding, &n.memoria, &n.neighbors}) {
        // The old object is moved into a local and the field set to None first. The old object is
        // only released when the local dies at the end of the iteration, so any code its release
        // runs finds the node already holding None.
        nb::object dropped = std::move(*field);
        *field = nb::none();
    }
    return 0;
}

// The list ends with the {0, nullptr} sentinel. Registering traverse and clear lets the cycle
// collector see and break node-record-graph cycles.
PyType_Slot node_slots[] = {{Py_tp_traverse, (void *)node_traverse}, {Py_tp_clear, (void *)node_clear}, {0, nullptr}};

// Every object field, and the neighbors property, accepts None on assignment. The neighbors getter
// returns neighbors_of(n) rather than the stored field, while its setter stores the given object
// unchanged.
void bind_node(nb::module_ &m) {
    // Without .none() on the setter argument, nanobind would reject None before the field could be
    // set.
    const auto any_value = nb::for_setter(nb::arg("value").none());  // plain fields: None included
    nb::class_<GraphNode>(m, "GraphNode", nb::type_slots(node_slots),
                          "One memory record in the graph, keyed by the record's id.")
        .def(
            "__init__",
            [](GraphNode *self, nb::handle session_id, nb::handle summary, nb::handle created_at, nb::handle tags,
               nb::handle entities, nb::handle key_points, nb::handle embedding, nb::handle memoria,
               nb::handle density, nb::handle centrality, nb::handle neighbors) {
                // Placement new fills nanobind's uninitialised storage, and aggregate
                // initialisation assigns in GraphNode's declaration order. Each None collection
                // becomes a new set, list or dict built for this call, so no two nodes share a
                // default. session_id and summary have no default, so they must be passed, though
                // None is accepted.
                new (self) GraphNode{nb::borrow(session_id), nb::borrow(summary), nb::borrow(created_at),
                                     or_fresh(tags, nb::set()), or_fresh(entities, nb::set()),
                                     or_fresh(key_points, nb::set()), or_fresh(embedding, nb::list()),
                                     or_fresh(memoria, nb::dict()), or_fresh(neighbors, nb::dict()),
                                     kvl::float_arg(density), kvl::float_arg(centrality)};
            },
            "session_id"_a.none(), "summary"_a.none(), "created_at"_a.none() = nb::none(),
            "tags"_a.none() = nb::none(), "entities"_a.none() = nb::none(), "key_points"_a.none() = nb::none(),
            "embedding"_a.none() = nb::none(), "memoria"_a.none() = nb::none(), "density"_a.none() = 0.0,
            "centrality"_a.none() = 0.0, "neighbors"_a.none() = nb::none())
        .def_rw("session_id", &GraphNode::session_id, any_value)
        .def_rw("summary", &GraphNode::summary, any_value)
        .def_rw("created_at", &GraphNode::created_at, any_value)
        .def_rw("tags", &GraphNode::tags, any_value)
        .def_rw("entities", &GraphNode::entities, any_value)
        .def_rw("key_points", &GraphNode::key_points, any_value)
        .def_rw("embedding", &GraphNode::embedding, any_value)
        .def_rw("memoria", &GraphNode::memoria, any_value)
        .def_rw("density", &GraphNode::density)
        .def_rw("centrality", &GraphNode::centrality)
        .def_prop_rw(
            "neighbors", [](GraphNode &n) { return neighbors_of(n); },
            [](GraphNode &n, nb::handle value) { n.neighbors = nb::borrow(value); }, nb::arg("value").none(),
            "Neighbour id -> edge entry shared with it (live).")
        .def("__repr__", &node_repr);
}

// Counts go through kvl::int_arg, which is given the parameter name, and the two floats go through
// kvl::float_arg. Every parameter is taken as a raw handle with .none(), so these helpers decide
// what None or a wrong type becomes.
void bind_edge(nb::module_ &m) {
    nb::class_<GraphEdge>(m, "GraphEdge", "What two records share; its endpoints are its key in `edges`.")
        .def(
            "__init__",
            [](GraphEdge *self, nb::handle shared_tags, nb::handle shared_entities, nb::handle shared_key_points,
               nb::handle embedding_similarity, nb::handle weight) {
                new (self) GraphEdge{kvl::int_arg(shared_tags, "shared_tags"),
                                     kvl::int_arg(shared_entities, "shared_entities"),
                                     kvl::int_arg(shared_key_points, "shared_key_points"),
                                     kvl::float_arg(embedding_similarity), kvl::float_arg(weight)};
            },
            "shared_tags"_a.none() = 0, "shared_entities"_a.none() = 0, "shared_key_points"_a.none() = 0,
            "embedding_similarity"_a.none() = 0.0, "weight"_a.none() = 0.0)
        .def_rw("shared_tags", &GraphEdge::shared_tags)
        .def_rw("shared_entities", &GraphEdge::shared_entities)
        .def_rw("shared_key_points", &GraphEdge::shared_key_points)
        .def_rw("embedding_similarity", &GraphEdge::embedding_similarity)
        .def_rw("weight", &GraphEdge::weight)
        .def("__repr__", &edge_repr);
}

// No readiness check is made here, so the instance must already hold a constructed ConceptGraph.
ConceptGraph &graph_of(PyObject *self) { return *nb::inst_ptr<ConceptGraph>(self); }

int graph_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    // nb::dynamic_attr gives instances a __dict__ at tp_dictoffset. It is visited before the
    // readiness check because it exists apart from the C++ object, and only a positive offset is
    // followed.
    if (Py_ssize_t offset = ((PyTypeObject *)nb::type<ConceptGraph>().ptr())->tp_dictoffset; offset > 0)
        Py_VISIT(*(PyObject **)((char *)self + offset));
    if (!nb::inst_ready(self)) return 0;
    ConceptGraph &g = graph_of(self);
    // Reports the nodes dict, the edges view, then every held node, id and edge entry, so that
    // cycles through any of them can be found.
    Py_VISIT(g.nodes.ptr());
    Py_VISIT(g.edges_view.ptr());
    for (const nb::object &node : g.members) Py_VISIT(node.ptr());
    for (const nb::object &id : g.ids) Py_VISIT(id.ptr());
    for (const auto &[slot, entry] : g.entries) Py_VISIT(entry.ptr());
    return 0;
}

int graph_clear(PyObject *self) {
    // Py_CLEAR nulls the slot before dropping the reference, so code run by that release sees no
    // half-freed __dict__.
    if (Py_ssize_t offset = ((PyTypeObject *)nb::type<ConceptGraph>().ptr())->tp_dictoffset; offset > 0)
        Py_CLEAR(*(PyObject **)((char *)self + offset));
    ConceptGraph &g = graph_of(self);
    release_edges(g, false);
    // Both objects move into locals and nodes gets a fresh dict, so the graph holds valid objects
    // before the old ones are released at return. The moved-from edges_view is null, which
    // Py_VISIT skips.
    nb::object nodes = std::move(g.nodes), edges = std::move(g.edges_view);
    g.nodes = nb::dict();
    return 0;
}

PyType_Slot graph_slots[] = {{Py_tp_traverse, (void *)graph_traverse}, {Py_tp_clear, (void *)graph_clear}, {0, nullptr}};

void bind_graph(nb::module_ &m) {
    // The underscore-prefixed methods expose single steps (placing a node, updating an edge,
    // scoring one node, listing neighbour ids) next to the batch calls. _calculate_node_density is
    // static because it needs only the node.
    nb::class_<ConceptGraph>(m, "ConceptGraph", nb::dynamic_attr(), nb::type_slots(graph_slots),
                             "Memory records linked by shared tags, entities, key points and embedding similarity.")
        .def(
            "__init__",
            [](ConceptGraph *self, nb::handle similarity_threshold, nb::handle tag_weight, nb::handle entity_weight,
               nb::handle key_point_weight, nb::handle embedding_weight) {
                // Arguments pass, in order, the threshold and then the tag, entity, key-point and
                // embedding weights. With the defaults, an edge's embedding term only counts once
                // similarity reaches 0.75.
                new (self) ConceptGraph(kvl::float_arg(similarity_threshold), kvl::float_arg(tag_weight),
                                        kvl::float_arg(entity_weight), kvl::float_arg(key_point_weight),
                                        kvl::float_arg(embedding_weight));
            },
            "similarity_threshold"_a.none() = 0.75, "tag_weight"_a.none() = 1.0, "entity_weight"_a.none() = 1.2,
            "key_point_weight"_a.none() = 1.1, "embedding_weight"_a.none() = 2.5)
        .def_ro("nodes", &ConceptGraph::nodes, "Record id -> GraphNode, in order of first add (live).")
        .def_prop_ro("edges", &edges_of, "(smaller id, larger id) -> GraphEdge (live).")
        .def_rw("total_conversations", &ConceptGraph::total_conversations)
        .def_rw("similarity_threshold", &ConceptGraph::similarity_threshold)
        .def_rw("tag_weight", &ConceptGraph::tag_weight)
        .def_rw("entity_weight", &ConceptGraph::entity_weight)
        .def_rw("key_point_weight", &ConceptGraph::key_point_weight)
        .def_rw("embedding_weight", &ConceptGraph::embedding_weight)
        .def("add_conversation", &add_conversation, "memoria"_a.none(),
             "Adds the record's node (or finds it) and updates its edge with every other node.")
        .def("add_conversations", &add_conversations, "memorias"_a.none(),
             "Adds every record's node, then links every pair of the graph in one pass.")
        .def("clear", &clear, "Empties the graph in place; weights and threshold stay.")
        .def("_ensure_node", &ensure_node, "memoria"_a.none())
        .def("_update_edge", &update_edge, "session_a"_a.none(), "session_b"_a.none(), "shared_tags"_a.none(),
             "shared_entities"_a.none(), "shared_key_points"_a.none(), "embedding_similarity"_a.none())
        .def("calculate_densities", &calculate_densities)
        .def("calculate_centralities", &calculate_centralities)
        .def("calculate_densities_for", &calculate_densities_for, "node_ids"_a.none())
        .def("calculate_centralities_for", &calculate_centralities_for, "node_ids"_a.none())
        .def_static("_calculate_node_density", &calculate_node_density, "node"_a.none())
        .def("_calculate_node_centrality", &calculate_node_centrality, "node"_a.none())
        .def("_neighbor_ids", &neighbor_ids, "session_id"_a.none(),
             "Ids of the node's neighbours in neighbour order, read without making edge entries.")
        .def("get_top_density_nodes", &top_density_nodes, "limit"_a.none() = 20)
        .def("get_top_centrality_nodes", &top_centrality_nodes, "limit"_a.none() = 20)
        .def("get_stats", &get_stats)
        .def("to_dict", &to_dict, "max_nodes"_a.none() = 300, "max_edges_per_node"_a.none() = 8,
             "summary_chars"_a.none() = 280)
        .def("shortest_path", &shortest_path, "source_id"_a.none(), "target_id"_a.none());
}

}  // namespace

// Renames the init symbol that NB_MODULE defines, so the extension's entry point is
// kvl_nanobind_PyInit_conceptgraph. The #undef below ends the rename.
#define PyInit_conceptgraph kvl_nanobind_PyInit_conceptgraph
NB_MODULE(conceptgraph, m) {
    kvl::leave_live_threads_out_of_leak_report();
    m.doc() = "The concept graph: memory records linked by what they share, measured and exported.";
    // The services the graph stands on (called natively here); the module
    // does not load without them.
    m.attr("normalize_items") = kvl::import_module("korvel.utils.text").attr("normalize_items");
    m.attr("cosine_similarity") = kvl::import_module("korvel.utils.embeddings").attr("cosine_similarity");
    // GraphNode and GraphEdge are registered before ConceptGraph, whose methods hand out those
    // objects.
    bind_node(m);
    bind_edge(m);
    bind_graph(m);
    m.def("_similarity_matrix", &similarity_matrix, "embeddings"_a.none(),
          "Cosine similarity of every pair of vectors (0.0 across widths and for missing vectors).");
    // n_bins defaults to 10 bins over [0, max] of the given values.
    m.def("_density_entropy", &density_entropy_py, "values"_a.none(), "n_bins"_a.none() = 10,
          "Normalised Shannon entropy of a histogram of the values over [0, max].");
    m.def("_short", &short_text, "text"_a.none(), "limit"_a.none(),
          "The text cut to limit characters, ending in an ellipsis when cut.");
}
#undef PyInit_conceptgraph
KVL_LOAD_WHOLE(conceptgraph)
