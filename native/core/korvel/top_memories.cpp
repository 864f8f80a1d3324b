// get_top_memories: the densest (or most central) memories of the main
// concept graph, as (summary, score) pairs, best first. A scoped call ranks
// the scope's own nodes, each judged by its own record, so memories of other
// tenants neither crowd the scope's out nor decide its entries. Scores are
// those of the main graph, which holds every tenant's memories.
#include <algorithm>
#include <vector>

#include "common/pylock.hpp"
#include "common/scope_match.hpp"
#include "core/korvel/facade.hpp"
#include "graph/conceptgraph/graph.hpp"

namespace kvl::facade {

namespace {

// Highest first; NaN after every number, so the order stays a strict weak
// ordering whatever the values (the graph's own rankings do the same).
bool ranks_before(double a, double b) { return a > b || (b != b && a == a); }

struct Ranked {
    nb::object summary;
    nb::object score;  // the node's own score object; unset when read natively
    double value;
};

// The graph's own node type: its fields are read directly. Anything else in
// `nodes` (a derived class, a stand-in) is read through its attributes.
graph::GraphNode *plain_node(nb::handle node) {
    nb::handle type = nb::type<graph::GraphNode>();
    if (!type.is_valid() || Py_TYPE(node.ptr()) != (PyTypeObject *)type.ptr() || !nb::inst_ready(node)) return nullptr;
    return nb::inst_ptr<graph::GraphNode>(node);
}

nb::list rank_scope(nb::handle graph, bool by_centrality, nb::handle count, nb::handle user_id,
                    nb::handle session_id, nb::handle tenant_id) {
    graph.attr(by_centrality ? "calculate_centralities" : "calculate_densities")();
    const char *measure = by_centrality ? "centrality" : "density";
    nb::object match = repository_module_attr("_match_tenant");
    const bool package_match = is_package_scope_predicate(match);
    // The node objects are held for the whole walk: the predicate and the
    // comparisons it makes may run Python code that changes the graph.
    nb::object nodes = nb::steal(PyDict_Values(graph.attr("nodes").ptr()));
    if (!nodes.is_valid()) throw nb::python_error();
    std::vector<Ranked> kept;
    for (nb::handle node : nodes) {
        graph::GraphNode *plain = plain_node(node);
        nb::object record = plain ? plain->memoria : nb::object(node.attr("memoria"));
        std::optional<bool> in_scope;
        if (package_match) in_scope = match_scope_natively(record, user_id, session_id, tenant_id);
        if (!(in_scope ? *in_scope : truthy(match(record, user_id, session_id, tenant_id)))) continue;
        if (plain) {
            kept.push_back({plain->summary, nb::object(), by_centrality ? plain->centrality : plain->density});
            continue;
        }
        nb::object score = node.attr(measure);
        kept.push_back({node.attr("summary"), score, float_arg(score)});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Ranked &a, const Ranked &b) { return ranks_before(a.value, b.value); });
    // `limit` is the end bound of a slice, as in the unscoped ranking.
    const int64_t limit = int_arg_saturating(count, "limit"), n = (int64_t)kept.size();
    const int64_t end = limit < 0 ? std::max<int64_t>(0, n + limit) : std::min(limit, n);
    nb::list out;
    for (int64_t i = 0; i < end; ++i) {
        const Ranked &entry = kept[(size_t)i];
        nb::object score = entry.score.is_valid() ? entry.score : nb::float_(entry.value);
        out.append(nb::make_tuple(entry.summary, score));
    }
    return out;
}

nb::object get_top_memories(nb::handle self, nb::handle limit, nb::handle by, nb::handle user_id,
                            nb::handle session_id, nb::handle tenant_id) {
    nb::object count = limit_arg(limit, false);
    require_str(by, "by");
    check_scope(user_id, session_id, tenant_id);
    nb::object tenant = tenant_or_default(self, tenant_id);
    bool scoped = !user_id.is_none() || !session_id.is_none() || !tenant.is_none();
    bool by_centrality = text_equals(by, "centrality");

    // The measures are recomputed in the shared main graph and its nodes
    // walked: saves add nodes and rebuilds replace them under the same lock.
    PyLockGuard lock(self.attr("_repository").attr("_lock"));
    nb::object graph = self.attr("graph");
    if (!scoped)
        return exact_list_result(graph.attr(by_centrality ? "get_top_centrality_nodes" : "get_top_density_nodes")(count));
    return rank_scope(graph, by_centrality, count, user_id, session_id, tenant);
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
