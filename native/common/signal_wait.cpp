#include "common/signal_wait.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

namespace kvl {

namespace {

// The locks a thread holds, and how many it held when the innermost handler
// running inside one of its waits began (0: none runs, or the thread held
// none when it began).
struct ThreadLocks {
    std::vector<const void *> held;
    size_t held_by_waiter = 0;
};

ThreadLocks &own_thread_locks() {
    thread_local ThreadLocks locks;
    return locks;
}

// Every extension module links its own copy of this code, and a lock taken
// in one module is asked about in another (the repository's lock, the
// backend's connection): all of them keep their books in the one module
// that asked first, found through the interpreter's dictionary.
using ThreadLocksOf = ThreadLocks &(*)();
std::atomic<ThreadLocksOf> g_thread_locks{nullptr};
const char *const kThreadLocksKey = "korvel.signal_wait.thread_locks.1";

// With the GIL held.
void find_thread_locks() {
    if (g_thread_locks.load(std::memory_order_acquire)) return;
    ThreadLocksOf found = own_thread_locks;
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject *capsule = shared ? PyDict_GetItemString(shared, kThreadLocksKey) : nullptr;  // borrowed
    if (capsule) {
        found = reinterpret_cast<ThreadLocksOf>(PyCapsule_GetPointer(capsule, kThreadLocksKey));
    } else if (shared) {
        PyObject *mine = PyCapsule_New(reinterpret_cast<void *>(own_thread_locks), kThreadLocksKey, nullptr);
        if (!mine || PyDict_SetItemString(shared, kThreadLocksKey, mine) < 0) PyErr_Clear();
        Py_XDECREF(mine);
    }
    if (!found) {
        PyErr_Clear();
        found = own_thread_locks;
    }
    g_thread_locks.store(found, std::memory_order_release);
}

// Found at the first use with the GIL held: every lock this code knows of
// is made with it (InterruptibleMutex) or taken with it.
ThreadLocks &thread_locks() {
    ThreadLocksOf found = g_thread_locks.load(std::memory_order_acquire);
    if (!found && PyGILState_Check()) {
        find_thread_locks();
        found = g_thread_locks.load(std::memory_order_acquire);
    }
    return found ? found() : own_thread_locks();
}

// Where a thread keeps the last exception a handler raised inside one of its
// waits: its thread-state dictionary, which the interpreter clears with the
// thread.
const char *const kHandlerExceptionKey = "korvel.signal_handler_exception";

void remember_handler_exception() {
    PyObject *exception = PyErr_GetRaisedException();
    PyObject *dict = PyThreadState_GetDict();
    if (dict && PyDict_SetItemString(dict, kHandlerExceptionKey, exception) < 0) PyErr_Clear();
    PyErr_SetRaisedException(exception);
}

}  // namespace

AfterSignal SignalWait::after_signal() {
    GilReacquire gil;
    // The process the wait began in: a wait is cut short first by a signal
    // that comes before any handler of it ran.
    if (pid_ == 0) pid_ = (long)getpid();
    bool raised = false;
    // An exception a handler raised before waits to reach the caller: later
    // signals are left for the interpreter.
    if (!PyErr_Occurred()) {
        ThreadLocks &locks = thread_locks();
        size_t outer = locks.held_by_waiter;
        locks.held_by_waiter = locks.held.size();
        raised = PyErr_CheckSignals() != 0;
        locks.held_by_waiter = outer;
        if (raised) remember_handler_exception();
    }
    if ((long)getpid() != pid_) return AfterSignal::forked;
    return raised ? AfterSignal::raised : AfterSignal::go_on;
}

void SignalWait::set_ended(AfterSignal after, const char *waited_for) {
    if (after != AfterSignal::forked || PyErr_Occurred()) return;
    PyErr_Format(PyExc_RuntimeError,
                 "the process forked in a signal handler while it waited for %s, which stays with the parent "
                 "process; the child does not wait for it",
                 waited_for);
}

void SignalWait::raise_ended(AfterSignal after, const char *waited_for) {
    set_ended(after, waited_for);
    throw nb::python_error();
}

namespace {

// The code objects of the Python functions installed as signal handlers.
std::vector<PyObject *> handler_codes(std::vector<nb::object> &keep) {
    nb::object signal_module = nb::module_::import_("signal");
    std::vector<PyObject *> codes;
    for (nb::handle number : signal_module.attr("valid_signals")()) {
        nb::object handler = signal_module.attr("getsignal")(number);
        nb::object function = nb::getattr(handler, "__func__", handler);  // a bound method's function
        nb::object code = nb::getattr(function, "__code__", nb::none());
        if (code.is_none()) continue;
        codes.push_back(code.ptr());
        keep.push_back(code);
    }
    return codes;
}

bool raised_in_handler_frame(PyObject *exception) {
    PyObject *pending = PyErr_GetRaisedException();
    bool found = false;
    try {
        std::vector<nb::object> keep;
        std::vector<PyObject *> codes = handler_codes(keep);
        for (nb::object tb = nb::getattr(exception, "__traceback__", nb::none());
             !found && !codes.empty() && !tb.is_none(); tb = nb::getattr(tb, "tb_next", nb::none())) {
            nb::object code = nb::getattr(nb::getattr(tb, "tb_frame", nb::none()), "f_code", nb::none());
            found = std::find(codes.begin(), codes.end(), code.ptr()) != codes.end();
        }
    } catch (nb::python_error &) {
        // Handlers that cannot be looked at raised nothing that is known.
    }
    PyErr_SetRaisedException(pending);
    return found;
}

}  // namespace

bool raised_by_signal_handler(PyObject *exception) {
    PyObject *dict = PyThreadState_GetDict();
    PyObject *last = dict ? PyDict_GetItemString(dict, kHandlerExceptionKey) : nullptr;  // borrowed
    return (last && last == exception) || raised_in_handler_frame(exception);
}

void note_lock_taken(const void *lock) { thread_locks().held.push_back(lock); }

void note_lock_released(const void *lock) {
    std::vector<const void *> &held = thread_locks().held;
    auto it = std::find(held.rbegin(), held.rend(), lock);
    if (it != held.rend()) held.erase(std::next(it).base());
}

bool lock_must_not_wait(const void *lock, bool *held_by_waiter) {
    ThreadLocks &locks = thread_locks();
    if (locks.held_by_waiter == 0) return false;
    auto waiters_end = locks.held.begin() + (std::ptrdiff_t)std::min(locks.held_by_waiter, locks.held.size());
    *held_by_waiter = std::find(locks.held.begin(), waiters_end, lock) != waiters_end;
    return true;
}

void set_lock_refused() {
    PyErr_SetString(PyExc_RuntimeError,
                    "a signal handler asked for a lock that another thread, or the thread it interrupted, holds, "
                    "while that thread waits holding locks; the call was refused rather than left to deadlock (the "
                    "lock's holder may be waiting for what the interrupted thread holds)");
}

InterruptibleMutex::InterruptibleMutex() : lock_(PyThread_allocate_lock()) {
    if (!lock_) throw std::bad_alloc();
    find_thread_locks();
}

InterruptibleMutex::~InterruptibleMutex() { PyThread_free_lock(lock_); }

bool InterruptibleMutex::lock_interruptibly() {
    bool held_by_waiter = false;
    if (lock_must_not_wait(this, &held_by_waiter)) {
        if (held_by_waiter || PyThread_acquire_lock(lock_, NOWAIT_LOCK) != PY_LOCK_ACQUIRED) {
            GilReacquire gil;
            set_lock_refused();
            return false;
        }
    } else {
        SignalWait signals;
        while (PyThread_acquire_lock_timed(lock_, -1, 1) != PY_LOCK_ACQUIRED) {
            AfterSignal after = signals.after_signal();
            if (after == AfterSignal::go_on) continue;
            GilReacquire gil;
            SignalWait::set_ended(after, "a lock");
            return false;
        }
    }
    note_lock_taken(this);
    return true;
}

void InterruptibleMutex::lock() {
    PyThread_acquire_lock(lock_, WAIT_LOCK);
    note_lock_taken(this);
}

void InterruptibleMutex::unlock() {
    note_lock_released(this);
    PyThread_release_lock(lock_);
}

}  // namespace kvl
