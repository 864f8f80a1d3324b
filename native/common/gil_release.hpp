#pragma once
// Native work with the GIL released, and calls into Python that may wait,
// safe while the process exits.
//
// When the main thread ends, the interpreter finalises while daemon threads
// may still be inside native calls that let the GIL go. A thread that wants
// the GIL back after finalisation began is ended by the interpreter with
// pthread_exit, and that forced unwind aborts the whole process at the first
// C++ frame that may not throw (any destructor, the binding layer's
// catch-all), or runs native cleanups without the GIL. So wherever the
// interpreter may stop a thread inside our frames, the thread is caught
// right there and stays parked, its work undone, until the process ends.
#include <nanobind/nanobind.h>

#include <initializer_list>

namespace kvl {
namespace nb = nanobind;

// Releases the GIL for its scope, in place of nb::gil_scoped_release.
class GilRelease {
  public:
    GilRelease();
    ~GilRelease();
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

  private:
    PyThreadState *state_;
};

// Takes the GIL back for its scope inside a GilRelease (to run the
// interpreter's signal handlers while native code waits, say), and lets it
// go again after.
class GilReacquire {
  public:
    GilReacquire();
    ~GilReacquire();
    GilReacquire(const GilReacquire &) = delete;
    GilReacquire &operator=(const GilReacquire &) = delete;

  private:
    PyGILState_STATE state_;
};

// callable(*args), for Python code that may wait with the GIL released (an
// embedding provider's network request, say). With `kwnames` (a tuple of
// names) the last arguments are passed by those names.
nb::object call_stoppable(nb::handle callable, std::initializer_list<nb::handle> args,
                          nb::handle kwnames = nb::handle());

// lock.acquire() for a Python lock (threading.Lock or RLock), which lets the
// GIL go while it waits and takes it back itself.
void acquire_python_lock(nb::handle lock);

}  // namespace kvl
