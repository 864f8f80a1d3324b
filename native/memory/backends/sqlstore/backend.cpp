// Construction, the schema, and the connection context every statement runs in.
#include "backend.hpp"
#include "common/pyimport.hpp"

#include <unistd.h>

#include <algorithm>

#include "common/args.hpp"
#include "common/pyvalue.hpp"
#include "common/pyfloat.hpp"
#include "common/vecmath.hpp"

namespace kvl::sqlstore {

namespace {

// Words the server never takes as an unquoted table name (its reserved and
// type-or-function keywords).
constexpr const char *kReservedWords[] = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric", "authorization", "binary",
    "both", "case", "cast", "check", "collate", "collation", "column", "concurrently", "constraint", "create",
    "cross", "current_catalog", "current_date", "current_role", "current_schema", "current_time",
    "current_timestamp", "current_user", "default", "deferrable", "desc", "distinct", "do", "else", "end",
    "except", "false", "fetch", "for", "foreign", "freeze", "from", "full", "grant", "group", "having", "ilike",
    "in", "initially", "inner", "intersect", "into", "is", "isnull", "join", "lateral", "leading", "left", "like",
    "limit", "localtime", "localtimestamp", "natural", "not", "notnull", "null", "offset", "on", "only", "or",
    "order", "outer", "overlaps", "placing", "primary", "references", "returning", "right", "select",
    "session_user", "similar", "some", "symmetric", "system_user", "table", "tablesample", "then", "to",
    "trailing", "true", "union", "unique", "user", "using", "variadic", "verbose", "when", "where", "window",
    "with"};

// The server cuts names at 63 bytes; the index names add "_scope" to the
// table's, and must stay whole and apart.
constexpr size_t kMaxTableNameBytes = 63 - 6;

[[noreturn]] void refuse_table_name(nb::handle name, const char *why) {
    PyErr_Format(PyExc_ValueError, "Invalid table name %R%s", name.ptr(), why);
    throw nb::python_error();
}

// pgvector's types, in the schema the extension was made in: a table's row
// type takes the table's name, and would clash with one of them or hide it.
constexpr const char *kExtensionTypes[] = {"vector", "halfvec", "sparsevec"};

// Why a character cannot stand in an unquoted table name, or null when it can.
nb::object character_fault(Py_UCS4 c) {
    if (c == '_' || Py_UNICODE_ISALNUM(c)) return nb::object();
    nb::object character = nb::steal(PyUnicode_FromOrdinal((int)c));
    if (!character.is_valid()) throw nb::python_error();
    nb::object category = kvl::import_module("unicodedata").attr("category")(character);
    if (utf8_of(category)[0] == 'M')
        return nb::str(": U+{:04X} is a combining mark; write the name with composed characters (NFC), so that "
                       "it names one table however it is typed")
            .format(nb::int_((long)c));
    return nb::str(": only letters, digits and underscores may stand in it, not {!r}").format(character);
}

// Letters, digits (any script) and underscores, at least one of them not an
// underscore: the name is written unquoted into every statement. It must also
// name this table alone: written one way only (composed, NFC), not cut short
// by the server, not one of its keywords, not in the system catalogs' pg_
// name space, and not the name of a type the table needs.
void check_table_name(nb::handle name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n == 0) refuse_table_name(name, ": it is empty");
    int kind = PyUnicode_KIND(name.ptr());
    const void *data = PyUnicode_DATA(name.ptr());
    bool any = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        nb::object fault = character_fault(c);
        if (fault.is_valid()) refuse_table_name(name, utf8_of(fault).c_str());
        any = any || c != '_';
    }
    if (!any) refuse_table_name(name, ": it needs a letter or a digit besides underscores");
    // Unquoted, the server reads a leading ASCII digit as a number.
    Py_UCS4 first = PyUnicode_READ(kind, data, 0);
    if (first >= '0' && first <= '9') refuse_table_name(name, ": it begins with a digit");
    if (!truthy(kvl::import_module("unicodedata").attr("is_normalized")("NFC", name)))
        refuse_table_name(name, ": it is not written with composed characters (NFC), so the same name typed "
                                "another way would name another table");
    std::string folded = utf8_of(name);
    if (folded.size() > kMaxTableNameBytes)
        refuse_table_name(name, ": longer than 57 bytes (PostgreSQL cuts names at 63, and the index names add 6)");
    // Unquoted names fold ASCII letters only.
    for (char &c : folded)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (folded.compare(0, 3, "pg_") == 0) refuse_table_name(name, ": names beginning with pg_ belong to the server");
    for (const char *word : kReservedWords)
        if (folded == word) refuse_table_name(name, ": a reserved word of PostgreSQL");
    for (const char *type : kExtensionTypes)
        if (folded == type)
            refuse_table_name(name, ": the name of a pgvector type, which the table's row type (named like the "
                                    "table) would clash with or hide");
}

