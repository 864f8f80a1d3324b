/*
 * Attaches the search bindings to the module and the repository class, calling five group binders
 * in turn.
 */
#include "memory/repository/search.hpp"

namespace kvl::repository {

void bind_search(nb::module_ &m, RepoClass &cls) {
    bind_diversity(m);
    bind_tag_search(m, cls);
    bind_search_entry(cls);
    bind_graph_search(cls);
    bind_vector_search(cls);
}

}  // namespace kvl::repository
