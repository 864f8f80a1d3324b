#pragma once
// korvel.sessionhooks: what the handlers share. Every function here works on
// Python objects and raises Python errors (nb::python_error); arguments are
// checked by the public entry points before these run.
#include <nanobind/nanobind.h>

#include "common/project_tenant.hpp"
#include "common/pyvalue.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kvl::hooks {
namespace nb = nanobind;

// ---- values and settings (values.cpp) --------------------------------------

// Present: held, and neither None nor the empty str.
bool present(PyObject *value);
// Blank: None, False, zero, or an empty str, list or mapping.
bool blank(nb::handle value);
// mapping[key] for an exact-or-derived dict, None when missing.
nb::object get(nb::handle mapping, const char *key);
// The first present value of keys, or None.
nb::object pick_first(nb::handle payload, std::initializer_list<const char *> keys);
bool is_empty_str(nb::handle value);
nb::str make_str(std::string_view utf8);
// The text with every lone surrogate (JavaScript writes them into JSON) made
// U+FFFD, so that it can be encoded; any other value is returned as it is.
nb::object without_lone_surrogates(nb::handle value);
nb::object strip(nb::handle text);
nb::object lower(nb::handle text);

// os.environ.get(name): the str, or None when unset (read at every use).
nb::object env_get(const char *name);
nb::object env_get(nb::handle name);
// The variable trimmed (and lower-cased when asked); "" when unset.
nb::object env_trimmed(const char *name, bool lowered = false);
void env_set(const char *name, nb::handle value);

// ---- standard error (diagnostics.cpp) --------------------------------------

// Diagnostics: "korvel hook: " + text, folded to one line, + "\n" on sys.stderr.
void diagnose(nb::handle text);
void diagnose(std::string_view text);
// While it lives, every line written to sys.stderr (log records, warnings)
// carries the diagnostics' prefix.
class PrefixedStandardError {
  public:
    PrefixedStandardError();
    PrefixedStandardError(const PrefixedStandardError &) = delete;
    PrefixedStandardError &operator=(const PrefixedStandardError &) = delete;
    ~PrefixedStandardError();

  private:
    nb::object original_, lines_;
};

// While it lives, what the store's modules log (the "korvel" loggers,
// warnings and errors) is kept instead of written, so that one problem of
// the store is told in one line, naming the store.
class StoreRecords {
  public:
    StoreRecords();
    StoreRecords(const StoreRecords &) = delete;
    StoreRecords &operator=(const StoreRecords &) = delete;
    ~StoreRecords();  // tells what was not taken, in one line
    // The kept messages joined by "; " ("" when none), forgotten here.
    nb::object take();
    // Names the store in the line of whatever is kept ("memory file ...").
    void name_store(nb::handle store);
    nb::object store_name() const { return store_name_; }

  private:
    nb::object without_store_name(nb::handle message);
    nb::object logger_, handler_, messages_, store_name_;
    std::vector<std::pair<nb::object, nb::object>> naming_;  // (pattern, replacement) for the memory file's names
    bool propagate_ = true;
};

// ---- paths and the environment (values.cpp) --------------------------------

// str(OSError) for errno err on path, as the interpreter words it.
nb::object os_error_text(int err, nb::handle path);
// The final component of a "/"-separated path; "" for "/" and ".".
using kvl::final_component;
nb::object join_path(nb::handle dir, const char *name);
// The user's home directory; RuntimeError when it cannot be determined.
nb::object home_dir();
// Lazily loaded attribute of another module of the package.
nb::object module_attr(const char *module, const char *name);

// ---- module constants (module.cpp) ----------------------------------------

// The module's own constant `name` (_RECALL_LIMIT, _USER_QUERY, ...), read
// at each use so a replaced value takes effect.
nb::object constant(const char *name);
// The texts of a constant that holds a collection of str.
std::vector<nb::object> constant_texts(const char *name);

// ---- payload envelope (envelope.cpp) --------------------------------------

// normalize_payload plus what only the transcript synthesis reads.
struct Envelope {
    nb::dict fields;            // the six keys of the hook envelope
    nb::object last_assistant;  // lastAssistantMessage, "" when blank
};
Envelope build_envelope(nb::handle raw, nb::handle event);
nb::object normalize_event(nb::handle event);
bool is_grok_payload(nb::handle payload);
nb::object extract_user_query(nb::handle text);
nb::object pick(nb::handle payload, nb::handle keys, nb::handle default_value);