// The longest time limit the server takes (its settings are 32-bit
// milliseconds); a longer one is held to it rather than wrapped around.
constexpr int64_t kLongestLimitMs = 2147483647;

// Whole milliseconds of a number of seconds, rounded, within the server's
// range; a positive time below a millisecond is one.
int64_t seconds_to_ms(double seconds) {
    if (!(seconds > 0)) return 0;
    if (seconds >= kLongestLimitMs / 1000.0) return kLongestLimitMs;
    return std::max<int64_t>(1, (int64_t)(seconds * 1000.0 + 0.5));
}

// The value to give the session's limit `name`: ours, the parameter `ours`
// (milliseconds), unless the session already has a shorter one (from the
// DSN's options, the role's or the database's settings). That one is kept:
// whoever set it wants to know sooner.
std::string shorter_limit(const char *name, const char *ours) {
    return std::string("(SELECT CASE WHEN setting::bigint BETWEEN 1 AND ") + ours + "::bigint THEN setting ELSE " +
           ours + " END FROM pg_settings WHERE name = '" + name + "')";
}

// Runs `change` in a transaction that holds a lock of the database named
// after `what`, with no time limit on the server. Sessions that find the same
// piece missing at once would each create it, and the server's catalogs let
// only one of them through: the others fail. Under the lock, a later one
// finds it made.
template <typename Change>
std::optional<Failure> change_schema(Connection &conn, const std::string &what, Change &&change) {
    std::optional<Failure> failure = conn.exec("BEGIN", {});
    if (!failure) failure = conn.exec("SET LOCAL statement_timeout = 0", {});
    if (!failure) failure = conn.exec("SET LOCAL lock_timeout = 0", {});
    if (!failure)
        failure = conn.exec("SELECT pg_advisory_xact_lock(hashtextextended('korvel schema ' || $1, 0))",
                            {Param{what}});
    if (!failure) failure = change();
    if (!failure) failure = conn.exec("COMMIT", {});
    if (failure) conn.rollback_if_open();
    return failure;
}

struct ParsedDsn {
    Redactor redact;
    std::string shown;  // key=value form, secrets masked
    int64_t connect_ms = -1;  // connect_timeout when given
};

// Reads the connection string with libpq's own parser (key=value or URI,
// percent-encoding included), so every form's passwords are known for
// redaction. A string it cannot parse may hold a password anywhere, so its
// report, which quotes the string, is withheld.
ParsedDsn parse_dsn(const std::string &dsn) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(dsn.c_str(), &error);
    if (!options) {
        PQfreemem(error);
        raise_database_error("invalid connection string: libpq cannot read it (its report is withheld, as it quotes "
                             "the string, which may hold a password)",
                             nullptr, true);
    }
    ParsedDsn parsed;
    std::vector<std::string> secrets;
    for (PQconninfoOption *o = options; o->keyword; ++o) {
        if (!o->val) continue;
        bool secret = o->dispchar && o->dispchar[0] == '*';
        if (secret) secrets.emplace_back(o->val);
        if (!parsed.shown.empty()) parsed.shown += ' ';
        parsed.shown += std::string(o->keyword) + "=" + (secret ? std::string("********") : conninfo_value(o->val));
        if (std::string(o->keyword) == "connect_timeout")
            parsed.connect_ms = seconds_to_ms(std::strtod(o->val, nullptr));
    }
    PQconninfoFree(options);
    parsed.redact = Redactor(dsn, secrets);
    return parsed;
}

}  // namespace

std::string text_arg(nb::handle value, const char *name) {
    require_str(value, name);
    std::string text = utf8_of(value);
    refuse_nul(text.data(), text.size(), name);
    return text;
}

