// Vector search that returns complete results whatever plan the server picks.
//
// An HNSW scan stops after hnsw.ef_search candidates and filters after that
// cut, so a filtered or large top_k search through the index alone loses
// rows. Small filters (an allow-list or a scope of at most kExactLimit
// embedded rows) are ranked exactly: the distances of all admitted rows are
// sorted, which no index can shortcut. Larger ones use the index with a
// wider ef_search and, where the server has it (pgvector 0.8 and later), the
// iterative scan, both set for that one transaction only; when the index
// still yields fewer than top_k rows, the exact ranking answers instead.
#include <algorithm>
#include <cstdlib>

#include "backend.hpp"
#include "common/pyfloat.hpp"
#include "common/pyvalue.hpp"
#include "common/args.hpp"

namespace kvl::sqlstore {

namespace {

constexpr int64_t kMaxEfSearch = 1000;  // pgvector's upper bound

// Four candidates per wanted row within pgvector's bounds, compared before
// multiplying so no top_k overflows.
int64_t ef_search_for(int64_t top_k) {
    if (top_k >= kMaxEfSearch / 4) return kMaxEfSearch;
    return top_k <= kMinEfSearch / 4 ? kMinEfSearch : 4 * top_k;
}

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
        // Valid while the item lives, which `items` holds.
        TextBytes text(item, TextBytes::Form::utf8);
        refuse_nul(text.data(), text.size(), "allowed_ids");
        texts.push_back(text.view());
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
    // No row is wanted: nothing to ask the server, as the file backend answers.
    if (top_k < 1 || PyList_GET_SIZE(query.ptr()) == 0) return nb::list();
    if (!allowed_ids.is_none() && PySet_GET_SIZE(allowed_ids.ptr()) == 0) return nb::list();

    // $1 the query vector, then the filter's parameters.
    Params params{Param{vector_text(query, "query_embedding")}};
    std::string filter = " WHERE embedding IS NOT NULL";
    std::string scope_key;
    Plan plan = Plan::index;
    if (!allowed_ids.is_none()) {
        size_t allowed = 0;
        params.push_back(Param{id_array(allowed_ids, allowed), false, kTextArrayOid});
        filter += " AND id = ANY($2)";
        plan = (int64_t)allowed <= kExactLimit ? Plan::exact : Plan::index;
    } else {
        ScopeFilter scope(tenant_id, user_id, session_id, 2);
        for (const std::string &clause : scope.clauses) filter += " AND " + clause;
        params.insert(params.end(), scope.params.begin(), scope.params.end());
        if (!scope.empty()) {
            scope_key = scope.key();
            plan = scope_sizes_.plan_for(scope_key);
        }
    }
    const std::string &t = table();
    std::string k = "$" + std::to_string(params.size() + 1);
    std::string cap = "$" + std::to_string(params.size() + 2);
    // Exact ranking of every admitted row. The subquery is a planning fence:
    // its ORDER BY cannot be served by the index.
    std::string exact_sql = "SELECT record, 1 - distance AS score, id FROM (SELECT id, record, embedding <=> $1 AS distance "
                            "FROM " + t + filter + " OFFSET 0) AS admitted ORDER BY distance, id LIMIT " + k;
    // The same over at most `cap` rows, also reporting how many it saw.
    std::string probe_sql =
        "WITH admitted AS MATERIALIZED (SELECT id, embedding <=> $1 AS distance FROM " + t + filter + " LIMIT " +
        cap + "), best AS (SELECT id, distance FROM admitted ORDER BY distance, id LIMIT " + k +
        ") SELECT t.record, 1 - best.distance AS score, t.id, (SELECT count(*) FROM admitted) FROM best JOIN " + t +
        " AS t ON t.id = best.id ORDER BY best.distance, best.id";
    std::string count_sql = "SELECT count(*) FROM (SELECT 1 FROM " + t + filter + " LIMIT $" +
                            std::to_string(params.size() + 1) + ") AS admitted";
    std::string index_sql = "SELECT record, 1 - (embedding <=> $1) AS score, id FROM " + t + filter +
                            " ORDER BY embedding <=> $1 LIMIT " + k;
    std::string over_limit = std::to_string(kExactLimit + 1);
    Params limited = params;
    limited.push_back(Param{std::to_string(top_k)});
    Params capped = limited;
    capped.push_back(Param{over_limit});
    Params counted = params;  // the vector stays $1, unused
    counted.push_back(Param{over_limit});
    int64_t ef = ef_search_for(top_k);
    bool iterative_allowed = iterative_scan_allowed;

    Result rows;
    long long admitted = -1;  // when counted
    locked([&](Connection &conn) -> std::optional<Failure> {
        for (Param *p : {&limited[0], &capped[0], &counted[0]}) p->type = conn.vector_type;
        if (plan == Plan::exact) return conn.exec_prepared(exact_sql, limited, &rows);
        if (plan == Plan::probe) {
            if (auto f = conn.exec_prepared(probe_sql, capped, &rows)) return f;
            admitted = rows.rows() ? std::atoll(rows.value(0, 3)) : 0;
            if (admitted <= kExactLimit) return std::nullopt;
        } else if (plan == Plan::count) {
            Result count;
            if (auto f = conn.exec_prepared(count_sql, counted, &count)) return f;
            admitted = std::atoll(count.value(0, 0));
            if (admitted <= kExactLimit) return conn.exec_prepared(exact_sql, limited, &rows);
        }
        // The connection's own settings (set when it was opened) serve most
        // searches in one exchange; others change them for one transaction.
        bool iterative = iterative_allowed && conn.iterative_scan;
        if (ef == kMinEfSearch && iterative == conn.iterative_scan) {
            if (auto f = conn.exec_prepared(index_sql, limited, &rows)) return f;
        } else {
            Params settings{Param{std::to_string(ef)}, Param{iterative ? "strict_order" : "off"}};
            std::optional<Failure> failure = conn.exec("BEGIN", {});
            if (!failure && conn.iterative_scan)
                failure = conn.exec_prepared("SELECT set_config('hnsw.ef_search', $1, true), "
                                             "set_config('hnsw.iterative_scan', $2, true)",
                                             settings);
            else if (!failure)
                failure = conn.exec_prepared("SELECT set_config('hnsw.ef_search', $1, true)",
                                             Params{settings[0]});
            if (!failure) failure = conn.exec_prepared(index_sql, limited, &rows);
            if (!failure) failure = conn.exec("COMMIT", {});
            if (failure) {
                conn.rollback_if_open();
                return failure;
            }
        }
        if (rows.rows() < top_k) return conn.exec_prepared(exact_sql, limited, &rows);
        return std::nullopt;
    });
    if (admitted >= 0) scope_sizes_.remember(scope_key, admitted);

    nb::list hits;
    nb::str score_key("score"), method_key("method"), method("embedding");
    for (int row = 0; row < rows.rows(); ++row) {
        double score = parse_double(rows.value(row, 1));
        if (!(score >= threshold)) continue;
        nb::object record = read_row(rows, row, 0, 2, -1, true);
        if (!record.is_valid()) continue;
        record[score_key] = nb::float_(score);
        record[method_key] = method;
        hits.append(record);
    }
    return hits;
}

}  // namespace kvl::sqlstore
