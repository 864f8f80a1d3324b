// Nodes and incremental edges: one node per record, and the edge of a pair
// recomputed from what the two records share.
#include "graph/conceptgraph/access.hpp"
#include "common/args.hpp"
#include "common/vecmath.hpp"
#include "utils/text/text.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kvl::graph {

namespace {

// len(a & b) for two sets: walks the smaller, probes the larger. Both are
// held: a term's __eq__ may replace the node's sets meanwhile.
int64_t shared_count(nb::object a, nb::object b) {
    // The smaller set is always the one iterated. For sets of 3 and 100 items, only 3 membership
    // probes are made.
    if (PySet_GET_SIZE(a.ptr()) > PySet_GET_SIZE(b.ptr())) std::swap(a, b);
    if (PySet_GET_SIZE(a.ptr()) == 0) return 0;
    nb::object it = nb::steal(PyObject_GetIter(a.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    int64_t n = 0;
    // A null from PyIter_Next means either the end or an error, and PyErr_Occurred below tells the
    // two apart.
    while (PyObject *item = PyIter_Next(it.ptr())) {
        int found = PySet_Contains(b.ptr(), item);
        Py_DECREF(item);
        if (found < 0) throw nb::python_error();
        n += found;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return n;
}

void set_item(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

void drop_item(nb::handle dict, nb::handle key) {
    // Passing no result pointer makes a missing key a no-op rather than an error.
    if (PyDict_Pop(dict.ptr(), key.ptr(), nullptr) < 0) throw nb::python_error();
}

// Grows by a quarter rather than doubling: a clique's adjacency is most of
// the graph's memory.
void push_slot(std::vector<uint32_t> &slots, uint32_t slot) {
    // A full vector of size 8 grows to capacity 8 + 2 + 8 = 18.
    if (slots.size() == slots.capacity()) slots.reserve(slots.size() + slots.size() / 4 + 8);
    slots.push_back(slot);
}

// Removes the first match and keeps the order of the rest. The cached sum is marked stale even
// when the slot was not found.
void drop_slot(NodeEdges &adj, uint32_t slot) {
    auto it = std::find(adj.slots.begin(), adj.slots.end(), slot);
    if (it != adj.slots.end()) adj.slots.erase(it);
    adj.weights_current = false;
}

// Compares the bit patterns, so a change such as 0.0 to -0.0 also counts and invalidates the
// cached weight sum.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The neighbour map Python holds for a node, checked to be a dict; unset
// when Python never asked for it.
nb::object held_map(GraphNode &node) {
    if (!node.neighbors.is_valid()) return nb::object();
    return neighbor_map(node);
}

// The live edge of positions i and j, found through the shorter adjacency.
uint32_t find_edge(const ConceptGraph &g, uint32_t i, uint32_t j) {
    // Scans only the shorter of the two adjacencies, so the cost grows with the smaller degree.
    const std::vector<uint32_t> &a = g.adjacency[i].slots, &b = g.adjacency[j].slots;
    bool from_i = a.size() <= b.size();
    uint32_t here = from_i ? i : j, there = from_i ? j : i;
    for (uint32_t slot : from_i ? a : b)
        if (other_end(g.store[slot], here) == there) return slot;
    return kNoSlot;
}

}  // namespace

// The record must be a dict with an id, or a KeyError naming the id key is raised. An id already
// in `nodes` returns the existing node without reading the record again.
nb::object node_for(ConceptGraph &g, nb::handle memoria) {
    require_dict(memoria, "memoria");
    const Keys &k = keys();
    nb::object record = nb::borrow(memoria);
    nb::handle id = dict_get(record, k.id);
    if (!id.is_valid()) {
        PyErr_SetObject(PyExc_KeyError, k.id);
        throw nb::python_error();
    }
    nb::object session_id = nb::borrow(id);
    if (nb::handle existing = dict_get(g.nodes, session_id); existing.is_valid()) return nb::borrow(existing);

    GraphNode node;
    node.session_id = session_id;
    nb::handle summary = dict_get(record, k.summary);
    // Missing fields default to an empty summary, a created_at of None and an empty vector list.
    // The terms are normalised into sets.
    node.summary = summary.is_valid() ? nb::borrow(summary) : nb::str("");
    nb::handle created_at = dict_get(record, k.created_at);
    node.created_at = created_at.is_valid() ? nb::borrow(created_at) : nb::none();
    node.tags = normalized_terms(record, k.tags);
    node.entities = normalized_terms(record, k.entities);
    node.key_points = normalized_terms(record, k.key_points);
    nb::handle embedding = dict_get(record, k.embedding);
    node.embedding = embedding.is_valid() ? nb::borrow(embedding) : nb::list();
    node.memoria = record;
    nb::object obj = new_node(std::move(node));
    set_item(g.nodes, session_id, obj);
    GraphNode &made = node_of(obj);
    made.graph = &g;
    // The position is the node's index in members, ids, text_id and adjacency. All four are
    // appended together, so they stay the same length.
    made.position = (uint32_t)g.members.size();
    g.members.push_back(obj);
    g.ids.push_back(session_id);
    // Records whether the id is exactly a str, so apply_update can skip the str check for these
    // ids.
    g.text_id.push_back(PyUnicode_CheckExact(session_id.ptr()));
    g.adjacency.emplace_back();
    return obj;
}

nb::object ensure_node(ConceptGraph &g, nb::handle memoria) {
    GraphUse use(g);
    return node_for(g, memoria);
}

void apply_update(ConceptGraph &g, uint32_t i, uint32_t j, uint32_t slot, const int64_t shared[3], double similarity,
                  bool similarity_deferred) {
    // Non-str ids are rejected here, before any state changes.
    if (!g.text_id[i]) require_str(g.ids[i], "session_a");
    if (!g.text_id[j]) require_str(g.ids[j], "session_b");
    nb::object node_i = g.members[i], node_j = g.members[j];
    nb::object map_i = held_map(node_of(node_i)), map_j = held_map(node_of(node_j));

    // The running maximum goes on from the edge's GraphEdge object when
    // Python has one (it may have changed it), as the mapping's values do.
    nb::object edge_obj;
    // The GraphEdge object is consulted only for a live slot.
    if (auto it = g.edge_objects.find(slot); slot != kNoSlot && it != g.edge_objects.end()) edge_obj = it->second;
    // A new edge starts from 0. Otherwise the maximum continues from Python's GraphEdge, or from
    // the store with any deferred similarity resolved.
    double kept_similarity = slot == kNoSlot ? 0.0
                             : edge_obj.is_valid() ? edge_of(edge_obj).embedding_similarity
                                                   : edge_values(g, slot).similarity;
    // A deferred similarity is already known to be below the threshold and is not compared here.
    if (!similarity_deferred && similarity > kept_similarity) kept_similarity = similarity;
    // With 2 shared tags, 1 entity and the default weights, the weight is 2.0 + 1.2 = 3.2. A
    // similarity of 0.8 adds 0.8 * 2.5 = 2.0, giving 5.2, while a similarity of 0.7 adds nothing.
    double weight = (double)shared[0] * g.tag_weight + (double)shared[1] * g.entity_weight +
                    (double)shared[2] * g.key_point_weight;
    if (!similarity_deferred && similarity >= g.similarity_threshold) weight += similarity * g.embedding_weight;

    bool fresh = slot == kNoSlot;
    // A new edge is appended to the store and to both adjacencies. A current cached sum is
    // extended in adjacency order, which keeps it equal to a fresh sum.
    if (weight > 0.0) {
        if (fresh) {
            slot = g.store.append(i, j);
            for (uint32_t p : {i, j}) {
                NodeEdges &adj = g.adjacency[p];
                push_slot(adj.slots, slot);
                if (adj.weights_current) adj.weights.add(weight);
            }
        } else if (!same_bits(g.store[slot].weight, weight)) {
            g.adjacency[i].weights_current = g.adjacency[j].weights_current = false;
        }
    } else if (fresh) {
        return;
    }

    EdgeRecord &r = g.store[slot];
    // Counts of kWideCount or more are kept aside by set_shared, not in the record.
    for (int c = 0; c < 3; ++c) g.store.set_shared(slot, c, shared[c]);
    r.similarity = kept_similarity;
    r.deferred = similarity_deferred;
    r.weight = weight;

    if (edge_obj.is_valid()) write_edge(edge_of(edge_obj), edge_values(g, slot));
    if (weight > 0.0) {
        if (g.edges_view.is_valid()) set_item(g.edges_view, edge_key(g, slot), edge_object(g, slot));
        // Every update makes a new entry, shared by both ends.
        if (map_i.is_valid() || map_j.is_valid() || g.entries.count(slot)) {
            nb::object entry = make_entry(edge_values(g, slot));
            g.entries[slot] = entry;
            if (map_i.is_valid()) set_item(map_i, g.ids[j], entry);
            if (map_j.is_valid()) set_item(map_j, g.ids[i], entry);
        }
        return;
    }

    // The edge is forgotten; its GraphEdge object keeps the last values.
    g.edge_objects.erase(slot);
    // The key is built before store.remove, because edge_key reads the record's ends.
    nb::object key = g.edges_view.is_valid() ? edge_key(g, slot) : nb::object();
    g.entries.erase(slot);
    // The native state is cleared before the Python dicts, so the graph is consistent even if a
    // dict removal raises.
    drop_slot(g.adjacency[i], slot);
    drop_slot(g.adjacency[j], slot);
    g.store.remove(slot);
    if (key.is_valid()) drop_item(g.edges_view, key);
    if (map_i.is_valid()) drop_item(map_i, g.ids[j]);
    if (map_j.is_valid()) drop_item(map_j, g.ids[i]);
}

nb::object add_conversation(ConceptGraph &g, nb::handle memoria) {
    GraphUse use(g);
    nb::object node_obj = node_for(g, memoria);
    GraphNode &node = node_of(node_obj);
    // Set to the size of `nodes` rather than incremented, so adding a record again does not
    // inflate the count.
    g.total_conversations = PyDict_GET_SIZE(g.nodes.ptr());
    if (node.graph != &g) return node_obj;  // a node Python put into `nodes` itself
    const uint32_t p = node.position, n = (uint32_t)g.members.size();

    // A record added again: its edges so far, by the other end.
    std::vector<uint32_t> slot_of;
    // Built only for a record that already has edges. It maps each other position to the existing
    // slot, so updates reuse that slot.
    if (!g.adjacency[p].slots.empty()) {
        slot_of.assign(n, kNoSlot);
        for (uint32_t slot : g.adjacency[p].slots) slot_of[other_end(g.store[slot], p)] = slot;
    }

    std::vector<double> mine, theirs;
    double mine_norm = 0.0;
    bool mine_read = false;
    // Compares the new record with every other node, so each add costs time linear in the graph
    // size.
    for (uint32_t q = 0; q < n; ++q) {
        if (q == p) continue;
        nb::object other_obj = g.members[q];
        GraphNode &other = node_of(other_obj);
        int64_t shared[3] = {shared_count(term_set(node.tags), term_set(other.tags)),
                             shared_count(term_set(node.entities), term_set(other.entities)),
                             shared_count(term_set(node.key_points), term_set(other.key_points))};
        // This record's vector and norm are read once, on the first comparison, and a single-node
        // graph never reads them.
        if (!mine_read) {
            nb::object vector = node.embedding;
            read_stored_vector(vector, mine);
            mine_norm = norm(mine.data(), mine.size());
            mine_read = true;
        }
        nb::object vector = other.embedding;
        read_stored_vector(vector, theirs);
        // The kernel's cosine, with this record's norm computed once.
        double sim = mine.empty() || mine.size() != theirs.size()
                         ? 0.0
                         : cosine_from_parts(dot(mine.data(), theirs.data(), mine.size()), mine_norm,
                                             norm(theirs.data(), theirs.size()));
        apply_update(g, p, q, slot_of.empty() ? kNoSlot : slot_of[q], shared, sim, false);
    }
    return node_obj;
}

void update_edge(ConceptGraph &g, nb::handle session_a, nb::handle session_b, nb::handle shared_tags,
                 nb::handle shared_entities, nb::handle shared_key_points, nb::handle embedding_similarity) {
    // All arguments are checked before the graph is marked in use, and two equal ids make no
    // change.
    require_str(session_a, "session_a");
    require_str(session_b, "session_b");
    int64_t shared[3] = {int_arg(shared_tags, "shared_tags"), int_arg(shared_entities, "shared_entities"),
                         int_arg(shared_key_points, "shared_key_points")};
    double sim = float_arg(embedding_similarity);
    if (PyUnicode_Compare(session_a.ptr(), session_b.ptr()) == 0) return;
    GraphUse use(g);
    nb::object a = node_at(g, session_a), b = node_at(g, session_b);
    GraphNode &na = node_of(a), &nb_ = node_of(b);
    // Both ids must name nodes that this graph created, or a KeyError naming the id is raised.
    for (auto [node, id] : {std::pair<GraphNode *, nb::handle>{&na, session_a}, {&nb_, session_b}})
        if (node->graph != &g) {
            PyErr_SetObject(PyExc_KeyError, id.ptr());
            throw nb::python_error();
        }
    apply_update(g, na.position, nb_.position, find_edge(g, na.position, nb_.position), shared, sim, false);
}

void clear(ConceptGraph &g) {
    GraphUse use(g);
    // Nodes that others still hold keep their `neighbors` before the native edges go.
    release_edges(g, true);
    PyDict_Clear(g.nodes.ptr());
    if (g.edges_view.is_valid()) PyDict_Clear(g.edges_view.ptr());
    g.total_conversations = 0;
}

nb::list neighbor_ids(ConceptGraph &g, nb::handle session_id) {
    nb::object node_obj = node_at(g, session_id);
    GraphNode &node = node_of(node_obj);
    nb::list out;
    // On the native path, ids come out in adjacency order and no neighbour entries are created.
    if (reads_native(node)) {
        for (uint32_t slot : node.graph->adjacency[node.position].slots)
            out.append(node.graph->ids[other_end(node.graph->store[slot], node.position)]);
        return out;
    }
    nb::object map = neighbor_map(node);
    nb::object keys = nb::steal(PyDict_Keys(map.ptr()));
    if (!keys.is_valid()) throw nb::python_error();
    return nb::borrow<nb::list>(keys);
}

}  // namespace kvl::graph
