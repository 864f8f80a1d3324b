/*
 * Publishes the private field names as a module tuple and a public_record function, then attaches
 * the storage method groups to the repository class, one binder after another.
 */
#include "memory/repository/store.hpp"

namespace kvl::repository {

void bind_store(nb::module_ &m, RepoClass &cls) {
    nb::list private_fields;
    // Collected into a list, then frozen as a tuple.
    for (const char *name : PRIVATE_FIELD_NAMES) private_fields.append(nb::str(name));
    m.attr("PRIVATE_FIELDS") = nb::tuple(private_fields);
    m.def("public_record", [](nb::handle record) { return public_record(record); }, nb::arg("record").none(),
          "Public view of a record: a new dict without PRIVATE_FIELDS, values shared.");
    bind_construction(cls);
    bind_embedding_calls(cls);
    bind_saving(cls);
    bind_graph_lifecycle(cls);
    bind_supersede(cls);
    bind_listing(cls);
    bind_deletion(cls);
}

}  // namespace kvl::repository
