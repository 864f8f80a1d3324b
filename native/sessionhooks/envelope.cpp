// The hook envelope: one mapping for the payload dialects of both agent tools
// (snake_case keys from Claude Code, camelCase keys from Grok), the event
// aliases, the key-reading rule and the prompt cleaner.
#include "sessionhooks/hooks.hpp"
#include "common/args.hpp"

#include <cerrno>
#include <unistd.h>

namespace kvl::hooks {

nb::object normalize_event(nb::handle event) {
    for (const char *alias : {"user_prompt_submit", "UserPromptSubmit"})
        if (text_equals(event, alias)) return nb::str("user-prompt-submit");
    for (const char *alias : {"SessionEnd", "session_end", "session-end", "Stop"})
        if (text_equals(event, alias)) return nb::str("stop");
    return nb::borrow(event);
}

nb::object pick(nb::handle payload, nb::handle keys, nb::handle default_value) {
    // keys is the tuple of key names; lookups may run a key's __eq__, so each
    // key and value is held by a reference of our own.
    Py_ssize_t count = PyTuple_GET_SIZE(keys.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object key = nb::borrow(PyTuple_GET_ITEM(keys.ptr(), i));
        PyObject *found = PyDict_GetItemWithError(payload.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        nb::object value = found ? nb::borrow(found) : nb::object();
        if (present(value.ptr())) return value;
        // "SessionId" also finds "sessionId".
        if (!PyUnicode_Check(key.ptr()) || PyUnicode_GET_LENGTH(key.ptr()) == 0) continue;
        nb::object first = substring(key, 0, 1);
        if (!truthy(first.attr("isupper")())) continue;
        nb::object rest = substring(key, 1, PyUnicode_GET_LENGTH(key.ptr()));
        nb::object alternative = lower(first) + rest;
        found = PyDict_GetItemWithError(payload.ptr(), alternative.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        value = found ? nb::borrow(found) : nb::object();
        if (present(value.ptr())) return value;
    }
    return nb::borrow(default_value);
}

bool is_grok_payload(nb::handle payload) {
    for (const nb::object &key : constant_texts("_GROK_PAYLOAD_KEYS")) {
        if (PyDict_GetItemWithError(payload.ptr(), key.ptr())) return true;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return false;
}

nb::object extract_user_query(nb::handle text) {
    require_str(text, "text");
    nb::object match = constant("_USER_QUERY").attr("search")(text);
    if (!match.is_none()) return strip(match.attr("group")(1));
    // The agents' own markup (and the context elements the skip prefixes
    // name) is no question: the question is what remains, if anything does.
    nb::object trimmed = strip(text);
    std::vector<std::string> injected;
    for (const nb::object &prefix : constant_texts("_SKIP_PROMPT_PREFIXES")) {
        std::string tag = utf8_of(prefix);
        if (tag.size() > 2 && tag.front() == '<' && tag.back() == '>') injected.push_back(tag.substr(1, tag.size() - 2));
    }
    return strip(without_agent_markup(trimmed, injected));
}

namespace {

// The first present of `keys`, which must be text: a payload field of any
// other type is refused by its name. A blank one (false, 0, an empty list)
// is taken as absent, as a blank text is.
nb::object pick_text(nb::handle payload, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        nb::object value = get(payload, key);
        if (!present(value.ptr())) continue;
        if (!PyUnicode_Check(value.ptr()) && !blank(value)) {
            PyErr_Format(PyExc_TypeError, "field '%s' must be a string, not %.200s", key, Py_TYPE(value.ptr())->tp_name);
            throw nb::python_error();
        }
        return value;
    }
    return nb::none();
}

}  // namespace

Envelope build_envelope(nb::handle raw, nb::handle event) {
    nb::object cwd = pick_text(raw, {"cwd", "workspaceRoot", "workspace_root"});
    if (blank(cwd)) {
        nb::object workspace = env_get("GROK_WORKSPACE_ROOT");
        cwd = present(workspace.ptr()) ? workspace : module_attr("os", "getcwd")();
    }
    nb::object session_id = pick_text(raw, {"sessionId", "session_id"});
    if (blank(session_id)) session_id = env_get("GROK_SESSION_ID");

    nb::object prompt = pick_text(raw, {"prompt", "userPrompt", "user_prompt", "text"});
    if (blank(prompt)) prompt = nb::str("");
    if (is_empty_str(prompt) && text_equals(event, "user-prompt-submit")) {
        prompt = pick_text(raw, {"message"});
        if (blank(prompt)) prompt = nb::str("");
    }
    nb::object last_assistant = pick_text(raw, {"lastAssistantMessage", "last_assistant_message"});
    if (blank(last_assistant)) last_assistant = nb::str("");
    nb::object transcript_path = pick_text(raw, {"transcriptPath", "transcript_path"});
    nb::object stop_flag = pick_first(raw, {"stopHookActive", "stop_hook_active"});
    bool stop_hook_active = !stop_flag.is_none() && truthy(stop_flag);

    // Lone surrogates (JavaScript writes them) would fail every later write.
    prompt = without_lone_surrogates(prompt);
    nb::object query = extract_user_query(prompt);

    Envelope envelope;
    envelope.fields["prompt"] = is_empty_str(query) ? prompt : query;
    envelope.fields["cwd"] = without_lone_surrogates(cwd);
    envelope.fields["session_id"] = without_lone_surrogates(session_id);
    envelope.fields["transcript_path"] = without_lone_surrogates(transcript_path);
    envelope.fields["stop_hook_active"] = nb::bool_(stop_hook_active);
    envelope.fields["_client"] = nb::str(is_grok_payload(raw) ? "grok" : "claude-code");
    envelope.last_assistant = without_lone_surrogates(last_assistant);
    return envelope;
}

void TemporaryTranscript::create(const Envelope &envelope) {
    nb::object cwd = get(envelope.fields, "cwd"), session_id = get(envelope.fields, "session_id");
    nb::object prompt = get(envelope.fields, "prompt");
    nb::object session_dir = grok_session_dir(cwd, session_id);
    nb::object history = session_dir.is_none() ? nb::none() : join_path(session_dir, "chat_history.jsonl");

    // Private (owner-only), in the temporary folder TMPDIR names.
    nb::object dir = module_attr("tempfile", "mkdtemp")(nb::arg("prefix") = "korvel-grok-");
    dir_ = fs_path(dir);
    path_ = join_path(dir, "transcript.jsonl");
    file_ = fs_path(path_);

    nb::list entries;
    if (!history.is_none() && truthy(module_attr("os.path", "exists")(history)))
        entries = grok_history_to_claude_entries(history, envelope.last_assistant);
    // The envelope's prompt is already the cleaned question when there is one.
    if (PyList_GET_SIZE(entries.ptr()) == 0 && !is_empty_str(prompt)) entries.append(transcript_entry("user", prompt));
    if (!is_empty_str(envelope.last_assistant)) {
        bool has_reply = false;
        for (nb::handle item : entries)
            if (text_equals(get(item, "type"), "assistant")) has_reply = true;
        if (!has_reply) entries.append(transcript_entry("assistant", envelope.last_assistant));
    }
    write_claude_transcript(entries, path_);
}

TemporaryTranscript::~TemporaryTranscript() {
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
}

}  // namespace kvl::hooks
