// Standard error of a hook: every line carries the prefix "korvel hook: ",
// the lines of the store and of the interpreter (log records, warnings)
// included, so that the agent tool's log shows whose line it is. Each
// diagnostic takes one line.
#include "sessionhooks/hooks.hpp"
#include "common/pyimport.hpp"
#include "common/one_line.hpp"

namespace kvl::hooks {

namespace {

constexpr const char *PREFIX = "korvel hook: ";

nb::object standard_error() { return kvl::import_module("sys").attr("stderr"); }

}  // namespace

void diagnose(nb::handle text) {
    nb::object err = standard_error();
    if (err.is_none()) return;
    // One problem, one line: the reports it quotes (libpq's, a remote's, a
    // log record's) may run over several.
    err.attr("write")(nb::str(PREFIX) + one_line(nb::str(text)) + nb::str("\n"));
    err.attr("flush")();
}

void diagnose(std::string_view text) { diagnose(make_str(text)); }

PrefixedStandardError::PrefixedStandardError() {
    original_ = standard_error();
    if (original_.is_none()) return;
    lines_ = module_attr("korvel.utils.prefixed_lines", "PrefixedLines")(original_, PREFIX);
    kvl::import_module("sys").attr("stderr") = lines_;
}

PrefixedStandardError::~PrefixedStandardError() {
    if (!original_.is_valid() || original_.is_none()) return;
    // Runs while an error may be on its way out: that error is kept aside,
    // and nothing here may replace it.
    PyObject *pending = PyErr_GetRaisedException();
    try {
        kvl::import_module("sys").attr("stderr") = original_;
        lines_.attr("finish")();
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

StoreRecords::StoreRecords() : messages_(nb::list()), store_name_(nb::str("the store")) {
    nb::module_ logging = kvl::import_module("logging");
    logger_ = logging.attr("getLogger")("korvel");
    handler_ = logging.attr("Handler")(nb::arg("level") = logging.attr("WARNING"));
    nb::object messages = messages_;
    handler_.attr("emit") = nb::cpp_function([messages](nb::handle record) {
        nb::borrow<nb::list>(messages).append(record.attr("getMessage")());
    });
    propagate_ = truthy(logger_.attr("propagate"));
    logger_.attr("addHandler")(handler_);
    logger_.attr("propagate") = false;
}

nb::object StoreRecords::take() {
    nb::list said;
    for (nb::handle message : messages_) said.append(without_store_name(message));
    PyList_SetSlice(messages_.ptr(), 0, PY_SSIZE_T_MAX, nullptr);
    return nb::str("; ").attr("join")(said);
}

// The line names the store once, before what the store said: the store's
// own messages name its memory file too ("Memory file X: record ...",
// "Memory file X could not be loaded", an error's "File too large: 'X'"),
// and there it reads as "the memory file" instead; the files beside it (a
// copy kept aside, the lock file) are named by their file name.
nb::object StoreRecords::without_store_name(nb::handle message) {
    if (!PyUnicode_Check(message.ptr()) || naming_.empty()) return nb::borrow(message);
    nb::object text = nb::borrow(message);
    for (const auto &[pattern, replacement] : naming_) text = pattern.attr("sub")(replacement, text);
    return text;
}

void StoreRecords::name_store(nb::handle store) {
    // The file backend names its memory file; other stores stay "the store".
    PyObject *backend = PyObject_GetAttrString(store.ptr(), "_backend");
    if (!backend) PyErr_Clear();
    nb::object held = backend ? nb::steal(backend) : nb::none();
    PyObject *file = held.is_none() ? nullptr : PyObject_GetAttrString(held.ptr(), "memory_file");
    if (!file) PyErr_Clear();
    nb::object path = file ? nb::steal(file) : nb::none();
    if (!PyUnicode_Check(path.ptr())) return;
    store_name_ = nb::str("memory file ") + path;
    nb::module_ re = kvl::import_module("re");
    // The path as it stands (where no path character follows) or as its repr.
    nb::object spelled = nb::str("(?:{}(?![^\\s:;,)])|{})").format(re.attr("escape")(path),
                                                                   re.attr("escape")(nb::repr(path)));
    auto rule = [&](const char *pattern, const char *replacement) {
        naming_.emplace_back(re.attr("compile")(nb::str(pattern).attr("format")(spelled)), nb::str(replacement));
    };
    rule("^[Mm]emory file {}: ", "");
    rule("\\b([Tt]he) memory file {}", "\\1 memory file");
    rule("\\bMemory file {}", "The memory file");
    rule("\\bmemory file {}", "the memory file");
    rule("{}", "the memory file");
    nb::object name = kvl::import_module("os.path").attr("basename")(path);
    naming_.emplace_back(re.attr("compile")(re.attr("escape")(path) + nb::str("(?=\\.\\S)")),
                         name.attr("replace")("\\", "\\\\"));
}

StoreRecords::~StoreRecords() {
    // Runs while an error may be on its way out: that error is kept aside.
    PyObject *pending = PyErr_GetRaisedException();
    try {
        logger_.attr("removeHandler")(handler_);
        logger_.attr("propagate") = propagate_;
        nb::object rest = take();
        if (PyUnicode_GET_LENGTH(rest.ptr()) != 0) diagnose(store_name_ + nb::str(": ") + rest);
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

}  // namespace kvl::hooks
