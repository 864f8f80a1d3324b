#include "memory/repository/repository.hpp"

namespace kvl::repository {

static PyObject *g_module = nullptr;

nb::module_ this_module() { return nb::borrow<nb::module_>(g_module); }

}  // namespace kvl::repository

NB_MODULE(repository, m) {
    using namespace kvl::repository;
    g_module = m.ptr();
    RepoClass cls(m, "MemoryRepository", nb::dynamic_attr(), nb::is_weak_referenceable());
    bind_store(m, cls);
    bind_outputs(m, cls);
    bind_search(m, cls);
}
