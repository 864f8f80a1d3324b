// korvel.auth.tokenkeeper: API tokens (Token), the keeper that issues,
// validates and stores them (TokenKeeper), and the read-only view of a tokens
// file for authenticators that must never write it (TokenFileReader).
#include "auth/tokenkeeper/keeper.hpp"
#include "auth/tokenkeeper/keys.hpp"
#include "auth/tokenkeeper/module_state.hpp"
#include "auth/tokenkeeper/token.hpp"

namespace kvl::tokenkeeper {

namespace {

PyObject *g_module = nullptr;

// `from <module> import <name>`: a missing module or name is an ImportError.
nb::object import_from(const char *module, const char *name) {
    nb::module_ mod = nb::module_::import_(module);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw nb::python_error();
    }
    return nb::steal(value);
}

}  // namespace

nb::object module_attr(const char *name) {
    PyObject *value = PyObject_GetAttrString(g_module, name);
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

const Logger &logger() {
    static const Logger instance("korvel.auth.tokenkeeper");
    return instance;
}

}  // namespace kvl::tokenkeeper

NB_MODULE(tokenkeeper, m) {
    using namespace kvl::tokenkeeper;
    g_module = m.ptr();
    m.doc() = "API tokens: keys shown once and kept only as SHA-256 digests, permissions, expiry, per-minute "
              "limits, and the tokens file, optionally encrypted.";
    m.attr("validate_file_path") = import_from("korvel.utils.text", "validate_file_path");
    m.attr("FileEncryptor") = import_from("korvel.utils.encryption", "FileEncryptor");
    m.attr("datetime") = import_from("datetime", "datetime");
    m.attr("timedelta") = import_from("datetime", "timedelta");
    m.attr("logger") = logger().logger();
    install_table_watcher();
    bind_token(m);
    bind_keeper(m);
    bind_reader(m);
}
