// The write lock across processes: a session advisory lock named after the
// table (as the server folds its name, so every spelling of one table takes
// one lock), held while work() runs, so that a check and the write it allows
// (the tenant quota, a supersede) hold against every process that writes
// the table. The server keeps such a lock for as long as the session that
// took it lives: should that session end (restart, failover, a terminated
// backend, a wait cut short), the lock is gone, and the hold says so instead
// of going on unprotected on another connection.
#include "backend.hpp"
#include "common/log.hpp"

#include <unistd.h>

namespace kvl::sqlstore {

namespace {

const char *const kLock = "SELECT pg_advisory_lock(hashtextextended('korvel writes ' || $1, 0))";
const char *const kUnlock = "SELECT pg_advisory_unlock(hashtextextended('korvel writes ' || $1, 0))";

}  // namespace

void PostgresVectorBackend::refuse_recursive_use() const {
    PyErr_SetString(PyExc_RuntimeError,
                    "the PostgreSQL backend was called by a thread that is itself waiting for it (from a signal "
                    "handler); the call was refused");
    throw nb::python_error();
}

void PostgresVectorBackend::forget_parent_threads() {
    uint64_t now = fork_generation();
    if (now == threads_generation_) return;
    threads_generation_ = now;
    const std::thread::id survivor = forking_thread();
    if (user_.load() != survivor) user_.store(std::thread::id());
    if (hold_owner_.load() != survivor) {
        hold_owner_.store(std::thread::id());
        hold_generation_ = 0;
        hold_lost_.clear();
        hold_refused_ = false;
        hold_wrote_ = false;
    }
}

namespace {

// What a hold's work that ended at a failed statement left, when it had
// written before that statement.
std::string part_text(Failure::Left left) {
    switch (left) {
        case Failure::Left::part:
            return "part of the write was made: what the work wrote before this statement stands, and this "
                   "statement wrote nothing";
        case Failure::Left::part_made:
            return "part of the write was made: what the work wrote up to this statement, this one included, stands, "
                   "and the work went no further";
        default:
            return "part of the write was made: what the work wrote before this statement stands, and whether this "
                   "statement took effect is unknown";
    }
}

// What a write that a signal handler's exception ended left in the table,
// and what became of the statement under way when it was cut short.
std::string write_note(const Failure &failure) {
    std::string note = "raised while a PostgreSQL write was under way; ";
    switch (failure.left) {
        case Failure::Left::all: note += "the write was made, and it stands"; break;
        case Failure::Left::unknown:
            note += "whether the write was made is unknown, as the server did not answer" + failure.next_step();
            break;
        case Failure::Left::part:
        case Failure::Left::part_made: note += part_text(failure.left); break;
        case Failure::Left::part_unknown: note += part_text(failure.left) + failure.next_step(); break;
        default: note += "the write was not made, and the table is as it was before it";
    }
    if (failure.cut_short) note += " (the statement under way was asked to stop, and " + failure.fate + ")";
    return note;
}

}  // namespace

void PostgresVectorBackend::raise_handler_exception(const Failure &failure) {
    if (failure.cut_short || failure.left != Failure::Left::unsaid) {
        PyObject *raised = PyErr_GetRaisedException();
        nb::object note = message_text(failure.left != Failure::Left::unsaid
                                           ? write_note(failure)
                                           : "raised while a PostgreSQL read was under way; the table is as it was, "
                                             "since a read writes nothing (the statement under way was asked to "
                                             "stop, and " + failure.fate + ")");
        PyObject *added = PyObject_CallMethod(raised, "add_note", "O", note.ptr());
        if (added) Py_DECREF(added);
        else PyErr_Clear();  // an exception without notes goes as it is
        PyErr_SetRaisedException(raised);
    }
    throw nb::python_error();
}

void PostgresVectorBackend::say_what_was_left(Failure &failure, bool in_hold) {
    // A statement cut short says its fate, which is the operation's unless
    // it is one statement of a hold's work or its rows were read back since.
    bool settled = failure.read_back || !failure.unread.empty();
    if (!failure.connection_lost || (failure.cut_short && !in_hold && !settled)) return;
    std::string read_back = failure.read_back ? " (read back on a new connection" +
                                                    (failure.rows.empty() ? "" : ": " + failure.rows) + ")"
                                              : "";
    std::string unread =
        failure.unread.empty() ? "" : ", and what the write did could not be read back (" + failure.unread + ")";
    switch (failure.left) {
        case Failure::Left::unknown:
            failure.message += "; whether the write was made is unknown, as the server did not answer before the "
                               "connection ended" + unread + failure.next_step();
            break;
        case Failure::Left::all: failure.message += "; the write was made, and it stands" + read_back; break;
        case Failure::Left::part:
        case Failure::Left::part_made: failure.message += "; " + part_text(failure.left) + read_back; break;
        case Failure::Left::part_unknown:
            failure.message += "; " + part_text(failure.left) + unread + failure.next_step();
            break;
        default: failure.message += "; the write was not made, and the table is as it was before it" + read_back;
    }
}

void PostgresVectorBackend::hold_outcome(Failure &failure, bool writes) {
    // A read writes nothing, whatever became of it.
    Failure::Left statement = writes ? failure.left : Failure::Left::nothing;
    if (statement == Failure::Left::all) failure.left = Failure::Left::part_made;
    else if (!hold_wrote_) failure.left = statement;
    else failure.left = statement == Failure::Left::unknown ? Failure::Left::part_unknown : Failure::Left::part;
    if (statement == Failure::Left::all) hold_wrote_ = true;
}

std::string PostgresVectorBackend::lost_lock_text(const std::string &reason) const {
    return "lost the write lock on table " + table_ + ": the connection it was held on is gone (" + reason + ")";
}

std::optional<Failure> PostgresVectorBackend::held_connection() {
    if (hold_lost_.empty()) {
        if (conn_pid_.load() != (long)getpid())
            hold_lost_ = "it belongs to the process this one was forked from";
        else if (!conn_ || conn_generation_ != hold_generation_)
            hold_lost_ = "another connection has taken its place";
        else if (!conn_->usable())
            hold_lost_ = conn_->closed_reason();
    }
    if (hold_lost_.empty()) return std::nullopt;
    return Failure{lost_lock_text(hold_lost_) + "; this statement was not sent", "", true};
}

void PostgresVectorBackend::note_hold_failure(Failure &failure) {
    if (hold_lost_.empty()) hold_lost_ = conn_->closed_reason();
    hold_refused_ = true;
    failure.message = lost_lock_text(hold_lost_);
}

PostgresVectorBackend::HoldEnd PostgresVectorBackend::end_hold() {
    const Params key{Param{folded_table()}};
    InterruptibleMutex &mutex = mutex_.get();
    HoldEnd end;
    {
        GilRelease nogil;
        // Not given up for a signal: a live session would keep the lock.
        std::lock_guard<InterruptibleMutex> hold(mutex);
        ConnectionUser use(user_, std::this_thread::get_id());
        if (!held_connection()) {
            Result released;
            end.unlock_failure = conn_->exec_prepared(kUnlock, key, &released);
            if (!end.unlock_failure && !(released.rows() == 1 && released.value(0, 0)[0] == 't'))
                end.unlock_failure = Failure{"the server did not hold it for this session", "", false};
            // A give-back cut short (no answer in time, a signal handler
            // raised) may have been cancelled: the session would keep the
            // lock for as long as it lives, so it ends now.
            if (end.unlock_failure && (end.unlock_failure->cut_short || !conn_->usable())) drop_connection();
        }
        end.lost = hold_lost_;
        end.refused = hold_refused_;
        hold_owner_.store(std::thread::id());
        hold_generation_ = 0;
        hold_lost_.clear();
        hold_refused_ = false;
        hold_wrote_ = false;
    }
    return end;
}

nb::object PostgresVectorBackend::run_exclusive(nb::handle work) {
    forget_parent_threads();
    const std::thread::id me = std::this_thread::get_id();
    if (user_.load() == me) refuse_recursive_use();
    // Work that asks again runs within the hold it is already in.
    if (hold_owner_.load() == me) return nb::borrow(work)();
    InterruptibleMutex &exclusive = exclusive_.get();
    bool taken;
    {
        GilRelease nogil;
        taken = exclusive.lock_interruptibly();
    }
    if (!taken) throw nb::python_error();
    std::lock_guard<InterruptibleMutex> one_hold(exclusive, std::adopt_lock);

    const Params key{Param{folded_table()}};
    // Without the lock the work does not run, so nothing is written.
    locked(
        [&](Connection &conn) -> std::optional<Failure> {
            if (auto f = conn.exec_prepared(kLock, key)) {
                // A lock the statement took after all, or may have, belongs
                // to no hold: it ends with the session.
                if (f->ran != Failure::Ran::no) conn.retire("the write lock was taken for a hold that had ended");
                f->left = Failure::Left::nothing;
                return f;
            }
            hold_generation_ = conn_generation_;
            hold_wrote_ = false;
            hold_owner_.store(me);
            return std::nullopt;
        },
        Statements::write);
    nb::object result;
    try {
        result = nb::borrow(work)();
    } catch (nb::python_error &failed) {
        // The work's own failure is the one to report, unless a signal
        // handler raised while the lock was being given back.
        HoldEnd end = end_hold();
        if (end.unlock_failure && end.unlock_failure->interrupted) {
            nb::python_error raised;
            PyException_SetContext(raised.value().ptr(), failed.value().inc_ref().ptr());
            throw raised;
        }
        throw;
    } catch (...) {
        HoldEnd end = end_hold();
        if (end.unlock_failure && end.unlock_failure->interrupted) throw nb::python_error();
        throw;
    }
    HoldEnd end = end_hold();
    if (end.unlock_failure && end.unlock_failure->interrupted) {
        end.unlock_failure->left = Failure::Left::all;  // the work ran to its end under the lock
        raise_handler_exception(*end.unlock_failure);
    }
    static const Logger log("korvel.memory.backends.sqlstore");
    if (end.refused)
        raise_database_error(lost_lock_text(end.lost) + "; work() returned all the same after a statement of it "
                                                        "failed for that reason: what it wrote before that "
                                                        "statement stands",
                             nullptr, true);
    // Otherwise the work is done, and each of its statements ran on the
    // session that held the lock, so other writers were held off
    // throughout: a caller told otherwise would do it again.
    if (!end.lost.empty())
        log.warning("Lost the write lock on table %s after the work's last statement: %s; every statement of the "
                    "work ran under it, and the work's result stands",
                    table_text, message_text(end.lost));
    else if (end.unlock_failure)
        log.warning("Could not give back the write lock on table %s: %s; the work's result stands", table_text,
                    message_text(end.unlock_failure->message));
    return result;
}

}  // namespace kvl::sqlstore
