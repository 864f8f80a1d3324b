#include "common/gil_release.hpp"

#include <cxxabi.h>
#include <vector>
#include <unistd.h>

namespace kvl {

namespace {

// The interpreter stops a thread that wants the GIL back while the process
// exits; the thread stays here, its native frames untouched, until the
// process ends. The GIL is not held.
[[noreturn]] void park() {
    for (;;) pause();
}

}  // namespace

GilRelease::GilRelease() : state_(PyEval_SaveThread()) {}

GilRelease::~GilRelease() {
    try {
        PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind &) {
        park();
    }
}

GilReacquire::GilReacquire() {
    try {
        state_ = PyGILState_Ensure();
    } catch (abi::__forced_unwind &) {
        park();
    }
}

GilReacquire::~GilReacquire() { PyGILState_Release(state_); }

nb::object call_stoppable(nb::handle callable, std::initializer_list<nb::handle> args, nb::handle kwnames) {
    std::vector<PyObject *> stack;
    for (nb::handle arg : args) stack.push_back(arg.ptr());
    size_t positional = stack.size() - (kwnames.is_valid() ? (size_t)PyTuple_GET_SIZE(kwnames.ptr()) : 0);
    PyObject *result;
    try {
        result = PyObject_Vectorcall(callable.ptr(), stack.data(), positional, kwnames.ptr());
    } catch (abi::__forced_unwind &) {
        park();
    }
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

void acquire_python_lock(nb::handle lock) {
    static PyObject *name = PyUnicode_InternFromString("acquire");
    PyObject *result;
    try {
        result = PyObject_CallMethodNoArgs(lock.ptr(), name);
    } catch (abi::__forced_unwind &) {
        park();
    }
    if (!result) throw nb::python_error();
    Py_DECREF(result);
}

}  // namespace kvl
