#pragma once
// Locks that never wait while holding the GIL.
#include <nanobind/nanobind.h>
#include "common/gil_release.hpp"
#include "common/pyvalue.hpp"
#include "common/signal_wait.hpp"
#include <mutex>

namespace kvl {
namespace nb = nanobind;

// Holds a Python lock object (threading.Lock / threading.RLock) for a scope.
// Those locks release the GIL while they wait, and keeping them as Python
// objects lets Python code share them. Inside a signal handler that a native
// wait runs, the waits' rule (signal_wait.hpp) decides whether it may wait.
class PyLockGuard {
  public:
    explicit PyLockGuard(nb::handle lock) : lock_(nb::borrow(lock)) {
        bool held_by_waiter = false;
        if (!lock_must_not_wait(lock.ptr(), &held_by_waiter)) {
            lock_.attr("acquire")();
        } else if (held_by_waiter || !PyObject_IsTrue(lock_.attr("acquire")(false).ptr())) {
            set_lock_refused();
            throw nb::python_error();
        }
        note_lock_taken(lock.ptr());
    }
    ~PyLockGuard() {
        if (!lock_.is_valid()) return;
        note_lock_released(lock_.ptr());
        call_in_cleanup(lock_, "release");
    }
    PyLockGuard(const PyLockGuard &) = delete;
    PyLockGuard &operator=(const PyLockGuard &) = delete;

  private:
    nb::object lock_;
};

// Takes a native mutex with the GIL held by the caller: tries first, and only
// when contended gives up the GIL while waiting, so a holder that needs the
// GIL can finish.
template <typename Mutex> class GilSafeLock {
  public:
    explicit GilSafeLock(Mutex &m) : m_(m) {
        if (!m_.try_lock()) {
            GilRelease release;
            m_.lock();
        }
    }
    ~GilSafeLock() { m_.unlock(); }
    GilSafeLock(const GilSafeLock &) = delete;
    GilSafeLock &operator=(const GilSafeLock &) = delete;

  private:
    Mutex &m_;
};

}  // namespace kvl