std::string text_array(const std::vector<std::string_view> &items) {
    std::string text = "{";
    for (std::string_view item : items) {
        text += text.size() > 1 ? ",\"" : "\"";
        for (char c : item) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    text += '}';
    return text;
}

std::string vector_text(nb::handle values, const char *what) {
    if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) raise_result_type("list", values);
    nb::object items = nb::steal(PySequence_Fast(values.ptr(), what));
    if (!items.is_valid()) throw nb::python_error();
    std::string text = "[";
    // Each element is converted while the list is re-read, so an element's
    // __float__ that changes the list cannot make this read past its end.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
        nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i));
        if (PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr())) raise_result_type("float", item);
        double value = float_arg(item);
        require_finite(value, what);
        if (i) text += ',';
        append_float_repr(text, value, true);
    }
    text += ']';
    return text;
}

PostgresVectorBackend::PostgresVectorBackend(nb::handle dsn, int64_t embedding_dim, nb::handle table, bool reset,
                                             double timeout)
    : dim(embedding_dim) {
    require_str(dsn, "dsn");
    require_str(table, "table");
    if (!(timeout >= 0)) {
        PyErr_SetString(PyExc_ValueError, "timeout must be a number of seconds, 0 for no limit");
        throw nb::python_error();
    }
    dsn_ = utf8_of(dsn);
    check_table_name(table);
    table_text = nb::borrow(table);
    table_ = utf8_of(table);
    refuse_nul(dsn_.data(), dsn_.size(), "dsn");
    ParsedDsn parsed = parse_dsn(dsn_);
    redact_ = std::move(parsed.redact);
    dsn_shown_ = std::move(parsed.shown);
    int64_t timeout_ms = seconds_to_ms(timeout);
    limits_.connect_ms = parsed.connect_ms > 0 ? parsed.connect_ms : timeout_ms;
    if (timeout_ms > 0) {
        // The server gives up first and keeps the connection; the client's own
        // bound covers a server that does not answer at all.
        statement_timeout_ = std::to_string(timeout_ms);
        // A wait for a lock that another session holds ends a little sooner,
        // so that its error says what the statement waited for.
        lock_timeout_ = std::to_string(std::max<int64_t>(1, timeout_ms * 9 / 10));
        limits_.statement_ms = timeout_ms + std::min<int64_t>(timeout_ms, 2000);
    }
    prepare_schema(reset);
}

PostgresVectorBackend::~PostgresVectorBackend() { drop_connection(); }

void PostgresVectorBackend::drop_connection() {
    // A copy inherited through fork is not this process's to close.
    if (conn_ && conn_pid_.load() != (long)getpid()) conn_->abandon();
    conn_.reset();
}

std::optional<Failure> PostgresVectorBackend::ensure_connection() {
    if (conn_) {
        if (conn_pid_.load() != (long)getpid()) {
            drop_connection();
        } else if (!conn_->usable()) {
            // Another thread's hold of the write lock goes with this session.
            if (hold_owner_.load() != std::thread::id() && hold_generation_ == conn_generation_ && hold_lost_.empty())
                hold_lost_ = conn_->closed_reason();
            drop_connection();
        }
    }
    if (conn_) return std::nullopt;
    Failure failure;
    // TCP keepalives notice a peer that vanished; the connection string may
    // set its own.
    static const std::vector<std::pair<const char *, const char *>> defaults = {
        {"keepalives", "1"}, {"keepalives_idle", "30"}, {"keepalives_interval", "10"}, {"keepalives_count", "3"}};
    std::unique_ptr<Connection> fresh =
        Connection::open(dsn_, defaults, redact_, limits_, failure);
    if (!fresh) return failure;
    if (!ext_ensured_.load()) {
        // Only a missing extension is created: a role that may not create
        // one works on a database that has it.
        Result present;
        if (auto f = fresh->exec("SELECT 1 FROM pg_extension WHERE extname = 'vector'", {}, &present)) return f;
        if (present.rows() == 0)
            if (auto f = change_schema(*fresh, "extension vector",
                                       [&] { return fresh->exec("CREATE EXTENSION IF NOT EXISTS vector", {}); }))
                return f;
        ext_ensured_.store(true);
    }
    // The vector type's OID lets query vectors travel as pgvector values.
    // The vector literal loads pgvector's library while the statement is
    // parsed, so the settings it defines can be asked for: iterative scans
    // came with pgvector 0.8, and older versions refuse the unknown name.
    Result setup;
    // The session's index search settings are the ones most searches want
    // (search.cpp), so those need no exchange of their own.
    Params settings{Param{statement_timeout_}, Param{std::to_string(kMinEfSearch)}, Param{lock_timeout_}};
    static const std::string statement =
        "SELECT 'vector'::regtype::oid, '[1]'::vector IS NOT NULL, "
        "current_setting('hnsw.iterative_scan', true) IS NOT NULL, "
        "CASE WHEN $1 <> '' THEN set_config('statement_timeout', " + shorter_limit("statement_timeout", "$1") +
        ", false) END, "
        "set_config('hnsw.ef_search', $2, false), "
        "CASE WHEN current_setting('hnsw.iterative_scan', true) IS NOT NULL "
        "THEN set_config('hnsw.iterative_scan', 'strict_order', false) END, "
        "(SELECT backend_start::text FROM pg_stat_activity WHERE pid = pg_backend_pid()), "
        "CASE WHEN $3 <> '' THEN set_config('lock_timeout', " + shorter_limit("lock_timeout", "$3") + ", false) END";
    if (auto f = fresh->exec(statement, settings, &setup))
        return f;
    fresh->session.started = setup.text(0, 6);
    fresh->vector_type = (Oid)std::strtoul(setup.value(0, 0), nullptr, 10);
    fresh->iterative_scan = setup.value(0, 2)[0] == 't';
    conn_ = std::move(fresh);
    ++conn_generation_;
    conn_pid_.store((long)getpid());
    return std::nullopt;
}

