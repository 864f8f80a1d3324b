// Session autosave: one memory per agent session, saved at the first stop
// that yields a task and refreshed in place at every later one.
#include "sessionhooks/hooks.hpp"
#include "common/args.hpp"

#include <ctime>

namespace kvl::hooks {

namespace {

constexpr const char *TASK_BUDGET_VARIABLE = "KORVEL_SUMMARY_TASK_CHARS";
constexpr const char *OUTCOME_BUDGET_VARIABLE = "KORVEL_SUMMARY_OUTCOME_CHARS";
constexpr Py_ssize_t MAX_TAGS = 12;
constexpr Py_ssize_t MAX_TAG_CHARS = 100;
constexpr Py_ssize_t BOUND_MARGIN = 1024;

// Local time as ISO 8601 without offset; microseconds only when not zero.
nb::object local_timestamp() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    long micros = now.tv_nsec / 1000;
    if (micros) snprintf(text + n, sizeof text - n, ".%06ld", micros);
    return nb::str(text);
}

nb::object client_label(nb::handle origin) { return constant("_CLIENT_LABELS").attr("get")(origin, origin); }

// Up to twelve concepts of the session's (bounded, redacted) text, distinct
// and sorted. A "concept" longer than any word is a blob: never a tag.
nb::object session_tags(nb::handle text) {
    nb::object concepts = module_attr("korvel.utils.text", "extract_concepts")(sanitize(text));
    nb::list first;
    for (nb::handle item : concepts) {
        if (PyUnicode_Check(item.ptr()) && PyUnicode_GET_LENGTH(item.ptr()) > MAX_TAG_CHARS) continue;
        first.append(item);
        if (PyList_GET_SIZE(first.ptr()) == MAX_TAGS) break;
    }
    PyObject *distinct = PySequence_List(nb::set(first).ptr());
    if (!distinct) throw nb::python_error();
    nb::list tags = nb::steal<nb::list>(distinct);
    if (PyList_Sort(tags.ptr()) < 0) throw nb::python_error();
    return tags;
}

// What a summary part can use of a text: its start (leading white space
// skipped) up to the budget and a margin, so that redaction and tags cost
// the same for a 100 MB reply as for a short one. The margin keeps every
// credential that begins within the budget whole enough to be recognised.
nb::object bounded(nb::handle text, nb::handle limit) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr()), start = 0;
    while (start < n && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), start))) ++start;
    Py_ssize_t budget = PyLong_AsSsize_t(limit.ptr());
    if (budget == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        budget = PY_SSIZE_T_MAX;
    }
    Py_ssize_t end = budget >= n - start - BOUND_MARGIN ? n : start + budget + BOUND_MARGIN;
    if (start == 0 && end == n) return nb::borrow(text);
    return substring(text, start, end);
}

// The stored session memory, or None. A file store that keeps whole records
// in memory has just read the file: look there instead of reading it again.
nb::object stored_record(nb::handle store, nb::handle id) {
    PyObject *backend = PyObject_GetAttrString(store.ptr(), "_backend");
    if (!backend) PyErr_Clear();
    nb::object held = backend ? nb::steal(backend) : nb::none();
    PyObject *loaded = PyImport_GetModule(nb::str("korvel.memory.backends.filestore").ptr());
    if (!loaded && PyErr_Occurred()) throw nb::python_error();
    nb::object filestore = nb::steal(loaded);  // not loaded: some other store
    if (!held.is_none() && filestore.is_valid() && nb::isinstance(held, filestore.attr("FileStorageBackend")) &&
        !truthy(held.attr("lazy_load")))
        return held.attr("get")(id);
    return store.attr("get_memory_detail")(id);
}

// A changed summary takes its vectors along, computed by the repository as
// a save computes them, so that embedding and hybrid search still find the
// session. A store without that path (the remote client) embeds nothing here.
void add_summary_vectors(nb::handle store, nb::handle stored, nb::handle memory, nb::dict &patch) {
    if (!truthy(nb::getattr(store, "enable_embeddings", nb::bool_(false)))) return;
    nb::object embed = nb::getattr(store, "_embed_summary", nb::none());
    if (embed.is_none()) return;
    nb::object stored_summary = get(stored, "summary");
    int same = PyObject_RichCompareBool(stored_summary.ptr(), get(memory, "summary").ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (same) return;
    embed(memory);
    for (const char *key : {"embedding", "identifiers", "embedding_identifier", "embedding_calibration"}) {
        PyObject *value = PyDict_GetItemString(memory.ptr(), key);
        if (value) patch[key] = nb::borrow(value);
    }
}

// One line: what was not written, where, and what the store said about it.
void report_failed_write(const char *what, nb::handle id, StoreRecords &records) {
    nb::object line = nb::str("autosave failed: session memory ") + nb::repr(id) + nb::str(" was not ") +
                      nb::str(what) + nb::str(" in ") + records.store_name();
    nb::object said = records.take();
    if (PyUnicode_GET_LENGTH(said.ptr()) != 0) line = line + nb::str(": ") + said;
    diagnose(line);
}

// Saves the session memory for the transcript, or refreshes the stored one.
void save_session(nb::handle payload, const Envelope *synthesis_source) {
    nb::object session_id = without_lone_surrogates(get(payload, "session_id"));
    nb::object transcript_path = without_lone_surrogates(get(payload, "transcript_path"));
    if (blank(session_id)) return;
    TemporaryTranscript synthesised;
    if (blank(transcript_path)) {
        if (!synthesis_source) return;
        synthesised.create(*synthesis_source);
        transcript_path = synthesised.path();
    }

    nb::dict found = extract_task_and_outcome(transcript_path);
    nb::object memory = build_session_memory(session_id, without_lone_surrogates(get(payload, "cwd")), found["task"],
                                             found["outcome"], hook_origin(payload));
    if (memory.is_none()) return;

    default_memory_env();
    StoreRecords records;
    nb::object store = module_attr("korvel.toolserver", "build_repository")();
    records.name_store(store);
    nb::object id = memory["id"];
    nb::object stored = stored_record(store, id);
    if (stored.is_none()) {
        if (!truthy(store.attr("save")(memory))) report_failed_write("saved", id, records);
        return;
    }

    nb::dict patch;
    for (const char *key : {"summary", "tags", "key_points", "updated_at"}) patch[key] = memory[key];
    add_summary_vectors(store, stored, memory, patch);
    nb::object stored_source = get(stored, "source");
    nb::dict source;
    if (!blank(stored_source)) {
        if (!PyDict_Check(stored_source.ptr())) {
            PyErr_Format(PyExc_TypeError, "stored source of %U must be a mapping, not %.200s", id.ptr(),
                         Py_TYPE(stored_source.ptr())->tp_name);
            throw nb::python_error();
        }
        source.update(stored_source);
    }
    source.update(memory["source"]);
    // An author once stored stays the author.
    nb::object stored_author = blank(stored_source) ? nb::none() : get(stored_source, "author");
    if (!blank(stored_author)) source["author"] = stored_author;
    patch["source"] = source;
    if (!truthy(store.attr("_backend").attr("update")(id, patch))) report_failed_write("updated", id, records);
}

}  // namespace

