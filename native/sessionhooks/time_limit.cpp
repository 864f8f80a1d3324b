// A hook's time limit: whatever it waits for (a memory file another process
// holds locked, a database, a remote store, a standard input that never
// ends), it gives up after KORVEL_HOOKS_TIMEOUT seconds, so that the agent's
// session never hangs on it. The timer's handler raises an exception that is
// no Exception, so no handler on the way turns it into an ordinary failure;
// the store's writes are whole or not made, as at Ctrl-C.
#include "sessionhooks/hooks.hpp"
#include "common/pyimport.hpp"

#include <cmath>
#include <csignal>
#include <sys/time.h>

namespace kvl::hooks {

namespace {

constexpr const char *TIME_LIMIT_VARIABLE = "KORVEL_HOOKS_TIMEOUT";
constexpr double DEFAULT_TIME_LIMIT = 10.0;

// Borrowed: made once, when the module loads, and kept for the process.
PyObject *g_time_limit_reached = nullptr;

void set_timer(double seconds) {
    struct itimerval timer = {};
    timer.it_value.tv_sec = (time_t)seconds;
    timer.it_value.tv_usec = (suseconds_t)((seconds - std::floor(seconds)) * 1e6);
    if (seconds > 0 && timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

void time_limit_reached(nb::handle, nb::handle) {
    PyErr_SetString(g_time_limit_reached, "the hook's time limit was reached");
    throw nb::python_error();
}

// An interrupt or the time limit that came while the interpreter ran a
// callback whose errors it can only print ("Exception ignored in ..."), a
// weak reference's or a finaliser's, would be lost, and the hook would go on
// waiting: it is raised again once that callback has returned, unprinted.
nb::object redelivering_hook(nb::object previous) {
    return nb::cpp_function([previous](nb::handle unraisable) {
        nb::object type = unraisable.attr("exc_type");
        if (PyType_Check(type.ptr()) && PyType_IsSubtype((PyTypeObject *)type.ptr(), (PyTypeObject *)PyExc_KeyboardInterrupt)) {
            PyErr_SetInterruptEx(SIGINT);
            return;
        }
        if (type.ptr() == g_time_limit_reached) {
            set_timer(0.001);
            return;
        }
        previous(unraisable);
    });
}

}  // namespace

void bind_time_limit(nb::module_ &m) {
    g_time_limit_reached =
        PyErr_NewExceptionWithDoc("korvel.sessionhooks.TimeLimitReached",
                                  "A hook ran past KORVEL_HOOKS_TIMEOUT seconds.", PyExc_BaseException, nullptr);
    if (!g_time_limit_reached) throw nb::python_error();
    m.attr("TimeLimitReached") = nb::handle(g_time_limit_reached);
}

double time_limit_seconds() {
    nb::object text = env_trimmed(TIME_LIMIT_VARIABLE);
    if (is_empty_str(text)) return DEFAULT_TIME_LIMIT;
    PyObject *number = PyFloat_FromString(text.ptr());
    if (!number) {
        PyErr_Clear();
        return DEFAULT_TIME_LIMIT;
    }
    double seconds = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    // A year is as good as no limit, and keeps the timer's fields in range.
    return std::isfinite(seconds) && seconds > 0 ? std::min(seconds, 365.0 * 86400) : DEFAULT_TIME_LIMIT;
}

bool is_time_limit_reached(nb::python_error &e) { return e.matches(g_time_limit_reached); }

TimeLimit::TimeLimit(double seconds) {
    nb::module_ signal = kvl::import_module("signal");
    nb::module_ sys = kvl::import_module("sys");
    try {
        previous_handler_ = signal.attr("signal")(SIGALRM, nb::cpp_function(&time_limit_reached));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return;  // not the main thread, which alone takes signals: no limit
    }
    previous_hook_ = sys.attr("unraisablehook");
    sys.attr("unraisablehook") = redelivering_hook(previous_hook_);
    set_timer(seconds);
}

TimeLimit::~TimeLimit() {
    if (!previous_handler_.is_valid()) return;
    set_timer(0);
    // Runs while an error may be on its way out: that error is kept aside.
    PyObject *pending = PyErr_GetRaisedException();
    try {
        kvl::import_module("sys").attr("unraisablehook") = previous_hook_;
        kvl::import_module("signal").attr("signal")(SIGALRM, previous_handler_.is_none() ? nb::int_(0) : previous_handler_);
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

}  // namespace kvl::hooks
