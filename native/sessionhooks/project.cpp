// What recall and autosave share: the project tenant, the query sanitiser,
// the shared memory file and the id of a session's memory.
#include "sessionhooks/hooks.hpp"
#include "common/pyimport.hpp"
#include "common/file_io.hpp"
#include "common/args.hpp"
#include "common/digest.hpp"

namespace kvl::hooks {

namespace {

constexpr const char *TENANT_PREFIX = "claude-project-";

bool slug_char(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Runs of anything but a-z and 0-9 become one "-", trimmed off both ends.
std::string slug_of(nb::handle lowered) {
    std::string slug;
    bool pending_dash = false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(lowered.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(lowered.ptr(), i);
        if (!slug_char(c)) {
            pending_dash = !slug.empty();
            continue;
        }
        if (pending_dash) slug.push_back('-');
        pending_dash = false;
        slug.push_back((char)c);
    }
    return slug;
}

bool has_letter_or_digit(nb::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (Py_UNICODE_ISALNUM(PyUnicode_READ_CHAR(text.ptr(), i))) return true;
    return false;
}

}  // namespace

nb::object project_tenant(nb::handle cwd) {
    require_str(cwd, "cwd", true);
    nb::object explicit_tenant = env_trimmed("KORVEL_TENANT_ID");
    if (!is_empty_str(explicit_tenant)) return explicit_tenant;
    if (!present(cwd.ptr())) return nb::none();
    nb::object name = final_component(cwd);
    std::string slug = slug_of(lower(name));
    if (!slug.empty()) return make_str(TENANT_PREFIX + slug);
    // A folder named in a script without ASCII letters still is a project of
    // its own: a digest of its name keeps its memories apart from the rest.
    if (!has_letter_or_digit(name)) return nb::none();
    Sha1 digest;
    digest.update(TextBytes(name, TextBytes::Form::escaped).view());
    return make_str(TENANT_PREFIX + digest.hexdigest().substr(0, 12));
}

nb::object sanitize(nb::handle text) {
    require_str(text, "text");
    // Kept: word characters of any script, white space, U+00C0-U+00FF and
    // "-"; every run of anything else becomes one space.
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    std::u32string out;
    out.reserve((size_t)n);
    bool in_run = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        bool keep = Py_UNICODE_ISALNUM(c) || c == '_' || Py_UNICODE_ISSPACE(c) || (c >= 0xC0 && c <= 0xFF) || c == '-';
        if (keep) {
            out.push_back(c);
            in_run = false;
        } else if (!in_run) {
            out.push_back(' ');
            in_run = true;
        }
    }
    PyObject *result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t)out.size());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

void default_memory_env() {
    nb::object memory_file = env_get("MEMORY_FILE");
    if (memory_file.is_none()) {
        memory_file = module_attr("os.path", "join")(home_dir(), ".korvel", "memoria.json");
        env_set("MEMORY_FILE", memory_file);
    }
    make_parent_folder(memory_file, "memory file");
}

nb::object session_memory_id(nb::handle session_id, nb::handle origin) {
    require_str(session_id, "session_id", true);
    require_str(origin, "origin");
    if (!present(session_id.ptr())) return nb::none();
    nb::str prefix(text_equals(origin, "grok") ? "grok-session-" : "claude-session-");
    return prefix + nb::borrow(session_id);
}

}  // namespace kvl::hooks
