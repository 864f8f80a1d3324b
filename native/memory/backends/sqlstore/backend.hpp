#pragma once
// PostgresVectorBackend: every record a row of one table, the record as
// jsonb beside its scope columns and its summary vector in a pgvector column
// under an HNSW cosine index. One connection per instance and process,
// guarded by a native mutex that is only ever held with the GIL released.
// The one call into Python under it is the interpreter's signal handlers,
// run when a signal cuts a wait short (common/signal_wait.hpp): a handler
// that calls this backend again on the same thread, or asks for a lock
// another thread holds, is refused rather than left to deadlock.
#include <nanobind/nanobind.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "common/fork_safe.hpp"
#include "common/gil_release.hpp"
#include "common/signal_wait.hpp"
#include "connection.hpp"
#include "record_cache.hpp"
#include "scope_sizes.hpp"

namespace kvl::sqlstore {
namespace nb = nanobind;

struct ScopeFilter;

// How a write tells, once its answer is lost, what it did: the rows it
// writes (as its errors name them), and a read on a new connection that
// answers whether the table holds its write. `again_safe`: whether the same
// write made again changes nothing more (a deletion), unlike a save whose
// records would be stored again under new ids.
struct ReadBack {
    std::string rows;
    bool again_safe = false;
    std::function<std::optional<Failure>(Connection &, bool &made)> made;
};

class PostgresVectorBackend {
  public:
    // timeout: seconds a statement (or a connection attempt, unless the
    // connection string sets connect_timeout) may take; 0 for no bound.
    PostgresVectorBackend(nb::handle dsn, int64_t embedding_dim, nb::handle table, bool reset, double timeout);
    ~PostgresVectorBackend();
    PostgresVectorBackend(const PostgresVectorBackend &) = delete;
    PostgresVectorBackend &operator=(const PostgresVectorBackend &) = delete;

    nb::object table_text;
    int64_t dim;
    // The connection string as libpq reads it, passwords masked.
    const std::string &dsn_shown() const { return dsn_shown_; }
    // Whether index searches may use pgvector's iterative scan where the
    // server has it (tests turn it off to take the path of older versions).
    bool iterative_scan_allowed = true;
    bool ext_ensured() const { return ext_ensured_.load(); }
    long conn_pid() const { return conn_pid_.load(); }

    static nb::object session_id(nb::handle record);
    static nb::object embedding_or_none(nb::handle record);

    // Row writes (writes.cpp).
    void add(nb::handle record);
    nb::object add_batch(nb::handle records);
    bool update(nb::handle memory_id, nb::handle fields);
    // Merges fields into stored records and takes keys out of them, all or
    // none, leaving every other member (another program's too) and the scope
    // columns as they are: `patches` is a list of (id, fields, removed keys).
    void patch_records(nb::handle patches);
    bool remove(nb::handle memory_id);
    void clear(nb::handle tenant_id, nb::handle user_id, nb::handle session_id);
    void convert_storage_format(nb::handle new_format, nb::handle new_file);
    // work() holding the table for writing across processes (exclusive.cpp).
    nb::object run_exclusive(nb::handle work);

    // Reads (reads.cpp, search.cpp).
    nb::object get(nb::handle memory_id);
    nb::object all_records(nb::handle tenant_id, nb::handle user_id, nb::handle session_id);
    // The cached records themselves, for a scan that only reads them and
    // hands none of them out.
    nb::object shared_records(nb::handle tenant_id, nb::handle user_id, nb::handle session_id);
    nb::object stats(nb::handle tenant_id, nb::handle user_id, nb::handle session_id);
    nb::object vector_search(nb::handle query, nb::handle top_k, nb::handle threshold, nb::handle tenant_id,
                             nb::handle user_id, nb::handle session_id, nb::handle allowed_ids);

    const std::string &table() const { return table_; }
    // The table's name as the server reads it unquoted (folded): the one
    // name of the table, whatever spelling a caller gave.
    const std::string &folded_table() const { return folded_; }

