// The facade's hops to worker threads (run_sync of a repository operation),
// one at a time per facade and event loop.
//
// The repository serves one operation at a time under its lock, so hops sent
// off together would only queue on worker threads, each holding a thread of
// the loop's pool. Worse, threads that hand the GIL to one another every few
// milliseconds starve the loop's own thread, which asks the holder to let go
// only after a whole switch interval without any hand-over: a batch of
// concurrent searches could stall the loop for as long as the batch lasts.
// Waiting for the turn on the loop instead lets the loop run between any two
// hops and keeps the pool free.
#include "core/korvel/coroutine.hpp"
#include "core/korvel/facade.hpp"

namespace kvl::facade {

namespace {

// The facade's gate for `loop`: an asyncio.Lock kept on the instance with the
// loop it serves. None while another loop's hops hold the facade's gate:
// those of a second loop running at the same time go ungated.
nb::object gate_for(nb::handle facade, nb::handle loop) {
    static const char *const name = "_worker_gate";
    nb::object kept = nb::getattr(facade, name, nb::none());
    if (PyTuple_CheckExact(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 2) {
        nb::handle kept_loop = PyTuple_GET_ITEM(kept.ptr(), 0), kept_lock = PyTuple_GET_ITEM(kept.ptr(), 1);
        if (kept_loop.is(loop)) return nb::borrow(kept_lock);
        if (truthy(kept_lock.attr("locked")())) return nb::none();
    }
    nb::object lock = nb::module_::import_("asyncio").attr("Lock")();
    nb::setattr(facade, name, nb::make_tuple(loop, lock));
    return lock;
}

}  // namespace

Step worker_hop(nb::handle facade, nb::object hop, Continuation then) {
    nb::module_ asyncio = nb::module_::import_("asyncio");
    nb::object loop = asyncio.attr("get_running_loop")();
    nb::object gate = gate_for(facade, loop);
    if (gate.is_none()) return Step::await(std::move(hop), std::move(then));
    nb::handle loop_h = loop, gate_h = gate, hop_h = hop;
    auto turn = [asyncio, loop_h, gate_h, hop_h, then](nb::object) {
        // The turn ends when the hop does, however this coroutine ends: the
        // hop runs as a task of its own, released by its done-callback.
        nb::object task, gate = nb::borrow(gate_h);
        try {
            task = asyncio.attr("ensure_future")(hop_h, nb::arg("loop") = loop_h);
            task.attr("add_done_callback")(nb::cpp_function([gate](nb::handle) { gate.attr("release")(); }));
        } catch (...) {
            gate.attr("release")();
            throw;
        }
        return Step::await(task, then);
    };
    nb::object acquire = gate.attr("acquire")();
    return Step::await(std::move(acquire), turn, nb::make_tuple(loop, gate, hop));
}

}  // namespace kvl::facade
