// Row writes: the upsert of add and add_batch, update, delete and clear.
#include <algorithm>
#include <unordered_set>

#include "backend.hpp"
#include "common/args.hpp"
#include "common/json_write.hpp"
#include "common/pyvalue.hpp"
#include "common/record_patch.hpp"
#include "common/vecmath.hpp"

namespace kvl::sqlstore {

namespace {

constexpr Oid kTextOid = 25;
constexpr Oid kJsonbOid = 3802;
constexpr size_t kRowsPerStatement = 500;  // 7 parameters a row, well under the protocol's 65,535

nb::object dict_item(nb::handle dict, const char *key) {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), nb::str(key).ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::none();
}

// A column value from a record value: text as it is, a number or a boolean
// in its JSON spelling (what the server's ->> gives for it), as the record's
// own JSON writes it whatever a subclass's __str__ says, None as NULL.
Param column_text(nb::handle value, const char *what) {
    if (value.is_none()) return Param{"", true, kTextOid};
    std::string text;
    if (PyUnicode_Check(value.ptr())) {
        text = utf8_of(value);
    } else if (PyBool_Check(value.ptr())) {
        text = value.ptr() == Py_True ? "true" : "false";
    } else if (PyLong_Check(value.ptr())) {
        json::append_int(text, value.ptr());
    } else if (PyFloat_Check(value.ptr())) {
        json::append_float(text, PyFloat_AS_DOUBLE(value.ptr()));
    } else {
        raise_result_type("str", value);
    }
    refuse_nul(text.data(), text.size(), what);
    return Param{std::move(text), false, kTextOid};
}

// The JSON text of a value for a jsonb parameter. The writer escapes a NUL
// as \u0000, which jsonb cannot store; it is refused here instead of by the
// server. Outside strings JSON text holds no backslash, so every backslash
// starts an escape.
std::string json_text(nb::handle value, const char *what) {
    std::string text;
    json::WriteOptions opts;
    opts.ensure_ascii = false;
    opts.allow_nan = false;  // the server's JSON parser refuses NaN and the infinities
    try {
        json::write(text, value, opts);
    } catch (nb::python_error &e) {
        // Only the writer's own refusals (a number JSON cannot spell, a
        // container inside itself); a subclass such as a text's
        // UnicodeEncodeError passes on as it is.
        if (Py_TYPE(e.value().ptr()) != (PyTypeObject *)PyExc_ValueError) throw;
        nb::raise_from(e, PyExc_ValueError, "%s cannot be stored: %s", what, nb::str(e.value()).c_str());
    }
    for (size_t i = text.find('\\'); i != std::string::npos; i = text.find('\\', i + 2))
        if (text.compare(i + 1, 5, "u0000") == 0) refuse_nul("", 1, what);
    return text;
}

// Vector parameters are cast to the column's type in the statement text.
Param vector_param(nb::handle embedding) {
    if (embedding.is_none()) return Param{"", true};
    return Param{vector_text(embedding, "embedding"), false};
}

// The seven values of a row, in column order, from one record.
struct Row {
    std::string id;
    Params params;
};

// `where` names the record's place in a batch ("records[2].") in errors.
Row row_of(nb::handle record, const std::string &where = "") {
    require_dict(record, "record");
    require_finite_record_vectors(record, where);
    PyObject *id = PyDict_GetItemWithError(record.ptr(), nb::str("id").ptr());
    if (!id) {
        if (PyErr_Occurred()) throw nb::python_error();
        PyErr_SetObject(PyExc_KeyError, nb::str("id").ptr());
        throw nb::python_error();
    }
    Row row;
    row.params.reserve(7);
    row.params.push_back(column_text(id, "id"));
    if (row.params[0].null) raise_result_type("str", nb::none());
    row.id = row.params[0].text;
    row.params.push_back(column_text(dict_item(record, "tenant_id"), "tenant_id"));
    row.params.push_back(column_text(dict_item(record, "user_id"), "user_id"));
    row.params.push_back(column_text(PostgresVectorBackend::session_id(record), "session_id"));
    row.params.push_back(column_text(dict_item(record, "summary"), "summary"));
    row.params.push_back(Param{json_text(record, "record"), false, kJsonbOid});
    row.params.push_back(vector_param(PostgresVectorBackend::embedding_or_none(record)));
    return row;
}

// What a write returns, for RecordCache::note_own: each row's id and the
// version it left.
const std::string kReturningVersion = " RETURNING id, xmin::text || '/' || ctid::text";

std::string upsert_sql(const std::string &table, size_t rows) {
    std::string sql = "INSERT INTO " + table + "(id, tenant_id, user_id, session_id, summary, record, embedding) VALUES ";
    for (size_t r = 0; r < rows; ++r) {
        sql += r ? ", (" : "(";
        for (size_t c = 1; c <= 7; ++c) sql += (c > 1 ? ", $" : "$") + std::to_string(r * 7 + c);
        sql += "::vector";
        sql += ")";
    }
    sql += " ON CONFLICT (id) DO UPDATE SET tenant_id = EXCLUDED.tenant_id, user_id = EXCLUDED.user_id, "
           "session_id = EXCLUDED.session_id, summary = EXCLUDED.summary, record = EXCLUDED.record, "
           "embedding = EXCLUDED.embedding" + kReturningVersion;
    return sql;
}

// The ids a write's errors name: five, then how many more.
std::string named_ids(const std::vector<std::string_view> &ids) {
    constexpr size_t kNamed = 5;
    std::string text = ids.size() == 1 ? "the id " : "the ids ";
    for (size_t i = 0; i < ids.size() && i < kNamed; ++i)
        text += (i ? ", '" : "'") + std::string(ids[i]) + "'";
    if (ids.size() > kNamed) text += " and " + std::to_string(ids.size() - kNamed) + " more";
    return text;
}

// A JSON string of UTF-8 text.
void append_json_string(std::string &out, std::string_view text) {
    static const char *const hex = "0123456789abcdef";
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
    out += '"';
}

// Whether the table holds each row as the upsert wrote it (its record; the
// other columns follow from it).
ReadBack upserts_read_back(const std::string &table, const std::vector<const Row *> &rows) {
    std::vector<std::string_view> ids;
    for (const Row *row : rows) ids.push_back(row->id);
    ReadBack read_back{named_ids(ids)};
    read_back.made = [&table, rows](Connection &conn, bool &made) -> std::optional<Failure> {
        std::string written = "{";
        for (const Row *row : rows) {
            if (written.size() > 1) written += ',';
            append_json_string(written, row->id);
            written += ':';
            written += row->params[5].text;
        }
        written += '}';
        Result held;
        if (auto f = conn.exec("SELECT count(*) FROM " + table + " AS t JOIN jsonb_each($1::jsonb) AS w(id, record) "
                               "ON t.id = w.id AND t.record = w.record",
                               {Param{std::move(written)}}, &held))
            return f;
        made = std::strtoull(held.value(0, 0), nullptr, 10) == rows.size();
        return std::nullopt;
    };
    return read_back;
}

}  // namespace

