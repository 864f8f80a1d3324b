// korvel.utils.syncbridge: run_sync, awaiting a blocking call on a worker
// thread of the running event loop.
//
// run_sync(func, *args, **kwargs) returns a coroutine object implemented
// here: it satisfies the coroutine protocol (send, throw, close, __await__),
// so it can be awaited and also handed to asyncio.run, create_task or gather.
// On its first step it submits the call to the loop's default executor and
// then simply delegates to that future's own awaiting iterator.
#include <nanobind/nanobind.h>

#include "common/module_init.hpp"
#include "common/pyimport.hpp"
#include "common/pyvalue.hpp"

namespace nb = nanobind;

namespace {

[[noreturn]] void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

class RunSyncCall {
  public:
    RunSyncCall(nb::object func, nb::object args, nb::object kwargs)
        : func_(std::move(func)), args_(std::move(args)), kwargs_(std::move(kwargs)) {}

    nb::object send(nb::handle value) {
        if (finished_) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        if (!waiter_.is_valid() && !value.is_none())
            raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return step([&] {
            if (!waiter_.is_valid()) start();
            return waiter_.attr("send")(value);
        });
    }

    nb::object throw_(nb::handle type, nb::handle value, nb::handle traceback) {
        if (finished_ || !waiter_.is_valid()) {
            // Not started or already done: the exception comes straight back.
            finish();
            kvl::raise_thrown(type, value);
        }
        return step([&] {
            if (!traceback.is_none()) return waiter_.attr("throw")(type, value, traceback);
            if (!value.is_none()) return waiter_.attr("throw")(type, value);
            return waiter_.attr("throw")(type);
        });
    }

    void close() {
        if (waiter_.is_valid() && !finished_ && nb::hasattr(waiter_, "close")) waiter_.attr("close")();
        finish();
    }

    // Garbage collection: a task running this call refers to it, and it refers
    // back to the task through the future it waits on, so an abandoned task
    // is a cycle the collector must be able to see and break.
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        if (!nb::inst_ready(self)) return 0;
        RunSyncCall *call = nb::inst_ptr<RunSyncCall>(self);
        Py_VISIT(call->func_.ptr());
        Py_VISIT(call->args_.ptr());
        Py_VISIT(call->kwargs_.ptr());
        Py_VISIT(call->waiter_.ptr());
        return 0;
    }

    // Breaking the cycle ends the call as close() would.
    static int clear(PyObject *self) {
        nb::inst_ptr<RunSyncCall>(self)->finish();
        return 0;
    }

  private:
    // Hands the call to the running loop's default pool of worker threads.
    void start() {
        static kvl::KeptImport get_running_loop("asyncio", "get_running_loop");
        nb::object loop = nb::steal(PyObject_CallNoArgs(get_running_loop.get().ptr()));
        if (!loop.is_valid()) throw nb::python_error();
        nb::object func = func_, args = args_, kwargs = kwargs_;
        nb::object call = nb::cpp_function([func, args, kwargs]() {
            PyObject *r = PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr());
            if (!r) throw nb::python_error();
            return nb::steal(r);
        });
        nb::object future = loop.attr("run_in_executor")(nb::none(), call);
        waiter_ = future.attr("__await__")();
    }

    // One step of the future's iterator; its StopIteration (carrying the
    // result) or any error ends this coroutine and travels on unchanged.
    template <typename Fn> nb::object step(Fn &&fn) {
        try {
            return fn();
        } catch (nb::python_error &) {
            finish();
            throw;
        }
    }

    void finish() {
        finished_ = true;
        waiter_ = nb::object();
        func_ = args_ = kwargs_ = nb::none();
    }

    nb::object func_, args_, kwargs_;
    nb::object waiter_;  // the executor future's awaiting iterator, once started
    bool finished_ = false;
};

nb::object run_sync(nb::args args, nb::kwargs kwargs) {
    nb::dict call_kwargs;
    nb::object func;
    for (auto [key, value] : kwargs) {
        if (kvl::text_equals(key, "func"))
            func = nb::borrow(value);
        else
            call_kwargs[key] = value;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    bool func_by_keyword = func.is_valid();
    if (func_by_keyword && n > 0) raise(PyExc_TypeError, "run_sync() got multiple values for argument 'func'");
    if (!func_by_keyword) {
        if (n == 0) raise(PyExc_TypeError, "run_sync() missing 1 required positional argument: 'func'");
        func = nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    }
    nb::object call_args = nb::steal(PyTuple_GetSlice(args.ptr(), func_by_keyword ? 0 : 1, n));
    if (!call_args.is_valid()) throw nb::python_error();
    return nb::cast(RunSyncCall(func, call_args, call_kwargs));
}

}  // namespace

#define PyInit_syncbridge kvl_nanobind_PyInit_syncbridge
NB_MODULE(syncbridge, m) {
    kvl::leave_live_threads_out_of_leak_report();
    m.doc() = "Awaiting blocking functions on a worker thread of the running event loop.";
    static PyType_Slot gc_slots[] = {{Py_tp_traverse, (void *)RunSyncCall::traverse},
                                      {Py_tp_clear, (void *)RunSyncCall::clear},
                                      {0, nullptr}};
    nb::class_<RunSyncCall>(m, "_RunSyncCall", nb::type_slots(gc_slots))
        .def("send", &RunSyncCall::send, nb::arg("value").none())
        .def("throw", &RunSyncCall::throw_, nb::arg("typ").none(), nb::arg("val").none() = nb::none(),
             nb::arg("tb").none() = nb::none())
        .def("close", &RunSyncCall::close)
        .def("__await__", [](nb::handle self) { return nb::borrow(self); })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](RunSyncCall &self) { return self.send(nb::none()); });
    m.def("run_sync", &run_sync,
          "run_sync(func, *args, **kwargs)\n"
          "Coroutine: awaits func(*args, **kwargs) run on a worker thread of the running loop's default pool.");
}
#undef PyInit_syncbridge
KVL_LOAD_WHOLE(syncbridge)