namespace {

// What an existing table is made of, read from the catalogs.
struct TableShape {
    std::string folded;  // the name as the server reads it unquoted
    bool exists = false;
    std::string kind;  // pg_class.relkind
    std::vector<std::pair<std::string, std::string>> columns;  // name, type
    std::vector<std::string> indexes;  // each index's method, then its columns and their operator classes
    bool id_key = false;  // a unique index on id alone, for the upsert's ON CONFLICT (id)
    // The relations in the table's schema that bear the index names derived
    // from it, and whether each is an index of this table.
    std::vector<std::pair<std::string, bool>> taken;
};

// The indexes the table needs, told by what they are rather than by name:
// the derived name may belong to another relation, and the index then has
// another name.
const char *const kScopeIndex = "btree tenant_id text_ops user_id text_ops session_id text_ops";
const char *const kVectorIndex = "hnsw embedding vector_cosine_ops";

// The table resolves as the unquoted name does in every statement: folded
// and looked up along the search path; a new one is made in the current
// schema.
const char *const kShapeSql =
    "SELECT 'folded', (parse_ident($1))[1], '' "
    "UNION ALL SELECT 'kind', c.relkind::text, '' FROM pg_class c WHERE c.oid = to_regclass($1) "
    "UNION ALL SELECT 'column', a.attname::text, format_type(a.atttypid, NULL) FROM pg_attribute a "
    "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped "
    "UNION ALL SELECT 'index', i.relname::text, m.amname || ' ' || (SELECT string_agg(a.attname || ' ' || "
    "o.opcname, ' ' ORDER BY k.n) FROM unnest(x.indkey::int2[], x.indclass::oid[]) WITH ORDINALITY AS k(attnum, "
    "opclass, n) JOIN pg_attribute a ON a.attrelid = x.indrelid AND a.attnum = k.attnum "
    "JOIN pg_opclass o ON o.oid = k.opclass) FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
    "JOIN pg_am m ON m.oid = i.relam WHERE x.indrelid = to_regclass($1) AND x.indpred IS NULL "
    "AND x.indexprs IS NULL "
    "UNION ALL SELECT 'taken', c.relname::text, (x.indrelid IS NOT NULL)::text FROM pg_class c "
    "LEFT JOIN pg_index x ON x.indexrelid = c.oid AND x.indrelid = to_regclass($1) "
    "WHERE c.relname IN ((parse_ident($1))[1] || '_scope', (parse_ident($1))[1] || '_emb') "
    "AND c.relnamespace = COALESCE((SELECT relnamespace FROM pg_class WHERE oid = to_regclass($1)), "
    "to_regnamespace(current_schema())) "
    "UNION ALL SELECT 'id key', '', '' FROM pg_index x JOIN pg_attribute a ON a.attrelid = x.indrelid "
    "AND a.attnum = x.indkey[0] WHERE x.indrelid = to_regclass($1) AND x.indisunique AND x.indnkeyatts = 1 "
    "AND x.indpred IS NULL AND x.indexprs IS NULL AND a.attname = 'id'";

TableShape shape_of(const Result &rows) {
    TableShape shape;
    for (int r = 0; r < rows.rows(); ++r) {
        std::string what = rows.text(r, 0);
        if (what == "folded") {
            shape.folded = rows.text(r, 1);
        } else if (what == "kind") {
            shape.exists = true;
            shape.kind = rows.text(r, 1);
        } else if (what == "column") {
            shape.columns.emplace_back(rows.text(r, 1), rows.text(r, 2));
        } else if (what == "index") {
            if (!rows.is_null(r, 2)) shape.indexes.push_back(rows.text(r, 2));
        } else if (what == "taken") {
            shape.taken.emplace_back(rows.text(r, 1), rows.text(r, 2) == "true");
        } else {
            shape.id_key = true;
        }
    }
    return shape;
}

// What keeps an existing table from serving as the memory table, or "".
// A missing tenant_id column is not among them: tables of the first schema
// lack it, and it is added.
std::string shape_faults(const TableShape &shape) {
    if (shape.kind == "i" || shape.kind == "I") return "it is an index";
    if (shape.kind != "r" && shape.kind != "p") return "it is not a table";
    static const std::pair<const char *, const char *> wanted[] = {
        {"id", "text"},      {"tenant_id", "text"}, {"user_id", "text"},  {"session_id", "text"},
        {"summary", "text"}, {"record", "jsonb"},   {"embedding", "vector"}};
    std::string faults;
    auto add = [&](const std::string &fault) { faults += (faults.empty() ? "" : "; ") + fault; };
    for (const auto &[name, type] : wanted) {
        auto it = std::find_if(shape.columns.begin(), shape.columns.end(),
                               [&](const auto &c) { return c.first == name; });
        if (it == shape.columns.end()) {
            if (std::string(name) != "tenant_id") add(std::string("no column ") + name);
        } else if (it->second != type) {
            add(std::string("column ") + name + " is " + it->second + ", not " + type);
        }
    }
    if (faults.empty() && !shape.id_key) add("id is not its primary key");
    return faults;
}

bool has_column(const TableShape &shape, const char *name) {
    return std::any_of(shape.columns.begin(), shape.columns.end(), [&](const auto &c) { return c.first == name; });
}

// The statements that give the table what it lacks (none when all is in
// place); `reset` drops it first.
std::vector<std::string> missing_schema(const TableShape &shape, bool reset, int64_t dim) {
    const std::string &t = shape.folded;
    bool fresh = reset || !shape.exists;
    auto lacks = [&](const char *index) {
        return fresh || std::find(shape.indexes.begin(), shape.indexes.end(), index) == shape.indexes.end();
    };
    // "CREATE INDEX <table><suffix>", or, when another relation has that
    // name, an index the server names (after the table and its columns,
    // numbered until the name is free). A reset frees this table's own.
    auto create_index = [&](const char *suffix) {
        std::string name = t + suffix;
        for (const auto &[taken, own] : shape.taken)
            if (taken == name && !(reset && own)) return std::string("CREATE INDEX ON ");
        return "CREATE INDEX IF NOT EXISTS " + name + " ON ";
    };
    std::vector<std::string> statements;
    if (reset) statements.push_back("DROP TABLE IF EXISTS " + t);
    if (fresh)
        statements.push_back("CREATE TABLE IF NOT EXISTS " + t +
                             " (id text PRIMARY KEY, tenant_id text, user_id text, session_id text, summary text, "
                             "record jsonb NOT NULL, embedding vector(" +
                             std::to_string(dim) + "))");
    else if (!has_column(shape, "tenant_id"))
        statements.push_back("ALTER TABLE " + t + " ADD COLUMN IF NOT EXISTS tenant_id text");
    if (lacks(kScopeIndex)) statements.push_back(create_index("_scope") + t + "(tenant_id, user_id, session_id)");
    if (lacks(kVectorIndex))
        // A wider build list (pgvector's default is 64) links clusters of
        // similar memories better: searches then rarely stay stuck in the
        // wrong one (recall@10 0.99 to 1.0 over three builds, against 0.97
        // to 0.996), for a build about 1.4 times as long.
        statements.push_back(create_index("_emb") + t +
                             " USING hnsw (embedding vector_cosine_ops) WITH (ef_construction = 128)");
    return statements;
}

[[noreturn]] void refuse_table_shape(const std::string &t, const std::string &faults) {
    PyErr_Format(PyExc_ValueError,
                 "Table %s exists but is not a memory table (%s); it was left unchanged. Name another table.",
                 t.c_str(), faults.c_str());
    throw nb::python_error();
}

}  // namespace

