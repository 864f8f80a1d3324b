// supersede: closes the old memory's validity window and names its successor;
// the old record is annotated, never deleted.
#include "memory/repository/store.hpp"

namespace kvl::repository {

// A replacement that is no longer valid would close the old memory's window
// in favour of nothing current: A by B and then B by A would leave neither.
static void refuse_stale_successor(nb::handle old_id, nb::handle new_id, nb::handle successor) {
    nb::object superseded_by = record_get(successor, "superseded_by");
    nb::object reason;
    if (truthy(superseded_by))
        reason = nb::str("it is itself superseded by {}").format(nb::repr(superseded_by));
    else if (!truthy(module_attr("_is_valid_at")(successor)))
        reason = nb::str("its validity ended at {}").format(record_get(successor, "valid_until"));
    else
        return;
    nb::str message = nb::str("memory {} cannot supersede {}: {}").format(nb::repr(new_id), nb::repr(old_id), reason);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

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
    WritePhase at = WritePhase::before;  // of the store's update
    nb::object updated;
    auto check_and_update = [&]() -> nb::object {
        nb::object successor = backend.attr("get")(new_id);
        if (successor.is_none()) return nb::bool_(false);
        refuse_stale_successor(old_id, new_id, successor);
        // The first truthy of: the explicit cutoff, the successor's
        // valid_from, its created_at, now.
        nb::object cutoff = nb::borrow(valid_until);
        if (!truthy(cutoff)) cutoff = record_get(successor, "valid_from");
        if (!truthy(cutoff)) cutoff = record_get(successor, "created_at");
        if (!truthy(cutoff)) cutoff = local_now_iso();
        nb::dict fields;
        fields["valid_until"] = cutoff;
        fields["superseded_by"] = new_id;
        at = WritePhase::within;
        updated = backend.attr("update")(old_id, fields);
        at = WritePhase::after;
        return updated;
    };
    // Another process may supersede the other way at the same moment: the
    // successor is checked and the old record closed under one hold of the
    // store, else A by B and B by A could both pass the check.
    try {
        nb::object changes = backend_changes(self);
        updated = nb::hasattr(backend, "_run_exclusive")
                      ? backend.attr("_run_exclusive")(nb::cpp_function(check_and_update))
                      : check_and_update();
        keep_graph_in_step(self, changes);  // the graph leaves validity to the records it holds
        if (truthy(updated)) self.attr("_invalidate_query_cache")();
    } catch (nb::python_error &e) {
        // An update that answered False changed nothing.
        note_write_left(e, "supersede", at == WritePhase::after && !truthy(updated) ? WritePhase::before : at);
        throw;
    }
    return updated;
}

void bind_supersede(RepoClass &cls) {
    cls.def("supersede", &supersede, nb::arg("old_id").none(), nb::arg("new_id").none(),
            nb::arg("valid_until").none() = nb::none(),
            "Marks old_id as replaced by new_id from the cutoff on; the backend's update answer.");
}

}  // namespace kvl::repository
