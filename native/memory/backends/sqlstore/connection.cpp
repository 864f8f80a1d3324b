#include "connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace kvl::sqlstore {

namespace {

using Clock = std::chrono::steady_clock;

// Server notices ("extension already exists, skipping" and the like) would
// otherwise be printed on standard error by every process that connects.
void drop_notice(void *, const PGresult *) {}

enum class Wait { ready, timed_out, interrupted, failed };

// Waits for the socket; `deadline` unset means no bound. A signal that the
// process handles ends the wait (poll is never restarted after one), so the
// interpreter can run its handler: Ctrl-C is not held up by the server.
Wait wait_socket(int fd, short events, const std::optional<Clock::time_point> &deadline) {
    if (fd < 0) return Wait::failed;
    pollfd p{fd, events, 0};
    int timeout = -1;
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return Wait::timed_out;
        timeout = (int)std::min<long long>(left, 1 << 30);
    }
    int n = poll(&p, 1, timeout);
    if (n < 0) return errno == EINTR ? Wait::interrupted : Wait::failed;
    return n == 0 ? Wait::timed_out : Wait::ready;
}

std::optional<Clock::time_point> deadline_after(int ms) {
    if (ms <= 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(ms);
}

std::string seconds_text(int ms) {
    std::string s = std::to_string(ms / 1000);
    if (ms % 1000) s += "." + std::to_string(1000 + ms % 1000).substr(1);
    return s;
}

Failure interrupted_failure() {
    Failure f{"interrupted by a signal while waiting for the PostgreSQL server; the connection was closed", "",
              true};
    f.interrupted = true;
    return f;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string &dsn,
                                             const std::vector<std::pair<const char *, const char *>> &defaults,
                                             const Redactor &redact, const Limits &limits, Failure &failure) {
    // Later settings override earlier ones: the defaults, then the expanded
    // connection string, then the encoding, since records travel as UTF-8.
    std::vector<const char *> keys, values;
    for (const auto &[key, value] : defaults) {
        keys.push_back(key);
        values.push_back(value);
    }
    keys.push_back("dbname");
    values.push_back(dsn.c_str());
    keys.push_back("client_encoding");
    values.push_back("UTF8");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn *conn = PQconnectStartParams(keys.data(), values.data(), 1);
    if (!conn) {
        failure = Failure{"out of memory while connecting to PostgreSQL", "", true};
        return nullptr;
    }
    auto give_up = [&](Failure f) {
        failure = std::move(f);
        failure.connection_lost = true;
        PQfinish(conn);
        return nullptr;
    };
    auto deadline = deadline_after(limits.connect_ms);
    PostgresPollingStatusType state = PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) return give_up(failure_of(nullptr, conn, redact));
        // The socket may change between steps (another host, another address).
        Wait w = wait_socket(PQsocket(conn), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        if (w == Wait::timed_out)
            return give_up(Failure{"could not connect to the PostgreSQL server within " +
                                       seconds_text(limits.connect_ms) + " s",
                                   "", true});
        if (w == Wait::interrupted) return give_up(interrupted_failure());
        state = PQconnectPoll(conn);
    }
    if (PQsetnonblocking(conn, 1) != 0) return give_up(failure_of(nullptr, conn, redact));
    PQsetNoticeReceiver(conn, drop_notice, nullptr);
    return std::unique_ptr<Connection>(new Connection(conn, redact, limits));
}

Connection::~Connection() {
    if (conn_) PQfinish(conn_);
}

bool Connection::usable() const {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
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

std::optional<Failure> Connection::cut_short(bool interrupted) {
    broken_ = true;
    if (interrupted) return interrupted_failure();
    return Failure{"the PostgreSQL server did not answer within " + seconds_text(limits_.statement_ms) +
                       " s; the connection was closed",
                   "", true};
}

std::optional<Failure> Connection::await_result() {
    auto deadline = deadline_after(limits_.statement_ms);
    auto lost = [&] {
        broken_ = true;
        Failure f = failure_of(nullptr, conn_, redact_);
        f.connection_lost = true;
        return f;
    };
    for (int pending; (pending = PQflush(conn_)) != 0;) {
        if (pending < 0) return lost();
        Wait w = wait_socket(PQsocket(conn_), POLLIN | POLLOUT, deadline);
        if (w == Wait::timed_out || w == Wait::interrupted) return cut_short(w == Wait::interrupted);
        if (w == Wait::failed || !PQconsumeInput(conn_)) return lost();
    }
    while (PQisBusy(conn_)) {
        Wait w = wait_socket(PQsocket(conn_), POLLIN, deadline);
        if (w == Wait::timed_out || w == Wait::interrupted) return cut_short(w == Wait::interrupted);
        if (w == Wait::failed || !PQconsumeInput(conn_)) return lost();
    }
    return std::nullopt;
}

std::optional<Failure> Connection::finish(bool sent, Result *out) {
    if (!sent) {
        Failure f = failure_of(nullptr, conn_, redact_);
        if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
        return f;
    }
    Result kept;
    std::optional<Failure> failure;
    for (;;) {
        if (auto f = await_result()) return f;
        PGresult *raw = PQgetResult(conn_);
        if (!raw) break;
        ExecStatusType status = PQresultStatus(raw);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            if (!failure) failure = failure_of(raw, conn_, redact_);
            PQclear(raw);
        } else {
            kept = Result(raw);
        }
    }
    if (failure) return failure;
    if (out) *out = std::move(kept);
    return std::nullopt;
}

std::optional<Failure> Connection::exec(const std::string &sql, const Params &params, Result *out) {
    Bound bound(params);
    return finish(PQsendQueryParams(conn_, sql.c_str(), (int)params.size(), bound.types.data(), bound.values.data(),
                                    nullptr, nullptr, 0) == 1,
                  out);
}

std::optional<Failure> Connection::exec_prepared(const std::string &sql, const Params &params, Result *out) {
    Bound bound(params);
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        std::string name = "kvl_" + std::to_string(prepared_.size());
        bool sent = PQsendPrepare(conn_, name.c_str(), sql.c_str(), (int)params.size(), bound.types.data()) == 1;
        if (auto f = finish(sent, nullptr)) return f;
        it = prepared_.emplace(sql, std::move(name)).first;
    }
    return finish(PQsendQueryPrepared(conn_, it->second.c_str(), (int)params.size(), bound.values.data(), nullptr,
                                      nullptr, 0) == 1,
                  out);
}

void Connection::rollback_if_open() {
    if (!broken_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE)
        (void)exec("ROLLBACK", {});
}

}  // namespace kvl::sqlstore
