// Module top level: the required imports, the optional TOON component with its
// one-time probe (loaded at first use) and the module flags, then each
// concern's bindings.
#include "memory/repository/support.hpp"
#include "common/pyimport.hpp"

#include "common/module_init.hpp"

namespace kvl::repository {

// Set once in module init. this_module hands out a new reference on each call.
static PyObject *g_module = nullptr;

nb::module_ this_module() { return nb::borrow<nb::module_>(g_module); }

static void import_services(nb::module_ &m) {
    struct Import {
        const char *module, *name, *as;
    };
    static const Import imports[] = {
        {"korvel.utils.text", "extract_concepts", "extract_concepts"},
        {"korvel.utils.text", "normalize_items", "normalize_items"},
        {"korvel.utils.text", "normalize_term", "normalize_term"},
        {"korvel.utils.text", "validate_file_path", "validate_file_path"},
        {"korvel.utils.encryption", "FileEncryptor", "FileEncryptor"},
        {"korvel.utils.encryption", "ENCRYPTION_AVAILABLE", "ENCRYPTION_AVAILABLE"},
        {"korvel.memory.origin", "apply_source_origin", "apply_source_origin"},
        {"korvel.graph.conceptgraph", "ConceptGraph", "ConceptGraph"},
        {"korvel.memory.backends", "FileStorageBackend", "FileStorageBackend"},
        {"korvel.memory.backends", "StorageBackend", "StorageBackend"},
        {"korvel.memory.backends.base", "is_valid_at", "_is_valid_at"},
        {"korvel.memory.backends.base", "match_tenant", "_match_tenant"},
        {"korvel.core.config", "GraphWeights", "GraphWeights"},
        {"korvel.utils.embeddings", "EmbeddingGenerator", "EmbeddingGenerator"},
        {"korvel.utils.embeddings", "cosine_similarity", "cosine_similarity"},
    };
    // Each name is fetched at module load and stored under its alias, so a missing import fails
    // the import of this module.
    for (const Import &imp : imports) m.attr(imp.as) = import_from(imp.module, imp.name);
    m.attr("logger") = logger().logger();
}

// Declared ahead because import_toon needs it.
static nb::object probe_toon_functional();

// The TOON component with its one-time probe, at the first read of one of
// its names. Only an ImportError means "not installed"; any other failure of
// the import fails that read.
static void import_toon(nb::handle m) {
    nb::object encode = nb::none(), decode = nb::none();
    bool available = true;
    try {
        nb::module_ toon = kvl::import_module("toon_format");
        encode = toon.attr("encode");
        decode = toon.attr("decode");
    } catch (nb::python_error &e) {
        // Only ImportError is swallowed. In that case encode and decode stay None and
        // TOON_AVAILABLE becomes false.
        if (!e.matches(PyExc_ImportError)) throw;
        available = false;
    }
    set_if_unset(m, "toon_encode", encode);
    set_if_unset(m, "toon_decode", decode);
    set_if_unset(m, "TOON_AVAILABLE", nb::bool_(available));
    // This must come after TOON_AVAILABLE is set, because the probe reads that flag through the
    // module.
    set_if_unset(m, "TOON_FUNCTIONAL", probe_toon_functional());
}

// Round trip of [{"_probe": 1}]: true only when the decoded value is a
// non-empty list whose first element holds 1 under "_probe".
static nb::object probe_toon_functional() {
    if (!truthy(module_attr("TOON_AVAILABLE"))) return nb::bool_(false);
    try {
        nb::dict probe;
        probe["_probe"] = 1;
        nb::list payload;
        payload.append(probe);
        nb::object decoded = module_attr("toon_decode")(module_attr("toon_encode")(payload));
        if (!PyList_Check(decoded.ptr())) return nb::bool_(false);
        if (PyList_GET_SIZE(decoded.ptr()) == 0) return nb::bool_(false);
        nb::object first = nb::borrow(PyList_GET_ITEM(decoded.ptr(), 0));
        // If the first element has no get method, the AttributeError is caught below and the
        // result is false.
        nb::object value = first.attr("get")("_probe");
        return nb::bool_(value.equal(nb::int_(1)));
    } catch (nb::python_error &) {
        return nb::bool_(false);
    }
}

static void warn_toon_fallback_once() {
    if (truthy(module_attr("_TOON_FALLBACK_WARNED"))) return;
    // The flag is set before logging, so the warning appears once per module unless something
    // resets the flag.
    set_module_attr("_TOON_FALLBACK_WARNED", nb::bool_(true));
    logger().warning(
        "The TOON library is installed but its encoder is not functional (a stub or an incompatible "
        "version); memory context falls back to JSON. Pin a working toon-format release or set "
        "output_format='json'.");
}

}  // namespace kvl::repository

#define PyInit_repository kvl_nanobind_PyInit_repository
NB_MODULE(repository, m) {
    kvl::leave_live_threads_out_of_leak_report();
    using namespace kvl::repository;
    g_module = m.ptr();
    import_services(m);
    // These four names stay absent until one is read. import_toon then supplies all four at once.
    kvl::defer_attributes(m, {"toon_encode", "toon_decode", "TOON_AVAILABLE", "TOON_FUNCTIONAL"}, import_toon);
    m.def("_probe_toon_functional", &probe_toon_functional);
    // These flags start false, and the warn-once helpers read and set them.
    m.attr("_TOON_FALLBACK_WARNED") = nb::bool_(false);
    m.attr("_MMR_NO_EMBED_WARNED") = nb::bool_(false);
    m.attr("_STALE_VECTORS_WARNED") = nb::bool_(false);
    m.attr("_MISSING_VECTORS_WARNED") = nb::bool_(false);
    m.def("_warn_toon_fallback_once", &warn_toon_fallback_once);
    nb::object literal = kvl::import_module("typing").attr("Literal");
    // Subscripting typing.Literal with a tuple gives Literal["json", "toon"].
    m.attr("StorageFormat") = literal[nb::make_tuple("json", "toon")];
    m.attr("OutputFormat") = literal[nb::make_tuple("json", "toon", "text", "raw")];
    // dynamic_attr allows attributes to be set on instances, and is_weak_referenceable allows weak
    // references to them.
    RepoClass cls(m, "MemoryRepository", nb::dynamic_attr(), nb::is_weak_referenceable());
    // Each concern's binder adds its methods to the same class.
    bind_store(m, cls);
    bind_outputs(m, cls);
    bind_search(m, cls);
}
#undef PyInit_repository
KVL_LOAD_WHOLE(repository)
