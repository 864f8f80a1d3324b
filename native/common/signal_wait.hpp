#pragma once
// Native waits that signals may cut short (a socket, a lock, a lock file, a
// file being read) all follow one rule:
//
// - The interpreter runs its signal handlers only with the GIL held; a wait
//   that released the GIL gives them their turn when a signal cuts it short
//   and then goes on waiting on the same thing.
// - A handler that raises (Ctrl-C's KeyboardInterrupt, a timer handler's own
//   error) ends the wait, and its exception reaches the caller as itself.
//   Signals that come while that exception waits to be raised are left to
//   the interpreter, which runs their handlers once the caller is back in
//   Python.
// - A handler that forked ends the wait in the child: what the wait was for
//   (a statement, a lock) is the parent's.
// - A handler runs inside the wait, so what the waiting thread holds stays
//   held meanwhile. While the thread holds any lock, a lock the handler asks
//   for through these helpers is taken only when it is free at once and not
//   one the waiting thread holds; else the call is refused with a
//   RuntimeError, since its holder may be waiting for what the waiting
//   thread holds and neither would go on. A thread that holds no lock runs
//   its handlers free of this.
#include <Python.h>

#include <cerrno>

#include "common/gil_release.hpp"

namespace kvl {

enum class AfterSignal { go_on, raised, forked };

// One wait. Made where the wait begins (with or without the GIL).
class SignalWait {
  public:
    // Called without the GIL when a signal cut the wait short: runs the
    // pending handlers (the main thread's business; elsewhere none run).
    // `raised`: a handler raised, and its exception is set for when the
    // caller holds the GIL again.
    AfterSignal after_signal();
    // With the GIL, after a wait that did not `go_on`: raises the
    // handler's exception, or in a forked child what says that the wait for
    // `waited_for` was the parent's (the handler's own exception when it
    // raised one).
    [[noreturn]] static void raise_ended(AfterSignal after, const char *waited_for);
    // The same without raising: the exception is set.
    static void set_ended(AfterSignal after, const char *waited_for);

  private:
    long pid_ = 0;  // the process that waits, noted at the first signal (a system call saved per wait)
};

// Whether `exception` was raised by a signal handler: one that a native
// wait of this thread ran, or one that ran inside Python code (the exception
// was raised in the frame of a Python function installed as a handler). A
// caller that turns some errors into a result passes that one on as it is.
// Keeps the pending error, if any, as it is.
bool raised_by_signal_handler(PyObject *exception);

// Runs call() (a system call that returns -1 and sets errno on failure)
// without the GIL, again after each signal that cuts it short, by the rule
// above; its result, with errno as it left it.
template <typename Call> auto interruptible_call(const char *waited_for, Call &&call) {
    SignalWait signals;
    AfterSignal after = AfterSignal::go_on;
    decltype(call()) result;
    int err = 0;
    {
        GilRelease release;
        while ((result = call()) < 0 && (err = errno) == EINTR)
            if ((after = signals.after_signal()) != AfterSignal::go_on) break;
    }
    if (after != AfterSignal::go_on) SignalWait::raise_ended(after, waited_for);
    errno = err;
    return result;
}

// The locks this thread holds, known by their address, so that a handler run
// inside a wait may be refused one (above). Every lock helper here notes
// what it takes and lets go of.
void note_lock_taken(const void *lock);
void note_lock_released(const void *lock);

// Asked by a lock about to wait: whether it must not wait (a handler runs
// inside a wait while this thread holds locks). Then it takes the lock only
// when free at once and `held_by_waiter` is false (the waiting thread does
// not hold this very lock), and otherwise sets the error of
// set_lock_refused() (GIL held) and fails.
bool lock_must_not_wait(const void *lock, bool *held_by_waiter);
void set_lock_refused();

// A mutex taken without the GIL whose wait signal handlers can end, as the
// interpreter's own locks; it also serves std::lock_guard (lock, unlock).
class InterruptibleMutex {
  public:
    InterruptibleMutex();
    ~InterruptibleMutex();
    InterruptibleMutex(const InterruptibleMutex &) = delete;
    InterruptibleMutex &operator=(const InterruptibleMutex &) = delete;

    // Made with the GIL held. lock_interruptibly is called without it:
    // false, not taken, when a signal handler raised
    // while it waited, the handler forked, or the lock is refused to a
    // handler: the exception that says so is set for when the caller holds
    // the GIL.
    bool lock_interruptibly();
    void lock();
    void unlock();

  private:
    PyThread_type_lock lock_;
};

}  // namespace kvl
