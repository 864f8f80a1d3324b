#pragma once
// One libpq connection and the statements run on it. Nothing here touches
// Python: the backend calls it under its connection lock with the GIL
// released, and turns a Failure into an exception afterwards.
#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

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
    int rows() const { return PQntuples(r_); }
    bool is_null(int row, int col) const { return PQgetisnull(r_, row, col); }
    const char *value(int row, int col) const { return PQgetvalue(r_, row, col); }
    size_t length(int row, int col) const { return (size_t)PQgetlength(r_, row, col); }
    long long affected() const;

  private:
    PGresult *r_;
};

class Connection {
  public:
    // Opens an autocommit connection in UTF-8; nullptr and the failure when
    // that is impossible.
    static std::unique_ptr<Connection> open(const std::string &dsn, const Redactor &redact, Failure &failure);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // False when libpq reports the connection closed, or the server has
    // spoken while the connection was idle: an idle session only hears from
    // the server when it is being terminated (restart, idle timeout,
    // failover). This costs no round trip.
    bool usable() const;
    // In a forked child: lets go of the inherited socket without a word to
    // the server, whose session still belongs to the parent.
    void abandon();

    std::optional<Failure> exec(const std::string &sql, const Params &params, Result *out = nullptr);
    // The same through a statement prepared on this connection at first use,
    // for the short statements every operation repeats: the server parses
    // and plans them once. The parameter types must not change between uses.
    std::optional<Failure> exec_prepared(const std::string &sql, const Params &params, Result *out = nullptr);
    // Ends a transaction that failed part-way; the connection stays usable.
    void rollback_if_open();

    Oid vector_type = 0;  // the server's OID of pgvector's vector type

  private:
    Connection(PGconn *conn, const Redactor &redact) : conn_(conn), redact_(redact) {}
    PGconn *conn_;
    Redactor redact_;
    std::unordered_map<std::string, std::string> prepared_;  // statement text -> name

    std::optional<Failure> finish(PGresult *raw, Result *out);
};

}  // namespace kvl::sqlstore
