// Grok sessions hand the hook no transcript: their history is found in the
// Grok home, reduced to the first question and the last reply, and written as
// a Claude-shaped transcript so that one reader serves both agents.
#include "sessionhooks/hooks.hpp"
#include "common/args.hpp"
#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/json_write.hpp"
#include "common/pyseq.hpp"

#include <sys/stat.h>

namespace kvl::hooks {

namespace {

// cwd with repeated separators collapsed, "." components and a trailing
// separator dropped; ".." stays.
std::string normalised_dir(std::string_view path) {
    std::string out;
    bool absolute = !path.empty() && path[0] == '/';
    size_t at = 0;
    // The loop also runs at at == size, so the part after the last separator is read; an empty
    // part (a trailing '/' or a "//" gap) is skipped like ".".
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") {
            // A separator goes before every kept part except the first of a relative path, e.g.
            // "./a//b/" gives "a/b" and "/a/./b/" gives "/a/b".
            if (!out.empty() || absolute) out.push_back('/');
            out.append(part);
        }
        at = end + 1;
    }
    // With nothing kept, "//." gives "/" and "" or "./" gives ".".
    if (out.empty()) return absolute ? "/" : ".";
    return out;
}

// Every byte but ASCII letters, digits and "-._~" as %XX.
std::string percent_encoded(std::string_view bytes) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back((char)c);
        } else {
            out.push_back('%');
            // High nibble, then low nibble: byte 0x2F ('/') becomes "%2F", so the whole normalised
            // path collapses into one name.
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

// A name that joins as exactly one child: not empty, not "." or "..", and holding neither '/' nor
// NUL.
bool usable_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

nb::dict transcript_entry(const char *type, nb::handle content) {
    nb::dict message, entry;
    message["content"] = content;
    entry["type"] = type;
    entry["message"] = message;
    return entry;
}

nb::object grok_session_dir(nb::handle cwd, nb::handle session_id) {
    require_str(cwd, "cwd", true);
    require_str(session_id, "session_id", true);
    // None or "" for either value means no session folder.
    if (!present(cwd.ptr()) || !present(session_id.ptr())) return nb::none();

    nb::object grok_home = env_get("GROK_HOME");
    // GROK_HOME wins whenever it is set, even to a blank text; only when it is unset is ~/.grok
    // used.
    if (grok_home.is_none()) grok_home = join_path(home_dir(), ".grok");

    // A folder name holding a NUL names no folder.
    if (PyUnicode_FindChar(cwd.ptr(), 0, 0, PyUnicode_GET_LENGTH(cwd.ptr()), 1) != -1) return nb::none();
    // For example, "/a//b/" is normalised to "/a/b" and then encoded as "%2Fa%2Fb".
    std::string folder = percent_encoded(normalised_dir(fs_path(cwd)));
    std::string session = utf8_of(session_id);
    if (!usable_component(folder) || !usable_component(session)) return nb::none();

    nb::object candidate = module_attr("os.path", "join")(grok_home, "sessions", make_str(folder), session_id);
    struct stat st{};
    std::string path = fs_path(candidate);
    // stat follows links; anything but an existing directory yields None.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nb::none();
    return candidate;
}

nb::list grok_history_to_claude_entries(nb::handle history_path, nb::handle last_assistant) {
    require_str(last_assistant, "last_assistant");
    nb::object task = nb::str(""), outcome = strip(last_assistant);
    // Any non-empty last reply fixes the outcome, so the history's assistant lines are ignored. A
    // reply of only white space strips to "" and then adds no assistant entry.
    bool reply_given = PyUnicode_GET_LENGTH(last_assistant.ptr()) != 0;

    std::string data;
    try {
        data = read_file_string(fs_path(history_path), nullptr, true);
    } catch (nb::python_error &e) {
        // Because of this catch, an unreadable history leaves data empty and yields no entries
        // beyond the given reply.
        if (!e.matches(PyExc_OSError)) throw;  // missing, a folder, a FIFO, no permission: no history
    }
    // Lines end at line feeds only: JSON writers leave U+2028 and U+2029 raw
    // inside strings, and those must not split an entry.
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos) end = data.size();
        std::string_view line(data.data() + at, end - at);
        at = end + 1;
        // A CRLF line loses its '\r' before parsing.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        nb::object entry = parse_object_line(line);
        if (!entry.is_valid()) continue;
        nb::object kind = get(entry, "type");
        if (blank(kind)) kind = nb::str("");
        // Synthetic and system entries are never taken as the question or the reply.
        if (!blank(get(entry, "synthetic_reason")) || text_equals(kind, "system")) continue;
        nb::object text = block_text(get(entry, "content"));
        if (PyUnicode_GET_LENGTH(text.ptr()) == 0) continue;
        if (text_equals(kind, "user") || text_equals(kind, "user_message")) {
            nb::object query = strip(users_words(extract_user_query(text)));
            // Only the first user line holding words becomes the task.
            if (!is_empty_str(query) && is_empty_str(task)) task = query;
        } else if ((text_equals(kind, "assistant") || text_equals(kind, "assistant_message")) && !reply_given) {
            nb::object words = without_agent_markup(text);
            // Each later assistant text with words replaces the outcome, so the last one wins; it
            // is kept unstripped.
            if (!is_empty_str(strip(words))) outcome = words;
        }
    }

    nb::list entries;
    // The user entry always precedes the assistant entry, and either may be missing.
    if (!is_empty_str(task)) entries.append(transcript_entry("user", without_lone_surrogates(task)));
    if (!is_empty_str(outcome)) entries.append(transcript_entry("assistant", without_lone_surrogates(outcome)));
    return entries;
}

void write_claude_transcript(nb::handle entries, nb::handle dest) {
    require_list(entries, "entries");
    std::string text;
    json::WriteOptions options;
    options.ensure_ascii = false;
    // This reads items until list_item_or_null returns none and writes one JSON object per line,
    // each ending in '\n'.
    for (Py_ssize_t i = 0;; ++i) {
        nb::object entry = list_item_or_null(entries, i);
        if (!entry.is_valid()) break;
        json::write(text, entry, options);
        text.push_back('\n');
    }
    // The whole text goes out in a single atomic write.
    write_file_atomically(fs_path(dest), text);
}

}  // namespace kvl::hooks
