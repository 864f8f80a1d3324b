#include "common/module_init.hpp"

#include "common/args.hpp"
#include "common/pyimport.hpp"
#include "common/pyvalue.hpp"

#include <vector>

namespace kvl {

namespace {

constexpr const char *kWrappedMessage = "Encountered an error while initializing the extension.";

// Replaces nanobind's wrapping ImportError, when that is the error raised,
// with its cause.
void unwrap_error() {
    PyObject *raised = PyErr_GetRaisedException();
    if (raised && PyErr_GivenExceptionMatches(raised, PyExc_ImportError)) {
        PyObject *cause = PyException_GetCause(raised);
        PyObject *text = cause ? PyObject_Str(raised) : nullptr;
        bool wrapped = text && text_equals(text, kWrappedMessage);
        PyErr_Clear();
        Py_XDECREF(text);
        if (wrapped) {
            Py_DECREF(raised);
            raised = cause;
        } else {
            Py_XDECREF(cause);
        }
    }
    PyErr_SetRaisedException(raised);
}

// One extension module per shared library. A signal handler's exception may
// stop its load at any call into Python, during the module's body or in the
// importer after it, and the importer then drops the module. Two things of a
// load outlive that: the classes nanobind registered (for the process: it
// refuses to make them again, and hands a second module none of them), and
// the modules the body imported. So:
// - a module whose body ran to its end is kept, and a later import is handed
//   that same module (the importer runs no body for it again); it is bound
//   to its package at once, as the importer does only after steps that may
//   raise;
// - a body that failed leaves the modules it loaded as tidy_failed_import
//   does, and the next load, which runs the body anew, takes over the
//   classes the failed one had registered.
struct Load {
    int (*exec)(PyObject *) = nullptr;  // the module's body
    PyObject *module = nullptr;         // the last module a body ran for
    bool whole = false;                 // whether that body ran to its end
};
Load g_load;

// The module whose body ran whole, else a new module as the importer makes
// one without a create slot.
PyObject *create_module(PyObject *spec, PyModuleDef *) {
    if (g_load.whole) return Py_NewRef(g_load.module);
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

// The nanobind classes an earlier, failed body set on its module that this
// module lacks: nanobind registered them for good and did not set them here.
int take_over_classes(PyObject *earlier, PyObject *module) {
    PyObject *ours = PyModule_GetDict(module), *theirs = PyModule_GetDict(earlier);  // borrowed
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(theirs, &pos, &name, &value)) {
        if (!nb::type_check(value)) continue;
        int present = PyDict_Contains(ours, name);
        if (present < 0 || (!present && PyDict_SetItem(ours, name, value) < 0)) return -1;
    }
    return 0;
}

int exec_whole(PyObject *module) {
    if (module == g_load.module && g_load.whole) {
        bind_to_package(module);
        return 0;
    }
    // nanobind's first body in a process runs Python code that imports
    // atexit and clears whatever error it meets, a signal handler's
    // exception (Ctrl-C) included: the import is made here first, where such
    // an exception fails the load.
    PyObject *atexit = PyImport_ImportModule("atexit");
    if (!atexit) return -1;
    Py_DECREF(atexit);
    PyObject *earlier = g_load.module;  // owned until replaced
    g_load.module = Py_NewRef(module);
    g_load.whole = false;
    int status = g_load.exec(module);
    if (status == 0 && earlier && earlier != module) status = take_over_classes(earlier, module);
    Py_XDECREF(earlier);
    if (status != 0) {
        unwrap_error();
        tidy_failed_import();
        return status;
    }
    g_load.whole = true;
    bind_to_package(module);
    return 0;
}

}  // namespace

void leave_live_threads_out_of_leak_report() {
    static bool registered = false;  // with the GIL held, as every module loads
    if (registered) return;
    kvl::import_module("atexit").attr("register")(nb::cpp_function([] {
        if (int_arg(kvl::import_module("threading").attr("active_count")(), "active_count") > 1)
            nb::set_leak_warnings(false);
    }));
    registered = true;
}

PyObject *load_whole(PyObject *init_result) {
    if (!init_result || !PyObject_TypeCheck(init_result, &PyModuleDef_Type)) return init_result;
    auto *def = (PyModuleDef *)init_result;
    // nanobind's slots with the body wrapped, and a create slot added.
    static std::vector<PyModuleDef_Slot> slots;
    if (slots.empty()) {
        slots.push_back({Py_mod_create, (void *)create_module});
        for (PyModuleDef_Slot *slot = def->m_slots; slot && slot->slot; ++slot) {
            if (slot->slot == Py_mod_exec) {
                g_load.exec = (int (*)(PyObject *))slot->value;
                slots.push_back({Py_mod_exec, (void *)exec_whole});
            } else {
                slots.push_back(*slot);
            }
        }
        slots.push_back({0, nullptr});
        def->m_slots = slots.data();
    }
    return init_result;
}

}  // namespace kvl
