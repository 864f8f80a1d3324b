#pragma once
// One libpq connection and the statements run on it. The backend calls it
// under its connection lock with the GIL released, and turns a Failure into
// an exception afterwards; nothing here touches Python but the signal waits'
// common rule (common/signal_wait.hpp).
//
// Every wait is bounded and interruptible: the connection runs in libpq's
// non-blocking mode and waits for the server in poll(), up to the
// connection's time limit. A signal that cuts a wait short gives the
// interpreter's handlers their turn, and the wait goes on on the same
// connection: a statement is never sent twice. A wait that runs out, or
// whose handlers raised, asks the server to cancel the statement and waits
// a little longer for what became of it: the caller is told it was
// cancelled only when the server says so, and a statement that completed
// meanwhile stands (a wait that ran out then succeeds). Without a word from
// the server its outcome is unknown, and the connection, mid-statement, is
// given up.
#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "common/signal_wait.hpp"
#include "errors.hpp"

namespace kvl::sqlstore {

// A bound parameter in text form; type 0 lets the server infer it.
struct Param {
    std::string text;
    bool null = false;
    Oid type = 0;
};
using Params = std::vector<Param>;

class Result {
  public:
    explicit Result(PGresult *r = nullptr) : r_(r) {}
    Result(Result &&o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    Result &operator=(Result &&o) noexcept {
        std::swap(r_, o.r_);
        return *this;
    }
    ~Result() {
        if (r_) PQclear(r_);
    }
    int rows() const { return r_ ? PQntuples(r_) : 0; }
    int columns() const { return r_ ? PQnfields(r_) : 0; }
    bool is_null(int row, int col) const { return PQgetisnull(r_, row, col); }
    const char *value(int row, int col) const { return PQgetvalue(r_, row, col); }
    std::string text(int row, int col) const { return std::string(value(row, col), length(row, col)); }
    size_t length(int row, int col) const { return (size_t)PQgetlength(r_, row, col); }

  private:
    PGresult *r_;
};

// How long a statement (or the opening of a connection) may keep the caller
// waiting; 0 means no bound.
struct Limits {
    int64_t connect_ms = 0;
    int64_t statement_ms = 0;
};

class Connection {
  public:
    // Opens an autocommit connection in UTF-8: the connection string's
    // settings over the defaults given, the encoding over both. Null and the
    // failure when that is impossible.
    static std::unique_ptr<Connection> open(const std::string &dsn,
                                            const std::vector<std::pair<const char *, const char *>> &defaults,
                                            const Redactor &redact, const Limits &limits, Failure &failure);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // False when libpq reports the connection closed, a wait on it was cut
    // short, or the server has spoken while the connection was idle: an idle
    // session only hears from the server when it is being terminated
    // (restart, idle timeout, failover). This costs no round trip.
    bool usable() const;
    // Why a connection that is not usable went: the server's last word
    // before it ended the session, the wait that was cut short, or libpq's
    // report.
    std::string closed_reason();
    // In a forked child: lets go of the inherited socket without a word to
    // the server, whose session still belongs to the parent.
    void abandon();
    // Gives the session up: the next use opens another, and closing this one
    // ends whatever the server keeps for it.
    void retire(const std::string &why) {
        broken_ = true;
        broken_reason_ = why;
    }

    std::optional<Failure> exec(const std::string &sql, const Params &params, Result *out = nullptr);
    // The same through a statement prepared on this connection at first use,
    // for the short statements every operation repeats: the server parses
    // and plans them once. The parameter types must not change between uses.
    std::optional<Failure> exec_prepared(const std::string &sql, const Params &params, Result *out = nullptr);
    // Ends a transaction that failed part-way; the connection stays usable.
    void rollback_if_open();
    // Lifts the bound on statement waits while the guard lives (schema
    // statements that build indexes may rightly take minutes).
    class Unbounded {
      public:
        explicit Unbounded(Connection &c) : c_(c), kept_(c.limits_.statement_ms) { c.limits_.statement_ms = 0; }
        ~Unbounded() { c_.limits_.statement_ms = kept_; }

      private:
        Connection &c_;
        int64_t kept_;
    };

    // The server's session: its process and when it started, which tell it
    // from a later one of the same process id.
    struct Session {
        long pid = 0;
        std::string started;
    };
    // Noted once open (the start by the backend's first statement): libpq no
    // longer tells the process of a connection it lost.
    Session session;

    Oid vector_type = 0;         // the server's OID of pgvector's vector type
    bool iterative_scan = false;  // pgvector has hnsw.iterative_scan (0.8 and later)

  private:
    Connection(PGconn *conn, const Redactor &redact, const Limits &limits, long pid)
        : conn_(conn), redact_(redact), limits_(limits), pid_(pid) {}
    PGconn *conn_;
    Redactor redact_;
    Limits limits_;
    long pid_;  // the process that opened it
    bool broken_ = false;  // a wait was cut short mid-statement
    std::string broken_reason_;
    std::string server_last_word_;  // the last error the server sent while no statement ran
    std::unordered_map<std::string, std::string> prepared_;  // statement text -> name

    // The result of the statement just sent; `acts`: whether running it
    // changes anything (a PREPARE does not). `completed`, when given, tells
    // whether the statement ran to its end, even where a failure reports
    // that a signal handler raised meanwhile.
    std::optional<Failure> finish(bool sent, Result *out, bool acts = true, bool *completed = nullptr);
    std::optional<Failure> give_up(Failure failure);
    // Asks the server to stop the statement running on this connection.
    void cancel_statement();
};

}  // namespace kvl::sqlstore