// The table's shape is read before anything is changed. A table of another
// shape is refused and left as it is (even with reset). What is missing is
// created; a table with its indexes in place gets no schema statement at
// all, so a role that may only read and write its rows can use it.
void PostgresVectorBackend::prepare_schema(bool reset) {
    Params name{Param{table_}};
    Result rows;
    locked([&](Connection &conn) { return conn.exec(kShapeSql, name, &rows); });
    TableShape shape = shape_of(rows);
    folded_ = shape.folded;
    if (shape.exists && shape_faults(shape).empty() && missing_schema(shape, reset, dim).empty()) return;
    // Else one transaction, without the statement time limit (an index build
    // over a large table may rightly take minutes), in which the shape is
    // read again: another process may have made or changed the table
    // meanwhile, and one read while it did so may see it half made.
    std::string faults;
    locked([&](Connection &conn) -> std::optional<Failure> {
        Connection::Unbounded unbounded(conn);
        return change_schema(conn, "table " + folded_, [&]() -> std::optional<Failure> {
            Result now;
            if (auto f = conn.exec(kShapeSql, name, &now)) return f;
            TableShape current = shape_of(now);
            if (current.exists && !(faults = shape_faults(current)).empty()) return std::nullopt;
            for (const std::string &statement : missing_schema(current, reset, dim))
                if (auto f = conn.exec(statement, {})) return f;
            return std::nullopt;
        });
    }, Statements::schema);
    if (!faults.empty()) refuse_table_shape(table_, faults);
}

