// What recall and autosave share: the query sanitiser, the shared memory
// file and the id of a session's memory (the project tenant is common code).
#include "sessionhooks/hooks.hpp"
#include "common/pyimport.hpp"
#include "common/file_io.hpp"
#include "common/args.hpp"

namespace kvl::hooks {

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
