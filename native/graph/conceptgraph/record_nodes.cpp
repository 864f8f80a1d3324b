/*
 * Reads a list of record dicts into one node per distinct id, keeping each record's normalised
 * tags, entities and key points in three TermIndex objects and its embedding in a VectorTable.
 * density() then scores one node at a time without storing any edge. For each other node it counts
 * shared terms by walking the postings of p's own terms into the shared_ scratch counters, and
 * adds the embedding term when the similarity reaches the threshold. It then clears only the
 * counters it touched, so calls may come in any order and any number of times.
 */
#include "graph/conceptgraph/record_nodes.hpp"
#include "graph/conceptgraph/access.hpp"
#include "common/args.hpp"
#include "common/fsum.hpp"
#include "utils/text/text.hpp"

namespace kvl::graph {

RecordNodes::RecordNodes(nb::handle records) {
    require_list(records, "memorias");
    const Keys &k = keys();
    nb::dict seen;
    std::vector<nb::object> sets[3], embeddings;
    // The list is the caller's: it may change while records are read.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i) {
        nb::object record = nb::borrow(PyList_GET_ITEM(records.ptr(), i));
        require_dict(record, "memoria");
        nb::handle id = dict_get(record, k.id);
        if (!id.is_valid()) {
            PyErr_SetObject(PyExc_KeyError, k.id);
            throw nb::python_error();
        }
        nb::object session_id = nb::borrow(id);
        // A repeated id is skipped before its fields are read, so the first record of an id wins
        // and later ones add nothing.
        if (dict_get(seen, session_id).is_valid()) continue;
        nb::object tags = normalized_terms(record, k.tags);
        nb::object entities = normalized_terms(record, k.entities);
        nb::object key_points = normalized_terms(record, k.key_points);
        // Held: hashing the id below may run code that drops it from the record.
        nb::handle found = dict_get(record, k.embedding);
        nb::object embedding = found.is_valid() ? nb::borrow(found) : nb::none();
        if (PyDict_SetItem(seen.ptr(), session_id.ptr(), Py_None) < 0) throw nb::python_error();
        // This stays true only while every kept id is an exact str. One subclass instance or int
        // id turns it false for good.
        text_ids_ = text_ids_ && PyUnicode_CheckExact(session_id.ptr());
        records_.push_back(record);
        sets[0].push_back(tags);
        sets[1].push_back(entities);
        sets[2].push_back(key_points);
        embeddings.push_back(embedding);
    }
    std::vector<nb::handle> vectors(embeddings.begin(), embeddings.end());
    vectors_ = std::make_unique<VectorTable>(vectors);
    for (int c = 0; c < 3; ++c) {
        terms_[c] = std::make_unique<TermIndex>(sets[c]);
        shared_[c].assign(records_.size(), 0);
    }
}

// Each term of p raises the counter of every node listed in that term's postings, p included, and
// p itself is skipped below. Example with tag_weight 1.0, entity_weight 1.2, threshold 0.75 and
// embedding_weight 2.5: a q sharing 2 tags and 1 entity at similarity 0.8 weighs 2.0 + 1.2 + 2.0 =
// 5.2.
double RecordNodes::density(size_t p, const EdgeWeights &w) {
    const size_t n = size();
    for (int c = 0; c < 3; ++c)
        for (const auto &occ : terms_[c]->of_node[p])
            for (uint32_t q : terms_[c]->postings[occ.term]) ++shared_[c][q];
    // A batch build links p with every other node in ascending order, so its
    // neighbours come in that order; each pair's weight as _update_edge makes it.
    NeumaierSum sum;
    size_t count = 0;
    for (size_t q = 0; q < n; ++q) {
        if (q == p) continue;
        double similarity = vectors_->similarity(p, q);
        double weight = (double)shared_[0][q] * w.tag_weight + (double)shared_[1][q] * w.entity_weight +
                        (double)shared_[2][q] * w.key_point_weight;
        if (similarity >= w.similarity_threshold) weight += similarity * w.embedding_weight;
        // A pair with zero weight forms no edge in a built graph, so it counts toward neither the
        // sum nor the mean's divisor.
        if (weight > 0.0) {
            sum.add(weight);
            ++count;
        }
    }
    // Walks the same postings again and zeroes only those entries, which keeps the cost tied to
    // p's terms rather than to n.
    for (int c = 0; c < 3; ++c)
        for (const auto &occ : terms_[c]->of_node[p])
            for (uint32_t q : terms_[c]->postings[occ.term]) shared_[c][q] = 0;
    // A node with no positive-weight neighbour has density 0.0, not a division by zero.
    return count ? sum.result() / (double)count : 0.0;
}

}  // namespace kvl::graph
