#pragma once
// Locks that never wait while holding the GIL.
#include <nanobind/nanobind.h>
#include "common/gil_release.hpp"
#include <mutex>

namespace kvl {
namespace nb = nanobind;

// Holds a Python lock object (threading.Lock / threading.RLock) for a scope.
// Those locks release the GIL while they wait, and keeping them as Python
// objects lets Python code share them.
class PyLockGuard {
  public:
    explicit PyLockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }
    ~PyLockGuard() {
        if (!lock_.is_valid()) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (!r) PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(r);
        PyErr_Restore(type, value, tb);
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
