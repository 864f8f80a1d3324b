#include "errors.hpp"

#include <cstring>

#include "common/one_line.hpp"

namespace kvl::sqlstore {

namespace {
PyObject *g_database_error = nullptr;
PyObject *g_connection_error = nullptr;

// libpq's report without the lines that point into the statement ("LINE 1:
// ..." and the caret under it): they only make sense laid out as lines.
std::string without_statement_position(const char *report) {
    std::string kept;
    bool pointer_next = false;
    for (std::string_view rest = report ? report : ""; !rest.empty();) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        bool pointer = pointer_next && line.find_first_not_of(" ^") == std::string_view::npos;
        pointer_next = line.size() > 5 && line.compare(0, 5, "LINE ") == 0 &&
                       line.find(':') != std::string_view::npos &&
                       line.find_first_not_of("0123456789", 5) == line.find(':');
        if (pointer_next || pointer) continue;
        kept.append(line);
        kept += '\n';
    }
    return kept;
}
}  // namespace

void register_errors(nb::module_ &m) {
    g_database_error = PyErr_NewExceptionWithDoc(
        "korvel.memory.backends.sqlstore.PostgresError",
        "An error of the PostgreSQL server or client library; `sqlstate` holds the server's code, if any.",
        nullptr, nullptr);
    if (!g_database_error) throw nb::python_error();
    g_connection_error = PyErr_NewExceptionWithDoc(
        "korvel.memory.backends.sqlstore.PostgresConnectionError",
        "The connection to the PostgreSQL server could not be opened or was lost, or the server did not answer "
        "within the time limit.", g_database_error, nullptr);
    if (!g_connection_error) throw nb::python_error();
    m.attr("PostgresError") = nb::handle(g_database_error);
    m.attr("PostgresConnectionError") = nb::handle(g_connection_error);
}

nb::handle database_error_type() { return g_database_error; }

nb::object message_text(const std::string &message) {
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(message.data(), (Py_ssize_t)message.size(), "replace"));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

void raise_database_error(const std::string &message, const char *sqlstate, bool connection_lost) {
    PyObject *type = connection_lost ? g_connection_error : g_database_error;
    // Messages quote libpq's and the server's reports, which may run over
    // several lines: a caller prints this as one.
    nb::object text = message_text(one_line(message));
    nb::object error = nb::steal(PyObject_CallOneArg(type, text.ptr()));
    if (!error.is_valid()) throw nb::python_error();
    nb::object code = sqlstate && *sqlstate ? nb::object(nb::str(sqlstate)) : nb::none();
    if (PyObject_SetAttrString(error.ptr(), "sqlstate", code.ptr()) < 0) throw nb::python_error();
    PyErr_SetObject(type, error.ptr());
    throw nb::python_error();
}

std::string Redactor::operator()(std::string message) const {
    for (const std::string &secret : secrets_) {
        if (secret.empty()) continue;
        std::string out;
        size_t from = 0;
        for (size_t at; (at = message.find(secret, from)) != std::string::npos; from = at + secret.size()) {
            out.append(message, from, at - from);
            out += "********";
        }
        out.append(message, from, std::string::npos);
        message = std::move(out);
    }
    return message;
}

void Failure::raise() const { raise_database_error(message, sqlstate.c_str(), connection_lost); }

Failure failure_of(const PGresult *result, PGconn *conn, const Redactor &redact) {
    Failure f;
    const char *primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    f.message = one_line(redact(primary ? primary
                                        : without_statement_position(
                                              result && *PQresultErrorMessage(result) ? PQresultErrorMessage(result)
                                                                                      : PQerrorMessage(conn))));
    if (f.message.empty()) f.message = "the PostgreSQL server gave no result";
    const char *detail = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL) : nullptr;
    if (detail) f.message += "; DETAIL: " + one_line(redact(detail));
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state) f.sqlstate = state;
    // 57014: the server gave up on the statement (its statement_timeout).
    f.connection_lost = PQstatus(conn) != CONNECTION_OK || f.sqlstate == "57014";
    return f;
}

void refuse_nul(const char *data, size_t size, const char *what) {
    if (std::memchr(data, '\0', size))
        PyErr_Format(PyExc_ValueError, "%s contains a NUL character, which PostgreSQL text cannot hold", what);
    else
        return;
    throw nb::python_error();
}

}  // namespace kvl::sqlstore
