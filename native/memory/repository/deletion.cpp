// Deletion by scope and predicate, and clearing; both bring the main graph and
// the query cache into line with the store themselves.
#include "memory/repository/store.hpp"

namespace kvl::repository {

// A deletion that an error ended: which records it had deleted, which one
// the error is about, and which it never tried, so that the caller knows
// what the store holds and may delete the rest.
static void note_deletion_cut_short(nb::python_error &error, nb::handle ids, Py_ssize_t failed_at) {
    Py_ssize_t size = PyList_GET_SIZE(ids.ptr());
    nb::object before = nb::steal(PyList_GetSlice(ids.ptr(), 0, failed_at));
    nb::object after = nb::steal(PyList_GetSlice(ids.ptr(), failed_at + 1, size));
    if (!before.is_valid() || !after.is_valid()) throw nb::python_error();
    nb::str note = nb::str("delete_memories had deleted {!r} before the record {!r}, which this error is about, and "
                           "did not try {!r}")
                       .format(before, nb::borrow(PyList_GET_ITEM(ids.ptr(), failed_at)), after);
    nb::object added = nb::steal(PyObject_CallMethod(error.value().ptr(), "add_note", "O", note.ptr()));
    if (!added.is_valid()) PyErr_Clear();  // an exception without notes goes as it is
}

static nb::dict delete_memories(nb::handle self, nb::handle predicate, nb::handle user_id, nb::handle session_id,
                                nb::handle tenant_id, nb::handle dry_run) {
    check_scope(user_id, session_id, tenant_id);
    bool dry = truthy(dry_run);
    if (predicate.is_none() && user_id.is_none() && session_id.is_none() && tenant_id.is_none()) {
        PyErr_SetString(PyExc_ValueError,
                        "delete_memories requires a scope (tenant_id/user_id/session_id) or a predicate. "
                        "Refusing to delete every record on an empty filter \u2014 use clear() when that is "
                        "the intent.");
        throw nb::python_error();
    }
    RepoLock lock(self);
    Py_ssize_t matched = 0;
    nb::list ids;
    try {
        nb::list records = records_in_scope(self, user_id, session_id, tenant_id);
        for (nb::handle record : records) {
            if (!predicate.is_none() && !truthy(predicate(record))) continue;
            ++matched;
            nb::object id = record_get(record, "id");
            if (truthy(id)) ids.append(id);
        }
    } catch (nb::python_error &e) {
        if (!dry) note_write_left(e, "delete_memories", WritePhase::before);
        throw;
    }
    Py_ssize_t deleted = 0;
    if (!dry) {
        // Records removed before a failing deletion stay removed, so the graph
        // and the cache must forget them even when the error ends the run.
        auto forget_deleted = [&] {
            if (!deleted) return;
            self.attr("_invalidate_query_cache")();
            self.attr("_graph_dirty") = nb::bool_(true);
        };
        nb::object remove = self.attr("_backend").attr("delete");
        Py_ssize_t tried = 0;
        try {
            for (; tried < PyList_GET_SIZE(ids.ptr()); ++tried)
                if (truthy(remove(nb::borrow(PyList_GET_ITEM(ids.ptr(), tried))))) ++deleted;
        } catch (nb::python_error &e) {
            forget_deleted();
            note_deletion_cut_short(e, ids, tried);
            throw;
        }
        try {
            forget_deleted();
        } catch (nb::python_error &e) {
            note_write_left(e, "delete_memories", deleted ? WritePhase::after : WritePhase::before);
            throw;
        }
    }
    nb::dict result;
    result["matched"] = matched;
    result["deleted"] = deleted;
    result["dry_run"] = nb::bool_(dry);
    result["ids"] = ids;
    return result;
}

static void clear(nb::handle self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    check_scope(user_id, session_id, tenant_id);
    RepoLock lock(self);
    nb::object before;
    try {
        before = backend_changes(self);
    } catch (nb::python_error &e) {
        note_write_left(e, "clear", WritePhase::before);
        throw;
    }
    // By keyword: the two backends order these parameters differently.
    self.attr("_backend").attr("clear")(nb::arg("user_id") = user_id, nb::arg("session_id") = session_id,
                                        nb::arg("tenant_id") = tenant_id);
    try {
        if (user_id.is_none() && session_id.is_none() && tenant_id.is_none()) {
            self.attr("_conceptgraph").attr("clear")();
            // Empty as the store is, unless someone else wrote meanwhile.
            self.attr("_graph_dirty") = nb::bool_(!keep_graph_in_step(self, before, true));
        } else {
            self.attr("_graph_dirty") = nb::bool_(true);
        }
    } catch (nb::python_error &e) {
        self.attr("_graph_dirty") = nb::bool_(true);
        note_write_left(e, "clear", WritePhase::after);
        throw;
    }
}

void bind_deletion(RepoClass &cls) {
    cls.def("delete_memories", &delete_memories, nb::arg("predicate").none() = nb::none(),
            nb::arg("user_id").none() = nb::none(), nb::arg("session_id").none() = nb::none(),
            nb::arg("tenant_id").none() = nb::none(), nb::arg("dry_run").none() = true,
            "Removes the records matching the scope and predicate; a dry run (the default) only reports them.");
    cls.def("clear", &clear, nb::arg("user_id").none() = nb::none(), nb::arg("session_id").none() = nb::none(),
            nb::arg("tenant_id").none() = nb::none(),
            "Removes a scope's records, or every record when no scope is given.");
}

}  // namespace kvl::repository
