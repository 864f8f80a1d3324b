// korvel.sessionhooks: the agent hooks behind `korvel-mcp hook <event>`.
// Loading the module compiles its two patterns and binds the origin
// resolver; it reads no setting and touches no file. The tool server, the
// store and the text module load only when a handler needs them.
#include "sessionhooks/hooks.hpp"
#include "common/pyimport.hpp"
#include "common/args.hpp"
#include "common/module_init.hpp"

namespace nb = nanobind;
using namespace kvl::hooks;

namespace kvl::hooks {

// Borrowed: the module lives as long as the process.
static PyObject *g_module = nullptr;

// Looks the name up on the module object when called, so handlers read whatever value the init
// below bound (or Python code later rebound); g_module must already be set, which happens first
// thing in the init body.
nb::object constant(const char *name) { return nb::handle(g_module).attr(name); }

// Iterates a module constant and returns its items as new references, passing each item and the
// constant's name to require_str. For example, "_SKIP_PROMPT_PREFIXES" yields its four str items.
std::vector<nb::object> constant_texts(const char *name) {
    std::vector<nb::object> texts;
    for (nb::handle item : constant(name)) {
        require_str(item, name);
        texts.push_back(nb::borrow(item));
    }
    return texts;
}

}  // namespace kvl::hooks

namespace {

// Group 1 is the text between the tags, with the blanks around it left out by the \s* on each side
// and the non-greedy match. It is compiled with DOTALL, so "<user_query>\n how? \n</user_query>"
// gives "how?".
constexpr const char *USER_QUERY = R"(<user_query>\s*(.*?)\s*</user_query>)";
// The named group "name" stops before the first "<" and drops trailing blanks, so "<command-name>
// /compact </command-name>" gives "/compact". It is compiled without DOTALL.
constexpr const char *COMMAND_INVOCATION = R"(<command-name>\s*(?P<name>[^<]+?)\s*</command-name>)";

// Builds a Python tuple of str from C strings by way of a list, so each constant is an immutable
// tuple.
nb::tuple str_tuple(std::initializer_list<const char *> items) {
    nb::list list;
    for (const char *item : items) list.append(nb::str(item));
    return nb::tuple(list);
}

}  // namespace

