#include "connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/one_line.hpp"

namespace kvl::sqlstore {

namespace {

using Clock = std::chrono::steady_clock;

// A cancel request that cannot reach the server stops being waited for
// after this long; the statement's own time limit on the server ends it then.
constexpr auto kCancelWait = std::chrono::seconds(1);
// How long the server may take, once asked to cancel a statement, to say
// what became of it (cancelled, or done meanwhile). It also bounds a
// ROLLBACK, which a live server answers at once.
constexpr auto kSettleWait = std::chrono::seconds(2);

// Keeps the server's errors that arrive while no statement runs: the reason
// it gives before it ends a session (terminated, shut down, idle too long).
// Its notices ("extension already exists, skipping" and the like) would
// otherwise be printed on standard error by every process that connects.
void keep_server_error(void *last_word, const PGresult *notice) {
    const char *severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char *primary = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
    if (!severity || !primary) return;
    for (const char *grave : {"ERROR", "FATAL", "PANIC"})
        if (std::strcmp(severity, grave) == 0) *static_cast<std::string *>(last_word) = primary;
}

enum class Wait { ready, timed_out, interrupted, failed, forked };

// Waits for the socket; `deadline` unset means no bound. A signal that the
// process handles cuts poll short, and the waits' common rule decides what
// follows: the wait goes on until the same deadline, or ends because a
// handler raised or forked (the socket and the statement on it are then the
// parent's).
Wait wait_socket(int fd, short events, const std::optional<Clock::time_point> &deadline, SignalWait &signals) {
    if (fd < 0) return Wait::failed;
    for (;;) {
        pollfd p{fd, events, 0};
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return Wait::timed_out;
            timeout = (int)std::min<long long>(left, 1 << 30);
        }
        int n = poll(&p, 1, timeout);
        if (n > 0) return Wait::ready;
        if (n == 0) continue;  // the deadline is judged above
        if (errno != EINTR) return Wait::failed;
        switch (signals.after_signal()) {
            case AfterSignal::go_on: break;
            case AfterSignal::raised: return Wait::interrupted;
            case AfterSignal::forked: return Wait::forked;
        }
    }
}

std::optional<Clock::time_point> deadline_after(int64_t ms) {
    if (ms <= 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(ms);
}

std::string seconds_text(int64_t ms) {
    std::string s = std::to_string(ms / 1000);
    if (ms % 1000) s += "." + std::to_string(1000 + ms % 1000).substr(1);
    return s;
}

Failure interrupted_failure(const std::string &what) {
    Failure f{"a signal handler raised while " + what, "", true};
    f.interrupted = true;
    return f;
}

// A statement's wait cut short: why, to be followed by what became of it.
Failure cut_short(Wait why, int64_t statement_ms) {
    Failure f = why == Wait::interrupted
                    ? interrupted_failure("the PostgreSQL server was being waited for")
                    : Failure{"the PostgreSQL server did not answer within " + seconds_text(statement_ms) + " s", "",
                              true};
    f.cut_short = true;
    return f;
}

Failure with_fate(Failure f, const char *closed = "") {
    f.message += "; the statement was asked to stop, and " + f.fate + closed;
    return f;
}

Failure forked_failure() {
    return Failure{"the process forked while it waited for the PostgreSQL server; the connection stays with the "
                   "parent process",
                   "", true};
}

// Lets go of a connection without a word to the server: the null device
// takes the socket's place, so the Terminate message that PQfinish sends
// goes nowhere and the session lives on for the process that owns it.
void abandon_connection(PGconn *conn) {
    int sock = PQsocket(conn);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sock >= 0 && devnull >= 0) {
        ::dup2(devnull, sock);
        ::close(devnull);
        PQfinish(conn);
    } else if (devnull >= 0) {
        ::close(devnull);
    }
    // Without the null device the connection is leaked rather than closed.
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
    long pid = (long)getpid();
    SignalWait signals;
    auto deadline = deadline_after(limits.connect_ms);
    PostgresPollingStatusType state = PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) return give_up(failure_of(nullptr, conn, redact));
        // The socket may change between steps (another host, another address).
        Wait w = wait_socket(PQsocket(conn), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, signals);
        if (w == Wait::timed_out)
            return give_up(Failure{"could not connect to the PostgreSQL server within " +
                                       seconds_text(limits.connect_ms) + " s",
                                   "", true});
        if (w == Wait::interrupted) return give_up(interrupted_failure("connecting to the PostgreSQL server"));
        if (w == Wait::forked) {
            abandon_connection(conn);
            failure = forked_failure();
            return nullptr;
        }
        state = PQconnectPoll(conn);
    }
    if (PQsetnonblocking(conn, 1) != 0) return give_up(failure_of(nullptr, conn, redact));
    std::unique_ptr<Connection> opened(new Connection(conn, redact, limits, pid));
    opened->session.pid = (long)PQbackendPID(conn);
    PQsetNoticeReceiver(conn, keep_server_error, &opened->server_last_word_);
    return opened;
}

