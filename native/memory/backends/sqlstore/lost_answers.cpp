// A write whose answer never came back: what it did is read back on a new
// connection, and its error says so; a statement that waited past its time
// limit for a lock another session holds says what it waited for.
#include "backend.hpp"

#include <algorithm>

namespace kvl::sqlstore {

namespace {

// Ends the lost session, should the server still run it, and waits for its
// end: its transaction is then committed or gone for good. The process id
// is another session's once the lost one has ended, so the session is told
// by its start as well.
const char *const kEndSession =
    "SELECT pg_terminate_backend(pid, $3) FROM pg_stat_activity WHERE pid = $1 AND backend_start::text = $2";
constexpr int64_t kEndWaitMs = 5000;
// How long the read waits for a lock another session holds on the table
// (a schema change, a LOCK TABLE) before the outcome is left unknown.
constexpr const char *kReadLockWaitMs = "2000";
// How long a new connection for the read may take: no longer than a
// statement may (the caller's patience), nor without bound.
constexpr int64_t kReconnectWaitMs = 10000;

}  // namespace

std::optional<Failure> PostgresVectorBackend::end_session(const Connection::Session &lost) {
    std::optional<Failure> failure;
    {
        struct Bounded {
            Limits &limits;
            int64_t kept = limits.connect_ms;
            ~Bounded() { limits.connect_ms = kept; }
        } bounded{limits_};
        int64_t bound = limits_.statement_ms > 0 ? limits_.statement_ms : kReconnectWaitMs;
        if (limits_.connect_ms <= 0 || limits_.connect_ms > bound) limits_.connect_ms = bound;
        failure = ensure_connection();
    }
    if (failure) return failure;
    int64_t wait = limits_.statement_ms > 0 ? std::min(kEndWaitMs, limits_.statement_ms / 2 + 1) : kEndWaitMs;
    Result ended;
    failure = conn_->exec(kEndSession,
                          {Param{std::to_string(lost.pid)}, Param{lost.started}, Param{std::to_string(wait)}}, &ended);
    if (!failure && ended.rows() > 0 && ended.value(0, 0)[0] != 't')
        failure = Failure{"the session it ran on did not end in time", "", false};
    if (failure && !conn_->usable()) drop_connection();
    return failure;
}

void PostgresVectorBackend::settle(Failure &failure, const ReadBack &read_back, const Connection::Session &lost) {
    std::optional<Failure> unread = end_session(lost);
    if (!unread) unread = conn_->exec("BEGIN", {});
    if (!unread) unread = conn_->exec("SELECT set_config('lock_timeout', $1, true)", {Param{kReadLockWaitMs}});
    bool made = false;
    if (!unread) unread = read_back.made(*conn_, made);
    if (!unread) unread = conn_->exec("COMMIT", {});
    if (unread) {
        failure.unread = unread->message;
        if (conn_) {
            conn_->rollback_if_open();
            if (!conn_->usable()) drop_connection();
        }
        return;
    }
    failure.ran = made ? Failure::Ran::yes : Failure::Ran::no;
    failure.read_back = true;
}

void PostgresVectorBackend::say_lock_wait(Failure &failure) const {
    failure.message = "the statement waited past its time limit for a lock on table " + table_ +
                      " that another session holds (" + failure.message + ")";
}

}  // namespace kvl::sqlstore