    // Runs work(Connection &) -> std::optional<Failure> under the connection
    // lock with the GIL released, on a usable connection (opened or replaced
    // first as needed); a failure is raised once the lock is released. work
    // must not touch Python. Inside this thread's hold of the write lock
    // (run_exclusive) no other connection is taken: the server's lock
    // belongs to the one it was taken on, and a statement without it would
    // not be held off from other writers. A write's failure says what the
    // operation left in the table (Failure::left; when the work does not
    // say, its last statement tells); a read's whose connection ended says
    // that it left the table as it was. A write whose answer was lost is
    // settled by `read_back` when it has one (settle()).
    enum class Statements { read, write, schema };
    template <typename Work>
    void locked(Work &&work, Statements kind = Statements::read, const ReadBack *read_back = nullptr) {
        const bool writes = kind == Statements::write;
        forget_parent_threads();
        const std::thread::id me = std::this_thread::get_id();
        if (user_.load() == me) refuse_recursive_use();
        InterruptibleMutex &mutex = mutex_.get();  // with the GIL held
        const bool in_hold = hold_owner_.load() == me;
        std::optional<Failure> failure;
        bool worked = false;
        {
            GilRelease nogil;
            if (!mutex.lock_interruptibly()) {
                failure = Failure{};
                failure->interrupted = true;  // a signal handler raised while it waited
            } else {
                std::lock_guard<InterruptibleMutex> hold(mutex, std::adopt_lock);
                ConnectionUser use(user_, me);
                failure = in_hold ? held_connection() : ensure_connection();
                if (failure && in_hold) hold_refused_ = true;
                if (!failure) {
                    worked = true;
                    failure = work(*conn_);
                    // A connection given up mid-statement (a signal handler
                    // raised, no answer in time, the server ended it) is
                    // closed at once: its session and locks end with it.
                    if (failure && !conn_->usable()) {
                        if (in_hold) note_hold_failure(*failure);
                        Connection::Session lost = conn_->session;
                        bool own = conn_pid_.load() == (long)getpid();  // a forked child's is its parent's
                        drop_connection();
                        if (read_back) {
                            failure->rows = read_back->rows;
                            failure->again_safe = read_back->again_safe;
                        }
                        bool lost_answer = own && failure->ran == Failure::Ran::maybe && !failure->interrupted;
                        if (lost_answer && read_back && writes && failure->left == Failure::Left::unsaid)
                            settle(*failure, *read_back, lost);
                        else if (lost_answer && (in_hold || writes))
                            // Its session may live on with the write lock (taken, or held for the hold):
                            // another hold would wait for it.
                            (void)end_session(lost);
                    }
                }
            }
        }
        if (!failure) return;
        if (writes && failure->left == Failure::Left::unsaid) {
            if (worked) failure->left_as_statement();
            else failure->left = Failure::Left::nothing;  // nothing was sent
        }
        if (in_hold) hold_outcome(*failure, writes);
        // A signal handler's exception, pending since the wait it ended (the
        // statement's own, or the rollback's after it) wins, and says what
        // became of the statement.
        if (failure->interrupted || PyErr_Occurred()) raise_handler_exception(*failure);
        // Within a hold, what the hold's work left is said instead.
        if (failure->sqlstate == "55P03") say_lock_wait(*failure);
        if (in_hold || writes) say_what_was_left(*failure, in_hold);
        else if (kind == Statements::read && worked && failure->connection_lost && !failure->cut_short)
            failure->message += "; it was a read, which changed nothing in the table";
        failure->raise();
    }

    // The record of a row as reads take it (common/stored_record.hpp), its
    // id and, when scope_col names the first of the tenant, user and session
    // columns, its scope read from the row; an invalid object for a row that
    // holds no record, which reads pass over. `lenient`: a record that
    // cannot be decoded is passed over too, else its ValueError is raised.
    nb::object read_row(const Result &result, int row, int col, int id_col, int scope_col, bool lenient);

  private:
    // Each warning about stored records is logged once by an instance (the
    // GIL guards the set).
    std::unordered_set<std::string> warned_;
    void warn_once(nb::handle message);
    std::string dsn_, dsn_shown_, table_, folded_;
    Redactor redact_;
    Limits limits_;
    std::string statement_timeout_;  // milliseconds, for the server; empty: none
    std::string lock_timeout_;       // likewise
    std::atomic<bool> ext_ensured_{false};
    std::atomic<long> conn_pid_{0};
    ProcessMutex<InterruptibleMutex> mutex_;
    std::atomic<std::thread::id> user_{};  // the thread holding mutex_
    // Marks the thread that holds the connection lock, for as long as it does.
    struct ConnectionUser {
        std::atomic<std::thread::id> &user;
        ConnectionUser(std::atomic<std::thread::id> &u, std::thread::id me) : user(u) { user.store(me); }
        ~ConnectionUser() { user.store(std::thread::id()); }
    };
    [[noreturn]] void refuse_recursive_use() const;
    [[noreturn]] static void raise_handler_exception(const Failure &failure);
    // A write whose connection was lost or ran out of time: its error says
    // what the operation left in the table, unless the statement is the
    // operation and its fate is said already.
    static void say_what_was_left(Failure &failure, bool in_hold);
    // A statement that waited past its time limit for a lock another
    // session holds says so.
    void say_lock_wait(Failure &failure) const;
    // A write whose answer was lost (after its statement ran, or its commit,
    // the connection ended): on a new connection, the session it ran on is
    // ended, since while it lives the outcome may yet change, and its rows
    // are read back. Only a server that stays out of reach leaves the
    // outcome unknown (Failure::unread says why).
    void settle(Failure &failure, const ReadBack &read_back, const Connection::Session &lost);
    // Ends the session a statement was given up on, should the server still
    // run it, and waits for its end, on a new connection.
    std::optional<Failure> end_session(const Connection::Session &lost);
    // In a child made by fork, the marks above and the hold's owner name
    // threads of the parent, of which only the forking one lives on there:
    // the others' marks are dropped at the child's first call (GIL held).
    void forget_parent_threads();
    uint64_t threads_generation_ = fork_generation();
    std::unique_ptr<Connection> conn_;
    uint64_t conn_generation_ = 0;  // counts the connections opened; under the lock

