// The agent tools' own markup in the texts they record: the elements they
// wrap around what is not the user's words (reminders, command invocations
// and their output, IDE context, hook output, notifications). They are
// removed and what remains is read as text, so a question after a reminder
// counts, and so does an HTML paste that opens with "<".
#include "sessionhooks/hooks.hpp"
#include "common/args.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace kvl::hooks {

namespace {

// Elements the agent tools wrap around a whole text or a block of it, found
// where a line starts.
const char *const WRAPPERS[] = {
    "system-reminder",    "command-name",         "command-message",      "command-args",
    "command-contents",   "local-command-stdout", "local-command-stderr", "local-command-caveat",
    "bash-input",         "bash-stdout",          "bash-stderr",          "ide_opened_file",
    "ide_selection",      "ide_diagnostics",      "new-diagnostics",      "user-prompt-submit-hook",
    "session-start-hook", "hook-output",          "task-notification",    "tool-use-error",
    "user-memory-input",
};

// Context put before the question (and a model's thoughts before its reply):
// markup only while nothing but markup came before it. Further on, names as
// plain as these are the user's own, a pasted <rules> block say.
const char *const LEADING_CONTEXT[] = {
    "user_info",      "rules",          "EXTREMELY_IMPORTANT",
    "additional_data", "attached_files", "open_and_recently_viewed_files", "thinking",
};

enum class Markup { none, wrapper, leading };

constexpr Py_ssize_t MAX_NAME = 40;

bool is_name_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_blank(Py_UCS4 c) { return c == ' ' || c == '\t'; }
bool is_line_end(Py_UCS4 c) { return c == '\n' || c == '\r'; }

// Finds `needle` at or after `from`, remembering the answer: the scan moves
// forward only, so each text is searched once per needle however many
// openings ask (a text of a million unclosed openings stays linear).
class ForwardFind {
  public:
    explicit ForwardFind(PyObject *haystack) : haystack_(haystack), n_(PyUnicode_GET_LENGTH(haystack)) {}
    Py_ssize_t operator()(const nb::object &needle, Py_ssize_t from) {
        Found &known = found_[needle.ptr()];
        if (!known.searched || (known.at >= 0 && known.at < from)) {
            known.at = PyUnicode_Find(haystack_, needle.ptr(), from, n_, 1);
            if (known.at == -2) throw nb::python_error();
            known.searched = true;
        }
        return known.at;  // -1: none at or after any later start either
    }

  private:
    struct Found {
        bool searched = false;
        Py_ssize_t at = -1;
    };
    PyObject *haystack_;
    Py_ssize_t n_;
    std::map<PyObject *, Found> found_;  // keyed by the needles the caller keeps alive
};

// Code fences in the kept text: a line opening with ``` or ~~~ to the next
// line opening with the same. What they hold is the user's quote, names of
// the agents' elements included. A fence that never closes quotes nothing:
// the agent's own blocks may follow the user's words.
class Fences {
  public:
    Fences(int kind, const void *data, Py_ssize_t n) : kind_(kind), data_(data), n_(n) {}

    // Whether the line that starts at `line` lies inside a fence; lines are
    // asked about in order, so the text is walked once (and once more per
    // fence character that never closes).
    bool quote(Py_ssize_t line) {
        while (next_ < line) {
            Py_UCS4 c = fence_char(next_);
            next_ = after_line(next_);
            if (!c || unclosed(c)) continue;
            Py_ssize_t opener = next_, close = next_;
            while (close < n_ && fence_char(close) != c) close = after_line(close);
            if (close >= n_) {
                unclosed(c) = true;
                continue;
            }
            begin_ = opener;
            next_ = end_ = after_line(close);
        }
        return line >= begin_ && line < end_;
    }
    // What was removed from `from` on holds no fence of the user's.
    void removed_to(Py_ssize_t end) { next_ = std::max(next_, end); }

