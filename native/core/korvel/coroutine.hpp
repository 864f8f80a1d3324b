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
nb::object make_coroutine(Continuation first);

void bind_coroutine(nb::module_ &m);

// The step that awaits `hop`, the facade's run_sync of a repository
// operation, in its turn: one hop at a time per facade and event loop, the
// loop running between any two. `then` receives the hop's result.
Step worker_hop(nb::handle facade, nb::object hop, Continuation then);

}  // namespace kvl::facade
