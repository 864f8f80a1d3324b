// Reads: get, all_records and stats. Rows are fetched under the connection
// lock; records are decoded after it is released, each into a fresh dict.
#include "backend.hpp"
#include "common/args.hpp"
#include "common/json_read.hpp"

#include <unordered_set>

namespace kvl::sqlstore {

nb::object decode_record(const Result &result, int row, int col) {
    return json::loads_utf8(result.value(row, col), result.length(row, col));
}

nb::object PostgresVectorBackend::get(nb::handle memory_id) {
    Params params{Param{text_arg(memory_id, "memory_id")}};
    std::string sql = "SELECT record FROM " + table() + " WHERE id = $1";
    Result result;
    locked([&](Connection &conn) { return conn.exec_prepared(sql, params, &result); });
    if (result.rows() == 0) return nb::none();
    nb::object record = decode_record(result, 0, 0);
    if (!PyDict_CheckExact(record.ptr())) raise_result_type("dict", record);
    return record;
}

// First the ids and row versions of the matching rows; then, in a second
// statement, the records of the rows this instance has not decoded in that
// version yet. A row changed between the two statements is returned as the
// second one read it; one deleted in between is left out.
nb::object PostgresVectorBackend::all_records(nb::handle tenant_id, nb::handle user_id, nb::handle session_id) {
    ScopeFilter scope(tenant_id, user_id, session_id);
    const std::string version = "xmin::text || '/' || ctid::text";
    std::string list_sql = "SELECT id, " + version + " FROM " + table() + scope.where();
    Result listed;
    locked([&](Connection &conn) { return conn.exec_prepared(list_sql, scope.params, &listed); });

    std::vector<std::string_view> stale;
    for (int row = 0; row < listed.rows(); ++row) {
        std::string_view id(listed.value(row, 0), listed.length(row, 0));
        if (!cache_.find(id, std::string_view(listed.value(row, 1), listed.length(row, 1)))) stale.push_back(id);
    }
    if (!stale.empty()) {
        std::string fetch_sql = "SELECT id, " + version + ", record FROM " + table() + " WHERE id = ANY($1)";
        Params params{Param{text_array(stale), false, kTextArrayOid}};
        Result fetched;
        locked([&](Connection &conn) { return conn.exec_prepared(fetch_sql, params, &fetched); });
        for (int row = 0; row < fetched.rows(); ++row)
            cache_.store(std::string(fetched.value(row, 0), fetched.length(row, 0)),
                         std::string(fetched.value(row, 1), fetched.length(row, 1)), decode_record(fetched, row, 2));
    }
    std::unordered_set<std::string_view> ids;
    nb::list records;
    for (int row = 0; row < listed.rows(); ++row) {
        std::string_view id(listed.value(row, 0), listed.length(row, 0));
        ids.insert(id);
        if (PyObject *record = cache_.find_any(id)) records.append(deep_copy(record));
    }
    if (scope.empty()) cache_.keep_only(ids);
    return records;
}

nb::object PostgresVectorBackend::stats(nb::handle tenant_id, nb::handle user_id, nb::handle session_id) {
    ScopeFilter scope(tenant_id, user_id, session_id);
    std::string sql = "SELECT count(*) FROM " + table() + scope.where();
    Result result;
    locked([&](Connection &conn) { return conn.exec_prepared(sql, scope.params, &result); });
    nb::object count = nb::steal(PyLong_FromString(result.value(0, 0), nullptr, 10));
    if (!count.is_valid()) throw nb::python_error();
    nb::dict out;
    out["count"] = count;
    return out;
}

}  // namespace kvl::sqlstore
