// get_top_memories: the densest (or most central) memories of the main
// concept graph, as (summary, score) pairs, best first. A scoped call ranks
// the scope's own nodes, each judged by its own record, so memories of other
// tenants neither crowd the scope's out nor decide its entries. Scores are
// those of the main graph, which holds every tenant's memories.
#include <algorithm>
#include <vector>

#include "common/pylock.hpp"
#include "core/korvel/facade.hpp"

namespace kvl::facade {

namespace {

// Highest first; NaN after every number, so the order stays a strict weak
// ordering whatever the values (the graph's own rankings do the same).
bool ranks_before(double a, double b) { return a > b || (b != b && a == a); }

struct Ranked {
    nb::object summary, score;
    double value;
};

nb::list rank_scope(nb::handle graph, bool by_centrality, nb::handle user_id, nb::handle session_id,
                    nb::handle tenant_id) {
    graph.attr(by_centrality ? "calculate_centralities" : "calculate_densities")();
    const char *measure = by_centrality ? "centrality" : "density";
    nb::object match = repository_module_attr("_match_tenant");
    // The node objects are held for the whole walk: the predicate is Python
    // code and may change the graph's mapping.
    nb::object nodes = nb::steal(PyDict_Values(graph.attr("nodes").ptr()));
    if (!nodes.is_valid()) throw nb::python_error();
    std::vector<Ranked> kept;
    for (nb::handle node : nodes) {
        if (!truthy(match(node.attr("memoria"), user_id, session_id, tenant_id))) continue;
        nb::object score = node.attr(measure);
        double value = PyFloat_AsDouble(score.ptr());
        if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
        kept.push_back({node.attr("summary"), score, value});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Ranked &a, const Ranked &b) { return ranks_before(a.value, b.value); });
    nb::list out;
    for (const Ranked &entry : kept) out.append(nb::make_tuple(entry.summary, entry.score));
    return out;
}

nb::object get_top_memories(nb::handle self, nb::handle limit, nb::handle by, nb::handle user_id,
                            nb::handle session_id, nb::handle tenant_id) {
    nb::object count = limit_arg(limit, false);
    require_str(by, "by");
    check_scope(user_id, session_id, tenant_id);
    nb::object tenant = tenant_or_default(self, tenant_id);
    bool scoped = !user_id.is_none() || !session_id.is_none() || !tenant.is_none();
    bool by_centrality = PyUnicode_CompareWithASCIIString(by.ptr(), "centrality") == 0;

    // The measures are recomputed in the shared main graph and its nodes
    // walked: saves add nodes and rebuilds replace them under the same lock.
    PyLockGuard lock(self.attr("_repository").attr("_lock"));
    nb::object graph = self.attr("graph");
    if (!scoped)
        return exact_list_result(graph.attr(by_centrality ? "get_top_centrality_nodes" : "get_top_density_nodes")(count));
    nb::list ranked = rank_scope(graph, by_centrality, user_id, session_id, tenant);
    // `limit` is the end bound of a slice, as in the unscoped ranking.
    nb::object bound = nb::steal(PySlice_New(nullptr, count.ptr(), nullptr));
    if (!bound.is_valid()) throw nb::python_error();
    PyObject *first = PyObject_GetItem(ranked.ptr(), bound.ptr());
    if (!first) throw nb::python_error();
    return nb::steal(first);
}

}  // namespace

void bind_top_memories(FacadeClass &cls) {
    const auto none = nb::none();
    cls.def("get_top_memories", &get_top_memories, nb::arg("limit").none() = 10, nb::arg("by").none() = "density",
            nb::arg("user_id").none() = none, nb::arg("session_id").none() = none, nb::arg("tenant_id").none() = none,
            "The first `limit` (summary, score) pairs of the graph's nodes in scope, by density or "
            "(by='centrality') centrality, highest first.");
}

}  // namespace kvl::facade
