// Argument conversions and hit ranking shared by the retrieval methods.
#include "memory/repository/search.hpp"
#include "common/pyimport.hpp"
#include "common/json_copy.hpp"
#include "common/vecmath.hpp"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <numeric>

namespace kvl::repository {

// When the records are lent, each hit that is an exact dict gets its "memoria" replaced in place
// by json::deep_copy of it, so what the caller does to the result is not done to the record the
// backend handed over; other hits, and dicts without that key, are passed over.
void hand_out(nb::handle hits, bool lent) {
    if (!lent) return;
    nb::str key("memoria");
    for (nb::handle hit : hits) {
        if (!PyDict_CheckExact(hit.ptr())) continue;
        nb::object record = nb::borrow(PyDict_GetItemWithError(hit.ptr(), key.ptr()));
        if (!record.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        if (PyDict_SetItem(hit.ptr(), key.ptr(), json::deep_copy(record).ptr()) < 0) throw nb::python_error();
    }
}

// How many of n items the slice [:limit] keeps, negative limits counting from the end: with n = 5,
// limit 3 keeps 3, limit 9 keeps 5, limit -2 keeps 3 and limit -7 keeps 0.
Py_ssize_t slice_count(Py_ssize_t n, Py_ssize_t limit) {
    if (limit >= 0) return std::min(n, limit);
    return limit <= -n ? 0 : n + limit;
}

// Hits for the best scores, highest first, as many as [:limit] keeps; outside the NaN case
// make_hit is called only for the kept indexes, so hits left out are never built.
nb::list rank_hits(const std::vector<double> &scores, Py_ssize_t limit,
                   const std::function<nb::object(size_t)> &make_hit) {
    nb::list out;
    bool has_nan = std::any_of(scores.begin(), scores.end(), [](double s) { return std::isnan(s); });
    if (has_nan) {
        // NaN breaks the total order a native sort needs; let the
        // interpreter's own sort decide, exactly as it would for these hits.
        for (size_t i = 0; i < scores.size(); ++i) out.append(make_hit(i));
        // The itemgetter is made once per process; every hit built here must carry "similaridade",
        // or the sort raises.
        static KeptObject by_similarity;
        nb::handle key = by_similarity.get([] { return import_from("operator", "itemgetter")("similaridade"); });
        out.attr("sort")(nb::arg("key") = key, nb::arg("reverse") = true);
        PyObject *cut = PySequence_GetSlice(out.ptr(), 0, limit);
        if (!cut) throw nb::python_error();
        return nb::steal<nb::list>(cut);
    }
    std::vector<size_t> order(scores.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Only the kept head is ordered: scores [0.5, 0.9, 0.5] with limit 2 give indexes 1 then 0,
    // the tie at 0.5 going to the earlier scan position.
    Py_ssize_t keep = slice_count((Py_ssize_t)scores.size(), limit);
    // Ties broken by scan position: the order a stable sort gives, and a
    // strict total order, so only the kept head needs sorting.
    auto better = [&scores](size_t a, size_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); };
    std::partial_sort(order.begin(), order.begin() + keep, order.end(), better);
    for (Py_ssize_t i = 0; i < keep; ++i) out.append(make_hit(order[(size_t)i]));
    return out;
}

// Allocated once and never deleted, so no destructor for the cache runs at process exit.
VectorCache &vector_cache() {
    static VectorCache *cache = new VectorCache();
    return *cache;
}

// A query with no vector, or a cached vector of another length, scores 0.0 instead of failing.
double cosine_to(const std::vector<double> &query, double query_norm, const CachedVector &v) {
    if (query.empty() || v.values.size() != query.size()) return 0.0;
    return cosine_from_parts(dot(query.data(), v.values.data(), query.size()), query_norm, v.norm);
}

// Both the enable_embeddings flag and a generator must be truthy; either one falsy means no vector
// search is possible.
bool has_embedding_provider(nb::handle self) {
    return truthy(self.attr("enable_embeddings")) && truthy(self.attr("embedding_generator"));
}

// The texts must stay in the order of the Field enumerators, since a Field's value is its index;
// the interned strings are made once and kept for the process's life.
static PyObject *field_name(Field key) {
    static PyObject **names = [] {
        static const char *texts[] = {"id",         "embedding",   "embedding_identifier", "valid_until",
                                      "created_at", "identifiers", "summary"};
        PyObject **made = new PyObject *[std::size(texts)];
        for (size_t i = 0; i < std::size(texts); ++i) made[i] = PyUnicode_InternFromString(texts[i]);
        return made;
    }();
    return names[(int)key];
}

nb::object record_field(nb::handle record, Field key, nb::handle fallback) {
    return record_value(record, field_name(key), fallback);
}

// Unlike record_field there is no fallback: a record without an id raises the lookup's error.
nb::object record_id(nb::handle record) {
    PyObject *v = PyObject_GetItem(record.ptr(), field_name(Field::id));
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// Sets take the direct membership test; anything else goes through the sequence protocol, which
// uses the container's own __contains__.
bool contains(nb::handle container, nb::handle value) {
    int r = PyAnySet_Check(container.ptr()) ? PySet_Contains(container.ptr(), value.ptr())
                                            : PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace kvl::repository
