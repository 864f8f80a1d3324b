// The agent tools' own markup in the texts they record: the elements they
// wrap around what is not the user's words (reminders, command invocations
// and their output, IDE context, hook output, notifications). They are
// removed and what remains is read as text, so a question after a reminder
// counts, and so does an HTML paste that opens with "<".
#include "sessionhooks/hooks.hpp"
#include "common/args.hpp"

#include <algorithm>
#include <string>

namespace kvl::hooks {

namespace {

const char *const AGENT_ELEMENTS[] = {
    "system-reminder",      "command-name",       "command-message",      "command-args",
    "command-contents",     "local-command-stdout", "local-command-stderr", "local-command-caveat",
    "bash-input",           "bash-stdout",        "bash-stderr",          "ide_opened_file",
    "ide_selection",        "ide_diagnostics",    "new-diagnostics",      "user-prompt-submit-hook",
    "session-start-hook",   "hook-output",        "task-notification",    "tool-use-error",
    "user-memory-input",    "user_info",          "rules",                "EXTREMELY_IMPORTANT",
    "additional_data",      "attached_files",     "open_and_recently_viewed_files", "thinking",
};

constexpr Py_ssize_t MAX_NAME = 40;

bool is_name_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

nb::object without_agent_markup(nb::handle text, const std::vector<std::string> &extra_names) {
    PyObject *str = text.ptr();
    int kind = PyUnicode_KIND(str);
    const void *data = PyUnicode_DATA(str);
    Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    auto at = [&](Py_ssize_t i) { return i < n ? PyUnicode_READ(kind, data, i) : (Py_UCS4)0; };
    auto known = [&](const std::string &name) {
        for (const char *element : AGENT_ELEMENTS)
            if (name == element) return true;
        return std::find(extra_names.begin(), extra_names.end(), name) != extra_names.end();
    };
    nb::list kept;
    Py_ssize_t from = 0, i = 0;
    while (i < n) {
        Py_ssize_t open = PyUnicode_FindChar(str, '<', i, n, 1);
        if (open == -2) throw nb::python_error();
        if (open < 0) break;
        std::string name;
        Py_ssize_t k = open + 1;
        while (k < n && k - open <= MAX_NAME && is_name_char(at(k))) name.push_back((char)at(k++));
        Py_UCS4 after = at(k);
        if (name.empty() || !known(name) || !(after == '>' || after == '/' || Py_UNICODE_ISSPACE(after) || k >= n)) {
            i = open + 1;
            continue;
        }
        // The element with its content, to its closing tag; to the end of
        // the text when it was cut.
        Py_ssize_t tag_end = PyUnicode_FindChar(str, '>', k, n, 1);
        if (tag_end == -2) throw nb::python_error();
        Py_ssize_t end = n;
        if (tag_end >= 0 && at(tag_end - 1) == '/') {
            end = tag_end + 1;
        } else if (tag_end >= 0) {
            nb::str closing(("</" + name + ">").c_str());
            Py_ssize_t close = PyUnicode_Find(str, closing.ptr(), tag_end + 1, n, 1);
            if (close == -2) throw nb::python_error();
            if (close >= 0) end = close + PyUnicode_GET_LENGTH(closing.ptr());
        }
        if (open > from) kept.append(substring(text, from, open));
        from = i = end;
    }
    if (from == 0) return nb::borrow(text);
    if (from < n) kept.append(substring(text, from, n));
    PyObject *joined = PyUnicode_Join(nb::str("").ptr(), kept.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

}  // namespace kvl::hooks