// A Claude-shaped transcript written into a private temporary folder for a
// stop that came without one; removed, folder and all, when this goes away.
class TemporaryTranscript {
  public:
    TemporaryTranscript() = default;
    TemporaryTranscript(const TemporaryTranscript &) = delete;
    TemporaryTranscript &operator=(const TemporaryTranscript &) = delete;
    ~TemporaryTranscript();
    void create(const Envelope &envelope);
    nb::object path() const { return path_; }

  private:
    std::string dir_, file_;
    nb::object path_;
};

// ---- transcripts (transcript.cpp, grok.cpp, markup.cpp) -------------------

// The text without the agent tools' own markup, untrimmed: their wrapper
// elements where a line starts, and the context elements (those named in
// `extra_names` too) while only markup came before. An element without its
// closing tag is markup only when nothing else came before it.
nb::object without_agent_markup(nb::handle text, const std::vector<std::string> &extra_names = {});

// The user's words in a human text already rid of the agents' markup: an
// interrupt's notice before them removed; none in a compaction summary.
nb::object users_words(nb::handle unmarked);
nb::object block_text(nb::handle content);
nb::dict extract_task_and_outcome(nb::handle transcript_path);
nb::object grok_session_dir(nb::handle cwd, nb::handle session_id);
nb::list grok_history_to_claude_entries(nb::handle history_path, nb::handle last_assistant);
void write_claude_transcript(nb::handle entries, nb::handle dest);
// A Claude-shaped transcript entry: {"type": type, "message": {"content": content}}.
nb::dict transcript_entry(const char *type, nb::handle content);
// The JSON value of one line, or an invalid handle when the line does not
// parse or holds anything but an object.
nb::object parse_object_line(std::string_view line);

// ---- recall (recall.cpp, project.cpp) -------------------------------------

nb::object handle_user_prompt_submit(nb::handle payload);
nb::object recall(nb::handle store, nb::handle query, nb::handle tenant_id);
nb::object recall_method(nb::handle store);
nb::object wrap_recall(nb::handle text);
using kvl::project_tenant;
nb::object sanitize(nb::handle text);
void default_memory_env();
nb::object session_memory_id(nb::handle session_id, nb::handle origin);

// ---- autosave (summary.cpp, autosave.cpp) ---------------------------------

nb::object truncate_at_boundary(nb::handle text, nb::handle limit);
nb::object summary_limit(nb::handle env_var, nb::handle default_value);
nb::object redact_secrets(nb::handle text);
nb::object build_session_memory(nb::handle session_id, nb::handle cwd, nb::handle task, nb::handle outcome,
                                nb::handle origin);
nb::object hook_origin(nb::handle payload);
nb::object hook_author();
bool autosave_enabled();
void handle_stop(nb::handle payload);
// The stop as the hook entry runs it: the envelope, with the payload's last
// reply at hand for a transcript that must be synthesised.
void stop_from_entry(const Envelope &envelope);

// ---- time limit (time_limit.cpp) -----------------------------------------

// Makes the module's TimeLimitReached, which the time limit raises.
void bind_time_limit(nb::module_ &m);
// KORVEL_HOOKS_TIMEOUT: seconds, a positive number; 10 when unset or not one.
double time_limit_seconds();
bool is_time_limit_reached(nb::python_error &e);
// While it lives, TimeLimitReached is raised in the main thread once the
// seconds have passed, and an interrupt or that error lost in a callback
// whose errors can only be printed is raised again. Elsewhere than in the
// main thread it does nothing. The handlers it replaced are put back.
class TimeLimit {
  public:
    explicit TimeLimit(double seconds);
    TimeLimit(const TimeLimit &) = delete;
    TimeLimit &operator=(const TimeLimit &) = delete;
    ~TimeLimit();

  private:
    nb::object previous_handler_, previous_hook_;
};

// ---- entry (entry.cpp) ----------------------------------------------------

int run_hook(nb::handle event);

}  // namespace kvl::hooks
