#include "common/module_init.hpp"

#include "common/args.hpp"
#include "common/pyvalue.hpp"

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

// One extension module per shared library: its original exec slot.
int (*g_exec)(PyObject *) = nullptr;

int exec_passing_errors(PyObject *module) {
    int status = g_exec(module);
    if (status != 0) unwrap_error();
    return status;
}

}  // namespace

void leave_live_threads_out_of_leak_report() {
    static bool registered = false;  // with the GIL held, as every module loads
    if (registered) return;
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
        if (int_arg(nb::module_::import_("threading").attr("active_count")(), "active_count") > 1)
            nb::set_leak_warnings(false);
    }));
    registered = true;
}

PyObject *pass_init_errors(PyObject *init_result) {
    if (!init_result) {  // single-phase initialisation failed
        unwrap_error();
        return nullptr;
    }
    if (!PyObject_TypeCheck(init_result, &PyModuleDef_Type)) return init_result;
    // Multi-phase: the module runs its body in the exec slot; wrap that.
    auto *def = (PyModuleDef *)init_result;
    for (PyModuleDef_Slot *slot = def->m_slots; slot && slot->slot; ++slot) {
        if (slot->slot != Py_mod_exec || slot->value == (void *)exec_passing_errors) continue;
        g_exec = (int (*)(PyObject *))slot->value;
        slot->value = (void *)exec_passing_errors;
    }
    return init_result;
}

}  // namespace kvl
