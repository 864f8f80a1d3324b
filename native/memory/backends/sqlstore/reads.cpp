// Reads: get, all_records and stats. Rows are fetched under the connection
// lock; records are decoded after it is released, each into a fresh dict.
#include "backend.hpp"
#include "common/args.hpp"
#include "common/json_copy.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/stored_record.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

namespace kvl::sqlstore {

namespace {

nb::object column_text(const Result &result, int row, int col) {
    if (result.is_null(row, col)) return nb::none();
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(result.value(row, col), result.length(row, col), "strict"));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

// `record` (a mapping only this call holds) with `key` reading as the
// column's value; true when it read otherwise.
bool take_column(nb::handle record, const char *key, nb::handle column) {
    PyObject *held = PyDict_GetItemString(record.ptr(), key);
    if (column.is_none()) {
        if (!held) return false;
        if (PyDict_DelItemString(record.ptr(), key) < 0) throw nb::python_error();
        return true;
    }
    if (held && PyUnicode_Check(held) && PyUnicode_Compare(held, column.ptr()) == 0) return false;
    if (PyDict_SetItemString(record.ptr(), key, column.ptr()) < 0) throw nb::python_error();
    return true;
}

}  // namespace

nb::object decode_record(const Result &result, int row, int col, int id_col) {
    try {
        return json::loads_utf8(result.value(row, col), result.length(row, col));
    } catch (nb::python_error &e) {
        // Another program may have stored what this reader cannot take (a
        // number of 5,000 digits, say): the error names the row.
        nb::object cause = nb::borrow(e.value());
        nb::object id_text = row_id(result, row, id_col);
        PyErr_Format(PyExc_ValueError, "the stored record %R cannot be read: %S", id_text.ptr(), cause.ptr());
        PyObject *error = PyErr_GetRaisedException();
        PyException_SetCause(error, Py_NewRef(cause.ptr()));
        PyException_SetContext(error, Py_NewRef(cause.ptr()));
        PyErr_SetRaisedException(error);
        throw nb::python_error();
    }
}

nb::object row_id(const Result &result, int row, int id_col) {
    std::string id = result.text(row, id_col);
    nb::object id_text = nb::steal(PyUnicode_DecodeUTF8(id.data(), (Py_ssize_t)id.size(), "replace"));
    if (!id_text.is_valid()) throw nb::python_error();
    return id_text;
}

nb::object PostgresVectorBackend::read_row(const Result &result, int row, int col, int id_col, int scope_col,
                                           bool lenient) {
    nb::object id = row_id(result, row, id_col);
    // Named only for a warning: most rows need none, and this runs per hit.
    auto where = [&] { return nb::str("Table {}").format(table_text); };
    nb::object record;
    try {
        record = decode_record(result, row, col, id_col);
    } catch (nb::python_error &e) {
        if (!lenient || !e.matches(PyExc_ValueError)) throw;
        warn_once(nb::str("{}: {}; reads pass it over").format(where(), e.value()));
        return nb::object();
    }
    if (!PyDict_Check(record.ptr())) {
        warn_once(nb::str("{}: the row {!r} holds no record ({}); reads pass it over")
                      .format(where(), id, nb::str(Py_TYPE(record.ptr())->tp_name)));
        return nb::object();
    }
    // The row's id and scope columns are what deletions, counts and scoped
    // listings go by: the record reads as they say.
    std::vector<nb::object> odd;
    bool by_column = take_column(record, "id", id);
    if (scope_col >= 0) {
        by_column |= take_column(record, "tenant_id", column_text(result, row, scope_col));
        by_column |= take_column(record, "user_id", column_text(result, row, scope_col + 1));
        nb::object session = column_text(result, row, scope_col + 2);
        PyObject *source = PyDict_GetItemString(record.ptr(), "source");
        if (source && PyDict_Check(source)) {
            nb::object copy = nb::steal(PyDict_Copy(source));
            if (!copy.is_valid()) throw nb::python_error();
            if (take_column(copy, "session_id", session)) {
                record["source"] = copy;
                by_column = true;
            }
        } else if (!session.is_none()) {
            nb::dict made;
            made["session_id"] = session;
            record["source"] = made;
            by_column = true;
        }
    }
    nb::object read = stored_record::readable(record, odd);
    if (by_column)
        warn_once(nb::str("{}: record {!r} differs from its row's id or scope columns; reads take the columns'")
                      .format(where(), id));
    if (!odd.empty()) warn_once(stored_record::odd_fields_message(where(), id, odd));
    return read;
}

void PostgresVectorBackend::warn_once(nb::handle message) {
    static const Logger log("korvel.memory.backends.sqlstore");
    TextBytes text(message, TextBytes::Form::escaped);
    if (!warned_.insert(std::string(text.view())).second) return;
    log.warning("%s", message);
}

nb::object PostgresVectorBackend::get(nb::handle memory_id) {
    Params params{Param{text_arg(memory_id, "memory_id")}};
    std::string sql = "SELECT record, id, tenant_id, user_id, session_id FROM " + table() + " WHERE id = $1";
    Result result;
    locked([&](Connection &conn) { return conn.exec_prepared(sql, params, &result); });
    if (result.rows() == 0) return nb::none();
    // A record that cannot be read at all stays an error: taking it for no
    // record would let a save of the same id replace it.
    nb::object record = read_row(result, 0, 0, 1, 2, false);
    return record.is_valid() ? record : nb::none();
}

namespace {

// Every listing statement reads its own snapshot: `low`, the oldest
// transaction still running, and `top`, the next one to start.
const std::string kSnapshot =
    "WITH snap AS (SELECT pg_snapshot_xmin(s)::text::bigint AS low, pg_snapshot_xmax(s)::text::bigint AS top, "
    "pg_snapshot_xmax(s)::xid AS top_xid FROM pg_current_snapshot() AS s) ";
// The 32-bit transaction id of row t's version, widened to the latest 64-bit
// id below `top` that it can stand for.
const std::string kWritten = "snap.top - 1 - ((snap.top - 1 - t.xmin::text::bigint + 4294967296) % 4294967296)";
// Whether row t's version may have been written by a transaction at least
// as young as $n, in the check's cheaper terms: age() counts back from the
// statement's latest transaction id, `now`, and `top` is age(top_xid) behind
// it, so the test reads age(xmin) <= now - $n. A version too old for age()'s
// 32 bits wraps to any value, but then $n is at least as old and the bound
// exceeds every age: such a check always finds a change.
std::string written_since(size_t n) {
    return "age(t.xmin) <= (SELECT top - $" + std::to_string(n) + " + age(top_xid) FROM snap)";
}
const std::string kVersion = "t.xmin::text || '/' || t.ctid::text";

uint64_t number(const Result &result, int row, int col) { return std::strtoull(result.value(row, col), nullptr, 10); }

}  // namespace

// When the scope was listed before, one aggregate tells whether it still
// holds exactly the listed row versions, and the listing is reused. Else the
// ids and row versions of the matching rows are listed; then, in a second
// statement, the records of the rows whose cached version is not current
// are fetched. A row changed between the two statements is returned as the
// second one read it (the next call lists again, as it is newer than the
// listing); one deleted in between is left out.
nb::list PostgresVectorBackend::listed_records(const ScopeFilter &scope) {
    const std::string &t = table();
    std::string key = scope.key();
    if (RecordCache::Listing *known = cache_.listing(key)) {
        nb::list records = known->records;
        uint64_t generation = known->generation;
        long long count = known->count;
        Params params = scope.params;
        params.push_back(Param{std::to_string(known->seen)});
        std::string check_sql = kSnapshot + "SELECT count(*), count(*) FILTER (WHERE " + written_since(params.size()) +
                                "), (SELECT low FROM snap) FROM " + t + " AS t" + scope.where();
        Result checked;
        uint64_t checked_generation = 0;
        locked([&](Connection &conn) {
            checked_generation = conn_generation_;
            return conn.exec_prepared(check_sql, params, &checked);
        });
        RecordCache::Listing *still = cache_.listing(key);
        if (still && still->records.is(records) && checked_generation == generation &&
            std::atoll(checked.value(0, 0)) == count && std::atoll(checked.value(0, 1)) == 0) {
            still->seen = std::max(still->seen, number(checked, 0, 2));
            return records;
        }
    }

    std::string list_sql =
        kSnapshot + "SELECT t.id, " + kVersion + ", " + kWritten + ", snap.low FROM " + t + " AS t, snap" + scope.where();
    Result listed;
    uint64_t generation = 0;
    locked([&](Connection &conn) {
        generation = conn_generation_;
        return conn.exec_prepared(list_sql, scope.params, &listed);
    });
    uint64_t seen = listed.rows() ? number(listed, 0, 3) : 0;
    std::vector<std::string_view> stale;
    bool changed = false;  // by another writer
    for (int row = 0; row < listed.rows(); ++row) {
        std::string_view id(listed.value(row, 0), listed.length(row, 0));
        std::string_view version(listed.value(row, 1), listed.length(row, 1));
        if (cache_.confirm(id, version, number(listed, row, 2), seen)) continue;
        stale.push_back(id);
        if (!cache_.take_own(id, version)) changed = true;
    }
    if (!stale.empty()) {
        // Still in the scope: a row moved out of it since the listing is
        // left out rather than returned under its new scope.
        std::string fetch_sql = kSnapshot + "SELECT t.id, " + kVersion +
                                ", snap.low, t.record, t.tenant_id, t.user_id, t.session_id FROM " + t +
                                " AS t, snap WHERE t.id = ANY($1)" + scope.and_clauses(2);
        Params params{Param{text_array(stale), false, kTextArrayOid}};
        params.insert(params.end(), scope.params.begin(), scope.params.end());
        Result fetched;
        locked([&](Connection &conn) { return conn.exec_prepared(fetch_sql, params, &fetched); });
        // A row that holds no readable record is cached as None and listed
        // by no one.
        for (int row = 0; row < fetched.rows(); ++row) {
            nb::object record = read_row(fetched, row, 3, 0, 4, true);
            cache_.store(std::string(fetched.value(row, 0), fetched.length(row, 0)),
                         std::string(fetched.value(row, 1), fetched.length(row, 1)), number(fetched, row, 2),
                         record.is_valid() ? record : nb::none());
        }
    }
    std::unordered_set<std::string_view> ids;
    nb::list records;
    std::vector<std::string> listed_ids;
    listed_ids.reserve((size_t)listed.rows());
    for (int row = 0; row < listed.rows(); ++row) {
        std::string_view id(listed.value(row, 0), listed.length(row, 0));
        ids.insert(id);
        listed_ids.emplace_back(id);
        PyObject *record = cache_.find_any(id);
        if (record && record != Py_None) records.append(nb::handle(record));
    }
    // Rows gone from the scope since it was last listed, or from the table.
    std::vector<std::string> gone;
    if (RecordCache::Listing *before = cache_.listing(key))
        for (const std::string &id : before->ids)
            if (!ids.count(id)) gone.push_back(id);
    if (scope.empty())
        for (std::string &id : cache_.keep_only(ids)) gone.push_back(std::move(id));
    for (const std::string &id : gone)
        if (!cache_.take_own(id, "")) changed = true;
    if (changed) ++changes_seen_;
    cache_.store_listing(key, RecordCache::Listing{generation, listed.rows(), seen, records, std::move(listed_ids)});
    return records;
}

uint64_t PostgresVectorBackend::check_for_changes() {
    listed_records(ScopeFilter(nb::none(), nb::none(), nb::none()));
    return changes_seen_;
}

void PostgresVectorBackend::note_own_writes(const Result &rows) {
    for (int row = 0; row < rows.rows(); ++row)
        cache_.note_own(rows.text(row, 0), rows.columns() > 1 ? rows.text(row, 1) : std::string());
}

nb::object PostgresVectorBackend::all_records(nb::handle tenant_id, nb::handle user_id, nb::handle session_id) {
    nb::list listed = listed_records(ScopeFilter(tenant_id, user_id, session_id));
    nb::list copies;
    for (nb::handle record : listed) copies.append(json::deep_copy(record));
    return copies;
}

nb::object PostgresVectorBackend::shared_records(nb::handle tenant_id, nb::handle user_id, nb::handle session_id) {
    nb::list listed = listed_records(ScopeFilter(tenant_id, user_id, session_id));
    nb::object lent = nb::steal(PyList_GetSlice(listed.ptr(), 0, PyList_GET_SIZE(listed.ptr())));
    if (!lent.is_valid()) throw nb::python_error();
    return lent;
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
