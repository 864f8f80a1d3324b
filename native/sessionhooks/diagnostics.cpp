// Standard error of a hook: every line carries the prefix "korvel hook: ",
// the lines of the store and of the interpreter (log records, warnings)
// included, so that the agent tool's log shows whose line it is.
#include "sessionhooks/hooks.hpp"

namespace kvl::hooks {

namespace {

constexpr const char *PREFIX = "korvel hook: ";

nb::object standard_error() { return nb::module_::import_("sys").attr("stderr"); }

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
    lines_ = module_attr("korvel.utils.prefixed_lines", "PrefixedLines")(original_, PREFIX);
    nb::module_::import_("sys").attr("stderr") = lines_;
}

PrefixedStandardError::~PrefixedStandardError() {
    if (!original_.is_valid() || original_.is_none()) return;
    // Runs while an error may be on its way out: that error is kept aside,
    // and nothing here may replace it.
    PyObject *pending = PyErr_GetRaisedException();
    try {
        nb::module_::import_("sys").attr("stderr") = original_;
        lines_.attr("finish")();
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

}  // namespace kvl::hooks