bool autosave_enabled() {
    int off = PySequence_Contains(constant("_FALSEY").ptr(), env_trimmed("KORVEL_HOOKS_AUTOSAVE", true).ptr());
    if (off < 0) throw nb::python_error();
    return off == 0;
}

nb::object hook_author() {
    nb::object author = env_trimmed("KORVEL_AUTHOR");
    return is_empty_str(author) ? nb::none() : author;
}

nb::object hook_origin(nb::handle payload) {
    require_dict(payload, "payload", true);
    nb::object origin = constant("resolve_origin")();
    if (!origin.is_none()) return origin;
    if (!payload.is_none() && PyDict_GET_SIZE(payload.ptr()) > 0 &&
        (text_equals(get(payload, "_client"), "grok") || is_grok_payload(payload)))
        return nb::str("grok");
    return nb::str("claude-code");
}

nb::object build_session_memory(nb::handle session_id, nb::handle cwd, nb::handle task, nb::handle outcome,
                                nb::handle origin_arg) {
    require_str(session_id, "session_id");
    require_str(cwd, "cwd", true);
    require_str(task, "task");
    require_str(outcome, "outcome");
    require_str(origin_arg, "origin", true);
    if (is_empty_str(task)) return nb::none();

    nb::object origin = constant("resolve_origin")(origin_arg);
    if (origin.is_none()) origin = nb::str("claude-code");
    nb::object project = present(cwd.ptr()) ? final_component(cwd) : nb::str("unknown");
    nb::object task_limit = summary_limit(nb::str(TASK_BUDGET_VARIABLE), constant("_SUMMARY_TASK_CHARS"));
    nb::object outcome_limit = summary_limit(nb::str(OUTCOME_BUDGET_VARIABLE), constant("_SUMMARY_OUTCOME_CHARS"));

    // Credentials go before the cut: a key cut in half no longer has the
    // shape the redaction knows, and would be stored. Label and project name
    // are the system's own words and are never redacted.
    nb::object kept_task = redact_secrets(bounded(task, task_limit));
    nb::object kept_outcome = redact_secrets(bounded(outcome, outcome_limit));
    nb::object cut_task = truncate_at_boundary(kept_task, task_limit);
    nb::object summary = client_label(origin) + nb::str(" session in ") + project + nb::str(": ") + cut_task;
    if (!is_empty_str(outcome))
        summary = summary + nb::str(" | Outcome: ") + truncate_at_boundary(kept_outcome, outcome_limit);

    nb::dict source;
    source["session_id"] = session_id;
    source["origin"] = origin;
    nb::object author = hook_author();
    if (!author.is_none()) source["author"] = author;

    nb::dict memory;
    memory["id"] = session_memory_id(session_id, origin);
    memory["summary"] = summary;
    memory["tags"] = session_tags(kept_task + nb::str(" ") + kept_outcome);
    memory["entities"] = nb::list(nb::make_tuple(project));
    memory["key_points"] = nb::list(nb::make_tuple(cut_task));
    memory["source"] = source;
    memory["updated_at"] = local_timestamp();
    nb::object tenant = project_tenant(cwd);
    if (!tenant.is_none()) memory["tenant_id"] = tenant;
    return memory;
}

void handle_stop(nb::handle payload) {
    require_dict(payload, "payload");
    if (!autosave_enabled()) return;
    if (truthy(get(payload, "stop_hook_active"))) return;
    // A raw Grok payload (direct callers) is folded into an envelope first;
    // its transcript is synthesised only once the session id is known.
    if (is_grok_payload(payload) && blank(get(payload, "transcript_path"))) {
        Envelope envelope = build_envelope(payload, nb::str("stop"));
        return save_session(envelope.fields, &envelope);
    }
    save_session(payload, nullptr);
}

void stop_from_entry(const Envelope &envelope) {
    if (!autosave_enabled()) return;
    if (truthy(get(envelope.fields, "stop_hook_active"))) return;
    save_session(envelope.fields, &envelope);
}

}  // namespace kvl::hooks
