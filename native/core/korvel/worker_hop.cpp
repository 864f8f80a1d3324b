// The facade's hops to worker threads: repository operations queued per
// facade and event loop, run one after another on a worker thread, unless
// they may ask the embedding provider.
//
// The repository's own work is serialised by its lock, so hops sent off
// together would only queue on worker threads. Threads that hand the GIL to
// one another every few milliseconds starve the loop's own thread (it asks
// the holder to let go only after a whole switch interval without any
// hand-over), and a worker woken afresh for every operation finds the store's
// data in another core's cache. So the operations waiting at any moment go to
// one worker in one trip: it runs them back to back, lets the GIL go between
// two so the loop gets its turn, and the loop hands each caller its outcome.
//
// The provider, though, is asked with no lock held, and one call may take
// far longer than the store's work: queued behind one worker, every caller
// would wait for each caller's provider call in turn. So while the
// repository has a provider, each operation gets a worker of its own from
// the loop's pool and their provider calls overlap.
#include "core/korvel/coroutine.hpp"
#include "core/korvel/facade.hpp"
#include "common/pyimport.hpp"
#include "common/gil_release.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kvl::facade {

namespace {

// Kept on the facade as [loop, queued jobs, drainer task or None]; a job is
// [call, future].
constexpr const char *QUEUE_ATTR = "_worker_queue";
enum { LOOP, QUEUED, DRAINER, QUEUE_SIZE };

// list[i] of the queue's lists, which Python code can reach (and change)
// through the facade's attribute: anything unexpected is an error, not a
// read out of bounds.
[[noreturn]] void queue_changed() {
    PyErr_SetString(PyExc_RuntimeError, "the facade's queue of repository operations was changed");
    throw nb::python_error();
}

nb::object item(nb::handle list, Py_ssize_t i) {
    if (!PyList_Check(list.ptr()) || i >= PyList_GET_SIZE(list.ptr())) queue_changed();
    return nb::borrow(PyList_GET_ITEM(list.ptr(), i));
}

void set_drainer(nb::handle queue, nb::handle drainer) {
    if (PyList_SetItem(queue.ptr(), DRAINER, Py_NewRef(drainer.ptr())) < 0) throw nb::python_error();
}

// The queued jobs' list.
nb::object queued_jobs(nb::handle queue) {
    nb::object queued = item(queue, QUEUED);
    if (!PyList_Check(queued.ptr())) queue_changed();
    return queued;
}

bool draining(nb::handle queue) {
    nb::object drainer = item(queue, DRAINER);
    return !drainer.is_none() && !truthy(drainer.attr("done")());
}

// The facade's queue for `loop`, or None while another loop's operations
// are being drained: those of a second loop running at the same time go
// unqueued.
nb::object queue_for(nb::handle facade, nb::handle loop) {
    nb::object kept = nb::getattr(facade, QUEUE_ATTR, nb::none());
    if (PyList_CheckExact(kept.ptr()) && PyList_GET_SIZE(kept.ptr()) == QUEUE_SIZE) {
        if (item(kept, LOOP).is(loop)) return kept;
        if (draining(kept)) return nb::none();
    }
    nb::list queue;
    queue.append(loop);
    queue.append(nb::list());
    queue.append(nb::none());
    nb::setattr(facade, QUEUE_ATTR, queue);
    return queue;
}

// Between two jobs the worker leaves the GIL free for a moment, long enough
// for a thread that waits for it (the loop, when a timer or a reply is due)
// to take it. A release alone would not do: this thread would take the GIL
// straight back before the waiting one wakes, and every such hand-over
// restarts the waiting thread's clock, so the loop would wait for the whole
// batch.
void let_waiting_threads_in() {
    GilRelease release;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// How long the worker may hold the GIL over several jobs before it lets
// waiting threads in: short jobs run back to back (a pause after each would
// cost more than the job), while the loop still waits far less than a switch
// interval.
constexpr double HOLD_SECONDS = 0.004;

// On the worker: each job whose caller is still waiting, in order; the
// outcome of each is (True, value), (False, exception) or None when skipped.
nb::list run_jobs(nb::list jobs) {
    nb::list outcomes;
    double held_since = monotonic_seconds();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(jobs.ptr()); ++i) {
        if (i > 0 && monotonic_seconds() - held_since >= HOLD_SECONDS) {
            let_waiting_threads_in();
            held_since = monotonic_seconds();
        }
        nb::object job = item(jobs, i);
        nb::object call = item(job, 0), future = item(job, 1);
        if (truthy(future.attr("done")())) {
            outcomes.append(nb::none());
            continue;
        }
        try {
            outcomes.append(nb::make_tuple(true, call()));
        } catch (nb::python_error &e) {
            outcomes.append(nb::make_tuple(false, nb::borrow(e.value())));
        }
    }
    return outcomes;
}

void deliver(nb::handle jobs, nb::handle outcomes) {
    if (!PyList_Check(outcomes.ptr())) queue_changed();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(jobs.ptr()) && i < PyList_GET_SIZE(outcomes.ptr()); ++i) {
        nb::object future = item(item(jobs, i), 1), outcome = item(outcomes, i);
        if (outcome.is_none() || truthy(future.attr("done")())) continue;
        if (!PyTuple_Check(outcome.ptr()) || PyTuple_GET_SIZE(outcome.ptr()) != 2) queue_changed();
        nb::object value = nb::borrow(PyTuple_GET_ITEM(outcome.ptr(), 1));
        if (truthy(nb::borrow(PyTuple_GET_ITEM(outcome.ptr(), 0))))
            future.attr("set_result")(value);
        else
            future.attr("set_exception")(value);
    }
    // The worker's call may outlive the trip, holding both lists where the
    // collector cannot see them: an exception kept there, with the frames of
    // its traceback, would never be freed.
    for (nb::handle list : {jobs, outcomes})
        if (PyList_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw nb::python_error();
}

// One round of the drainer: every job queued now goes to the worker in one
// trip, and leaves the queue once its outcome is delivered (so a drainer that
// ends early still finds it there); the drainer ends when nothing is left.
Step drain(nb::handle queue) {
    nb::object queued = queued_jobs(queue);
    Py_ssize_t taken = PyList_GET_SIZE(queued.ptr());
    if (taken == 0) {
        set_drainer(queue, Py_None);
        return Step::finish(nb::none());
    }
    nb::object jobs = nb::steal(PyList_GetSlice(queued.ptr(), 0, taken));
    if (!jobs.is_valid()) throw nb::python_error();
    nb::object hop = module_attr("run_sync")(nb::cpp_function(&run_jobs), jobs);
    nb::handle queue_h = queue, jobs_h = jobs;
    return Step::await(hop, [queue_h, jobs_h, taken](nb::object outcomes) {
        deliver(jobs_h, outcomes);
        nb::object queued = queued_jobs(queue_h);
        if (PyList_SetSlice(queued.ptr(), 0, std::min(taken, PyList_GET_SIZE(queued.ptr())), nullptr) < 0)
            throw nb::python_error();
        return drain(queue_h);
    }, nb::make_tuple(queue, jobs));
}

// Whatever ends the drainer (its loop closing, a failed trip), the callers
// still waiting learn of it instead of waiting for ever.
void drainer_done(nb::handle queue, nb::handle task) {
    if (item(queue, DRAINER).is(task)) set_drainer(queue, Py_None);
    nb::object queued = queued_jobs(queue);
    bool cancelled = truthy(task.attr("cancelled")());
    nb::object error = cancelled ? nb::none() : task.attr("exception")();
    if (!cancelled && error.is_none()) return;
    nb::object waiting = nb::steal(PySequence_List(queued.ptr()));
    if (!waiting.is_valid()) throw nb::python_error();
    if (PyList_SetSlice(queued.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw nb::python_error();
    for (nb::handle job : waiting) {
        nb::object future = item(job, 1);
        if (truthy(future.attr("done")())) continue;
        if (cancelled)
            future.attr("cancel")();
        else
            future.attr("set_exception")(error);
    }
}

// Whether the facade's repository has embeddings on and a provider to make
// them: its searches and saves may then wait on the provider.
bool may_ask_provider(nb::handle facade) {
    nb::object repository = facade.attr("_repository");
    return truthy(nb::getattr(repository, "enable_embeddings", nb::none())) &&
           truthy(nb::getattr(repository, "embedding_generator", nb::none()));
}

}  // namespace

nb::object partial() {
    static KeptImport made("functools", "partial");
    return nb::borrow(made.get());
}

Step worker_hop(nb::handle facade, nb::object call, Continuation then) {
    nb::object loop = kvl::import_module("asyncio").attr("get_running_loop")();
    nb::object queue = may_ask_provider(facade) ? nb::none() : queue_for(facade, loop);
    if (queue.is_none()) return Step::await(module_attr("run_sync")(call), std::move(then));
    nb::object future = loop.attr("create_future")();
    nb::list job;
    job.append(call);
    job.append(future);
    queued_jobs(queue).attr("append")(job);
    if (item(queue, DRAINER).is_none()) {
        nb::handle queue_h = queue;
        nb::object task =
            loop.attr("create_task")(make_coroutine([queue_h](nb::object) { return drain(queue_h); }, queue));
        set_drainer(queue, task);
        // Bound through a partial, so the collector sees the callback's hold.
        task.attr("add_done_callback")(partial()(nb::cpp_function(&drainer_done), queue));
    }
    return Step::await(std::move(future), std::move(then));
}

}  // namespace kvl::facade
