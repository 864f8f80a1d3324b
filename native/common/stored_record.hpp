#pragma once
// How a stored record is read, by every store: other programs write records
// too, and one odd record must not fail the reads of the others. A known
// field whose value is of the wrong type reads as absent (the store keeps the
// value itself and writes it back as it was), and a record without a usable
// id (text) is passed over by reads.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace kvl::stored_record {
namespace nb = nanobind;

// How reads take the value of one member of a record.
enum class Reading {
    as_is,
    absent,    // of the wrong type
    replaced,  // a `source` mapping read without its members of the wrong type
};
// `replacement` receives the value read instead, for Reading::replaced.
Reading read_field(PyObject *key, PyObject *value, nb::object *replacement);

// A mapping whose `id` is text.
bool has_usable_id(PyObject *record);

// The record as reads take it: the record itself when every member reads as
// it is, else a new mapping in the record's key order without the members of
// the wrong type; `odd` receives their keys. A record needs a usable id too.
nb::object readable(nb::handle record, std::vector<nb::object> &odd);

// The warning's text for a record read with members taken as absent:
// "<where>: record '<id>' has <keys> of the wrong type; reads take them as
// absent". `where` names the file or table.
nb::object odd_fields_message(nb::handle where, nb::handle id, const std::vector<nb::object> &odd);

}  // namespace kvl::stored_record