    // The hold of the write lock across processes (exclusive.cpp). Threads
    // share the session, and with it the server's lock: one thread of this
    // process holds it at a time (exclusive_). The owner, and the connection
    // the server's lock was taken on, are remembered; once that connection
    // is gone, so is the lock, and hold_lost_ says why (under mutex_).
    ProcessMutex<InterruptibleMutex> exclusive_;
    std::atomic<std::thread::id> hold_owner_{};
    uint64_t hold_generation_ = 0;
    std::string hold_lost_;
    bool hold_refused_ = false;  // a statement of the hold failed for the loss
    bool hold_wrote_ = false;    // a write of the hold's work was made
    // A statement of the hold failed: its failure says what the hold's work
    // left in the table, its writes before the statement included.
    void hold_outcome(Failure &failure, bool writes);
    struct HoldEnd {
        std::string lost;  // why the lock was lost, or ""
        bool refused = false;
        std::optional<Failure> unlock_failure;
    };
    // Gives the lock back, unless it went with its connection, and ends the hold.
    HoldEnd end_hold();
    // The connection of this thread's hold, or the failure that the lock was lost.
    std::optional<Failure> held_connection();
    // A statement of the hold that broke its connection: the lock went too.
    void note_hold_failure(Failure &failure);
    std::string lost_lock_text(const std::string &reason) const;
    RecordCache cache_;  // touched only with the GIL held
    ScopeSizes scope_sizes_;  // likewise

    std::optional<Failure> ensure_connection();
    // Closes the connection; one inherited through fork is only let go of.
    void drop_connection();
    void prepare_schema(bool reset);
    // Runs one prepared write that returns the rows it wrote (RETURNING id,
    // and the version for upserts and updates), notes them as this
    // instance's own, and returns how many there were.
    long long rows_changed(const std::string &sql, const Params &params, const ReadBack &read_back);
    ReadBack deletion_read_back(std::string rows, const std::string &where, const Params &params);
    // Runs writes that return the rows they wrote in one transaction, all or
    // none, and notes those rows as this instance's own.
    void write_together(const std::vector<std::pair<std::string, Params>> &statements, const ReadBack &read_back);
    // The current records of a scope, from the cache; the list is the cache's own.
    nb::list listed_records(const ScopeFilter &scope);
    // Notes the rows a write of this instance returned (id, row version;
    // a deletion returns the id alone).
    void note_own_writes(const Result &rows);
    uint64_t changes_seen_ = 0;  // listings that met other writers' changes
    uint64_t own_writes_ = 0;    // write calls of this instance that ran
    void note_write_made() {
        ++own_writes_;
        if (hold_owner_.load() == std::this_thread::get_id()) hold_wrote_ = true;
    }

  public:
    // How many listings found rows that other writers had changed, added or
    // removed since this instance last knew them: when it moves, whatever was
    // derived from earlier listings (the repository's graph) is stale.
    uint64_t changes_seen() const { return changes_seen_; }
    // Every change to the records this instance knows of: its own writes
    // (one per call) and the listings that met other writers' changes.
    uint64_t changes() const { return own_writes_ + changes_seen_; }
    uint64_t check_for_changes();
};

// Scope filter: clauses "column = $n" for each given scope value, and their
// parameters (checked: exact str or None, no NUL).
struct ScopeFilter {
    std::vector<std::string> clauses;
    std::vector<const char *> columns;
    Params params;
    ScopeFilter(nb::handle tenant_id, nb::handle user_id, nb::handle session_id, size_t first_param = 1);
    bool empty() const { return clauses.empty(); }
    std::string where() const;  // " WHERE a AND b", or "" with no clause
    std::string key() const;    // tells scopes apart
    // " AND a = $first AND b = $first+1", for a statement whose own
    // parameters come first.
    std::string and_clauses(size_t first_param) const;
};

// Text of an argument that must be an exact str, checked for NUL.
std::string text_arg(nb::handle value, const char *name);
// A text[] literal, {"a","b\"c"}, for a parameter of type kTextArrayOid.
constexpr Oid kTextArrayOid = 1009;
std::string text_array(const std::vector<std::string_view> &items);
// pgvector's text form of a list of numbers: "[1,0.5,-2]".
std::string vector_text(nb::handle values, const char *what);
// A record value decoded from the jsonb text of a row; a ValueError naming
// the row's id (in column id_col) when it cannot be read.
nb::object decode_record(const Result &result, int row, int col, int id_col);
// The text of the row's id column.
nb::object row_id(const Result &result, int row, int id_col);

}  // namespace kvl::sqlstore
