/*
 * Builds the interned key strings once per process and gives checked access to the graph's nodes,
 * edges, term sets, neighbour maps and neighbour entries. Each accessor checks the object's type
 * and raises through raise_result_type or KeyError rather than reinterpreting a wrong object.
 * make_entry writes a neighbour entry under the interned keys, and entry_weight reads its weight
 * back, from a dict or any other mapping.
 */
#include "graph/conceptgraph/access.hpp"
#include "common/args.hpp"
#include "utils/text/text.hpp"

#include <cmath>

namespace kvl::graph {

// Returns a new reference that is kept for the life of the process; a failed allocation becomes a
// Python exception.
static PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;
}

const Keys &keys() {
    // A throw from any intern leaves the static uninitialised, so the next call builds it again.
    static const Keys k = [] {
        Keys v;
        v.id = intern("id");
        v.summary = intern("summary");
        v.created_at = intern("created_at");
        v.tags = intern("tags");
        v.entities = intern("entities");
        v.key_points = intern("key_points");
        v.embedding = intern("embedding");
        v.shared_tags = intern("shared_tags");
        v.shared_entities = intern("shared_entities");
        v.shared_key_points = intern("shared_key_points");
        v.embedding_similarity = intern("embedding_similarity");
        v.weight = intern("weight");
        v.superseded_by = intern("superseded_by");
        v.valid_until = intern("valid_until");
        v.source = intern("source");
        v.target = intern("target");
        v.author = intern("author");
        v.origin = intern("origin");
        v.nodes = intern("nodes");
        v.edges = intern("edges");
        v.total_nodes = intern("total_nodes");
        v.truncated = intern("truncated");
        v.centrality = intern("centrality");
        v.density = intern("density");
        v.total_edges = intern("total_edges");
        v.total_conversations = intern("total_conversations");
        v.avg_density = intern("avg_density");
        v.avg_centrality = intern("avg_centrality");
        v.global_density = intern("global_density");
        v.density_entropy = intern("density_entropy");
        v.top_density = intern("top_density");
        v.top_centrality = intern("top_centrality");
        // One shared float 0.0, so that make_entry can hand out new references to it instead of
        // allocating a float for each zero.
        v.zero = PyFloat_FromDouble(0.0);
        return v;
    }();
    return k;
}

GraphNode &node_of(nb::handle obj) {
    if (!nb::isinstance<GraphNode>(obj)) raise_result_type("GraphNode", obj);
    return *nb::inst_ptr<GraphNode>(obj);
}

GraphEdge &edge_of(nb::handle obj) {
    if (!nb::isinstance<GraphEdge>(obj)) raise_result_type("GraphEdge", obj);
    return *nb::inst_ptr<GraphEdge>(obj);
}

nb::object new_node(GraphNode &&node) { return nb::cast(std::move(node), nb::rv_policy::move); }
nb::object new_edge(const GraphEdge &values) {
    // Look the type up once (it exists once the module has been imported).
    static nb::handle type;
    // The handle is cached only once a valid type is found; before the module is imported, each
    // call looks it up again and raises TypeError.
    if (!type.is_valid() && !(type = nb::type<GraphEdge>()).is_valid())
        throw nb::type_error("korvel.graph.conceptgraph is not loaded");
    // The instance is allocated uninitialised, then a copy of values is constructed in place, and
    // only after that is it marked ready for use.
    nb::object obj = nb::inst_alloc(type);
    new (nb::inst_ptr<GraphEdge>(obj)) GraphEdge(values);
    nb::inst_mark_ready(obj);
    return obj;
}

std::vector<nb::object> node_objects(const ConceptGraph &g) {
    std::vector<nb::object> out;
    // The vector holds a reference to every node, so the nodes outlive any change to the dict
    // while Python code runs.
    out.reserve((size_t)PyDict_GET_SIZE(g.nodes.ptr()));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(g.nodes.ptr(), &pos, &key, &value)) out.push_back(nb::borrow(value));
    return out;
}

nb::object node_at(const ConceptGraph &g, nb::handle id) {
    nb::handle node = dict_get(g.nodes, id);
    if (!node.is_valid()) {
        PyErr_SetObject(PyExc_KeyError, id.ptr());
        throw nb::python_error();
    }
    nb::object held = nb::borrow(node);
    // Called only for its type check: a value that is not a GraphNode raises TypeError before it
    // is returned.
    node_of(held);
    return held;
}

nb::object normalized_terms(nb::handle record, PyObject *key) {
    nb::handle items = dict_get(record, key);
    if (!items.is_valid()) return nb::set();
    nb::object held = nb::borrow(items);
    require_list(held, "items");
    return kvl::text::normalize_items(held);
}

nb::object term_set(const nb::object &field) {
    if (!PyAnySet_Check(field.ptr())) raise_result_type("set", field);
    return field;
}

nb::object neighbor_map(GraphNode &node) {
    nb::object map = neighbors_of(node);
    if (!PyDict_Check(map.ptr())) raise_result_type("dict", map);
    return map;
}

nb::object make_entry(const EdgeValues &v) {
    const Keys &k = keys();
    nb::object entry = nb::steal(PyDict_New());
    if (!entry.is_valid()) throw nb::python_error();
    // put takes ownership of a new reference: a null value means its constructor failed, and the
    // reference is dropped whether or not the insert succeeds.
    auto put = [&](PyObject *key, PyObject *value) {
        if (!value) throw nb::python_error();
        int rc = PyDict_SetItem(entry.ptr(), key, value);
        Py_DECREF(value);
        if (rc < 0) throw nb::python_error();
    };
    // Only +0.0 reuses the shared zero; -0.0 fails the signbit test and gets a float of its own,
    // so its sign survives.
    auto real = [&](double x) { return x == 0.0 && !std::signbit(x) ? Py_NewRef(k.zero) : PyFloat_FromDouble(x); };
    put(k.shared_tags, PyLong_FromLongLong(v.shared[0]));
    put(k.shared_entities, PyLong_FromLongLong(v.shared[1]));
    put(k.shared_key_points, PyLong_FromLongLong(v.shared[2]));
    put(k.embedding_similarity, real(v.similarity));
    put(k.weight, real(v.weight));
    return entry;
}

double entry_weight(nb::handle entry, bool absent_ok) {
    PyObject *w;
    // Dicts separate a missing key from a lookup error; any other mapping goes through
    // __getitem__, where only a KeyError counts as absent when absent_ok is set.
    if (PyDict_Check(entry.ptr())) {
        w = PyDict_GetItemWithError(entry.ptr(), keys().weight);
        if (!w) {
            if (PyErr_Occurred()) throw nb::python_error();
            if (absent_ok) return 0.0;
            PyErr_SetObject(PyExc_KeyError, keys().weight);
            throw nb::python_error();
        }
        return float_arg(w);
    }
    nb::object value = nb::steal(PyObject_GetItem(entry.ptr(), keys().weight));
    if (!value.is_valid()) {
        if (absent_ok && PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            return 0.0;
        }
        throw nb::python_error();
    }
    return float_arg(value);
}

}  // namespace kvl::graph
