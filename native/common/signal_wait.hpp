#pragma once
// Native waits that signals may cut short. The interpreter runs its signal
// handlers only with the GIL held; a wait that released the GIL gives them
// their turn when a signal interrupts it, and then goes on waiting on the
// same thing, unless a handler raised (Ctrl-C's KeyboardInterrupt, a timer
// handler's own error): only that ends the wait.
#include <Python.h>

namespace kvl {

// Called without the GIL after a signal cut a wait short: takes the GIL,
// runs the pending handlers (the main thread's business; elsewhere nothing
// runs) and lets it go again. True to go on waiting; false when a handler
// raised, whose exception is then set for when the caller holds the GIL.
bool run_signal_handlers();

// A mutex taken without the GIL whose wait signal handlers can end, as the
// interpreter's own locks; it also serves std::lock_guard (lock, unlock).
class InterruptibleMutex {
  public:
    InterruptibleMutex();
    ~InterruptibleMutex();
    InterruptibleMutex(const InterruptibleMutex &) = delete;
    InterruptibleMutex &operator=(const InterruptibleMutex &) = delete;

    // False, not taken, when a signal handler raised while it waited.
    bool lock_interruptibly();
    void lock();
    void unlock();

  private:
    PyThread_type_lock lock_;
};

}  // namespace kvl
