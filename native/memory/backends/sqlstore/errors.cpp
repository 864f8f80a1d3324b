#include "errors.hpp"

#include <cstring>

namespace kvl::sqlstore {

namespace {
PyObject *g_database_error = nullptr;
PyObject *g_connection_error = nullptr;

std::string trimmed(const char *text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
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
    nb::object text = message_text(message);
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
    f.message = redact(trimmed(primary ? primary
                                       : (result && *PQresultErrorMessage(result) ? PQresultErrorMessage(result)
                                                                                  : PQerrorMessage(conn))));
    if (f.message.empty()) f.message = "the PostgreSQL server gave no result";
    const char *detail = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL) : nullptr;
    if (detail) f.message += "\nDETAIL:  " + redact(trimmed(detail));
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