void PostgresVectorBackend::add(nb::handle record) {
    require_dict(record, "record");
    // The connection comes first, so an unreachable server is what a caller
    // hears about even for a record that is faulty as well.
    locked([](Connection &) -> std::optional<Failure> { return std::nullopt; }, Statements::write);
    Row row = row_of(record);
    std::string sql = upsert_sql(table(), 1);
    Result written;
    ReadBack read_back = upserts_read_back(table(), {&row});
    locked([&](Connection &conn) { return conn.exec_prepared(sql, row.params, &written); }, Statements::write,
           &read_back);
    note_own_writes(written);
    note_write_made();
}

// Every record is checked before anything is sent, and all of them are
// written in one transaction: a failure writes none. An id given twice keeps
// its last record, since one upsert cannot touch a row twice.
nb::object PostgresVectorBackend::add_batch(nb::handle records) {
    require_list(records, "records");
    std::vector<nb::object> items;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i)
        items.push_back(nb::borrow(PyList_GET_ITEM(records.ptr(), i)));
    if (items.empty()) return nb::int_(0);
    std::vector<Row> rows;
    rows.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) rows.push_back(row_of(items[i], "records[" + std::to_string(i) + "]."));
    std::vector<const Row *> last;
    std::unordered_set<std::string_view> seen;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (seen.insert(it->id).second) last.push_back(&*it);
    std::reverse(last.begin(), last.end());

    std::vector<std::pair<std::string, Params>> statements;
    for (size_t start = 0; start < last.size(); start += kRowsPerStatement) {
        size_t n = std::min(kRowsPerStatement, last.size() - start);
        Params params;
        params.reserve(n * 7);
        for (size_t r = start; r < start + n; ++r)
            for (const Param &p : last[r]->params) params.push_back(p);
        statements.emplace_back(upsert_sql(table(), n), std::move(params));
    }
    write_together(statements, upserts_read_back(table(), last));
    return nb::int_(items.size());
}