// NB_MODULE emits an init function named PyInit_sessionhooks; this macro gives that symbol the
// kvl_nanobind_ name instead, and is undefined right after the module body.
#define PyInit_sessionhooks kvl_nanobind_PyInit_sessionhooks
NB_MODULE(sessionhooks, m) {
    kvl::leave_live_threads_out_of_leak_report();
    m.doc() = "Agent session hooks: prompt recall and session autosave for Claude Code and Grok.";

    // Must come before anything that calls constant() or constant_texts(), since both read from
    // g_module.
    g_module = m.ptr();
    nb::object re = kvl::import_module("re");
    // resolve_origin is imported now, at load time, unlike the tool server and the store, which
    // the handlers import when they run.
    m.attr("resolve_origin") = kvl::import_module("korvel.memory.origin").attr("resolve_origin");
    m.attr("_USER_QUERY") = re.attr("compile")(USER_QUERY, re.attr("DOTALL"));
    m.attr("_COMMAND_INVOCATION") = re.attr("compile")(COMMAND_INVOCATION);
    m.attr("_GROK_PAYLOAD_KEYS") = str_tuple({"sessionId", "hookEventName", "lastAssistantMessage", "userPrompt",
                                              "transcriptPath", "stopHookActive", "workspaceRoot"});
    m.attr("_SKIP_PROMPT_PREFIXES") = str_tuple({"<user_info>", "<system-reminder>", "<rules>", "<EXTREMELY_IMPORTANT>"});
    // handle_user_prompt_submit compares the stripped prompt's length against this, so an
    // 11-character prompt returns "" before any setting or store is touched.
    m.attr("_MIN_PROMPT_CHARS") = 12;
    // Passed as the search limit on both the first recall attempt and the graph fallback.
    m.attr("_RECALL_LIMIT") = 5;
    m.attr("_SUMMARY_TASK_CHARS") = 300;
    m.attr("_SUMMARY_OUTCOME_CHARS") = 400;
    m.attr("_MIN_TRUNCATE_RATIO") = 0.6;
    m.attr("_SENTENCE_ENDINGS") = str_tuple({". ", ".\n", "! ", "!\n", "? ", "?\n", "\n"});
    nb::dict labels;
    labels["claude-code"] = "Claude Code";
    labels["grok"] = "Grok";
    labels["codex"] = "Codex";
    m.attr("_CLIENT_LABELS") = labels;
    m.attr("_FALSEY") = nb::frozenset(str_tuple({"0", "false", "no", "off"}));

    // Entry and envelope.
    bind_time_limit(m);
    // Each argument below is declared .none() so that None is passed through to the require_*
    // checks inside the bound functions or lambdas, which then raise their own named error.
    m.def("run_hook", &run_hook, nb::arg("event").none(), "Runs the hook for an event; always returns 0.");
    m.def(
        "_normalize_event",
        [](nb::handle event) {
            kvl::require_str(event, "event");
            return normalize_event(event);
        },
        nb::arg("event").none());
    m.def(
        "normalize_payload",
        [](nb::handle raw, nb::handle event) {
            kvl::require_dict(raw, "raw");
            kvl::require_str(event, "event");
            // Only the envelope's fields are handed to Python.
            return build_envelope(raw, event).fields;
        },
        nb::arg("raw").none(), nb::arg("event").none(), "The hook envelope of a payload for an event.");
    m.def(
        "pick",
        [](nb::handle payload, nb::args keys, nb::handle default_value) {
            kvl::require_dict(payload, "payload");
            return pick(payload, keys, default_value);
        },
        nb::arg("payload").none(), nb::arg("keys"), nb::kw_only(), nb::arg("default").none() = nb::none(),
        "The value of the first present key (held, not None, not empty), else default.");
    m.def(
        "is_grok_payload",
        [](nb::handle payload) {
            kvl::require_dict(payload, "payload");
            return is_grok_payload(payload);
        },
        nb::arg("payload").none());
    m.def("extract_user_query", &extract_user_query, nb::arg("text").none(),
          "The user's question inside an agent-wrapped prompt.");

    // Transcripts.
    m.def("_block_text", &block_text, nb::arg("content").none());
    m.def("extract_task_and_outcome", &extract_task_and_outcome, nb::arg("transcript_path").none());
    m.def("grok_session_dir", &grok_session_dir, nb::arg("cwd").none(), nb::arg("session_id").none());
    // When the caller omits last_assistant, the empty string is passed.
    m.def("grok_history_to_claude_entries", &grok_history_to_claude_entries, nb::arg("history_path").none(),
          nb::arg("last_assistant").none() = "");
    m.def("write_claude_transcript", &write_claude_transcript, nb::arg("entries").none(), nb::arg("dest").none());

    // Recall.
    m.def("handle_user_prompt_submit", &handle_user_prompt_submit, nb::arg("payload").none());
    m.def("wrap_recall", &wrap_recall, nb::arg("text").none());
    // Tries the configured or embedding-based method first, then retries with "graph" unless the
    // method already was graph or the database itself failed.
    m.def("_recall", &recall, nb::arg("repo").none(), nb::arg("query").none(), nb::arg("tenant_id").none());
    m.def("recall_method", &recall_method, nb::arg("repo").none());
    m.def("project_tenant", &project_tenant, nb::arg("cwd").none());
    m.def("_sanitize", &sanitize, nb::arg("text").none());
    m.def("_default_memory_env", &default_memory_env);
    m.def("session_memory_id", &session_memory_id, nb::arg("session_id").none(), nb::arg("origin").none());

    // Autosave.
    m.def("handle_stop", &handle_stop, nb::arg("payload").none());
    // origin defaults to None when the caller leaves it out.
    m.def("build_session_memory", &build_session_memory, nb::arg("session_id").none(), nb::arg("cwd").none(),
          nb::arg("task").none(), nb::arg("outcome").none(), nb::arg("origin").none() = nb::none());
    m.def("truncate_at_boundary", &truncate_at_boundary, nb::arg("text").none(), nb::arg("limit").none());
    m.def("_summary_limit", &summary_limit, nb::arg("env_var").none(), nb::arg("default").none());
    m.def("redact_secrets", &redact_secrets, nb::arg("text").none());
    m.def("hook_origin", &hook_origin, nb::arg("payload").none() = nb::none());
    m.def("hook_author", &hook_author);
    m.def("autosave_enabled", &autosave_enabled);
}
#undef PyInit_sessionhooks
KVL_LOAD_WHOLE(sessionhooks)