Connection::~Connection() {
    if (conn_) PQfinish(conn_);
}

bool Connection::usable() const {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (p.fd < 0) return false;
    // Even a poll that does not wait reports a signal that arrives meanwhile:
    // that says nothing about the connection, so it is asked again.
    int n;
    do n = poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 0;
}

std::string Connection::closed_reason() {
    if (!broken_reason_.empty()) return broken_reason_;
    // The server's last word arrives as a message outside any statement,
    // which libpq hands to the notice receiver once it reads and parses it.
    if (PQstatus(conn_) == CONNECTION_OK) {
        (void)PQconsumeInput(conn_);
        (void)PQisBusy(conn_);
    }
    if (!server_last_word_.empty()) return one_line(redact_(server_last_word_));
    const char *report = PQerrorMessage(conn_);
    return report && *report ? failure_of(nullptr, conn_, redact_).message : "the server ended the session";
}

void Connection::abandon() {
    abandon_connection(conn_);
    conn_ = nullptr;
}

void Connection::cancel_statement() {
    // A child made by fork never stops its parent's statement.
    if ((long)getpid() != pid_) return;
    // libpq's cancel request is a short connection of its own, and blocking:
    // it is made on a helper thread, so that a server out of reach holds the
    // caller (Ctrl-C, a timeout) no longer than kCancelWait.
    PGcancel *cancel = PQgetCancel(conn_);
    if (!cancel) return;
    struct Request {
        std::mutex mutex;
        std::condition_variable done_signal;
        bool done = false;
    };
    auto request = std::make_shared<Request>();
    // The helper blocks every signal (it inherits the mask it is started
    // with): they stay the interpreter's main thread's business.
    sigset_t all, kept;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &kept);
    try {
        std::thread([cancel, request] {
            char error[256];
            PQcancel(cancel, error, sizeof error);
            PQfreeCancel(cancel);
            std::lock_guard<std::mutex> hold(request->mutex);
            request->done = true;
            request->done_signal.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        pthread_sigmask(SIG_SETMASK, &kept, nullptr);
        PQfreeCancel(cancel);  // no thread to spare: the server's time limit ends the statement
        return;
    }
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    std::unique_lock<std::mutex> hold(request->mutex);
    request->done_signal.wait_for(hold, kCancelWait, [&] { return request->done; });
}

std::optional<Failure> Connection::give_up(Failure failure) {
    broken_ = true;
    broken_reason_ = failure.message;
    return failure;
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

std::optional<Failure> Connection::finish(bool sent, Result *out, bool acts, bool *completed) {
    if (completed) *completed = false;
    if (!sent) {
        Failure f = failure_of(nullptr, conn_, redact_);
        if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
        return f;
    }
    auto lost = [&] {
        Failure f = failure_of(nullptr, conn_, redact_);
        f.connection_lost = true;
        f.ran = Failure::Ran::maybe;
        return give_up(f);
    };
    SignalWait signals;
    auto deadline = deadline_after(limits_.statement_ms);
    // Why the wait was cut short, once it was: the statement was then asked
    // to stop, and the server's answer says what became of it.
    std::optional<Wait> cut;
    bool sent_whole = false;
    Result kept;
    std::optional<Failure> failure;
    for (;;) {
        // Send what libpq holds, then wait until a whole result has arrived.
        Wait w = Wait::ready;
        for (int pending; w == Wait::ready && (pending = PQflush(conn_)) != 0;) {
            if (pending < 0) return lost();
            w = wait_socket(PQsocket(conn_), POLLIN | POLLOUT, deadline, signals);
            if (w == Wait::ready && !PQconsumeInput(conn_)) return lost();
        }
        sent_whole = sent_whole || w == Wait::ready;
        while (w == Wait::ready && PQisBusy(conn_)) {
            w = wait_socket(PQsocket(conn_), POLLIN, deadline, signals);
            if (w == Wait::ready && !PQconsumeInput(conn_)) return lost();
        }
        if (w == Wait::failed) return lost();
        if (w == Wait::forked) {  // the statement is the parent's
            Failure f = forked_failure();
            f.ran = Failure::Ran::maybe;
            return give_up(f);
        }
        if (w != Wait::ready) {
            if (cut) {
                // No word from the server after the cancel either.
                Failure f = cut_short(w == Wait::interrupted ? w : *cut, limits_.statement_ms);
                f.fate = !sent_whole ? "it was not sent whole, so it did not run"
                         : !acts     ? "it was not run"
                                     : "whether it took effect is unknown, as the server did not answer";
                if (sent_whole && acts) f.ran = Failure::Ran::maybe;
                return give_up(with_fate(f, "; the connection was closed"));
            }
            // The statement must not run on alone once nobody waits for it.
            cut = w;
            cancel_statement();
            deadline = Clock::now() + kSettleWait;
            continue;
        }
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
    if (completed) *completed = !failure;
    if (!cut || (failure && failure->sqlstate != "57014" && *cut != Wait::interrupted)) {
        // Not cut short, or failed on its own before the cancel was heard.
        if (failure && PQstatus(conn_) != CONNECTION_OK) failure->ran = Failure::Ran::maybe;
        if (failure) return failure;
        if (out) *out = std::move(kept);
        return std::nullopt;
    }
    Failure f = cut_short(*cut, limits_.statement_ms);
    if (!failure) {
        // Done after all, later than asked: it stands.
        if (out) *out = std::move(kept);
        if (*cut != Wait::interrupted) return std::nullopt;
        f.fate = acts ? "it had completed, and what it did stands" : "it was not run";
        if (acts) f.ran = Failure::Ran::yes;
    } else if (failure->sqlstate == "57014") {
        f.fate = acts ? "it was cancelled" : "it was not run";
        f.sqlstate = failure->sqlstate;
    } else {
        f.fate = "it failed: " + failure->message;
        f.sqlstate = failure->sqlstate;
    }
    return with_fate(f);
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
        bool prepared;
        std::optional<Failure> failure = finish(sent, nullptr, false, &prepared);
        if (prepared) it = prepared_.emplace(sql, std::move(name)).first;
        if (failure) return failure;
    }
    return finish(PQsendQueryPrepared(conn_, it->second.c_str(), (int)params.size(), bound.values.data(), nullptr,
                                      nullptr, 0) == 1,
                  out);
}

void Connection::rollback_if_open() {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    // Bounded even without a time limit: it may run while a handler's
    // exception waits to be raised, when signals no longer end waits.
    int64_t kept = limits_.statement_ms;
    int64_t bound = std::chrono::duration_cast<std::chrono::milliseconds>(kSettleWait).count();
    limits_.statement_ms = kept > 0 ? std::min(kept, bound) : bound;
    (void)exec("ROLLBACK", {});
    limits_.statement_ms = kept;
}

}  // namespace kvl::sqlstore
