// The main concept graph: handed out built and current, rebuilt from every
// stored record when marked stale; and the emptying of the query-profile cache.
#include "memory/repository/store.hpp"

namespace kvl::repository {

static void rebuild_graph(nb::handle self) {
    bool debug = debug_on(self);
    if (debug) logger().debug("Rebuilding concept graph...");
    nb::object graph = self.attr("_conceptgraph");
    nb::object changes = backend_changes(self);  // read before the records
    graph.attr("clear")();
    graph.attr("add_conversations")(self.attr("memories"));
    graph.attr("calculate_densities")();
    graph.attr("calculate_centralities")();
    self.attr("_graph_changes") = changes;
    self.attr("_graph_dirty") = nb::bool_(false);
    if (debug) {
        nb::object stats = graph.attr("get_stats")();
        logger().debug("Concept graph: %d nodes, %d edges", stats["total_nodes"], stats["total_edges"]);
    }
}

nb::object backend_generation(nb::handle backend, bool check_file) {
    const char *name = check_file ? "_reload_if_changed" : "_generation";
    if (!nb::hasattr(backend, name)) return nb::none();
    nb::object value = backend.attr(name);
    return check_file ? value() : value;
}

nb::object backend_changes(nb::handle self) { return nb::getattr(self.attr("_backend"), "_changes", nb::none()); }

bool notice_backend_reload(nb::handle self, bool check_file) {
    nb::object now = backend_generation(self.attr("_backend"), check_file);
    nb::object seen = nb::getattr(self, "_backend_generation", nb::none());
    if (!now.is_none() && !now.equal(seen)) {
        self.attr("_backend_generation") = now;
        self.attr("_graph_dirty") = nb::bool_(true);
        self.attr("_invalidate_query_cache")();
        return true;
    }
    // Records changed through a shared backend by someone else (another
    // repository over it, a session hook's update in place): the built graph
    // no longer stands for them. Graph recall then answers from the records,
    // and the next use of the graph rebuilds it.
    nb::object changes = backend_changes(self);
    if (changes.is_none() || truthy(self.attr("_graph_dirty")) ||
        changes.equal(nb::getattr(self, "_graph_changes", nb::none())))
        return false;
    self.attr("_graph_dirty") = nb::bool_(true);
    return true;
}

bool keep_graph_in_step(nb::handle self, nb::handle before, bool graph_made_current) {
    nb::object after = backend_changes(self);
    if (before.is_none() || after.is_none()) return true;
    bool alone = after.equal(nb::borrow(before) + nb::int_(1));
    if (alone && (graph_made_current || before.equal(nb::getattr(self, "_graph_changes", nb::none()))))
        self.attr("_graph_changes") = after;
    return alone;
}

static void ensure_graph(nb::handle self) {
    RepoLock lock(self);
    notice_backend_reload(self, true);
    if (truthy(self.attr("_graph_dirty"))) self.attr("_rebuild_graph")();
}

void bind_graph_lifecycle(RepoClass &cls) {
    cls.def_prop_ro(
        "conceptgraph",
        [](nb::handle self) {
            self.attr("_ensure_graph")();
            return self.attr("_conceptgraph");
        },
        "The main concept graph over every stored record, built and current.");
    cls.def("_ensure_graph", &ensure_graph);
    cls.def("_rebuild_graph", &rebuild_graph);
    // Every change the repository makes to the store comes through here, so
    // what graph recall keeps from the records goes too.
    cls.def("_invalidate_query_cache", [](nb::handle self) {
        self.attr("_query_cache").attr("clear")();
        self.attr("_record_nodes") = nb::none();
    });
}

}  // namespace kvl::repository