nb::object PostgresVectorBackend::session_id(nb::handle record) {
    require_dict(record, "record");
    nb::object source = nb::borrow(PyDict_GetItemWithError(record.ptr(), nb::str("source").ptr()));
    if (!source.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        source = nb::none();
    }
    if (!truthy(source)) return nb::none();
    nb::object value;
    if (PyDict_CheckExact(source.ptr())) {
        PyObject *v = PyDict_GetItemWithError(source.ptr(), nb::str("session_id").ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        value = v ? nb::borrow(v) : nb::none();
    } else {
        value = source.attr("get")("session_id");
    }
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr())) raise_result_type("str", value);
    return value;
}

nb::object PostgresVectorBackend::embedding_or_none(nb::handle record) {
    require_dict(record, "record");
    PyObject *v = PyDict_GetItemWithError(record.ptr(), nb::str("embedding").ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    nb::object value = nb::borrow(v);
    return truthy(value) ? value : nb::none();
}

void PostgresVectorBackend::convert_storage_format(nb::handle new_format, nb::handle new_file) {
    require_str(new_format, "new_format");
    require_str(new_file, "new_file", true);
    PyErr_SetString(PyExc_NotImplementedError,
                    "convert_storage_format is a flat-file operation; the Postgres backend has no on-disk format "
                    "to convert.");
    throw nb::python_error();
}

ScopeFilter::ScopeFilter(nb::handle tenant_id, nb::handle user_id, nb::handle session_id, size_t first_param) {
    require_str(tenant_id, "tenant_id", true);
    require_str(user_id, "user_id", true);
    require_str(session_id, "session_id", true);
    const std::pair<nb::handle, const char *> scope[] = {
        {tenant_id, "tenant_id"}, {user_id, "user_id"}, {session_id, "session_id"}};
    for (const auto &[value, column] : scope) {
        if (value.is_none()) continue;
        clauses.push_back(std::string(column) + " = $" + std::to_string(first_param + params.size()));
        columns.push_back(column);
        params.push_back(Param{text_arg(value, column)});
    }
}

std::string ScopeFilter::where() const {
    std::string out;
    for (size_t i = 0; i < clauses.size(); ++i) out += (i ? " AND " : " WHERE ") + clauses[i];
    return out;
}

std::string ScopeFilter::and_clauses(size_t first_param) const {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i)
        out += std::string(" AND ") + columns[i] + " = $" + std::to_string(first_param + i);
    return out;
}

std::string ScopeFilter::key() const {
    // Values hold no NUL character, so it can separate them.
    std::string out;
    for (size_t i = 0; i < clauses.size(); ++i) out += clauses[i] + '\0' + params[i].text + '\0';
    return out;
}

}  // namespace kvl::sqlstore
