// Construction, the schema, and the connection context every statement runs in.
#include "backend.hpp"

#include <pthread.h>
#include <unistd.h>

#include "common/args.hpp"
#include "common/pyvalue.hpp"
#include "common/pyfloat.hpp"

namespace kvl::sqlstore {

namespace {

std::atomic<uint64_t> g_fork_generation{0};

void after_fork_in_child() { g_fork_generation.fetch_add(1); }

// Underscores aside, the name must be non-empty letters and numeric
// characters (any script): it is written unquoted into every statement.
void check_table_name(nb::handle name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    int kind = PyUnicode_KIND(name.ptr());
    const void *data = PyUnicode_DATA(name.ptr());
    bool any = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '_') continue;
        if (!Py_UNICODE_ISALNUM(c)) {
            any = false;
            break;
        }
        any = true;
    }
    if (!any) {
        PyErr_Format(PyExc_ValueError, "Invalid table name %R", name.ptr());
        throw nb::python_error();
    }
}

// The password inside a connection string, for redaction. When the string
// cannot be parsed its password cannot be told apart, so libpq's report,
// which may quote any part of it, is withheld instead.
Redactor redactor_for(const std::string &dsn) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(dsn.c_str(), &error);
    if (!options) {
        std::string message = error ? error : "invalid connection string";
        PQfreemem(error);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        if (dsn.find("password") != std::string::npos || dsn.find('@') != std::string::npos)
            message = "invalid connection string (details withheld: it may hold a password)";
        raise_database_error(message, nullptr, true);
    }
    std::string secret;
    for (PQconninfoOption *o = options; o->keyword; ++o)
        if (std::string(o->keyword) == "password" && o->val) secret = o->val;
    PQconninfoFree(options);
    return Redactor(secret);
}

}  // namespace

void install_fork_hook() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }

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
        if (i) text += ',';
        append_float_repr(text, float_arg(item), true);
    }
    text += ']';
    return text;
}

PostgresVectorBackend::PostgresVectorBackend(nb::handle dsn, int64_t embedding_dim, nb::handle table, bool reset)
    : dim(embedding_dim) {
    require_str(dsn, "dsn");
    require_str(table, "table");
    dsn_text = nb::borrow(dsn);
    dsn_ = utf8_of(dsn);
    check_table_name(table);
    table_text = nb::borrow(table);
    table_ = utf8_of(table);
    mutex_ = std::make_unique<std::mutex>();
    lock_generation_ = g_fork_generation.load();
    refuse_nul(dsn_.data(), dsn_.size(), "dsn");
    redact_ = redactor_for(dsn_);
    prepare_schema(reset);
}

PostgresVectorBackend::~PostgresVectorBackend() {
    // A copy inherited through fork is not this process's to close.
    if (conn_ && conn_pid_.load() != (long)getpid()) conn_->abandon();
}

void PostgresVectorBackend::refresh_lock_after_fork() {
    // The GIL makes this test-and-replace atomic. A lock another thread held
    // when the process forked stays held in the child for good, so the child
    // takes a new one; the old one is left alone, as destroying a held mutex
    // is not allowed.
    uint64_t generation = g_fork_generation.load();
    if (generation == lock_generation_) return;
    (void)mutex_.release();
    mutex_ = std::make_unique<std::mutex>();
    lock_generation_ = generation;
}

std::optional<Failure> PostgresVectorBackend::ensure_connection() {
    if (conn_) {
        if (conn_pid_.load() != (long)getpid()) {
            conn_->abandon();
            conn_.reset();
        } else if (!conn_->usable()) {
            conn_.reset();
        }
    }
    if (conn_) return std::nullopt;
    Failure failure;
    std::unique_ptr<Connection> fresh = Connection::open(dsn_, redact_, failure);
    if (!fresh) return failure;
    if (!ext_ensured_.load()) {
        if (auto f = fresh->exec("CREATE EXTENSION IF NOT EXISTS vector", {})) return f;
        ext_ensured_.store(true);
    }
    // The vector type's OID lets query vectors travel as pgvector values.
    Result type;
    if (auto f = fresh->exec("SELECT 'vector'::regtype::oid", {}, &type)) return f;
    fresh->vector_type = (Oid)std::strtoul(type.value(0, 0), nullptr, 10);
    conn_ = std::move(fresh);
    ++conn_generation_;
    conn_pid_.store((long)getpid());
    return std::nullopt;
}

void PostgresVectorBackend::prepare_schema(bool reset) {
    const std::string &t = table_;
    std::vector<std::string> statements;
    if (reset) statements.push_back("DROP TABLE IF EXISTS " + t);
    statements.push_back("CREATE TABLE IF NOT EXISTS " + t +
                         " (id text PRIMARY KEY, tenant_id text, user_id text, session_id text, summary text, "
                         "record jsonb NOT NULL, embedding vector(" +
                         std::to_string(dim) + "))");
    statements.push_back("ALTER TABLE " + t + " ADD COLUMN IF NOT EXISTS tenant_id text");
    statements.push_back("CREATE INDEX IF NOT EXISTS " + t + "_scope ON " + t + "(tenant_id, user_id, session_id)");
    statements.push_back("CREATE INDEX IF NOT EXISTS " + t + "_emb ON " + t +
                         " USING hnsw (embedding vector_cosine_ops)");
    locked([&](Connection &conn) -> std::optional<Failure> {
        for (const std::string &sql : statements)
            if (auto f = conn.exec(sql, {})) return f;
        return std::nullopt;
    });
}

nb::object PostgresVectorBackend::session_id(nb::handle record) {
    require_dict(record, "record");
    nb::object source = nb::borrow(PyDict_GetItemWithError(record.ptr(), nb::str("source").ptr()));
    if (!source.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        source = nb::none();
    }
    int truth = PyObject_IsTrue(source.ptr());
    if (truth < 0) throw nb::python_error();
    nb::object value;
    if (!truth) return nb::none();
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
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth ? value : nb::none();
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
        params.push_back(Param{text_arg(value, column)});
    }
}

std::string ScopeFilter::where() const {
    std::string out;
    for (size_t i = 0; i < clauses.size(); ++i) out += (i ? " AND " : " WHERE ") + clauses[i];
    return out;
}

std::string ScopeFilter::key() const {
    // Values hold no NUL character, so it can separate them.
    std::string out;
    for (size_t i = 0; i < clauses.size(); ++i) out += clauses[i] + '\0' + params[i].text + '\0';
    return out;
}

}  // namespace kvl::sqlstore