void PostgresVectorBackend::write_together(const std::vector<std::pair<std::string, Params>> &statements,
                                           const ReadBack &read_back) {
    std::vector<Result> written(statements.size());
    // Its transaction ends with the session unless its commit was made.
    locked(
        [&](Connection &conn) -> std::optional<Failure> {
            std::optional<Failure> failure = conn.exec("BEGIN", {});
            for (size_t i = 0; !failure && i < statements.size(); ++i)
                failure = conn.exec(statements[i].first, statements[i].second, &written[i]);
            if (failure) {
                // Never committed: rolled back, or ended with its session.
                failure->left = Failure::Left::nothing;
                conn.rollback_if_open();
                return failure;
            }
            return conn.exec("COMMIT", {});
        },
        Statements::write, &read_back);
    for (const Result &rows : written) note_own_writes(rows);
    note_write_made();
}

// The patch is merged into the stored record, and the scope, summary and
// vector columns the patch sets are set from the merged record in the same
// statement, so filters never see a row under its old scope. The others stay
// as they are: the columns, not the record, give a row another program
// wrote its scope.
bool PostgresVectorBackend::update(nb::handle memory_id, nb::handle fields) {
    std::string id = text_arg(memory_id, "memory_id");
    require_dict(fields, "fields");
    refuse_id_change(memory_id, fields);
    nb::object source = nb::borrow(PyDict_GetItemWithError(fields.ptr(), nb::str("source").ptr()));
    if (!source.is_valid() && PyErr_Occurred()) throw nb::python_error();
    if (source.is_valid()) session_id(fields);  // the same checks as add
    bool sets_embedding = PyDict_Contains(fields.ptr(), nb::str("embedding").ptr()) == 1;
    if (PyErr_Occurred()) throw nb::python_error();
    require_finite_record_vectors(fields, "", memory_id);
    Params params{Param{json_text(fields, "fields"), false, kJsonbOid}, Param{id, false, kTextOid}};
    auto column = [](const char *name, const char *key, const char *value) {
        return std::string(", ") + name + " = CASE WHEN $1 ? '" + key + "' THEN patched.record" + value + " ELSE target." +
               name + " END";
    };
    std::string sql = "UPDATE " + table() + " AS target SET record = patched.record" +
                      column("tenant_id", "tenant_id", "->>'tenant_id'") + column("user_id", "user_id", "->>'user_id'") +
                      column("session_id", "source", "->'source'->>'session_id'") +
                      column("summary", "summary", "->>'summary'");
    if (sets_embedding) {
        sql += ", embedding = $3::vector";
        params.push_back(vector_param(embedding_or_none(fields)));
    }
    sql += " FROM (SELECT id, record || $1 AS record FROM " + table() +
           " WHERE id = $2) AS patched WHERE target.id = patched.id RETURNING target.id, target.xmin::text || '/' || "
           "target.ctid::text";
    // Made when the stored record holds the patch; merged again, it changes nothing more.
    std::string held_sql = "SELECT (record || $1) = record FROM " + table() + " WHERE id = $2";
    ReadBack read_back{named_ids({id}), true, [&](Connection &conn, bool &made) -> std::optional<Failure> {
                           Result held;
                           if (auto f = conn.exec(held_sql, {params[0], params[1]}, &held)) return f;
                           made = held.rows() == 1 && held.value(0, 0)[0] == 't';
                           return std::nullopt;
                       }};
    return rows_changed(sql, params, read_back) > 0;
}

