// Module top level: the package version, the constants, the claims context
// variable, the names loaded on first use, then each concern's bindings.
#include "toolserver/toolserver.hpp"
#include "common/pyimport.hpp"

#include "common/module_init.hpp"

namespace kvl::toolserver {

static PyObject *g_module = nullptr;

nb::module_ this_module() { return nb::borrow<nb::module_>(g_module); }

nb::object module_attr(const char *name) { return this_module().attr(name); }

void set_module_attr(const char *name, nb::handle value) { this_module().attr(name) = value; }

nb::object request_context(const char *name) {
    PyObject *value = nullptr;
    if (PyContextVar_Get(module_attr(name).ptr(), nullptr, &value) < 0) throw nb::python_error();
    return nb::steal(value);
}

nb::object mapping_get(nb::handle mapping, const char *key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), interned(key));
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    return mapping.attr("get")(nb::handle(interned(key)), fallback);
}

nb::str quoted(nb::handle value) {
    PyObject *r = PyObject_Repr(value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

nb::object env_get(const char *name) {
    static KeptObject os;
    return os.get([] { return kvl::import_module("os"); }).attr("environ").attr("get")(name);
}

struct StoreName {
    const char *name, *module, *source;
};
static const StoreName kStoreNames[] = {
    {"MemoryRepository", "korvel.memory.repository", "MemoryRepository"},
    {"_PRIVATE_FIELDS", "korvel.memory.repository", "PRIVATE_FIELDS"},
    {"EmbeddingProviderError", "korvel.utils.embeddings", "EmbeddingProviderError"},
    {"resolve_google_api_key", "korvel.utils.embeddings", "resolve_google_api_key"},
};

// Sets the store names that are not set; names already set (by a test, say)
// are kept.
static void provide_store_names() {
    nb::object values[std::size(kStoreNames)];
    for (size_t i = 0; i < std::size(kStoreNames); ++i) values[i] = import_from(kStoreNames[i].module, kStoreNames[i].source);
    for (size_t i = 0; i < std::size(kStoreNames); ++i) set_if_unset(this_module(), kStoreNames[i].name, values[i]);
}

void load_store_modules() {
    static bool loaded = false;
    if (loaded) return;
    provide_store_names();
    loaded = true;
}

// Names resolved on first read (PEP 562): the store modules' names and the
// framework's tool-error class with the classes that depend on it. A name
// deleted after its load is provided again; the value is read from the
// module's namespace, never through getattr, which would come back here.
static nb::object lazy_attribute(nb::str name) {
    bool provided = false;
    for (const StoreName &store : kStoreNames) {
        if (text_equals(name, store.name)) {
            provide_store_names();
            provided = true;
        }
    }
    for (const char *probed : {"ToolError", "_TENANT_ERROR_BASES", "TenantAccessError"}) {
        if (text_equals(name, probed)) {
            probed_tool_error();
            provided = true;
        }
    }
    if (provided) {
        PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(g_module), name.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    PyErr_Format(PyExc_AttributeError, "module 'korvel.toolserver' has no attribute '%U'", name.ptr());
    throw nb::python_error();
}

}  // namespace kvl::toolserver

#define PyInit_toolserver kvl_nanobind_PyInit_toolserver
NB_MODULE(toolserver, m) {
    kvl::leave_live_threads_out_of_leak_report();
    using namespace kvl::toolserver;
    g_module = m.ptr();
    m.doc() =
        "korvel MCP server: the memory store as MCP tools.\n\n"
        "Exposes the memory store to MCP clients (Claude Code, Claude Desktop and any\n"
        "other) as seven tools, over the standard streams so any MCP client can start\n"
        "it, or over streamable HTTP. The MCP component is optional: install\n"
        "korvel[mcp] to serve; the plain tool functions work without it.\n\n"
        "Configuration comes entirely from the environment: MEMORY_FILE,\n"
        "KORVEL_STORAGE_BACKEND (file or postgres), KORVEL_TENANT_ID, STORAGE_FORMAT\n"
        "and the others. Embeddings turn on automatically when an OpenAI or Azure\n"
        "credential is present; without one, recall falls back to the graph, tags and\n"
        "entities methods, and the server works fully offline with the file backend.\n\n"
        "Saves take precomputed summaries, tags, entities and key points, so\n"
        "ingestion makes no model or API calls. The MCP framework is loaded only when\n"
        "a server is created, so the rest of the library does not depend on it.";
    m.attr("__version__") = kvl::import_module("korvel").attr("__version__");
    m.attr("_SUPERSEDE_MIN_SHARED_ENTITIES") = 2;
    m.attr("_SUPERSEDE_MAX_CANDIDATES") = 3;
    m.attr("_INTROSPECTION_POSITIVE_TTL") = 60.0;
    m.attr("_INTROSPECTION_NEGATIVE_TTL") = 15.0;
    m.attr("_INTROSPECTION_MAX_CALLS") = 8;
    m.attr("_INTROSPECTION_WAIT") = 15.0;
    m.attr("_INTROSPECTION_CALL_SECONDS") = 10.0;
    m.attr("_INTROSPECTION_QUEUE") = 1024;
    m.attr("_INTROSPECTION_QUEUE_PER_CLIENT") = 256;
    m.attr("_INTROSPECTION_STALE_GRACE") = 1.0;
    m.attr("_INTROSPECTION_STALE_LIMIT") = 86400.0;
    m.attr("_INTROSPECTION_REFRESH_AHEAD") = 15.0;
    // What a tool call learns of the HTTP request it serves: the token's
    // claims, the request's place among those under way and its server's
    // write gate. Each keeps None over the standard streams and in scripts.
    // They live here so that a tool call reads them without loading the HTTP
    // server's parts.
    const std::pair<const char *, const char *> request_context[] = {
        {"_REQUEST_CLAIMS", "korvel_request_claims"},
        {"_REQUEST_PLACE", "korvel_request_place"},
        {"_WRITE_GATE", "korvel_write_gate"}};
    for (const auto &[attribute, name] : request_context) {
        PyObject *variable = PyContextVar_New(name, Py_None);
        if (!variable) throw nb::python_error();
        m.attr(attribute) = nb::steal(variable);
    }
    m.def("__getattr__", &lazy_attribute, nb::arg("name"));
    bind_errors(m);
    bind_settings(m);
    bind_tool_functions(m);
    bind_suggestions(m);
    bind_tenant_policy(m);
    bind_server(m);
    bind_command(m);
    bind_client_config(m);
    bind_rate_limiter(m);
    bind_token_validator(m);
    bind_http_transport(m);
    bind_access_log(m);
}
#undef PyInit_toolserver
KVL_LOAD_WHOLE(toolserver)