  private:
    Py_UCS4 at(Py_ssize_t i) const { return i < n_ ? PyUnicode_READ(kind_, data_, i) : (Py_UCS4)0; }
    Py_UCS4 fence_char(Py_ssize_t line) const {
        Py_ssize_t i = line;
        while (i < line + 3 && at(i) == ' ') ++i;
        Py_UCS4 c = at(i);
        return (c == '`' || c == '~') && at(i + 1) == c && at(i + 2) == c ? c : 0;
    }
    Py_ssize_t after_line(Py_ssize_t i) const {
        while (i < n_ && !is_line_end(at(i))) ++i;
        if (i < n_ && at(i) == '\r' && at(i + 1) == '\n') ++i;
        return std::min(i + 1, n_);
    }
    bool &unclosed(Py_UCS4 c) { return c == '`' ? backticks_unclosed_ : tildes_unclosed_; }

    int kind_;
    const void *data_;
    Py_ssize_t n_;
    Py_ssize_t next_ = 0, begin_ = -1, end_ = -1;
    bool backticks_unclosed_ = false, tildes_unclosed_ = false;
};

}  // namespace

nb::object without_agent_markup(nb::handle text, const std::vector<std::string> &extra_names) {
    PyObject *str = text.ptr();
    int kind = PyUnicode_KIND(str);
    const void *data = PyUnicode_DATA(str);
    Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    auto at = [&](Py_ssize_t i) { return i < n ? PyUnicode_READ(kind, data, i) : (Py_UCS4)0; };
    auto markup = [&](const std::string &name) {
        for (const char *element : WRAPPERS)
            if (name == element) return Markup::wrapper;
        for (const char *element : LEADING_CONTEXT)
            if (name == element) return Markup::leading;
        bool named = std::find(extra_names.begin(), extra_names.end(), name) != extra_names.end();
        return named ? Markup::leading : Markup::none;
    };
    nb::object tag_close = nb::str(">");
    std::map<std::string, nb::object> closings;  // "</name>" per element name met
    ForwardFind find(str);
    Fences fences(kind, data, n);
    nb::list kept;
    bool kept_words = false;  // whether anything but white space comes before `checked`
    Py_ssize_t from = 0, i = 0, checked = 0;
    while (i < n) {
        Py_ssize_t open = PyUnicode_FindChar(str, '<', i, n, 1);
        if (open == -2) throw nb::python_error();
        if (open < 0) break;
        i = open + 1;
        // The agents write their elements where a line starts (after the
        // element before, if any); the same name amid a sentence is the
        // user's or the model's own words about it.
        Py_ssize_t line = open;
        while (line > from && is_blank(at(line - 1))) --line;
        if (!(line == 0 || line == from || is_line_end(at(line - 1)))) continue;
        std::string name;
        Py_ssize_t k = open + 1;
        while (k < n && k - open <= MAX_NAME && is_name_char(at(k))) name.push_back((char)at(k++));
        Py_UCS4 after = at(k);
        Markup role = markup(name);
        if (role == Markup::none || !(after == '>' || after == '/' || Py_UNICODE_ISSPACE(after) || k >= n)) continue;
        if (fences.quote(line)) continue;
        for (checked = std::max(checked, from); checked < open && !kept_words; ++checked)
            kept_words = !Py_UNICODE_ISSPACE(at(checked));
        if (role == Markup::leading && kept_words) continue;
        // The element with its content, to its closing tag. One without its
        // closing tag was cut short: removed to the end only when nothing but
        // markup came before it, else it is text.
        Py_ssize_t tag_end = find(tag_close, k);
        Py_ssize_t end = -1;
        if (tag_end >= 0 && at(tag_end - 1) == '/') {
            end = tag_end + 1;
        } else if (tag_end >= 0) {
            nb::object &closing = closings[name];
            if (!closing.is_valid()) closing = nb::str(("</" + name + ">").c_str());
            Py_ssize_t close = find(closing, tag_end + 1);
            if (close >= 0) end = close + PyUnicode_GET_LENGTH(closing.ptr());
        }
        if (end < 0) {
            if (kept_words) continue;
            end = n;
        }
        if (open > from) kept.append(substring(text, from, open));
        from = i = end;
        fences.removed_to(end);
    }
    if (from == 0) return nb::borrow(text);
    if (from < n) kept.append(substring(text, from, n));
    PyObject *joined = PyUnicode_Join(nb::str("").ptr(), kept.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

}  // namespace kvl::hooks
