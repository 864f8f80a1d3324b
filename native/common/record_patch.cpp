/*
 * Implements the id rule for patches. An "id" entry is accepted only when it is an exact str equal
 * to the record's current id. Any other "id" entry raises ValueError naming both values, and a
 * patch without "id" passes.
 */
#include "common/record_patch.hpp"

namespace kvl {

void refuse_id_change(nb::handle memory_id, nb::handle fields) {
    PyObject *key = PyUnicode_InternFromString("id");
    if (!key) throw nb::python_error();
    nb::object id_key = nb::steal(key);
    PyObject *new_id = PyDict_GetItemWithError(fields.ptr(), id_key.ptr());
    if (!new_id) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;
    }
    nb::object held = nb::borrow(new_id);  // the comparison may run Python code
    // A non-str id is refused even when it would compare equal with ==. PyUnicode_Compare sets an
    // error when memory_id is not a str, and the check below raises it.
    int same = PyUnicode_CheckExact(held.ptr()) ? PyUnicode_Compare(held.ptr(), memory_id.ptr()) == 0 : 0;
    if (PyErr_Occurred()) throw nb::python_error();
    if (same) return;
    PyErr_Format(PyExc_ValueError,
                 "update cannot change a record's id (%R to %R); save the record under the new id and delete the "
                 "old one",
                 memory_id.ptr(), held.ptr());
    throw nb::python_error();
}

}  // namespace kvl
