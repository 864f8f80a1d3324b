#include "common/signal_wait.hpp"

#include "common/gil_release.hpp"

#include <new>

namespace kvl {

bool run_signal_handlers() {
    GilReacquire gil;
    return PyErr_CheckSignals() == 0;
}

InterruptibleMutex::InterruptibleMutex() : lock_(PyThread_allocate_lock()) {
    if (!lock_) throw std::bad_alloc();
}

InterruptibleMutex::~InterruptibleMutex() { PyThread_free_lock(lock_); }

bool InterruptibleMutex::lock_interruptibly() {
    while (PyThread_acquire_lock_timed(lock_, -1, 1) != PY_LOCK_ACQUIRED)
        if (!run_signal_handlers()) return false;
    return true;
}

void InterruptibleMutex::lock() { PyThread_acquire_lock(lock_, WAIT_LOCK); }

void InterruptibleMutex::unlock() { PyThread_release_lock(lock_); }

}  // namespace kvl
