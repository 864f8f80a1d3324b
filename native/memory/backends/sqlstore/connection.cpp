#include "connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

namespace kvl::sqlstore {

namespace {

// Server notices ("extension already exists, skipping" and the like) would
// otherwise be printed on standard error by every process that connects.
void drop_notice(void *, const PGresult *) {}

}  // namespace

long long Result::affected() const {
    const char *n = PQcmdTuples(r_);
    return n && *n ? std::atoll(n) : 0;
}

std::unique_ptr<Connection> Connection::open(const std::string &dsn, const Redactor &redact, Failure &failure) {
    // The DSN is expanded first; the encoding after it wins, since records
    // travel as UTF-8 JSON.
    const char *keys[] = {"dbname", "client_encoding", nullptr};
    const char *values[] = {dsn.c_str(), "UTF8", nullptr};
    PGconn *conn = PQconnectdbParams(keys, values, 1);
    if (!conn) {
        failure = Failure{"out of memory while connecting to PostgreSQL", "", true};
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        failure = failure_of(nullptr, conn, redact);
        failure.connection_lost = true;
        PQfinish(conn);
        return nullptr;
    }
    PQsetNoticeReceiver(conn, drop_notice, nullptr);
    return std::unique_ptr<Connection>(new Connection(conn, redact));
}

Connection::~Connection() {
    if (conn_) PQfinish(conn_);
}

bool Connection::usable() const {
    if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    return p.fd >= 0 && poll(&p, 1, 0) == 0;
}

void Connection::abandon() {
    // The null device takes the socket's place, so the Terminate message
    // that PQfinish sends goes nowhere and the parent's session lives on.
    int sock = PQsocket(conn_);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sock >= 0 && devnull >= 0) {
        ::dup2(devnull, sock);
        ::close(devnull);
        PQfinish(conn_);
    } else if (devnull >= 0) {
        ::close(devnull);
    }
    // Without the null device the connection is leaked rather than closed.
    conn_ = nullptr;
}

namespace {

struct Bound {
    std::vector<const char *> values;
    std::vector<Oid> types;
    explicit Bound(const Params &params) : values(params.size()), types(params.size()) {
        for (size_t i = 0; i < params.size(); ++i) {
            values[i] = params[i].null ? nullptr : params[i].text.c_str();
            types[i] = params[i].type;
        }
    }
};

}  // namespace

std::optional<Failure> Connection::finish(PGresult *raw, Result *out) {
    Result owned(raw);
    ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure_of(raw, conn_, redact_);
    if (out) *out = std::move(owned);
    return std::nullopt;
}

std::optional<Failure> Connection::exec(const std::string &sql, const Params &params, Result *out) {
    Bound bound(params);
    return finish(PQexecParams(conn_, sql.c_str(), (int)params.size(), bound.types.data(), bound.values.data(),
                               nullptr, nullptr, 0),
                  out);
}

std::optional<Failure> Connection::exec_prepared(const std::string &sql, const Params &params, Result *out) {
    Bound bound(params);
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        std::string name = "kvl_" + std::to_string(prepared_.size());
        if (auto f = finish(PQprepare(conn_, name.c_str(), sql.c_str(), (int)params.size(), bound.types.data()),
                            nullptr))
            return f;
        it = prepared_.emplace(sql, std::move(name)).first;
    }
    return finish(PQexecPrepared(conn_, it->second.c_str(), (int)params.size(), bound.values.data(), nullptr,
                                 nullptr, 0),
                  out);
}

void Connection::rollback_if_open() {
    if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE)
        PQclear(PQexec(conn_, "ROLLBACK"));
}

}  // namespace kvl::sqlstore
