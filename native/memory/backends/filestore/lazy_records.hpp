#pragma once
// Lazy mode keeps only a projection of each loaded record in memory. What the
// projection leaves out is kept here as its JSON text, so whole-file writes
// put every record back as the file held it, with any later patches applied.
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

    // A new mapping with the kept keys of record, in the record's order.
    nb::object project(nb::handle record);

    // Writes record as one element of the memory file's top-level array, with
    // the members its projection dropped restored. False when record is not a
    // projection (then nothing is written).
    bool write(TextPieces &out, PyObject *record, VectorTextCache &texts) const;

    // The whole record as a new mapping, or record itself when it is not a projection.
    nb::object restore(nb::handle record) const;

    // Both projections dropped the same members with the same values.
    bool same_dropped(nb::handle a, nb::handle b) const;

    // Forgets projections that are no longer in the list.
    void keep_only(nb::handle list);

    bool empty() const { return shadows_.empty(); }

    // Visits the projections and keys held, for the garbage collector.
    int traverse(visitproc visit, void *arg) const {
        for (const auto &[key, shadow] : shadows_) {
            Py_VISIT(shadow.projection.ptr());
            for (const Member &m : shadow.members) Py_VISIT(m.key.ptr());
        }
        return 0;
    }

  private:
    struct Member {
        nb::object key;
        std::string value_json;  // empty for a kept key
        bool kept;
        bool lone_surrogates = false;  // value_json holds some, in "surrogatepass" form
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
