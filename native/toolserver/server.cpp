// create_server: one MCP server around one store, with the seven memory
// tools. The framework derives each tool's name, description and input
// schema from the function it is handed, by inspect.signature; native
// functions have no signature it can read, so each tool is handed a small
// Python function carrying the tool's name, documentation and signature,
// whose body calls the native tool.
#include "toolserver/toolserver.hpp"
#include "common/pyimport.hpp"

#include <memory>
#include <vector>

#include "common/log.hpp"

namespace kvl::toolserver {

static const char *const kInstructions =
    "Concept graph memory for AI agents. Save knowledge with memory_save, recall it with memory_search (use "
    "as_of for time-travel), and mark outdated facts with memory_supersede. Browse a tenant with memory_list and "
    "memory_graph.";

// The store the tools serve. A store that refuses to open (an encrypted
// memory file without its key) does not stop the server: each tool call
// tries to open it again and reports the refusal to the client.
struct ServerState {
    std::shared_ptr<nb::object> store;  // shared by the seven tools; empty until opened
    nb::object tool_error;

    // The store for `tool`: a recall-only store (the remote one) serves
    // memory_search alone, and any other tool is refused by its own name
    // before the store is asked anything.
    nb::object repo(const char *tool = nullptr) const {
        if (!store->is_valid()) {
            nb::object built = module_attr("build_repository")();
            if (!store->is_valid()) *store = built;  // another call may have opened it meanwhile
        }
        if (tool && truthy(nb::getattr(*store, "recall_only", nb::bool_(false)))) {
            PyErr_Format(PyExc_ValueError, "%s is not available on the recall-only remote store", tool);
            throw nb::python_error();
        }
        return *store;
    }

