// Reading an agent transcript (JSON Lines) for the task (the first human
// question) and the outcome (the agent's last reply). The transcript is read
// one line at a time; lines that cannot serve (torn, not JSON, not an object,
// not UTF-8) are passed over, since the line stays in the transcript and would
// otherwise stop every later stop of the session as well.
#include "sessionhooks/hooks.hpp"
#include "common/args.hpp"
#include "common/signal_wait.hpp"
#include "common/json_read.hpp"
#include "common/pyseq.hpp"
#include "common/utf8.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvl::hooks {

namespace {

bool is_human(nb::handle kind) { return text_equals(kind, "user") || text_equals(kind, "user_message"); }
bool is_agent(nb::handle kind) { return text_equals(kind, "assistant") || text_equals(kind, "assistant_message"); }

bool starts_with(nb::handle text, const char *prefix) {
    nb::str head(prefix);
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), head.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Subagents' turns and the agent tool's API error lines are no part of the
// conversation between the user and the agent.
bool aside(nb::handle entry) { return truthy(get(entry, "isSidechain")) || truthy(get(entry, "isApiErrorMessage")); }

// The summary an agent writes when it compacts a long session opens the
// continued transcript as a user turn, also behind a reminder or an IDE
// block: it is never the task.
bool summary_text(nb::handle unmarked) {
    return starts_with(strip(unmarked), "This session is being continued from a previous conversation");
}

// The reply the agent tool writes itself after an interrupt ("No response
// requested.") or a failed request.
bool synthetic_reply(nb::handle message) {
    return PyDict_Check(message.ptr()) && text_equals(get(message, "model"), "<synthetic>");
}

// The words without the notice of an interrupt that opens them ("[Request
// interrupted by user]", "... for tool use]"): what follows it is the user's.
nb::object without_interrupt_notice(nb::handle words) {
    nb::object trimmed = strip(words);
    if (!starts_with(trimmed, "[Request interrupted by user")) return nb::borrow(words);
    Py_ssize_t n = PyUnicode_GET_LENGTH(trimmed.ptr());
    Py_ssize_t close = PyUnicode_FindChar(trimmed.ptr(), ']', 0, n, 1);
    if (close == -2) throw nb::python_error();
    if (close < 0) return nb::borrow(words);
    return strip(substring(trimmed, close + 1, n));
}

// The command an invocation names, with its arguments when it was given
// some ("/fix the login bug"): they are the user's words.
nb::object invoked_command(nb::handle text, nb::handle invocation) {
    nb::object name = strip(invocation.attr("group")("name"));
    nb::str opening("<command-args>"), closing("</command-args>");
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t start = PyUnicode_Find(text.ptr(), opening.ptr(), 0, n, 1);
    if (start == -2) throw nb::python_error();
    if (start < 0) return name;
    start += PyUnicode_GET_LENGTH(opening.ptr());
    Py_ssize_t end = PyUnicode_Find(text.ptr(), closing.ptr(), start, n, 1);
    if (end == -2) throw nb::python_error();
    if (end < 0) return name;
    nb::object args = strip(substring(text, start, end));
    return is_empty_str(args) ? name : name + nb::str(" ") + args;
}

// The text blocks of a message content joined by line feeds.
nb::object joined_text(nb::handle content) {
    if (PyUnicode_Check(content.ptr())) return nb::borrow(content);
    if (!PyList_Check(content.ptr())) return nb::str("");
    nb::list texts;
    for (Py_ssize_t i = 0;; ++i) {
        nb::object block = list_item_or_null(content, i);
        if (!block.is_valid()) break;
        if (!PyDict_Check(block.ptr()) || !text_equals(get(block, "type"), "text")) continue;
        nb::object text = get(block, "text");
        // A block whose text is not text carries nothing readable.
        if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) == 0) continue;
        texts.append(text);
    }
    return nb::str("\n").attr("join")(texts);
}

// Lines of a regular file, ending at "\n", "\r" or "\r\n", read in chunks
// with the GIL released.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line, or false at the end; a read error sets error().
    bool next(std::string &line) {
        line.clear();
        while (true) {
            const char *start = buf_.data() + pos_, *end = buf_.data() + buf_.size(), *at = start;
            while (at < end && *at != '\n' && *at != '\r') ++at;
            line.append(start, (size_t)(at - start));
            pos_ += (size_t)(at - start);
            if (at < end) {
                char c = buf_[pos_++];
                if (c == '\r' && (pos_ < buf_.size() || fill()) && buf_[pos_] == '\n') ++pos_;
                return true;
            }
            if (!fill()) return !line.empty();
        }
    }
    int error() const { return error_; }

  private:
    bool fill() {
        if (eof_) return false;
        buf_.resize(CHUNK);
        ssize_t n = interruptible_call("a transcript", [&] { return ::read(fd_, buf_.data(), CHUNK); });
        if (n <= 0) {
            if (n < 0) error_ = errno;
            eof_ = true;
            buf_.clear();
            pos_ = 0;
            return false;
        }
        buf_.resize((size_t)n);
        pos_ = 0;
        return true;
    }

    static constexpr size_t CHUNK = 1 << 16;
    int fd_;
    std::string buf_;
    size_t pos_ = 0;
    bool eof_ = false;
    int error_ = 0;
};

}  // namespace

