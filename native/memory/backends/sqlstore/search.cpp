// Vector search that returns complete results whatever plan the server picks.
//
// An HNSW scan stops after hnsw.ef_search candidates and filters after that
// cut, so a filtered or large top_k search through the index alone loses
// rows. Small filters (an allow-list or a scope of at most kExactLimit
// embedded rows) are ranked exactly: the distances of the admitted rows are
// materialised and sorted, which no index can shortcut. Larger ones use the
// index with ef_search raised to top_k and pgvector's iterative scan, both
// set for that one transaction only; when the index still yields fewer than
// top_k rows, the exact ranking answers instead.
#include <algorithm>
#include <cstdlib>

#include "backend.hpp"
#include "common/args.hpp"

namespace kvl::sqlstore {

namespace {

constexpr int64_t kExactLimit = 2000;
constexpr int64_t kDefaultEfSearch = 40;
constexpr int64_t kMaxEfSearch = 1000;  // pgvector's upper bound

// An allow-list as a text[] literal, each id checked.
std::string id_array(nb::handle ids, size_t &count) {
    std::vector<nb::object> items;
    nb::object iter = nb::steal(PyObject_GetIter(ids.ptr()));
    if (!iter.is_valid()) throw nb::python_error();
    while (PyObject *item = PyIter_Next(iter.ptr())) items.push_back(nb::steal(item));
    if (PyErr_Occurred()) throw nb::python_error();
    std::vector<std::string_view> texts;
    for (const nb::object &item : items) {
        if (!PyUnicode_Check(item.ptr())) {
            PyErr_Format(PyExc_TypeError, "allowed_ids must hold id texts, not %.200s", py_type_name(item));
            throw nb::python_error();
        }
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
        if (!data) throw nb::python_error();
        refuse_nul(data, (size_t)size, "allowed_ids");
        texts.emplace_back(data, (size_t)size);
    }
    count = texts.size();
    return text_array(texts);
}


}  // namespace

nb::object PostgresVectorBackend::vector_search(nb::handle query, nb::handle top_k_arg, nb::handle threshold_arg,
                                                nb::handle tenant_id, nb::handle user_id, nb::handle session_id,
                                                nb::handle allowed_ids) {
    int64_t top_k = int_arg_saturating(top_k_arg, "top_k");
    double threshold = float_arg(threshold_arg);
    require_list(query, "query_embedding");
    require_str(tenant_id, "tenant_id", true);
    require_str(user_id, "user_id", true);
    require_str(session_id, "session_id", true);
    require_set(allowed_ids, "allowed_ids", true);
    if (PyList_GET_SIZE(query.ptr()) == 0) return nb::list();
    if (!allowed_ids.is_none() && PySet_GET_SIZE(allowed_ids.ptr()) == 0) return nb::list();

    // $1 the query vector, then the filter's parameters.
    Params params{Param{vector_text(query, "query_embedding")}};
    std::string filter = " WHERE embedding IS NOT NULL";
    size_t allowed = 0;
    bool scoped = false;
    if (!allowed_ids.is_none()) {
        params.push_back(Param{id_array(allowed_ids, allowed), false, kTextArrayOid});
        filter += " AND id = ANY($2)";
    } else {
        ScopeFilter scope(tenant_id, user_id, session_id, 2);
        for (const std::string &clause : scope.clauses) filter += " AND " + clause;
        params.insert(params.end(), scope.params.begin(), scope.params.end());
        scoped = !scope.empty();
    }
    const std::string &t = table();
    std::string k = "$" + std::to_string(params.size() + 1);
    std::string cap = "$" + std::to_string(params.size() + 2);
    // Exact ranking of the admitted rows; with a cap it also reports how many
    // it saw, so an overflowing scope goes to the index instead.
    auto exact_sql = [&](bool capped) {
        return "WITH admitted AS MATERIALIZED (SELECT id, embedding <=> $1 AS distance FROM " + t + filter +
               (capped ? " LIMIT " + cap : std::string()) +
               "), best AS (SELECT id, distance FROM admitted ORDER BY distance, id LIMIT " + k +
               ") SELECT t.record, 1 - best.distance AS score, (SELECT count(*) FROM admitted) FROM best JOIN " + t +
               " AS t ON t.id = best.id ORDER BY best.distance, best.id";
    };
    std::string index_sql = "SELECT record, 1 - (embedding <=> $1) AS score FROM " + t + filter +
                            " ORDER BY embedding <=> $1 LIMIT " + k;
    Params limited = params;
    limited.push_back(Param{std::to_string(top_k)});
    Params capped = limited;
    capped.push_back(Param{std::to_string(kExactLimit + 1)});
    Params ef_search{Param{std::to_string(std::clamp<int64_t>(top_k, kDefaultEfSearch, kMaxEfSearch))}};
    bool try_exact_first = (allowed && (int64_t)allowed <= kExactLimit) || scoped;

    Result rows;
    locked([&](Connection &conn) -> std::optional<Failure> {
        for (Param *p : {&limited[0], &capped[0]}) p->type = conn.vector_type;
        if (try_exact_first) {
            if (auto f = conn.exec(exact_sql(true), capped, &rows)) return f;
            long long admitted = rows.rows() ? std::atoll(rows.value(0, 2)) : 0;
            if (admitted <= kExactLimit) return std::nullopt;
        }
        std::optional<Failure> failure = conn.exec("BEGIN", {});
        if (!failure)
            failure = conn.exec_prepared("SELECT set_config('hnsw.ef_search', $1, true), "
                                "set_config('hnsw.iterative_scan', 'strict_order', true)",
                                ef_search);
        if (!failure) failure = conn.exec(index_sql, limited, &rows);
        if (!failure) failure = conn.exec("COMMIT", {});
        if (failure) {
            conn.rollback_if_open();
            return failure;
        }
        if (rows.rows() < top_k) return conn.exec(exact_sql(false), limited, &rows);
        return std::nullopt;
    });

    nb::list hits;
    nb::str score_key("score"), method_key("method"), method("embedding");
    for (int row = 0; row < rows.rows(); ++row) {
        double score = std::strtod(rows.value(row, 1), nullptr);
        if (!(score >= threshold)) continue;
        nb::object record = decode_record(rows, row, 0);
        if (!PyDict_CheckExact(record.ptr())) raise_result_type("dict", record);
        record[score_key] = nb::float_(score);
        record[method_key] = method;
        hits.append(record);
    }
    return hits;
}

}  // namespace kvl::sqlstore
