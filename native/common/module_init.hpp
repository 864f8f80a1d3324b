#pragma once
// How the package's extension modules load. Every module.cpp wraps its
// nanobind module this way:
//
//     #define PyInit_text kvl_nanobind_PyInit_text
//     NB_MODULE(text, m) { ... }
//     #undef PyInit_text
//     KVL_LOAD_WHOLE(text)
//
// Errors raised while a module loads reach the importer as themselves.
// nanobind reports any of them as ImportError("Encountered an error while
// initializing the extension.") with the real error only as its cause, so an
// optional library that fails in its own way (which must fail the load), or
// a signal handler's exception (Ctrl-C, a timer's), would hide behind a
// generic import failure.
//
// A load that fails leaves nothing half made: the next import of the module
// fails again or gives the whole module (see module_init.cpp).
#include <nanobind/nanobind.h>

namespace kvl {

// nanobind reports each of its objects still alive as the interpreter ends
// as a leak. Threads still running then (daemon threads, or threads left in
// native calls, see thread_exit.cpp) hold theirs as rightly as a pure-Python
// program's threads do: the report is left out when any thread but the main
// one is alive at exit. Every module calls this as it loads.
void leave_live_threads_out_of_leak_report();

// Takes what nanobind's module initialiser returned (the definition of a
// multi-phase module) and makes its loading whole, as described above.
PyObject *load_whole(PyObject *init_result);

}  // namespace kvl

#define KVL_LOAD_WHOLE(name) \
    PyMODINIT_FUNC PyInit_##name(void) { return kvl::load_whole(kvl_nanobind_PyInit_##name()); }
