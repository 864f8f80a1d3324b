#pragma once
// Errors raised while an extension module loads reach the importer as
// themselves. nanobind reports any of them as ImportError("Encountered an
// error while initializing the extension.") with the real error only as its
// cause, so an optional library that fails in its own way (which must fail
// the load) would hide behind a generic import failure.
//
// Use in place of NB_MODULE:
//
//     #define PyInit_text kvl_nanobind_PyInit_text
//     NB_MODULE(text, m) { ... }
//     #undef PyInit_text
//     KVL_PASS_INIT_ERRORS(text)
#include <nanobind/nanobind.h>

namespace kvl {

// nanobind reports each of its objects still alive as the interpreter ends
// as a leak. Threads still running then (daemon threads, or threads left in
// native calls, see thread_exit.cpp) hold theirs as rightly as a pure-Python
// program's threads do: the report is left out when any thread but the main
// one is alive at exit. Every module calls this as it loads.
void leave_live_threads_out_of_leak_report();

// Takes what nanobind's module initialiser returned (the module, or the
// definition of a multi-phase module) and makes its loading errors pass.
PyObject *pass_init_errors(PyObject *init_result);

}  // namespace kvl

#define KVL_PASS_INIT_ERRORS(name) \
    PyMODINIT_FUNC PyInit_##name(void) { return kvl::pass_init_errors(kvl_nanobind_PyInit_##name()); }
