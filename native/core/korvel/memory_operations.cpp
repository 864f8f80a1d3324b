// The operations that hand their arguments to the repository: supersede,
// listing, deletion, statistics, saving of pre-structured records and context
// formatting. Arguments are tested first (limits converted and switches taken
// by truth value before the type tests), then the default tenant is applied.
#include "common/pylock.hpp"
#include "common/pyseq.hpp"
#include "core/korvel/facade.hpp"

namespace kvl::facade {

static nb::object repository(nb::handle self) { return self.attr("_repository"); }

static nb::object supersede(nb::handle self, nb::handle old_id, nb::handle new_id, nb::handle valid_until) {
    require_str(old_id, "old_id");
    require_str(new_id, "new_id");
    require_str(valid_until, "valid_until", true);
    return repository(self).attr("supersede")(old_id, new_id, nb::arg("valid_until") = valid_until);
}

static nb::object list_memories(nb::handle self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                                nb::handle limit, nb::handle include_embeddings) {
    nb::object count = limit_arg(limit, false);
    bool with_vectors = truthy(include_embeddings);
    check_scope(user_id, session_id, tenant_id);
    nb::object tenant = tenant_or_default(self, tenant_id);
    return exact_list_result(repository(self).attr("list_memories")(
        nb::arg("user_id") = user_id, nb::arg("session_id") = session_id, nb::arg("tenant_id") = tenant,
        nb::arg("limit") = count, nb::arg("include_embeddings") = with_vectors));
}

static nb::object delete_memories(nb::handle self, nb::handle predicate, nb::handle user_id, nb::handle session_id,
                                  nb::handle tenant_id, nb::handle dry_run) {
    bool dry = truthy(dry_run);
    check_scope(user_id, session_id, tenant_id);
    nb::object tenant = tenant_or_default(self, tenant_id);
    return exact_dict_result(repository(self).attr("delete_memories")(
        nb::arg("predicate") = predicate, nb::arg("user_id") = user_id, nb::arg("session_id") = session_id,
        nb::arg("tenant_id") = tenant, nb::arg("dry_run") = dry));
}

static nb::object get_stats(nb::handle self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                            nb::handle include_superseded) {
    bool with_superseded = truthy(include_superseded);
    check_scope(user_id, session_id, tenant_id);
    nb::object tenant = tenant_or_default(self, tenant_id);
    return exact_dict_result(repository(self).attr("get_stats")(
        nb::arg("user_id") = user_id, nb::arg("session_id") = session_id, nb::arg("tenant_id") = tenant,
        nb::arg("include_superseded") = with_superseded));
}

// The statistics recompute every node's measures in the shared main graph,
// so they run under the repository lock, like saves and rebuilds.
static nb::object get_graph_stats(nb::handle self) {
    PyLockGuard lock(repository(self).attr("_lock"));
    return exact_dict_result(self.attr("graph").attr("get_stats")());
}

// Records saved through the facade belong to its default tenant unless they
// name one: a search scoped to that tenant must find what the facade saved.
// The default is read once per call, when a record first needs it.
class DefaultTenantFiller {
  public:
    explicit DefaultTenantFiller(nb::handle self) : self_(self) {}

    void fill(nb::handle record) {
        static PyObject *key = PyUnicode_InternFromString("tenant_id");
        PyObject *own = PyDict_GetItemWithError(record.ptr(), key);
        if (own && own != Py_None) return;
        if (!own && PyErr_Occurred()) throw nb::python_error();
        if (!read_) {
            tenant_ = tenant_or_default(self_, nb::none());
            read_ = true;
        }
        if (!tenant_.is_none() && PyDict_SetItem(record.ptr(), key, tenant_.ptr()) < 0) throw nb::python_error();
    }

  private:
    nb::handle self_;
    nb::object tenant_;
    bool read_ = false;
};

static nb::object save_memory(nb::handle self, nb::handle data) {
    require_dict(data, "data");
    DefaultTenantFiller(self).fill(data);
    return repository(self).attr("save")(data);
}

static nb::object save_memories_batch(nb::handle self, nb::handle data_list) {
    require_list(data_list, "data_list");
    DefaultTenantFiller filler(self);
    // The size is re-read after each record: a record's lookups may run
    // Python code that changes the list.
    for (Py_ssize_t i = 0;; ++i) {
        nb::object record = list_item_or_null(data_list, i);
        if (!record.is_valid()) break;
        // Anything but a mapping is the repository's to refuse.
        if (PyDict_Check(record.ptr())) filler.fill(record);
    }
    return int_result(repository(self).attr("save_batch")(data_list));
}

static nb::object format_memory_context(nb::handle self, nb::handle results) {
    require_list(results, "results");
    return text_result(repository(self).attr("format_background")(results));
}

void bind_memory_operations(FacadeClass &cls) {
    const auto none = nb::none();
    cls.def("supersede", &supersede, nb::arg("old_id").none(), nb::arg("new_id").none(),
            nb::arg("valid_until").none() = none,
            "Marks old_id as replaced by new_id (valid until valid_until); true when the old record was updated.");
    cls.def("list_memories", &list_memories, nb::arg("user_id").none() = none, nb::arg("session_id").none() = none,
            nb::arg("tenant_id").none() = none, nb::arg("limit").none() = 50,
            nb::arg("include_embeddings").none() = false,
            "Copies of the records in scope (default tenant when none is named), newest first.");
    cls.def("delete_memories", &delete_memories, nb::arg("predicate").none() = none,
            nb::arg("user_id").none() = none, nb::arg("session_id").none() = none, nb::arg("tenant_id").none() = none,
            nb::arg("dry_run").none() = true,
            "Deletes (or, on a dry run, only reports) the records in scope that the predicate accepts.");
    cls.def("get_stats", &get_stats, nb::arg("user_id").none() = none, nb::arg("session_id").none() = none,
            nb::arg("tenant_id").none() = none, nb::arg("include_superseded").none() = false,
            "Repository statistics for the scope (default tenant when none is named).");
    cls.def("get_graph_stats", &get_graph_stats, "Statistics of the whole main concept graph, every tenant included.");
    cls.def("save_memory", &save_memory, nb::arg("data").none(),
            "Saves a pre-structured record (the default tenant when it names none); true when stored.");
    cls.def("save_memories_batch", &save_memories_batch, nb::arg("data_list").none(),
            "Saves several pre-structured records in one batch; the number saved.");
    cls.def("format_memory_context", &format_memory_context, nb::arg("results").none(),
            "Search hits as context text in the repository's output format.");
}

}  // namespace kvl::facade
