// What a write of the repository left in the store when a signal handler's
// exception (or an interrupt) ends it outside the store's own call: the
// store's call says it when the exception comes within it; before that call
// nothing was written, after it all was.
#include "memory/repository/store.hpp"
#include "common/signal_wait.hpp"

namespace kvl::repository {

void note_write_left(nb::python_error &error, const char *operation, WritePhase at) {
    if (at == WritePhase::within) return;
    // Only where the caller cannot tell: an error of the call's own (a
    // refusal, a faulty record) leaves the store as it was and says why.
    if (error.matches(PyExc_Exception) && !raised_by_signal_handler(error.value().ptr())) return;
    // One that says already (a store's note on the statement it cut short) is left as it is.
    PyObject *notes = PyObject_GetAttrString(error.value().ptr(), "__notes__");
    if (!notes) PyErr_Clear();
    bool said = notes && PyList_Check(notes) && PyList_GET_SIZE(notes) > 0;
    Py_XDECREF(notes);
    if (said) return;
    nb::str note = at == WritePhase::before
                       ? nb::str("{} ended before it wrote to the store, which is as it was").format(operation)
                       : nb::str("{} ended after its write to the store was made, and the write stands")
                             .format(operation);
    nb::object added = nb::steal(PyObject_CallMethod(error.value().ptr(), "add_note", "O", note.ptr()));
    if (!added.is_valid()) PyErr_Clear();  // an exception without notes goes as it is
}

}  // namespace kvl::repository
