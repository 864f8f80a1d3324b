// Standard error of a hook: every line carries the prefix "korvel hook: ",
// the lines of the store and of the interpreter (log records, warnings)
// included, so that the agent tool's log shows whose line it is.
#include "sessionhooks/hooks.hpp"

#include <memory>

namespace kvl::hooks {

namespace {

constexpr const char *PREFIX = "korvel hook: ";

nb::object standard_error() { return nb::module_::import_("sys").attr("stderr"); }

// Lines written through it reach the stream it wraps with the prefix (once:
// a line that has it already keeps it as it is). A line is passed on when
// it is complete; what remains is passed on when the hook ends.
struct PrefixedLines {
    nb::object stream;
    nb::str pending{""};

    void emit(nb::handle line) {
        nb::str prefix(PREFIX);
        bool prefixed = PyUnicode_Tailmatch(line.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
        stream.attr("write")(prefixed ? nb::borrow(line) : prefix + nb::borrow(line));
    }

    nb::object write(nb::handle text) {
        nb::object all = pending + nb::str(text);
        nb::list lines = nb::borrow<nb::list>(all.attr("split")("\n"));
        Py_ssize_t complete = PyList_GET_SIZE(lines.ptr()) - 1;
        for (Py_ssize_t i = 0; i < complete; ++i) emit(nb::borrow(PyList_GET_ITEM(lines.ptr(), i)) + nb::str("\n"));
        pending = nb::borrow<nb::str>(PyList_GET_ITEM(lines.ptr(), complete));
        return nb::int_(PyUnicode_GET_LENGTH(nb::str(text).ptr()));
    }

    void finish() {
        if (PyUnicode_GET_LENGTH(pending.ptr()) != 0) emit(pending + nb::str("\n"));
        pending = nb::str("");
        stream.attr("flush")();
    }
};

}  // namespace

void diagnose(nb::handle text) {
    nb::object err = standard_error();
    if (err.is_none()) return;
    err.attr("write")(nb::str(PREFIX) + nb::str(text) + nb::str("\n"));
    err.attr("flush")();
}

void diagnose(std::string_view text) { diagnose(make_str(text)); }

PrefixedStandardError::PrefixedStandardError() {
    original_ = standard_error();
    if (original_.is_none()) return;
    auto lines = std::make_shared<PrefixedLines>();
    lines->stream = original_;
    finish_ = nb::cpp_function([lines]() { lines->finish(); });
    nb::object wrapper = nb::module_::import_("types").attr("SimpleNamespace")(
        nb::arg("write") = nb::cpp_function([lines](nb::handle text) { return lines->write(text); }),
        nb::arg("flush") = nb::cpp_function([lines]() { lines->stream.attr("flush")(); }),
        nb::arg("encoding") = nb::getattr(original_, "encoding", nb::str("utf-8")),
        nb::arg("errors") = nb::getattr(original_, "errors", nb::str("backslashreplace")));
    nb::module_::import_("sys").attr("stderr") = wrapper;
}

PrefixedStandardError::~PrefixedStandardError() {
    if (!original_.is_valid() || original_.is_none()) return;
    // Runs while an error may be on its way out: that error is kept aside,
    // and nothing here may replace it.
    PyObject *pending = PyErr_GetRaisedException();
    try {
        nb::module_::import_("sys").attr("stderr") = original_;
        finish_();
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

}  // namespace kvl::hooks
