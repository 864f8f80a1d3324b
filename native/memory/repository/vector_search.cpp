// The vector methods: embedding search through the backend's vector search,
// and hybrid search scoring each record by the better of its summary and
// identifier vectors.
#include "memory/repository/identifier_match.hpp"
#include "memory/repository/query_vectors.hpp"
#include "common/vecmath.hpp"

#include <algorithm>
#include <cmath>

namespace kvl::repository {

namespace {

nb::dict wrap_hit(nb::handle hit) {
    require_dict(hit, "hit");
    nb::object method = record_get(hit, "method", nb::str("embedding"));
    nb::dict memoria;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(hit.ptr(), &pos, &key, &value)) {
        if (PyUnicode_Check(key) && (PyUnicode_EqualToUTF8(key, "score") || PyUnicode_EqualToUTF8(key, "method")))
            continue;
        if (PyDict_SetItem(memoria.ptr(), key, value) < 0) throw nb::python_error();
    }
    nb::dict out;
    out["memoria"] = memoria;
    out["similaridade"] = hit["score"];
    out["method"] = method;
    return out;
}

// Cosine of the query and the record's vector under `key`; 0.0 without one
// (or without a query vector).
double vector_similarity(nb::handle record, Field key, const std::vector<double> &query, double query_norm) {
    nb::object vector = record_field(record, key);
    if (!truthy(vector)) return 0.0;
    return cosine_to(query, query_norm, vector_cache().get(vector));
}

// A near miss's score under `key`: the rest of the query's, for its share of
// the query, and never above the whole query's (the rest only takes away).
double near_miss_score(IdentifierGate &identifiers, nb::handle record, Field key, double whole,
                       bool between_reads = false) {
    const std::vector<double> &rest = identifiers.rest_vector(between_reads);
    return std::min(whole, identifiers.rest_share() * vector_similarity(record, key, rest, identifiers.rest_norm()));
}

// The backend's hits with identifier near misses scored as the hybrid method
// scores them. A near miss moved down or left out may make room for a record
// the backend did not give, so it is asked for more until the hits kept at
// or above the lowest score it gave fill the limit, or it has no more.
nb::list gated_hits(nb::handle self, IdentifierGate &identifiers, nb::handle query_embedding, double threshold,
                    nb::handle limit, nb::handle allowed_ids) {
    Py_ssize_t wanted = (Py_ssize_t)int_arg_saturating(limit, "limit");
    int64_t fetch = wanted;
    nb::object vector_search = self.attr("_backend").attr("vector_search");
    nb::str score_key("score");
    VectorSweep sweep;
    while (true) {
        nb::object hits = vector_search(query_embedding, nb::arg("top_k") = nb::int_(fetch),
                                        nb::arg("threshold") = nb::float_(threshold),
                                        nb::arg("allowed_ids") = allowed_ids);
        nb::list kept;
        std::vector<double> scores;
        int64_t given = 0;
        double lowest = INFINITY;
        for (nb::handle item : hits) {
            nb::object hit = nb::borrow(item);  // held: the rest's embedding runs Python code
            ++given;
            double score = float_arg(hit[score_key]);
            lowest = std::min(lowest, score);
            if (identifiers.misses(hit)) {
                if (identifiers.rest_share() < threshold) continue;
                double lowered = near_miss_score(identifiers, hit, Field::embedding, score);
                if (lowered < threshold) continue;
                if (lowered < score) hit[score_key] = nb::float_(score = lowered);
            }
            kept.append(hit);
            scores.push_back(score);
        }
        auto settled = std::count_if(scores.begin(), scores.end(), [lowest](double s) { return s >= lowest; });
        if (given < fetch || settled >= wanted || fetch == INT64_MAX) {
            nb::object wrap = self.attr("_wrap_hit");
            return rank_hits(scores, wanted, [&](size_t i) { return wrap(kept[i]); });
        }
        fetch = fetch > INT64_MAX / 2 ? INT64_MAX : 2 * fetch;
    }
}

nb::object embedding_search(nb::handle self, nb::handle query, nb::handle threshold_in, nb::handle limit_in,
                            nb::handle allowed_ids, nb::handle strict_in) {
    require_str(query, "query");
    double threshold = float_arg(threshold_in);
    nb::object limit = int_arg_object(limit_in, "limit");
    require_set(allowed_ids, "allowed_ids", true);
    bool strict = truthy(strict_in);

    if (!has_embedding_provider(self)) return nb::list();
    nb::object query_embedding = query_vector(self, strict ? QueryVector::strict : QueryVector::lenient, query);
    if (!truthy(query_embedding)) {
        if (!strict) return nb::list();
        PyErr_SetString(PyExc_RuntimeError,
                        "query embedding generation failed (provider error \u2014 see logs); cannot run an embedding "
                        "search. Retry, fix the provider credentials, or search with method='graph'.");
        throw nb::python_error();
    }
    if (truthy(self.attr("preserve_identifiers")) && !limit.is_none() && int_arg_saturating(limit, "limit") > 0) {
        IdentifierGate identifiers(self, query);
        if (identifiers.active()) return gated_hits(self, identifiers, query_embedding, threshold, limit, allowed_ids);
    }
    nb::object hits = self.attr("_backend").attr("vector_search")(
        query_embedding, nb::arg("top_k") = limit, nb::arg("threshold") = nb::float_(threshold),
        nb::arg("allowed_ids") = allowed_ids);
    nb::object wrap = self.attr("_wrap_hit");
    nb::list out;
    for (nb::handle hit : hits) out.append(wrap(hit));
    return out;
}

nb::object hybrid_search(nb::handle self, nb::handle query, nb::handle threshold_in, nb::handle limit_in,
                         nb::handle allowed_ids, nb::handle memories_in) {
    require_str(query, "query");
    double threshold = float_arg(threshold_in);
    Py_ssize_t limit = int_arg_saturating(limit_in, "limit");
    require_set(allowed_ids, "allowed_ids", true);
    require_list(memories_in, "memories", true);

    if (!has_embedding_provider(self)) return nb::list();
    if (!truthy(self.attr("preserve_identifiers")))
        return check_list_result(self.attr("_embedding_search")(query, threshold_in, limit_in,
                                                                nb::arg("allowed_ids") = allowed_ids,
                                                                nb::arg("strict") = true));
    nb::object query_embedding = query_vector(self, QueryVector::strict, query);
    if (!truthy(query_embedding)) {
        PyErr_SetString(PyExc_RuntimeError,
                        "query embedding generation failed (empty query embedding); cannot run a hybrid search. "
                        "Retry, fix the provider credentials, or search with method='graph'.");
        throw nb::python_error();
    }
    nb::object memories = memories_in.is_none() ? check_list_result(self.attr("memories")) : nb::borrow(memories_in);

    std::vector<double> query_vector;
    read_vector(query_embedding, query_vector);
    require_finite(query_vector, "query_embedding");
    double query_norm = norm(query_vector.data(), query_vector.size());
    VectorSweep sweep;
    IdentifierGate identifiers(self, query);

    struct Scored {
        nb::object record;
        double summary, identifier;
    };
    std::vector<Scored> kept;
    std::vector<double> scores;
    for (nb::handle record : memories) {
        if (!allowed_ids.is_none() && !contains(allowed_ids, record_field(record, Field::id))) continue;
        double sim_summary = vector_similarity(record, Field::embedding, query_vector, query_norm);
        double sim_identifier = vector_similarity(record, Field::embedding_identifier, query_vector, query_norm);
        if (identifiers.active() && identifiers.misses(record)) {
            // Another identifier of a kind the query names: only the rest of
            // the query counts. A share or a whole-query score under the
            // threshold cannot reach it, and then the rest need not be
            // embedded: a second model call is made only to keep out a
            // memory that would otherwise be found.
            if (identifiers.rest_share() < threshold || std::max(sim_summary, sim_identifier) < threshold) continue;
            sim_summary = near_miss_score(identifiers, record, Field::embedding, sim_summary, true);
            sim_identifier = near_miss_score(identifiers, record, Field::embedding_identifier, sim_identifier, true);
        }
        double similarity = sim_identifier > sim_summary ? sim_identifier : sim_summary;
        if (similarity >= threshold) {
            kept.push_back({nb::borrow(record), sim_summary, sim_identifier});
            scores.push_back(similarity);
        }
    }
    return rank_hits(scores, limit, [&](size_t i) {
        nb::dict hit;
        hit["memoria"] = kept[i].record;
        hit["similaridade"] = nb::float_(scores[i]);
        hit["sim_summary"] = nb::float_(kept[i].summary);
        hit["sim_identifier"] = nb::float_(kept[i].identifier);
        hit["method"] = "hybrid";
        return nb::object(hit);
    });
}

}  // namespace

void bind_vector_search(RepoClass &cls) {
    cls.def_static("_wrap_hit", &wrap_hit, nb::arg("hit").none(),
                   "A backend's vector hit as a search hit: the record without score and method.");
    cls.def("_embedding_search", &embedding_search, nb::arg("query").none(), nb::arg("threshold").none(),
            nb::arg("limit").none(), nb::arg("allowed_ids").none() = nb::none(), nb::arg("strict").none() = false,
            "Embedding hits ranked by the backend's vector search.");
    cls.def("_hybrid_search", &hybrid_search, nb::arg("query").none(), nb::arg("threshold").none(),
            nb::arg("limit").none(), nb::arg("allowed_ids").none() = nb::none(),
            nb::arg("memories").none() = nb::none(),
            "Hybrid hits: each record scored by the better of its summary and identifier cosines.");
}

}  // namespace kvl::repository
