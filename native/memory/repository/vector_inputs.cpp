/*
 * Snapshots the summary, conversation and identifiers a record's vectors are made from, and later
 * tells whether the record still holds equal values. Comparison uses Python equality, and a
 * comparison error is raised. still_in is false as soon as one field differs, so vectors made from
 * the snapshot can be judged stale.
 */
#include "memory/repository/store.hpp"

namespace kvl::repository {

static bool same_value(nb::handle kept, nb::handle now) {
    int same = PyObject_RichCompareBool(kept.ptr(), now.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same == 1;
}

VectorInputs VectorInputs::of(nb::handle record) {
    return {record_get(record, "summary"), record_get(record, "conversation"), record_get(record, "identifiers")};
}

bool VectorInputs::still_in(nb::handle record) const {
    return same_value(summary, record_get(record, "summary")) &&
           same_value(identifiers, record_get(record, "identifiers")) &&
           same_value(conversation, record_get(record, "conversation"));
}

}  // namespace kvl::repository
