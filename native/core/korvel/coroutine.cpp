#include "core/korvel/coroutine.hpp"

#include "common/pyimport.hpp"

namespace kvl::facade {

namespace {

[[noreturn]] void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

// Ends the coroutine with `value`, as `return value` ends a Python coroutine.
[[noreturn]] void stop_with(nb::handle value) {
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    if (!stop) throw nb::python_error();
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    throw nb::python_error();
}

// The value a StopIteration carries, when that is the pending error.
bool take_stop_value(nb::object &value) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    PyObject *stop = PyErr_GetRaisedException();
    PyObject *carried = PyObject_GetAttrString(stop, "value");
    Py_DECREF(stop);
    if (!carried) throw nb::python_error();
    value = nb::steal(carried);
    return true;
}

class StepCoroutine {
  public:
    StepCoroutine(Continuation first, nb::object owners) : next_(std::move(first)), owners_(std::move(owners)) {}

    nb::object send(nb::handle value) {
        Running running(*this);
        if (finished_) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        if (!waiter_.is_valid()) {
            if (!value.is_none()) raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return run(nb::none());
        }
        nb::object waiter = waiter_;  // owned: the send may run any Python code
        PyObject *out = nullptr;
        PySendResult r = PyIter_Send(waiter.ptr(), value.ptr(), &out);
        return resume(r, out);
    }

    nb::object throw_(nb::handle type, nb::handle value, nb::handle traceback) {
        Running running(*this);
        if (finished_ || !waiter_.is_valid()) {
            // Not started or already done: the exception comes straight back.
            finish();
            kvl::raise_thrown(type, value);
        }
        nb::object waiter = waiter_;
        PyObject *out;
        if (!traceback.is_none())
            out = PyObject_CallMethod(waiter.ptr(), "throw", "OOO", type.ptr(), value.ptr(), traceback.ptr());
        else if (!value.is_none())
            out = PyObject_CallMethod(waiter.ptr(), "throw", "OO", type.ptr(), value.ptr());
        else
            out = PyObject_CallMethod(waiter.ptr(), "throw", "O", type.ptr());
        if (out) return nb::steal(out);
        nb::object returned;
        if (!take_stop_value(returned)) {
            finish();
            throw nb::python_error();
        }
        waiter_ = nb::object();
        return run(returned);
    }

    // The awaitable in progress may hold this coroutine (a task's callbacks
    // do), so the collector must see that edge to free abandoned cycles.
    int traverse(visitproc visit, void *arg) {
        Py_VISIT(waiter_.ptr());
        Py_VISIT(held_.ptr());
        Py_VISIT(owners_.ptr());
        return 0;
    }

    void clear() {
        nb::object waiter = std::move(waiter_), held = std::move(held_), owners = std::move(owners_);
        finish();
    }

    void close() {
        Running running(*this);
        nb::object waiter = waiter_;
        finish();
        if (waiter.is_valid() && nb::hasattr(waiter, "close")) waiter.attr("close")();
    }

  private:
    // A coroutine runs one send, throw or close at a time: one that a step
    // (or what it awaits) makes on its own coroutine fails as Python's do.
    struct Running {
        StepCoroutine &self;
        explicit Running(StepCoroutine &coroutine) : self(coroutine) {
            if (self.running_) raise(PyExc_ValueError, "coroutine already executing");
            self.running_ = true;
        }
        ~Running() { self.running_ = false; }
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;
    };

    // A StopIteration escaping a step would read as the coroutine's return:
    // it becomes a RuntimeError, as in a Python coroutine.
    [[noreturn]] void step_failed() {
        finish();
        try {
            throw;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_StopIteration)) throw;
            nb::object cause = nb::borrow(e.value());
            raise_from(PyExc_RuntimeError, nb::str("coroutine raised StopIteration"), cause);
        }
    }

    // Runs steps, from the one waiting for `value`, until an awaitable yields
    // (its yielded value is returned) or a step finishes (StopIteration).
    nb::object run(nb::object value) {
        nb::object owners = owners_;  // alive while any step runs
        for (;;) {
            Step step;
            try {
                Continuation next = std::move(next_);
                nb::object held = std::move(held_);  // alive while `next` runs
                next_ = nullptr;
                step = next(value);
            } catch (...) {
                step_failed();
            }
            if (!step.awaitable.is_valid()) {
                finish();
                stop_with(step.result);
            }
            next_ = std::move(step.then);
            held_ = std::move(step.held);
            PyObject *out = nullptr;
            PySendResult r;
            try {
                waiter_ = step.awaitable.attr("__await__")();
            } catch (...) {
                step_failed();
            }
            nb::object waiter = waiter_;
            r = PyIter_Send(waiter.ptr(), Py_None, &out);
            if (r == PYGEN_NEXT) return nb::steal(out);
            if (r == PYGEN_ERROR) {
                finish();
                throw nb::python_error();
            }
            // Finished without suspending: go straight on to the next step.
            waiter_ = nb::object();
            value = nb::steal(out);
        }
    }

    nb::object resume(PySendResult r, PyObject *out) {
        if (r == PYGEN_NEXT) return nb::steal(out);
        if (r == PYGEN_ERROR) {
            finish();
            throw nb::python_error();
        }
        waiter_ = nb::object();
        return run(nb::steal(out));
    }

    void finish() {
        finished_ = true;
        waiter_ = nb::object();
        held_ = nb::object();
        owners_ = nb::object();
        next_ = nullptr;
    }

    Continuation next_;
    nb::object waiter_;  // the awaiting iterator of the awaitable in progress
    nb::object held_;    // what the step waiting for it works on
    nb::object owners_;  // what every step works on
    bool finished_ = false;
    bool running_ = false;
};

int coroutine_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<StepCoroutine>(self)->traverse(visit, arg);
}

int coroutine_clear(PyObject *self) {
    nb::inst_ptr<StepCoroutine>(self)->clear();
    return 0;
}

PyType_Slot coroutine_slots[] = {
    {Py_tp_traverse, (void *)coroutine_traverse},
    {Py_tp_clear, (void *)coroutine_clear},
    {0, nullptr},
};

}  // namespace

nb::object make_coroutine(Continuation first, nb::object owners) {
    return nb::cast(StepCoroutine(std::move(first), std::move(owners)));
}

void bind_coroutine(nb::module_ &m) {
    nb::class_<StepCoroutine>(m, "_FacadeCoroutine", nb::type_slots(coroutine_slots))
        .def("send", &StepCoroutine::send, nb::arg("value").none())
        .def("throw", &StepCoroutine::throw_, nb::arg("typ").none(), nb::arg("val").none() = nb::none(),
             nb::arg("tb").none() = nb::none())
        .def("close", &StepCoroutine::close)
        .def("__await__", [](nb::handle self) { return nb::borrow(self); })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](StepCoroutine &self) { return self.send(nb::none()); });
}

}  // namespace kvl::facade