void PostgresVectorBackend::patch_records(nb::handle patches) {
    require_list(patches, "patches");
    nb::object items = nb::steal(PySequence_List(patches.ptr()));  // held: nothing below sees the list change
    if (!items.is_valid()) throw nb::python_error();
    const std::string dropped = "ARRAY(SELECT jsonb_array_elements_text(";
    std::vector<std::pair<std::string, Params>> statements;
    std::vector<std::string_view> ids;
    for (nb::handle item : items) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 3) raise_result_type("tuple", item);
        nb::handle memory_id = PyTuple_GET_ITEM(item.ptr(), 0), fields = PyTuple_GET_ITEM(item.ptr(), 1),
                   removed = PyTuple_GET_ITEM(item.ptr(), 2);
        std::string id = text_arg(memory_id, "memory_id");
        require_dict(fields, "fields");
        require_list(removed, "removed");
        refuse_id_change(memory_id, fields);
        require_finite_record_vectors(fields, "", memory_id);
        bool sets_embedding = PyDict_Contains(fields.ptr(), nb::str("embedding").ptr()) == 1;
        if (PyErr_Occurred()) throw nb::python_error();
        Params params{Param{json_text(fields, "fields"), false, kJsonbOid}, Param{id, false, kTextOid},
                      Param{json_text(removed, "removed"), false, kJsonbOid}};
        if (sets_embedding) params.push_back(vector_param(embedding_or_none(fields)));
        statements.emplace_back("UPDATE " + table() + " SET record = (record || $1) - " + dropped + "$3))" +
                                    (sets_embedding ? ", embedding = $4::vector" : "") + " WHERE id = $2" +
                                    kReturningVersion,
                                std::move(params));
    }
    if (statements.empty()) return;
    for (const auto &statement : statements) ids.push_back(statement.second[1].text);
    // Made when every stored record holds its patch: patched again, it changes nothing more.
    ReadBack read_back{named_ids(ids), true, [&](Connection &conn, bool &made) -> std::optional<Failure> {
                           // id -> {"set": fields, "drop": keys}, made only when an answer was lost.
                           std::string wanted = "{";
                           for (const auto &[sql, params] : statements) {
                               if (wanted.size() > 1) wanted += ',';
                               append_json_string(wanted, params[1].text);
                               wanted += ":{\"set\":" + params[0].text + ",\"drop\":" + params[2].text + "}";
                           }
                           wanted += '}';
                           Result held;
                           if (auto f = conn.exec("SELECT count(*) FROM " + table() + " AS t JOIN jsonb_each($1::jsonb) "
                                                  "AS w(id, patch) ON t.id = w.id WHERE ((t.record || (w.patch->'set')) - " +
                                                      dropped + "w.patch->'drop'))) = t.record",
                                                  {Param{wanted}}, &held))
                               return f;
                           made = std::strtoull(held.value(0, 0), nullptr, 10) == statements.size();
                           return std::nullopt;
                       }};
    write_together(statements, read_back);
}

// A deletion is made when none of the rows it deletes is left.
ReadBack PostgresVectorBackend::deletion_read_back(std::string rows, const std::string &where, const Params &params) {
    return ReadBack{std::move(rows), true, [this, where, &params](Connection &conn, bool &made) -> std::optional<Failure> {
                        Result left;
                        if (auto f = conn.exec("SELECT EXISTS (SELECT 1 FROM " + table() + where + ")", params, &left))
                            return f;
                        made = left.value(0, 0)[0] == 'f';
                        return std::nullopt;
                    }};
}

bool PostgresVectorBackend::remove(nb::handle memory_id) {
    Params params{Param{text_arg(memory_id, "memory_id"), false, kTextOid}};
    return rows_changed("DELETE FROM " + table() + " WHERE id = $1 RETURNING id", params,
                        deletion_read_back(named_ids({params[0].text}), " WHERE id = $1", params)) > 0;
}

long long PostgresVectorBackend::rows_changed(const std::string &sql, const Params &params,
                                              const ReadBack &read_back) {
    Result written;
    locked([&](Connection &conn) { return conn.exec_prepared(sql, params, &written); }, Statements::write,
           &read_back);
    note_own_writes(written);
    note_write_made();
    return written.rows();
}

void PostgresVectorBackend::clear(nb::handle tenant_id, nb::handle user_id, nb::handle session_id) {
    ScopeFilter scope(tenant_id, user_id, session_id);
    rows_changed("DELETE FROM " + table() + scope.where() + " RETURNING id", scope.params,
                 deletion_read_back("the rows of its scope", scope.where(), scope.params));
}

}  // namespace kvl::sqlstore