nb::object users_words(nb::handle unmarked) {
    if (summary_text(unmarked)) return nb::str("");
    return without_interrupt_notice(unmarked);
}

nb::object parse_object_line(std::string_view line) {
    // A byte-order mark (Windows tools write one) opens no JSON value.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    nb::object value;
    try {
        if (is_valid_utf8(line.data(), line.size())) {
            value = json::loads_utf8(line.data(), line.size());
        } else {
            nb::object text = nb::steal(PyUnicode_DecodeUTF8(line.data(), (Py_ssize_t)line.size(), "replace"));
            if (!text.is_valid()) throw nb::python_error();
            value = json::loads(text);
        }
    } catch (nb::python_error &e) {
        // Not JSON (torn, blank), nested beyond the recursion limit, or a
        // number past the integer digit limit.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        return nb::object();
    }
    if (!PyDict_Check(value.ptr())) return nb::object();
    return value;
}

nb::object block_text(nb::handle content) { return joined_text(content); }

nb::dict extract_task_and_outcome(nb::handle transcript_path) {
    require_str(transcript_path, "transcript_path");
    nb::object task = nb::str(""), command_name = nb::str("");
    // The last reply: its texts, and the id of the message they belong to.
    nb::list reply;
    nb::object reply_id = nb::none();
    bool skip_next_user = false;

    auto read = [&]() {
        std::string path;
        try {
            path = fs_path(transcript_path);
        } catch (nb::python_error &e) {
            // A path no file can have (a NUL in it) is a transcript that cannot be read.
            if (!e.matches(PyExc_ValueError)) throw;
            return diagnose(nb::str("cannot read transcript: ") + nb::str(e.value()) + nb::str(": ") +
                            nb::repr(transcript_path));
        }
        // Non-blocking open: a FIFO must not hang the hook; it is refused below.
        int fd = interruptible_call("a transcript",
                                    [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
        if (fd < 0) return diagnose(nb::str("cannot read transcript: ") + os_error_text(errno, transcript_path));
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            ::close(fd);
            if (err == EISDIR) return diagnose(nb::str("cannot read transcript: ") + os_error_text(err, transcript_path));
            return diagnose(nb::str("cannot read transcript: not a regular file: ") + nb::repr(transcript_path));
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};

        LineReader reader(fd);
        std::string line;
        while (reader.next(line)) {
            nb::object entry = parse_object_line(line);
            if (!entry.is_valid() || aside(entry)) continue;
            nb::object message = get(entry, "message");
            nb::object content = PyDict_Check(message.ptr()) ? get(message, "content") : get(entry, "content");
            nb::object kind = get(entry, "type");
            if (is_human(kind)) {
                nb::object text = block_text(content);
                if (PyUnicode_GET_LENGTH(text.ptr()) == 0) continue;
                if (truthy(get(entry, "isMeta"))) {
                    // The agent tool's own words: a command's expanded body
                    // or a caveat, never the user's question.
                    skip_next_user = false;
                    continue;
                }
                nb::object unmarked = without_agent_markup(text);
                if (truthy(get(entry, "isCompactSummary")) || summary_text(unmarked)) continue;
                nb::object invocation = constant("_COMMAND_INVOCATION").attr("search")(text);
                if (!invocation.is_none()) {
                    if (is_empty_str(command_name)) command_name = invoked_command(text, invocation);
                    skip_next_user = true;
                    continue;
                }
                // What the agent's markup leaves; a text without any is
                // taken as written (a blank first question stays the task).
                nb::object words = users_words(unmarked);
                if (!words.is(text)) words = strip(words);
                if (PyUnicode_GET_LENGTH(words.ptr()) == 0) {
                    // Injected context and notices never use up a pending
                    // skip; the output of a local command shows it had no body.
                    if (starts_with(text, "<local-command-")) skip_next_user = false;
                } else if (skip_next_user) {
                    skip_next_user = false;  // the command's expanded body
                } else if (is_empty_str(task)) {
                    task = words;
                }
            } else if (is_agent(kind) && !synthetic_reply(message) && !truthy(get(entry, "isMeta"))) {
                nb::object words = strip(without_agent_markup(block_text(content)));
                if (PyUnicode_GET_LENGTH(words.ptr()) == 0) continue;
                // The agent tool writes each block of a reply on a line of
                // its own under the message's id (a reply with citations is
                // many text blocks): lines of one message are one reply.
                nb::object id = PyDict_Check(message.ptr()) ? get(message, "id") : nb::none();
                bool same_message = PyUnicode_Check(id.ptr()) && PyUnicode_GET_LENGTH(id.ptr()) != 0 &&
                                    PyUnicode_Check(reply_id.ptr()) && PyUnicode_Compare(id.ptr(), reply_id.ptr()) == 0;
                if (!same_message) PyList_SetSlice(reply.ptr(), 0, PY_SSIZE_T_MAX, nullptr);
                reply.append(words);
                reply_id = id;
            }
        }
        if (reader.error())
            diagnose(nb::str("cannot read transcript: ") + os_error_text(reader.error(), transcript_path));
    };
    read();

    nb::dict result;
    result["task"] = without_lone_surrogates(strip(is_empty_str(task) ? command_name : task));
    result["outcome"] = without_lone_surrogates(strip(nb::str("\n").attr("join")(reply)));
    return result;
}

}  // namespace kvl::hooks
