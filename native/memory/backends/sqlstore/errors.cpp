/*
 * Turns PostgreSQL and libpq failures into Python exceptions. register_errors creates
 * PostgresError and its subclass PostgresConnectionError and stores both in file-level globals,
 * which raise_database_error then uses to raise an instance carrying a `sqlstate` attribute.
 * failure_of builds a Failure from a result or connection, keeping its message on one line and
 * passing it through a Redactor. The Redactor is built from the DSN and the secret values libpq
 * read from it, and masks every written, quoted or decoded form of each secret. Failure::raise
 * sends the result through raise_database_error.
 */
#include "errors.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/one_line.hpp"

namespace kvl::sqlstore {

namespace {
// Null until register_errors runs; database_error_type hands out the first one as a borrowed
// handle.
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
        // A caret line is dropped only when it directly follows a dropped "LINE n:" line and holds
        // nothing but spaces and carets.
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
    // A null return leaves a Python error set, which python_error picks up.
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
    // "replace" turns invalid UTF-8 bytes into replacement characters instead of failing the
    // decode.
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
    // A null or empty code becomes None, so every instance raised here has a `sqlstate` attribute.
    nb::object code = sqlstate && *sqlstate ? nb::object(nb::str(sqlstate)) : nb::none();
    if (PyObject_SetAttrString(error.ptr(), "sqlstate", code.ptr()) < 0) throw nb::python_error();
    // The built instance becomes the pending error, and the python_error thrown next carries it.
    PyErr_SetObject(type, error.ptr());
    throw nb::python_error();
}

std::string conninfo_value(const std::string &value) {
    // The value is returned bare only when it is non-empty and free of blanks, quotes and
    // backslashes. For example "pa ss" becomes 'pa ss', "it's" becomes 'it\'s' and "" becomes ''.
    if (!value.empty() && value.find_first_of(" \t\n\r\f\v'\\") == std::string::npos) return value;
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Requires two hex digits after the '%', so "%2F" gives '/', while "%zz" or a trailing
        // "%4" is copied as it stands.
        int high = i + 2 < text.size() && text[i] == '%' ? hex_digit(text[i + 1]) : -1;
        int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
        if (low >= 0) {
            out += (char)(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The values of a connection string as it writes them, each with what it
// stands for: in key=value form, each value after "=" (quoted or not, with
// backslash escapes); in URI form, the password of user:password@ and each
// value of the query (percent-encoded).
std::vector<std::pair<std::string, std::string>> written_values(const std::string &dsn) {
    std::vector<std::pair<std::string, std::string>> values;
    std::string_view text = dsn;
    size_t scheme = text.find("://");
    if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) {
        std::string_view rest = text.substr(scheme + 3);
        std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            size_t colon = userinfo.find(':');
            if (colon != std::string_view::npos) {
                std::string_view password = userinfo.substr(colon + 1);
                values.emplace_back(std::string(password), percent_decoded(password));
            }
        }
        size_t query = rest.find('?');
        // Here `from` points at the '?' or at an '&'. Each query value is recorded, whatever its
        // key; the Redactor keeps only those whose meaning equals a secret.
        for (size_t from = query; from != std::string_view::npos;) {
            size_t end = rest.find('&', from + 1);
            std::string_view pair = rest.substr(from + 1, end == std::string_view::npos ? end : end - from - 1);
            size_t eq = pair.find('=');
            if (eq != std::string_view::npos)
                values.emplace_back(std::string(pair.substr(eq + 1)), percent_decoded(pair.substr(eq + 1)));
            from = end;
        }
        return values;
    }
    // Scanning resumes after each value, so an '=' inside a quoted value starts no new value.
    for (size_t i = text.find('='); i != std::string_view::npos; i = text.find('=', i)) {
        ++i;
        while (i < text.size() && std::isspace((unsigned char)text[i])) ++i;
        size_t start = i;
        bool quoted = i < text.size() && text[i] == '\'';
        if (quoted) ++i;
        std::string value;
        for (; i < text.size(); ++i) {
            char c = text[i];
            if (quoted ? c == '\'' : std::isspace((unsigned char)c) != 0) break;
            // A backslash takes the next character literally. For example 'a b\'c' has the meaning
            // "a b'c".
            if (c == '\\' && i + 1 < text.size()) c = text[++i];
            value += c;
        }
        if (quoted && i < text.size()) ++i;
        // The written form keeps its quotes and escapes, as they appear in the DSN.
        values.emplace_back(std::string(text.substr(start, i - start)), std::move(value));
    }
    return values;
}

size_t characters(const std::string &utf8) {
    size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For example "pässe" is 6
    // bytes but 5 characters.
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

bool ends_value(const std::string &message, size_t end) {
    // A match counts as a whole value only when the text ends there or a delimiter follows. Thus
    // "abc" within "abcd" stands as no password.
    return end == message.size() || std::strchr(" \t\r\n&'\"@,;)", message[end]) != nullptr;
}

// Whether message[at, at + size) stands as a password: the value of a
// "...password" key, or the password of a URI's user:password@.
bool stands_as_password(const std::string &message, size_t at, size_t size) {
    if (!ends_value(message, at + size)) return false;
    // URI userinfo case: the match sits between ':' and '@'.
    if (at > 0 && message[at - 1] == ':' && at + size < message.size() && message[at + size] == '@') return true;
    size_t i = at;
    // Steps back over an opening quote, unless the form itself begins with one, since a quoted
    // form already includes it.
    if (i > 0 && (message[i - 1] == '\'' || message[i - 1] == '"') && message[at] != '\'') --i;
    while (i > 0 && std::isspace((unsigned char)message[i - 1])) --i;
    if (i == 0 || message[i - 1] != '=') return false;
    --i;
    while (i > 0 && std::isspace((unsigned char)message[i - 1])) --i;
    static const std::string_view key = "password";
    if (i < key.size()) return false;
    // Only the key's ending is compared, case-insensitively, so "PASSWORD=" and "db_password ="
    // both qualify.
    for (size_t k = 0; k < key.size(); ++k)
        if (std::tolower((unsigned char)message[i - key.size() + k]) != key[k]) return false;
    return true;
}

}  // namespace

Redactor::Redactor(const std::string &dsn, const std::vector<std::string> &secrets) {
    std::vector<std::pair<std::string, std::string>> written = written_values(dsn);
    for (const std::string &value : secrets) {
        if (value.empty()) continue;
        Secret secret;
        // A secret of four characters or more is masked everywhere; a shorter one only where
        // stands_as_password holds.
        secret.anywhere = characters(value) >= 4;
        auto add = [&](const std::string &form) {
            if (std::find(secret.forms.begin(), secret.forms.end(), form) == secret.forms.end())
                secret.forms.push_back(form);
        };
        // For the secret "a b" the forms are "'a b'", "a b", and any DSN spelling that decodes to
        // "a b". Duplicates are skipped.
        add(conninfo_value(value));
        add(value);
        for (const auto &[form, meaning] : written)
            if (meaning == value) add(form);
        // The longest first, so that a form within another is masked whole.
        std::sort(secret.forms.begin(), secret.forms.end(),
                  [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
        secrets_.push_back(std::move(secret));
    }
}

std::string Redactor::operator()(std::string message) const {
    for (const Secret &secret : secrets_) {
        for (const std::string &form : secret.forms) {
            std::string out;
            size_t from = 0;
            // Searching again from at + 1 also finds overlapping matches, but one starting inside
            // an already masked span (at < from) is skipped.
            for (size_t at = message.find(form); at != std::string::npos; at = message.find(form, at + 1)) {
                if (at < from || !(secret.anywhere || stands_as_password(message, at, form.size()))) continue;
                out.append(message, from, at - from);
                // The mask has a fixed length, so the secret's length does not show.
                out += "********";
                from = at + form.size();
            }
            out.append(message, from, std::string::npos);
            // Each form's pass rewrites the message. Shorter forms, which come later, no longer
            // see the text of a longer form already masked.
            message = std::move(out);
        }
    }
    return message;
}

std::string Failure::next_step() const {
    // again_safe takes precedence. With no rows named, there is no advice to give.
    if (again_safe) return "; making it again is safe";
    if (rows.empty()) return "";
    return "; look for " + rows + " before writing again, since what is saved again under new ids is stored twice";
}

// An empty sqlstate becomes None in raise_database_error.
void Failure::raise() const { raise_database_error(message, sqlstate.c_str(), connection_lost); }

Failure failure_of(const PGresult *result, PGconn *conn, const Redactor &redact) {
    Failure f;
    // The server's primary message is preferred. Without one, the result's own report is used, or
    // else the connection's, with the statement-position lines stripped. Redaction runs before the
    // text is joined onto one line.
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
    // 57014: the server gave up on the statement (its statement_timeout);
    // 55P03: on a lock that another session holds (its lock_timeout).
    f.connection_lost = PQstatus(conn) != CONNECTION_OK || f.sqlstate == "57014" || f.sqlstate == "55P03";
    return f;
}

void refuse_nul(const char *data, size_t size, const char *what) {
    // All `size` bytes are checked, so a NUL anywhere in the span counts, not only one at the end.
    if (std::memchr(data, '\0', size))
        PyErr_Format(PyExc_ValueError, "%s contains a NUL character, which PostgreSQL text cannot hold", what);
    else
        return;
    // Reached only after PyErr_Format has set the ValueError.
    throw nb::python_error();
}

}  // namespace kvl::sqlstore
