#pragma once
// Rules every backend applies to a patch of a stored record.
#include <nanobind/nanobind.h>

namespace kvl {
namespace nb = nanobind;

// ValueError unless `fields` (a dict) leaves the record's id as it is: a
// record's id is its address in the store, so a patch may restate it but
// never change it (the record would no longer be found under its own id).
void refuse_id_change(nb::handle memory_id, nb::handle fields);

}  // namespace kvl
