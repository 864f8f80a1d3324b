// Module top level: the logger, the services the facade builds on (imported
// in a fixed order, any failure failing the import), then the class. The
// PostgreSQL backend is not loaded here; the backend choice loads it on demand.
#include "core/korvel/coroutine.hpp"
#include "common/pyimport.hpp"
#include "core/korvel/facade.hpp"

#include "common/module_init.hpp"

#define PyInit_korvel kvl_nanobind_PyInit_korvel
NB_MODULE(korvel, m) {
    kvl::leave_live_threads_out_of_leak_report();
    using namespace kvl::facade;
    m.attr("logger") = logger().logger();
    struct Import {
        const char *module, *name;
    };
    static const Import imports[] = {
        {"korvel.core.config", "MemoryConfig"},     {"korvel.core.agent", "KnowledgeAgent"},
        {"korvel.memory.repository", "MemoryRepository"}, {"korvel.memory.origin", "apply_source_origin"},
        {"korvel.graph.conceptgraph", "ConceptGraph"}, {"korvel.utils.syncbridge", "run_sync"},
    };
    for (const Import &imp : imports) m.attr(imp.name) = kvl::import_module(imp.module).attr(imp.name);
    set_modules(m, kvl::import_module("korvel.memory.repository"));
    bind_coroutine(m);
    FacadeClass cls(m, "Korvel", nb::dynamic_attr(), nb::is_weak_referenceable(),
                    "Long-term memory for an application: save conversations, search and chat with "
                    "background memories, through one object built from a MemoryConfig.");
    bind_construction(cls);
    bind_memory_operations(cls);
    bind_search(cls);
    bind_top_memories(cls);
    bind_chat(cls);
    bind_conversation(cls);
}
#undef PyInit_korvel
KVL_LOAD_WHOLE(korvel)
