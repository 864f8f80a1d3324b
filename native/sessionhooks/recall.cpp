// Prompt recall: up to five memories of the project for the submitted prompt,
// minus what the current session wrote itself, as a short text block.
#include "sessionhooks/hooks.hpp"
#include "common/args.hpp"
#include "common/json_write.hpp"

namespace kvl::hooks {

namespace {

constexpr const char *RECALL_HEADER = "Memorias Korvel relevantes de sessoes anteriores (contexto de fundo):";

nb::object search_memory() { return module_attr("korvel.toolserver", "search_memory"); }

// "- [date] summary" for one hit.
nb::object hit_line(nb::handle hit) {
    nb::object created = get(hit, "created_at");
    nb::object date = nb::str("");
    if (truthy(created)) date = nb::str(created)[nb::slice(nb::none(), nb::int_(10), nb::none())];
    PyObject *summary = PyDict_GetItemString(hit.ptr(), "summary");
    nb::object text = summary ? nb::str(nb::borrow(summary)) : nb::str("");
    return nb::str("- [") + date + nb::str("] ") + text;
}

// Whether the prompt invokes one of the agent's commands ("/compact",
// "/review src", "/project:fix"): "/" and a name without a further "/". A
// prompt that opens with a path ("/etc/nginx/nginx.conf gives 502") or a
// comment ("// why") is a question.
bool slash_command(nb::handle prompt) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(prompt.ptr());
    if (n < 2 || PyUnicode_READ_CHAR(prompt.ptr(), 0) != '/' || Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(prompt.ptr(), 1)))
        return false;
    for (Py_ssize_t i = 1; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(prompt.ptr(), i);
        if (Py_UNICODE_ISSPACE(c)) break;
        if (c == '/') return false;
    }
    return true;
}

// Whether a hit is the current session's own memory.
bool own_hit(nb::handle hit, nb::handle session_id, nb::handle own_ids) {
    nb::object id = get(hit, "id");
    if (PySequence_Contains(own_ids.ptr(), id.ptr()) == 1) return true;
    if (!present(session_id.ptr())) return false;
    nb::object source = get(hit, "source");
    if (!PyDict_Check(source.ptr())) return false;
    PyObject *hit_session = PyDict_GetItemString(source.ptr(), "session_id");
    if (!hit_session) return false;
    nb::object held = nb::borrow(hit_session);
    int same = PyObject_RichCompareBool(held.ptr(), session_id.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same == 1;
}

// A failure of the database itself: the graph method reads the same table,
// and would only wait for it again. The backend's module is loaded exactly
// when such a store was built.
bool database_failed(nb::python_error &e) {
    PyObject *module = PyImport_GetModule(nb::str("korvel.memory.backends.sqlstore").ptr());
    if (!module) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object sqlstore = nb::steal(module);
    return e.matches(sqlstore.attr("PostgresError"));
}

}  // namespace

nb::object recall_method(nb::handle store) {
    nb::object configured = env_trimmed("KORVEL_RECALL_METHOD", true);
    if (!is_empty_str(configured)) return configured;
    nb::object embeddings = nb::steal(PyObject_GetAttrString(store.ptr(), "enable_embeddings"));
    if (!embeddings.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::str("graph");
    }
    return nb::str(truthy(embeddings) ? "hybrid" : "graph");
}

nb::object recall(nb::handle store, nb::handle query, nb::handle tenant_id) {
    require_str(query, "query");
    require_str(tenant_id, "tenant_id", true);
    nb::object search = search_memory();
    nb::object method = recall_method(store);
    try {
        return search(store, query, nb::arg("method") = method, nb::arg("limit") = constant("_RECALL_LIMIT"),
                      nb::arg("tenant_id") = tenant_id);
    } catch (nb::python_error &e) {
        // Vector methods need a working embedding provider (and a remote store
        // the network): the graph method keeps recall working without them.
        if (!e.matches(PyExc_Exception) || text_equals(method, "graph") || database_failed(e)) throw;
        diagnose(nb::str(method) + nb::str(" recall failed (") + nb::str(e.value()) + nb::str("); using graph"));
    }
    return search(store, query, nb::arg("method") = "graph", nb::arg("limit") = constant("_RECALL_LIMIT"),
                  nb::arg("tenant_id") = tenant_id);
}

nb::object handle_user_prompt_submit(nb::handle payload) {
    require_dict(payload, "payload");
    nb::object prompt = get(payload, "prompt");
    if (!present(prompt.ptr())) return nb::str("");
    require_str(prompt, "prompt");
    prompt = strip(prompt);
    // Short prompts and slash commands cost nothing: no store, no settings.
    if (PyUnicode_GET_LENGTH(prompt.ptr()) < int_arg(constant("_MIN_PROMPT_CHARS"), "_MIN_PROMPT_CHARS") ||
        slash_command(prompt))
        return nb::str("");

    default_memory_env();
    StoreRecords records;  // what the store says while it loads and searches, in one line naming it
    nb::object store = module_attr("korvel.toolserver", "build_repository")();
    records.name_store(store);
    nb::object query = sanitize(prompt);
    nb::object tenant = project_tenant(get(payload, "cwd"));
    nb::object hits = recall(store, query, tenant);

    nb::object session_id = get(payload, "session_id");
    nb::list own_ids;
    for (const char *origin : {"claude-code", "grok"}) {
        nb::object id = session_memory_id(session_id, nb::str(origin));
        if (!id.is_none()) own_ids.append(id);
    }
    nb::list lines;
    lines.append(nb::str(RECALL_HEADER));
    for (nb::handle hit : hits) {
        if (!PyDict_Check(hit.ptr())) {
            PyErr_Format(PyExc_TypeError, "recall hit must be a mapping, not %.200s", Py_TYPE(hit.ptr())->tp_name);
            throw nb::python_error();
        }
        if (!own_hit(hit, session_id, own_ids)) lines.append(hit_line(hit));
    }
    if (PyList_GET_SIZE(lines.ptr()) == 1) return nb::str("");
    return nb::str("\n").attr("join")(lines);
}

nb::object wrap_recall(nb::handle text) {
    require_str(text, "text");
    nb::object context = strip(text);
    if (is_empty_str(context)) return nb::str("");
    nb::dict specific, wrapped;
    specific["hookEventName"] = "UserPromptSubmit";
    specific["additionalContext"] = context;
    wrapped["additionalContext"] = context;
    wrapped["hookSpecificOutput"] = specific;
    json::WriteOptions options;
    options.ensure_ascii = false;
    return json::dumps(wrapped, options);
}

}  // namespace kvl::hooks
