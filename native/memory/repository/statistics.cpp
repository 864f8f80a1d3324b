// get_stats: counts over a scope and the concept-graph measures of its live
// memories, over the main graph only when that graph is exactly the input.
#include "common/args.hpp"
#include "common/pylock.hpp"
#include "memory/repository/outputs.hpp"

namespace kvl::repository {
namespace {

bool truthy_key(nb::handle record, const char *key) { return truthy(record_get(record, key)); }

// Calls fn by vectorcall with the given positional arguments and no keywords, turning a failed
// call into the Python error.
bool truthy_call(nb::handle fn, std::initializer_list<nb::handle> args) {
    PyObject *argv[4];
    size_t n = 0;
    for (nb::handle a : args) argv[n++] = a.ptr();
    nb::object r = nb::steal(PyObject_Vectorcall(fn.ptr(), argv, n, nullptr));
    if (!r.is_valid()) throw nb::python_error();
    return truthy(r);
}

// Counts and the choice of graph input are taken under the repository lock so they come from one
// view of the scope; a subgraph, when one is needed, is built and measured after that lock is
// released.
nb::dict get_stats(nb::object self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                   nb::handle include_superseded_arg) {
    check_scope(user_id, session_id, tenant_id);
    bool include_superseded = truthy(include_superseded_arg);
    bool scoped = !user_id.is_none() || !session_id.is_none() || !tenant_id.is_none();

    nb::object is_valid_at = module_attr("_is_valid_at");

    size_t total = 0, live_count = 0, superseded = 0, with_valid_from = 0, with_valid_until = 0;
    nb::object graph_stats;
    nb::list graph_input;
    {
        RepoLock repo_guard(self);
        // Liveness asks _is_valid_at with the record alone, so it is validity at the predicate's
        // own default instant.
        nb::list in_scope = records_in_scope(self, user_id, session_id, tenant_id), live;
        for (nb::handle record : in_scope)
            if (truthy_call(is_valid_at, {record})) live.append(record);
        graph_input = include_superseded ? in_scope : live;
        for (nb::handle record : in_scope) {
            superseded += truthy_key(record, "superseded_by");
            with_valid_from += truthy_key(record, "valid_from");
            with_valid_until += truthy_key(record, "valid_until");
        }
        total = in_scope.size();
        live_count = live.size();
        // The main graph's measures serve only when the scope is unscoped and no record was
        // filtered out: with 10 records of which 2 are no longer valid and include_superseded
        // false, 8 differs from 10 and a subgraph is measured instead.
        if (!scoped && graph_input.size() == in_scope.size()) graph_stats = self.attr("conceptgraph").attr("get_stats")();
    }
    if (!graph_stats.is_valid()) {
        // The repository lock is released: the subgraph lock is never taken under it.
        nb::object graph = self.attr("_cached_subgraph")(graph_input);
        // Cached subgraphs are shared between callers, so they are measured under the same lock
        // that guards building and caching them.
        PyLockGuard build_guard(self.attr("_subgraph_build_lock"));
        graph_stats = graph.attr("get_stats")();
    }

    nb::dict result;
    result["total_memories"] = total;
    result["live_memories"] = live_count;
    result["superseded"] = superseded;
    result["with_valid_from"] = with_valid_from;
    result["with_valid_until"] = with_valid_until;
    result["graph_stats"] = graph_stats;
    result["memory_file"] = self.attr("memory_file");
    result["storage_format"] = self.attr("storage_format");
    result["output_format"] = self.attr("output_format");
    result["toon_available"] = module_attr("TOON_AVAILABLE");
    return result;
}

}  // namespace

void bind_statistics(RepoClass &cls) {
    cls.def("get_stats", &get_stats, nb::arg("user_id").none() = nb::none(), nb::arg("session_id").none() = nb::none(),
            nb::arg("tenant_id").none() = nb::none(), nb::arg("include_superseded").none() = false,
            "Counts of a scope's memories and the graph measures of those valid now (or all, with include_superseded).");
}

}  // namespace kvl::repository
