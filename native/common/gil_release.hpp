#pragma once
// Native work with the GIL released. A thread the interpreter ends at exit
// while it waits here stays parked (thread_exit.cpp).
#include <nanobind/nanobind.h>

namespace kvl {
namespace nb = nanobind;

// Releases the GIL for its scope, in place of nb::gil_scoped_release.
class GilRelease {
  public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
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
    GilReacquire() : state_(PyGILState_Ensure()) {}
    ~GilReacquire() { PyGILState_Release(state_); }
    GilReacquire(const GilReacquire &) = delete;
    GilReacquire &operator=(const GilReacquire &) = delete;

  private:
    PyGILState_STATE state_;
};

}  // namespace kvl
