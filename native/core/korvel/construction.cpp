// Construction: configuration, storage backend, repository, agent, in that
// order; the backend choice; the four read-only properties. Nothing is caught:
// a failing step fails the construction and later steps do not run.
#include "core/korvel/facade.hpp"
#include "common/pyimport.hpp"

namespace kvl::facade {

// Passed as the agent's `name` keyword in init_facade, so every instance builds its agent under
// this one name.
static const char *const AGENT_NAME = "Korvel Knowledge Assistant";

// Repository keyword <- configuration attribute, in the order they are read.
static const char *const REPOSITORY_SETTINGS[][2] = {
    {"memory_file", "memory_file"},
    {"embedding_model", "embedding_model"},
    {"embedding_dim", "embedding_dim"},
    {"enable_embeddings", "enable_embeddings"},
    {"debug", "debug"},
    {"memory_limit", "background_memory_limit"},
    {"threshold", "background_memory_threshold"},
    {"storage_format", "storage_format"},
    {"output_format", "output_format"},
    {"encryption_key", "encryption_key"},
    {"preserve_identifiers", "preserve_identifiers"},
    {"identifier_regex", "identifier_regex"},
    {"graph_weights", "graph_weights"},
};

// Each step reads or sets attributes on the instance, so a failure part-way leaves the attributes
// already assigned in place and the rest unset.
static void init_facade(nb::handle self, nb::handle given) {
    // Any false value falls back to the environment, not only None: an object whose truthiness is
    // false is replaced too.
    nb::object cfg = truthy(given) ? nb::borrow(given) : module_attr("MemoryConfig").attr("from_env")();
    self.attr("config") = cfg;
    // Looked up on the instance, so a subclass that overrides _build_backend supplies the backend
    // instead.
    nb::object backend = self.attr("_build_backend")();
    nb::dict settings;
    // The keyword and the attribute differ only for memory_limit and threshold; a missing
    // attribute raises here before the repository is built.
    for (const auto &setting : REPOSITORY_SETTINGS) settings[setting[0]] = cfg.attr(setting[1]);
    // Set after the table, so the backend, None for the file backend, always wins over any setting
    // of that name.
    settings["backend"] = backend;
    self.attr("_repository") = module_attr("MemoryRepository")(**settings);
    self.attr("_agent") = module_attr("KnowledgeAgent")(nb::arg("model") = cfg.attr("model"),
                                                        nb::arg("name") = AGENT_NAME);
}

// None for the file backend (the repository builds its own), or a new
// PostgreSQL backend. The name is lower-cased but not trimmed.
static nb::object build_backend(nb::handle self) {
    nb::object cfg = config(self);
    nb::object name = cfg.attr("storage_backend");
    if (!truthy(name)) name = nb::str("file");
    // Lower-cased with str.lower, so "Postgres" matches but " postgres" with a space does not and
    // reaches the error below.
    name = name.attr("lower")();
    if (name.equal(nb::str("file"))) return nb::none();
    if (name.equal(nb::str("postgres"))) {
        nb::object dsn = cfg.attr("postgres_dsn");
        // An empty DSN string is false and raises just as a missing one does.
        if (!truthy(dsn)) throw nb::value_error("KORVEL_STORAGE_BACKEND=postgres requires KORVEL_POSTGRES_DSN to be set.");
        // Loaded only now, through the backends package, on every call.
        nb::object backend_class = kvl::import_module("korvel.memory.backends").attr("PostgresVectorBackend");
        return backend_class(nb::arg("dsn") = dsn, nb::arg("embedding_dim") = cfg.attr("embedding_dim"));
    }
    // The lowered name is shown through repr(), e.g. "Redis" gives "Unknown KORVEL_STORAGE_BACKEND
    // 'redis'; expected 'file' or 'postgres'."
    nb::object message = nb::str("Unknown KORVEL_STORAGE_BACKEND {}; expected 'file' or 'postgres'.")
                             .attr("format")(nb::repr(name));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

static nb::object memory_count(nb::handle self) {
    nb::object memories = self.attr("_repository").attr("memories");
    // A negative size means len() raised; the pending Python error is rethrown as it stands.
    Py_ssize_t n = PyObject_Size(memories.ptr());
    if (n < 0) throw nb::python_error();
    return nb::int_(n);
}

void bind_construction(FacadeClass &cls) {
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<Korvel> self, nb::handle config) {
            new (self.p) Korvel();
            init_facade(self.h, config);
        },
        nb::arg("config").none() = nb::none(),
        "Builds the store and the agent from `config` (MemoryConfig.from_env() when it is absent or false).");
    cls.def("_build_backend", &build_backend,
            "The storage backend for the repository: None for the file backend, else a PostgresVectorBackend.");
    cls.def_prop_ro(
        "repository", [](nb::handle self) { return self.attr("_repository"); }, "The MemoryRepository.");
    cls.def_prop_ro(
        "agent", [](nb::handle self) { return self.attr("_agent"); }, "The KnowledgeAgent.");
    // Read on each access, so callers always get whatever graph the repository currently holds.
    cls.def_prop_ro(
        "graph", [](nb::handle self) { return self.attr("_repository").attr("conceptgraph"); },
        "The repository's main concept graph (rebuilt first when stale), shared, not a copy.");
    cls.def_prop_ro("memory_count", &memory_count,
                    "Number of stored records of every tenant, superseded ones included.");
}

}  // namespace kvl::facade