    // The memory file the store uses, or would use once it opens.
    nb::object memory_file() const {
        return store->is_valid() ? nb::getattr(*store, "memory_file", nb::none()) : memory_file_setting();
    }
};

// Every failure reaches the client as a tool error carrying its text, so a
// reversed window, an unreachable database or a full disk says what happened
// instead of a bare "Error executing tool". The anticipated failures keep
// their exact text; any other error is named by its class as well.
static bool is_anticipated(nb::python_error &e) {
    return e.matches(PyExc_ValueError) || e.matches(module_attr("QuotaExceeded")) ||
           e.matches(module_attr("EmbeddingProviderError"));
}

static bool is_protocol_error(nb::python_error &e) {
    static KeptImport protocol_error("mcp.shared.exceptions", "MCPError");
    try {
        return e.matches(protocol_error.get());
    } catch (nb::python_error &) {
        return false;  // no framework: no answer of its own either
    }
}

template <typename Call> static nb::object mapped(const ServerState &state, Call &&call) {
    try {
        return call();
    } catch (nb::python_error &e) {
        // Cancellation, interrupts and exits are not failures of the tool,
        // nor is an answer of the protocol's own (a call its client cancelled).
        if (e.matches(state.tool_error) || !e.matches(PyExc_Exception) || is_protocol_error(e)) throw;
        nb::object cause = nb::borrow(e.value());
        nb::str text = nb::str(cause);
        if (!is_anticipated(e)) {
            nb::str kind = nb::borrow<nb::str>(nb::handle((PyObject *)Py_TYPE(cause.ptr())).attr("__name__"));
            text = nb::len(text) ? nb::str("{}: {}").format(kind, text) : kind;
        }
        raise_from(state.tool_error, without_server_setup(text, state.memory_file()), cause);
    } catch (const std::exception &e) {
        // A native check's failure (nanobind's builtin exceptions among them).
        PyErr_SetString(state.tool_error.ptr(), e.what());
        throw nb::python_error();
    }
}

// Annotations and defaults of the tools' parameters.
enum class Kind { Text, OptionalText, OptionalTextList, OptionalInt, Int, Bool };

struct Param {
    const char *name;
    Kind kind;
    nb::object fallback;  // invalid for a required parameter
};

enum class Result { Mapping, OptionalMapping, MappingList };

static nb::object annotation(Kind kind) {
    nb::handle none(Py_None), text((PyObject *)&PyUnicode_Type), integer((PyObject *)&PyLong_Type);
    nb::handle list((PyObject *)&PyList_Type);
    switch (kind) {
    case Kind::Text: return nb::borrow(text);
    case Kind::OptionalText: return nb::borrow(text) | none;
    case Kind::OptionalTextList: return list[text] | none;
    case Kind::OptionalInt: return nb::borrow(integer) | none;
    case Kind::Int: return nb::borrow(integer);
    case Kind::Bool: return nb::borrow((PyObject *)&PyBool_Type);
    }
    return nb::none();
}

static nb::object result_annotation(Result result) {
    nb::object any = kvl::import_module("typing").attr("Any");
    nb::handle dict((PyObject *)&PyDict_Type), list((PyObject *)&PyList_Type);
    nb::object mapping = dict[nb::make_tuple(nb::handle((PyObject *)&PyUnicode_Type), any)];
    switch (result) {
    case Result::Mapping: return mapping;
    case Result::OptionalMapping: return mapping | nb::none();
    case Result::MappingList: return list[mapping];
    }
    return nb::none();
}

// A Python function named `name` whose body calls `call` with its arguments
// unchanged, documented and signed as the tool.
static nb::object tool_function(const char *name, const char *doc, const std::vector<Param> &params, Result result,
                                nb::handle call, nb::handle tool_error) {
    static KeptObject code;
    nb::handle body = code.get([] {
        PyObject *c = Py_CompileString("def tool(*args, **kwargs):\n"
                                       "    place = request_place.get()\n"
                                       "    if place is None:\n"
                                       "        with stdio_call:\n"
                                       "            return call(*args, **kwargs)\n"
                                       "    with place.tool_call(tool_error):\n"
                                       "        return call(*args, **kwargs)\n",
                                       "<korvel.toolserver>", Py_file_input);
        if (!c) throw nb::python_error();
        return nb::steal(c);
    });
    nb::dict globals;
    globals["__builtins__"] = kvl::import_module("builtins");
    globals["__name__"] = "korvel.toolserver";
    globals["call"] = call;
    // Over HTTP, the place of the request that started the call is held while
    // it runs, so work left behind by clients that went away stays within
    // their share. A call whose client went away before it began is refused
    // as a tool error: no fault of the server's, so one line in its log.
    globals["request_place"] = module_attr("_REQUEST_PLACE");
    globals["tool_error"] = tool_error;
    // Elsewhere (the standard streams) an interrupted server ends once its calls have.
    globals["stdio_call"] = kvl::import_module("korvel.toolserver.stdio_calls").attr("under_way");
    nb::object ran = nb::steal(PyEval_EvalCode(body.ptr(), globals.ptr(), globals.ptr()));
    if (!ran.is_valid()) throw nb::python_error();
    nb::object fn = globals["tool"];

    nb::module_ inspect = kvl::import_module("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object positional_or_keyword = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::list signature_params;
    nb::dict annotations;
    for (const Param &p : params) {
        nb::object ann = annotation(p.kind);
        annotations[p.name] = ann;
        nb::object fallback = p.fallback.is_valid() ? p.fallback : parameter.attr("empty");
        signature_params.append(parameter(p.name, positional_or_keyword, nb::arg("default") = fallback,
                                          nb::arg("annotation") = ann));
    }
    nb::object returns = result_annotation(result);
    annotations["return"] = returns;
    fn.attr("__name__") = name;
    fn.attr("__qualname__") = name;
    fn.attr("__doc__") = doc;
    fn.attr("__annotations__") = annotations;
    fn.attr("__signature__") = inspect.attr("Signature")(signature_params, nb::arg("return_annotation") = returns);
    return fn;
}

// A listing or graph from the store goes to the client as JSON: an entry
// that is no mapping would reach it as is, or fail in the framework's
// formatting with no word of why.
static nb::object require_entries(nb::object result, std::initializer_list<std::pair<const char *, const char *>> lists) {
    if (check_dict_result(result).is_none()) return result;
    for (auto [key, what] : lists) {
        nb::object entries = mapping_get(result, key);
        if (!PyList_Check(entries.ptr())) continue;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
            PyObject *entry = PyList_GET_ITEM(entries.ptr(), i);
            if (PyDict_Check(entry)) continue;
            PyErr_Format(PyExc_TypeError, "%s must be a dict, not %.200s", what, Py_TYPE(entry)->tp_name);
            throw nb::python_error();
        }
    }
    return result;
}

static nb::object tenant_of_listing(nb::handle tenant_id) {
    require_str(tenant_id, "tenant_id", true);
    nb::object tenant = resolve_tenant(tenant_id);
    return truthy(tenant) ? tenant : module_attr("_default_tenant")();
}

static const char *const kSaveDoc =
    "Save a knowledge memory. Provide a concise factual summary plus tags/entities/key_points for graph recall.\n"
    "Optional valid_from / valid_until (ISO-8601) set the fact's truth window.\n\n"
    "Optional origin is the client that wrote the memory (claude-code, codex, grok, api, custom, or any token).\n"
    "It is stored as source.origin and is NOT the embedding provider. Falls back to KORVEL_ORIGIN when omitted.\n"
    "The author (source.author) is the owner of the calling token and cannot be set by the client.\n\n"
    "Returns the new memory id, plus `possible_supersedes` when existing memories in the same tenant share\n"
    "entities with this one. If any of them states a decision this one replaces, call\n"
    "memory_supersede(old_id, new_id) — otherwise the tenant ends up holding contradictory decisions that all\n"
    "look equally current on search.";
static const char *const kSearchDoc =
    "Search memories relevant to a query. method: graph (default), embedding, tags, entities or hybrid.\n"
    "as_of (ISO-8601) time-travels to what was true at that moment; by default superseded/expired facts are\n"
    "excluded. Each result carries a relevance score.";
static const char *const kSupersedeDoc =
    "Mark memory old_id as superseded by new_id (the fact changed). The old memory stops surfacing in default\n"
    "searches but remains retrievable via memory_search(as_of=<past moment>) and memory_get.";
static const char *const kGetDoc = "Fetch one memory by id (full record, without internal vectors).";
static const char *const kStatsDoc =
    "Repository statistics: total and live memory counts, superseded / validity-window counts, graph\n"
    "nodes/edges, storage. Optional tenant_id scopes the stats to that tenant (must be authorized for the\n"
    "token); default is the token's default tenant. Graph metrics cover only memories valid now; set\n"
    "include_superseded to measure revoked ones too (auditing).";
static const char *const kListDoc =
    "List a tenant's memories, newest first, paginated (limit ≤ 200). Returns {items, total, limit, offset}.\n"
    "Only memories valid now unless include_superseded. tenant_id must be authorized for the token; default\n"
    "is the token's default tenant.";
static const char *const kGraphDoc =
    "Knowledge graph of a tenant for visualization: nodes are memories, edges are shared tags/entities/key\n"
    "points/embedding similarity. Returns {nodes, edges, total_nodes, truncated}; keeps the max_nodes (≤ 1000)\n"
    "most central nodes. tenant_id must be authorized for the token.";

static void register_tools(nb::handle server, const ServerState &s) {
    nb::object register_tool = server.attr("tool");
    auto add = [&](const char *name, const char *doc, const std::vector<Param> &params, Result result,
                   nb::handle call) {
        register_tool()(tool_function(name, doc, params, result, call, s.tool_error));
    };
    nb::object none = nb::none();
    auto opt = [](const char *name) { return nb::arg(name).none() = nb::none(); };

    add("memory_save", kSaveDoc,
        {{"summary", Kind::Text, {}},
         {"tags", Kind::OptionalTextList, none},
         {"entities", Kind::OptionalTextList, none},
         {"key_points", Kind::OptionalTextList, none},
         {"user_id", Kind::OptionalText, none},
         {"session_id", Kind::OptionalText, none},
         {"tenant_id", Kind::OptionalText, none},
         {"valid_from", Kind::OptionalText, none},
         {"valid_until", Kind::OptionalText, none},
         {"origin", Kind::OptionalText, none}},
        Result::Mapping,
        nb::cpp_function(
            [s](nb::handle summary, nb::handle tags, nb::handle entities, nb::handle key_points, nb::handle user_id,
                nb::handle session_id, nb::handle tenant_id, nb::handle valid_from, nb::handle valid_until,
                nb::handle origin) {
                return mapped(s, [&] {
                    require_permission("write");
                    require_str(tenant_id, "tenant_id", true);
                    nb::object tenant = resolve_tenant(tenant_id);
                    nb::object author = token_subject();
                    return check_dict_result(save_memory(s.repo("memory_save"), summary, tags, entities, key_points,
                                                         user_id, session_id, tenant, valid_from, valid_until, origin,
                                                         author));
                });
            },
            nb::arg("summary").none(), opt("tags"), opt("entities"), opt("key_points"), opt("user_id"),
            opt("session_id"), opt("tenant_id"), opt("valid_from"), opt("valid_until"), opt("origin")));

    add("memory_search", kSearchDoc,
        {{"query", Kind::Text, {}},
         {"method", Kind::Text, nb::str("graph")},
         {"limit", Kind::OptionalInt, none},
         {"as_of", Kind::OptionalText, none},
         {"user_id", Kind::OptionalText, none},
         {"session_id", Kind::OptionalText, none},
         {"tenant_id", Kind::OptionalText, none}},
        Result::MappingList,
        nb::cpp_function(
            [s](nb::handle query, nb::handle method, nb::handle limit, nb::handle as_of, nb::handle user_id,
                nb::handle session_id, nb::handle tenant_id) {
                return mapped(s, [&] {
                    require_permission("read");
                    require_str(tenant_id, "tenant_id", true);
                    nb::object tenant = resolve_tenant(tenant_id);
                    return check_list_result(
                        search_memory(s.repo(), query, method, limit, as_of, user_id, session_id, tenant));
                });
            },
            nb::arg("query").none(), nb::arg("method").none() = "graph", opt("limit"), opt("as_of"), opt("user_id"),
            opt("session_id"), opt("tenant_id")));

    add("memory_supersede", kSupersedeDoc,
        {{"old_id", Kind::Text, {}}, {"new_id", Kind::Text, {}}, {"valid_until", Kind::OptionalText, none}},
        Result::Mapping,
        nb::cpp_function(
            [s](nb::handle old_id, nb::handle new_id, nb::handle valid_until) {
                return mapped(s, [&] {
                    require_permission("write");
                    require_str(old_id, "old_id");
                    require_str(new_id, "new_id");
                    nb::object repo = s.repo("memory_supersede");
                    // Another tenant's record answers exactly as a missing one
                    // (nothing superseded), so no token learns that its id exists.
                    if (!record_allowed(repo.attr("get_memory_detail")(old_id)) ||
                        !record_allowed(repo.attr("get_memory_detail")(new_id))) {
                        if (!old_id.equal(new_id)) {
                            nb::dict answer;
                            answer["superseded"] = false;
                            return nb::object(answer);
                        }
                    }
                    return check_dict_result(supersede_memory(repo, old_id, new_id, valid_until));
                });
            },
            nb::arg("old_id").none(), nb::arg("new_id").none(), opt("valid_until")));

    add("memory_get", kGetDoc, {{"memory_id", Kind::Text, {}}}, Result::OptionalMapping,
        nb::cpp_function(
            [s](nb::handle memory_id) {
                return mapped(s, [&]() -> nb::object {
                    require_permission("read");
                    require_str(memory_id, "memory_id");
                    nb::object record = s.repo("memory_get").attr("get_memory_detail")(memory_id);
                    // Another tenant's record answers exactly as a missing one.
                    if (!record_allowed(record) || !truthy(record)) return nb::none();
                    return public_copy(record);
                });
            },
            nb::arg("memory_id").none()));

    add("memory_stats_tool", kStatsDoc,
        {{"tenant_id", Kind::OptionalText, none}, {"include_superseded", Kind::Bool, nb::bool_(false)}},
        Result::Mapping,
        nb::cpp_function(
            [s](nb::handle tenant_id, nb::handle include_superseded) {
                return mapped(s, [&] {
                    require_permission("read");
                    require_str(tenant_id, "tenant_id", true);
                    nb::object tenant = resolve_tenant(tenant_id);
                    return withhold_server_setup(
                        memory_stats(s.repo("memory_stats_tool"), tenant, nb::bool_(truthy(include_superseded))));
                });
            },
            opt("tenant_id"), nb::arg("include_superseded").none() = false));

    add("memory_list", kListDoc,
        {{"tenant_id", Kind::OptionalText, none},
         {"limit", Kind::Int, nb::int_(50)},
         {"offset", Kind::Int, nb::int_(0)},
         {"include_superseded", Kind::Bool, nb::bool_(false)}},
        Result::Mapping,
        nb::cpp_function(
            [s](nb::handle tenant_id, nb::handle limit, nb::handle offset, nb::handle include_superseded) {
                return mapped(s, [&] {
                    require_permission("read");
                    nb::object limit_value = int_arg_object(limit, "limit");
                    nb::object offset_value = int_arg_object(offset, "offset");
                    bool with_superseded = truthy(include_superseded);
                    nb::object tenant = tenant_of_listing(tenant_id);
                    return require_entries(s.repo("memory_list").attr("list_page")(
                                               nb::arg("tenant_id") = tenant, nb::arg("limit") = limit_value,
                                               nb::arg("offset") = offset_value,
                                               nb::arg("include_superseded") = with_superseded),
                                           {{"items", "stored record"}});
                });
            },
            opt("tenant_id"), nb::arg("limit").none() = 50, nb::arg("offset").none() = 0,
            nb::arg("include_superseded").none() = false));

    add("memory_graph", kGraphDoc,
        {{"tenant_id", Kind::OptionalText, none},
         {"max_nodes", Kind::Int, nb::int_(300)},
         {"include_superseded", Kind::Bool, nb::bool_(false)}},
        Result::Mapping,
        nb::cpp_function(
            [s](nb::handle tenant_id, nb::handle max_nodes, nb::handle include_superseded) {
                return mapped(s, [&] {
                    require_permission("read");
                    nb::object max_value = int_arg_object(max_nodes, "max_nodes");
                    bool with_superseded = truthy(include_superseded);
                    nb::object tenant = tenant_of_listing(tenant_id);
                    return require_entries(s.repo("memory_graph").attr("export_graph")(
                                               nb::arg("tenant_id") = tenant, nb::arg("max_nodes") = max_value,
                                               nb::arg("include_superseded") = with_superseded),
                                           {{"nodes", "graph node"}, {"edges", "graph edge"}});
                });
            },
            opt("tenant_id"), nb::arg("max_nodes").none() = 300, nb::arg("include_superseded").none() = false));
}

// The framework's server class and tool-error class, or the ImportError that
// names the optional component to install.
static std::pair<nb::object, nb::object> framework_classes() {
    try {
        nb::object server_class = import_framework("mcp.server.mcpserver").attr("MCPServer");
        nb::object tool_error = import_framework("mcp.server.mcpserver.exceptions").attr("ToolError");
        return {server_class, tool_error};
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        nb::object cause = nb::borrow(e.value());
        raise_from(PyExc_ImportError,
                   nb::str("The korvel MCP server requires the MCP Python SDK (the 'mcp' package): "
                           "install it with pip install 'korvel[mcp]'."),
                   cause);
    }
}

static nb::object create_server(nb::handle repo) {
    auto [server_class, tool_error] = framework_classes();
    probed_tool_error();
    ServerState state{std::make_shared<nb::object>(), tool_error};
    if (truthy(repo)) {
        *state.store = nb::borrow(repo);
    } else {
        try {
            *state.store = module_attr("build_repository")();
        } catch (nb::python_error &e) {
            nb::object refusal = kvl::import_module("korvel.memory.backends.filestore").attr("EncryptedStoreError");
            if (!e.matches(refusal)) throw;
            static const Logger log("korvel.toolserver");
            log.warning("%s; every tool call reports it until the store opens", nb::str(e.value()));
        }
    }
    nb::object server = server_class("korvel", nb::arg("instructions") = kInstructions,
                                     nb::arg("version") = module_attr("__version__"));
    register_tools(server, state);
    // On the standard streams, a line the framework cannot read is answered
    // with an error instead of passed over, so no client waits on it.
    nb::object run_stdio = kvl::import_module("korvel.toolserver.stdio_answers").attr("run_stdio");
    nb::setattr(server, "run_stdio_async", kvl::import_module("functools").attr("partial")(run_stdio, server));
    return server;
}

void bind_server(nb::module_ &m) {
    m.def("create_server", &create_server, nb::arg("repo").none() = nb::none(),
          "An MCP server offering the seven memory tools over `repo` (built from the environment when absent).");
}

}  // namespace kvl::toolserver
