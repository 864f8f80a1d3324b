#pragma once
// Coroutines written as native steps: each step runs on the event loop's
// thread and either finishes with a result or names an awaitable to await
// next together with the step that receives its value. The object speaks the
// coroutine protocol (send, throw, close, __await__), so callers await it,
// or hand it to asyncio.run, create_task or gather, like any coroutine.
#include <nanobind/nanobind.h>

#include <functional>

namespace kvl::facade {
namespace nb = nanobind;

struct Step;
using Continuation = std::function<Step(nb::object)>;

struct Step {
    nb::object awaitable;  // valid: await it and hand its value to `then`
    Continuation then;
    nb::object result;  // the coroutine's result when nothing is awaited
    // Objects `then` works on, kept by the coroutine until `then` has run,
    // where the cyclic collector sees them (it cannot see what a continuation
    // captures); `then` itself captures mere handles to them.
    nb::object held;

    static Step await(nb::object awaitable, Continuation then, nb::object held = {}) {
        return {std::move(awaitable), std::move(then), {}, std::move(held)};
    }
    static Step finish(nb::object result) { return {{}, {}, std::move(result), {}}; }
};

// A new coroutine whose first step runs when it is first sent None.
// `owners` is kept until the coroutine finishes, where the collector sees it:
// what the steps work on from start to end (the facade, the call's
// arguments) belongs there, and the steps capture mere handles to it.
nb::object make_coroutine(Continuation first, nb::object owners = {});

// The owners of a coroutine of `facade` over checked arguments `args`, whose
// fields are handles to what `args.owner` keeps: that hold moves to the
// coroutine, so the steps can capture `args` and a handle to the facade.
template <class Args> nb::object coroutine_owners(nb::handle facade, Args &args) {
    nb::object owners = nb::make_tuple(facade, args.owner);
    args.owner = nb::object();
    return owners;
}

void bind_coroutine(nb::module_ &m);

// The step that runs `call`, a repository operation taking no arguments, on
// a worker thread: in its turn, the facade's operations running one at a time
// per event loop with the loop running between any two, or at once on a
// worker of its own while the repository has an embedding provider. `then`
// receives the result.
Step worker_hop(nb::handle facade, nb::object call, Continuation then);
// functools.partial, which makes those calls.
nb::object partial();

}  // namespace kvl::facade
