// supersede: closes the old memory's validity window and names its successor;
// the old record is annotated, never deleted.
#include "memory/repository/store.hpp"

namespace kvl::repository {

static nb::object supersede(nb::handle self, nb::handle old_id, nb::handle new_id, nb::handle valid_until) {
    require_str(old_id, "old_id");
    require_str(new_id, "new_id");
    require_str(valid_until, "valid_until", true);
    if (old_id.equal(new_id)) {
        PyErr_SetString(PyExc_ValueError, "A memory cannot supersede itself");
        throw nb::python_error();
    }
    RepoLock lock(self);
    nb::object backend = self.attr("_backend");
    nb::object successor = backend.attr("get")(new_id);
    if (successor.is_none()) return nb::bool_(false);
    // The first truthy of: the explicit cutoff, the successor's valid_from,
    // its created_at, now.
    nb::object cutoff = nb::borrow(valid_until);
    if (!truthy(cutoff)) cutoff = record_get(successor, "valid_from");
    if (!truthy(cutoff)) cutoff = record_get(successor, "created_at");
    if (!truthy(cutoff)) cutoff = local_now_iso();
    nb::dict fields;
    fields["valid_until"] = cutoff;
    fields["superseded_by"] = new_id;
    nb::object updated = backend.attr("update")(old_id, fields);
    if (truthy(updated)) self.attr("_invalidate_query_cache")();
    return updated;
}

void bind_supersede(RepoClass &cls) {
    cls.def("supersede", &supersede, nb::arg("old_id").none(), nb::arg("new_id").none(),
            nb::arg("valid_until").none() = nb::none(),
            "Marks old_id as replaced by new_id from the cutoff on; the backend's update answer.");
}

}  // namespace kvl::repository
