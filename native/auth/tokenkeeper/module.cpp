// korvel.auth.tokenkeeper: API tokens (Token), the keeper that issues,
// validates and stores them (TokenKeeper), and the read-only view of a tokens
// file for authenticators that must never write it (TokenFileReader).
#include "auth/tokenkeeper/keeper.hpp"
#include "auth/tokenkeeper/keys.hpp"
#include "auth/tokenkeeper/module_state.hpp"
#include "auth/tokenkeeper/token.hpp"
#include "common/module_init.hpp"
#include "common/pyimport.hpp"

namespace kvl::tokenkeeper {

namespace {

PyObject *g_module = nullptr;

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

#define PyInit_tokenkeeper kvl_nanobind_PyInit_tokenkeeper
NB_MODULE(tokenkeeper, m) {
    kvl::leave_live_threads_out_of_leak_report();
    using namespace kvl::tokenkeeper;
    g_module = m.ptr();
    m.doc() = "API tokens: keys shown once and kept only as SHA-256 digests, permissions, expiry, per-minute "
              "limits, and the tokens file, optionally encrypted.";
    m.attr("validate_file_path") = kvl::import_from("korvel.utils.text", "validate_file_path");
    m.attr("FileEncryptor") = kvl::import_from("korvel.utils.encryption", "FileEncryptor");
    m.attr("datetime") = kvl::import_from("datetime", "datetime");
    m.attr("timedelta") = kvl::import_from("datetime", "timedelta");
    m.attr("logger") = logger().logger();
    install_table_watcher();
    bind_token(m);
    bind_keeper(m);
    bind_reader(m);
}
#undef PyInit_tokenkeeper
KVL_LOAD_WHOLE(tokenkeeper)
