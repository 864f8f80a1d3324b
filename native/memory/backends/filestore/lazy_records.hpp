#pragma once
// Loaded records as the store holds them in memory: lazy mode keeps only a
// projection of each, and every mode reads the members of the wrong type as
// absent (common/stored_record.hpp). What a projection leaves out or reads
// otherwise is kept here as its JSON text, so whole-file writes put every
// record back as the file held it, with any later patches applied.
#include <nanobind/nanobind.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "file_text.hpp"

namespace kvl::filestore {
namespace nb = nanobind;

class LazyRecords {
  public:
    // The thirteen keys lazy mode is known for, and the wider set it really
    // keeps: scope and validity keys must stay visible to filtering, and the
    // vectors' calibration to searches.
    static nb::object lazy_fields();
    static nb::object kept_fields();

    // The record as reads take it: in lazy mode a new mapping with its kept
    // keys, in the record's order; in every mode without the members of the
    // wrong type, whose keys go to `odd`. The record itself when nothing is
    // left out or read otherwise.
    nb::object project(nb::handle record, bool lazy, std::vector<nb::object> &odd);

    // Writes record as one element of the memory file's top-level array, with
    // the members its projection dropped restored. False when record is not a
    // projection (then nothing is written).
    bool write(TextPieces &out, PyObject *record, VectorTextCache &texts) const;

    // The whole record as a new mapping, or record itself when it is not a projection.
    nb::object restore(nb::handle record) const;

    // Both records left out or read otherwise the same members, with the
    // same values (true when neither is a projection).
    bool same_dropped(nb::handle a, nb::handle b) const;

    // Forgets projections that are no longer in the list.
    void keep_only(nb::handle list);

    bool empty() const { return shadows_.empty(); }

    // Visits the projections and keys held, for the garbage collector.
    int traverse(visitproc visit, void *arg) const {
        for (const auto &[key, shadow] : shadows_) {
            Py_VISIT(shadow.projection.ptr());
            for (const Member &m : shadow.members) {
                Py_VISIT(m.key.ptr());
                Py_VISIT(m.read_as.ptr());
            }
        }
        return 0;
    }

  private:
    struct Member {
        nb::object key;
        std::string value_json;  // empty for a key kept as it was read
        bool kept;
        // The value reads see instead of the stored one (kept): while the
        // record holds it, the stored one is written.
        nb::object read_as;
    };
    struct Shadow {
        nb::object projection;
        std::vector<Member> members;  // the loaded record's keys, in its order
    };
    std::unordered_map<PyObject *, Shadow> shadows_;

    static bool has_member(const Shadow &s, PyObject *key);
    // A dropped member's value, read back from its text.
    static nb::object value_of(const Member &m);
};

}  // namespace kvl::filestore
