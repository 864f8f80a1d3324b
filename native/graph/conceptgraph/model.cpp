// Nodes and incremental edges: one node per record, and the edge of a pair
// recomputed from what the two records share.
#include "graph/conceptgraph/access.hpp"
#include "common/args.hpp"
#include "common/vecmath.hpp"
#include "utils/text/text.hpp"

#include <utility>

namespace kvl::graph {

namespace {

// normalize_items of the record's list under key; an absent key is an empty list.
nb::object normalized_terms(nb::handle memoria, PyObject *key) {
    nb::handle items = dict_get(memoria, key);
    if (!items.is_valid()) return nb::set();
    require_list(items, "items");
    return kvl::text::normalize_items(items);
}

// len(a & b) for two sets: walks the smaller, probes the larger.
int64_t shared_count(nb::handle a, nb::handle b) {
    if (PySet_GET_SIZE(a.ptr()) > PySet_GET_SIZE(b.ptr())) std::swap(a, b);
    if (PySet_GET_SIZE(a.ptr()) == 0) return 0;
    nb::object it = nb::steal(PyObject_GetIter(a.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    int64_t n = 0;
    while (PyObject *item = PyIter_Next(it.ptr())) {
        int found = PySet_Contains(b.ptr(), item);
        Py_DECREF(item);
        if (found < 0) throw nb::python_error();
        n += found;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return n;
}

// The neighbour entry: five values of the edge, one object shared by both ends.
nb::object make_entry(const GraphEdge &e) {
    const Keys &k = keys();
    nb::object entry = nb::steal(PyDict_New());
    if (!entry.is_valid()) throw nb::python_error();
    auto put = [&](PyObject *key, PyObject *value) {
        if (!value) throw nb::python_error();
        int rc = PyDict_SetItem(entry.ptr(), key, value);
        Py_DECREF(value);
        if (rc < 0) throw nb::python_error();
    };
    auto real = [&](double v) { return v == 0.0 && !std::signbit(v) ? Py_NewRef(k.zero) : PyFloat_FromDouble(v); };
    put(k.shared_tags, PyLong_FromLongLong(e.shared_tags));
    put(k.shared_entities, PyLong_FromLongLong(e.shared_entities));
    put(k.shared_key_points, PyLong_FromLongLong(e.shared_key_points));
    put(k.embedding_similarity, real(e.embedding_similarity));
    put(k.weight, real(e.weight));
    return entry;
}

void set_item(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

void drop_item(nb::handle dict, nb::handle key) {
    if (PyDict_Pop(dict.ptr(), key.ptr(), nullptr) < 0) throw nb::python_error();
}

}  // namespace

nb::object ensure_node(ConceptGraph &g, nb::handle memoria) {
    require_dict(memoria, "memoria");
    const Keys &k = keys();
    nb::handle id = dict_get(memoria, k.id);
    if (!id.is_valid()) {
        PyErr_SetObject(PyExc_KeyError, k.id);
        throw nb::python_error();
    }
    nb::object session_id = nb::borrow(id);
    if (nb::handle existing = dict_get(g.nodes, session_id); existing.is_valid()) return nb::borrow(existing);

    GraphNode node;
    node.session_id = session_id;
    nb::handle summary = dict_get(memoria, k.summary);
    node.summary = summary.is_valid() ? nb::borrow(summary) : nb::str("");
    nb::handle created_at = dict_get(memoria, k.created_at);
    node.created_at = created_at.is_valid() ? nb::borrow(created_at) : nb::none();
    node.tags = normalized_terms(memoria, k.tags);
    node.entities = normalized_terms(memoria, k.entities);
    node.key_points = normalized_terms(memoria, k.key_points);
    nb::handle embedding = dict_get(memoria, k.embedding);
    node.embedding = embedding.is_valid() ? nb::borrow(embedding) : nb::list();
    node.memoria = nb::borrow(memoria);
    node.neighbors = nb::dict();
    nb::object obj = new_node(std::move(node));
    set_item(g.nodes, session_id, obj);
    return obj;
}

nb::object add_conversation(ConceptGraph &g, nb::handle memoria) {
    nb::object node_obj = ensure_node(g, memoria);
    GraphNode &node = node_of(node_obj);
    g.total_conversations = PyDict_GET_SIZE(g.nodes.ptr());

    // Pair with a snapshot of the nodes, in insertion order.
    std::vector<std::pair<nb::object, nb::object>> others;
    others.reserve((size_t)PyDict_GET_SIZE(g.nodes.ptr()));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(g.nodes.ptr(), &pos, &key, &value)) others.emplace_back(nb::borrow(key), nb::borrow(value));

    std::vector<double> mine, theirs;
    double mine_norm = 0.0;
    bool mine_read = false;
    for (auto &[other_id, other_obj] : others) {
        int same = PyObject_RichCompareBool(other_id.ptr(), node.session_id.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (same) continue;
        GraphNode &other = node_of(other_obj);
        int64_t st = shared_count(term_set(node.tags), term_set(other.tags));
        int64_t se = shared_count(term_set(node.entities), term_set(other.entities));
        int64_t sk = shared_count(term_set(node.key_points), term_set(other.key_points));
        if (!mine_read) {
            read_vector(node.embedding, mine);
            mine_norm = norm(mine.data(), mine.size());
            mine_read = true;
        }
        read_vector(other.embedding, theirs);
        // The kernel's cosine, with this record's norm computed once.
        double sim = mine.empty() || mine.size() != theirs.size()
                         ? 0.0
                         : cosine_from_parts(dot(mine.data(), theirs.data(), mine.size()), mine_norm,
                                             norm(theirs.data(), theirs.size()));
        update_edge_between(g, node, other, node.session_id, other_id, st, se, sk, sim);
    }
    return node_obj;
}

void update_edge(ConceptGraph &g, nb::handle session_a, nb::handle session_b, nb::handle shared_tags,
                 nb::handle shared_entities, nb::handle shared_key_points, nb::handle embedding_similarity) {
    require_str(session_a, "session_a");
    require_str(session_b, "session_b");
    int64_t st = int_arg(shared_tags, "shared_tags");
    int64_t se = int_arg(shared_entities, "shared_entities");
    int64_t sk = int_arg(shared_key_points, "shared_key_points");
    double sim = float_arg(embedding_similarity);
    if (PyUnicode_Compare(session_a.ptr(), session_b.ptr()) == 0) return;
    GraphNode &a = node_at(g, session_a);
    GraphNode &b = node_at(g, session_b);
    update_edge_between(g, a, b, session_a, session_b, st, se, sk, sim);
}

void update_edge_between(ConceptGraph &g, GraphNode &a, GraphNode &b, nb::handle id_a, nb::handle id_b,
                         int64_t shared_tags, int64_t shared_entities, int64_t shared_key_points,
                         double similarity) {
    require_str(id_a, "session_a");
    require_str(id_b, "session_b");
    nb::handle neighbors_a = neighbor_map(a), neighbors_b = neighbor_map(b);
    bool a_first = PyUnicode_Compare(id_a.ptr(), id_b.ptr()) < 0;
    nb::object key = nb::steal(a_first ? PyTuple_Pack(2, id_a.ptr(), id_b.ptr())
                                       : PyTuple_Pack(2, id_b.ptr(), id_a.ptr()));
    if (!key.is_valid()) throw nb::python_error();

    nb::handle stored = dict_get(g.edges, key);
    nb::object edge_obj = stored.is_valid() ? nb::borrow(stored) : nb::object();
    GraphEdge scratch;
    GraphEdge &edge = edge_obj.is_valid() ? edge_of(edge_obj) : scratch;
    edge.shared_tags = shared_tags;
    edge.shared_entities = shared_entities;
    edge.shared_key_points = shared_key_points;
    if (similarity > edge.embedding_similarity) edge.embedding_similarity = similarity;
    double weight = (double)shared_tags * g.tag_weight + (double)shared_entities * g.entity_weight +
                    (double)shared_key_points * g.key_point_weight;
    if (similarity >= g.similarity_threshold) weight += similarity * g.embedding_weight;
    edge.weight = weight;

    if (weight > 0.0) {
        if (!edge_obj.is_valid()) {
            edge_obj = new_edge();
            edge_of(edge_obj) = scratch;
        }
        set_item(g.edges, key, edge_obj);
        nb::object entry = make_entry(edge_of(edge_obj));
        set_item(neighbors_a, id_b, entry);
        set_item(neighbors_b, id_a, entry);
    } else {
        drop_item(g.edges, key);
        drop_item(neighbors_a, id_b);
        drop_item(neighbors_b, id_a);
    }
}

void clear(ConceptGraph &g) {
    PyDict_Clear(g.nodes.ptr());
    PyDict_Clear(g.edges.ptr());
    g.total_conversations = 0;
}

}  // namespace kvl::graph
