#pragma once
// The module's exceptions: PostgresError carries the server's message and
// SQLSTATE; PostgresConnectionError, derived from it, reports a connection
// that could not be opened, was lost, or kept a statement waiting past the
// time limit. The DSN's passwords never appear in their texts.
#include <nanobind/nanobind.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

namespace kvl::sqlstore {
namespace nb = nanobind;

// Creates both classes as attributes of the module.
void register_errors(nb::module_ &m);
nb::handle database_error_type();

// A message as Python text; bytes that are not UTF-8 are replaced.
nb::object message_text(const std::string &message);

[[noreturn]] void raise_database_error(const std::string &message, const char *sqlstate, bool connection_lost);

// A connection string's value as libpq writes one: quoted when empty or
// holding a blank, a quote or a backslash.
std::string conninfo_value(const std::string &value);

// Removes the connection string's secrets (its passwords) from a message.
// Each is masked where it stands as a password (after "password=", or as the
// password of a URI's user:password@), in every form it may take there: as
// libpq reads it, as the connection string writes it (quoted, escaped,
// percent-encoded) and as libpq quotes it. One of four characters or more is
// masked wherever it appears besides; a shorter one is too common a piece of
// text to be hidden everywhere, and the message would not be read.
class Redactor {
  public:
    Redactor() = default;
    // `secrets`: the values libpq read from `dsn`.
    Redactor(const std::string &dsn, const std::vector<std::string> &secrets);
    std::string operator()(std::string message) const;

  private:
    struct Secret {
        std::vector<std::string> forms;
        bool anywhere = false;
    };
    std::vector<Secret> secrets_;
};

// The error a failed statement or connection reports, on one line: the
// server's primary message and its detail (or libpq's own report), its SQLSTATE, and whether the connection is gone
// (or the statement ran out of time). `interrupted`: a signal cut the wait
// short, and the interpreter has a handler to run.
struct Failure {
    std::string message;
    std::string sqlstate;
    bool connection_lost = false;
    bool interrupted = false;
    // The statement's wait was cut short (no answer in time, a handler
    // raised): it was asked to stop, and `fate` says what became of it.
    bool cut_short = false;
    std::string fate;
    // Whether the failed statement ran to its end on the server: a statement
    // given up without an answer may have.
    enum class Ran { no, yes, maybe };
    Ran ran = Ran::no;
    // For a write: what the whole operation left in the table. A statement
    // of a transaction that is never committed leaves nothing, whatever
    // became of it. Within a hold of the write lock the operation is the
    // hold's work: `part` when what it wrote before the failed statement
    // stands and that statement wrote nothing, `part_made` when that
    // statement's write was made too (the work ends there all the same),
    // `part_unknown` when whether that statement took effect is unknown.
    enum class Left { unsaid, nothing, all, unknown, part, part_made, part_unknown };
    Left left = Left::unsaid;
    // For a write whose answer was lost: the rows it writes, as its errors
    // name them (ReadBack), and whether they were read back on a new
    // connection to settle what it did, or why they could not be.
    std::string rows;
    bool again_safe = false;
    bool read_back = false;
    std::string unread;
    // What a write whose outcome is unknown may do next: the same write
    // again, or a look for its rows first.
    std::string next_step() const;
    // What the failed statement, the operation's last, left in the table.
    void left_as_statement() {
        left = ran == Ran::yes ? Left::all : ran == Ran::maybe ? Left::unknown : Left::nothing;
    }
    [[noreturn]] void raise() const;
};

Failure failure_of(const PGresult *result, PGconn *conn, const Redactor &redact);

// ValueError when a text bound for the server holds a NUL character: libpq
// would cut it there, and the statement would address another value.
void refuse_nul(const char *data, size_t size, const char *what);

}  // namespace kvl::sqlstore
