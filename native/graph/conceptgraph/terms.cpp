/*
 * Numbers each distinct term in order of first appearance across the node sets, and keeps for each
 * term the nodes holding it; holders looks a term up through the same term-to-number dict.
 */
#include "graph/conceptgraph/terms.hpp"
#include "graph/conceptgraph/access.hpp"

namespace kvl::graph {

TermIndex::TermIndex(const std::vector<nb::object> &sets) {
    of_node.resize(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        nb::object set = term_set(sets[i]);
        nb::object it = nb::steal(PyObject_GetIter(set.ptr()));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object term = nb::steal(raw);
            nb::handle known = dict_get(numbers_, term);
            uint32_t t;
            if (known.is_valid()) {
                t = (uint32_t)PyLong_AsUnsignedLong(known.ptr());
            } else {
                t = (uint32_t)postings.size();
                numbers_[term] = nb::int_(t);
                postings.emplace_back();
            }
            // The rank is read before the push, so it is this node's index in the posting list;
            // visiting nodes by ascending i keeps every list ascending.
            of_node[i].push_back({t, (uint32_t)postings[t].size()});
            postings[t].push_back((uint32_t)i);
        }
        // PyIter_Next returns null both at the end and on error; this check tells them apart.
        if (PyErr_Occurred()) throw nb::python_error();
    }
}

const std::vector<uint32_t> *TermIndex::holders(nb::handle term) const {
    nb::handle known = dict_get(numbers_, term);
    if (!known.is_valid()) return nullptr;
    return &postings[PyLong_AsSize_t(known.ptr())];
}

}  // namespace kvl::graph
