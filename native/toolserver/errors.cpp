// The tool server's exception classes. QuotaExceeded and
// IntrospectionUnavailable exist from the module's load; TenantAccessError is
// the MCP framework's tool error (and a ValueError) when the framework is
// installed, so it is made once the framework has been probed: when a server
// is created or the name is first read. Importing the framework costs most of
// a second, which hook processes must not pay.
#include "toolserver/toolserver.hpp"
#include "common/pyimport.hpp"

namespace kvl::toolserver {

static nb::object new_exception(const char *name, const char *doc, nb::handle bases) {
    PyObject *cls = PyErr_NewExceptionWithDoc(name, doc, bases.ptr(), nullptr);
    if (!cls) throw nb::python_error();
    return nb::steal(cls);
}

// The framework's tool-error class, or None when the framework is not
// installed (module or name missing). Any other failure of the import
// propagates.
static nb::object load_tool_error() {
    try {
        nb::module_ exceptions = import_framework("mcp.server.mcpserver.exceptions");
        PyObject *cls = PyObject_GetAttrString(exceptions.ptr(), "ToolError");
        if (cls) return nb::steal(cls);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::none();
    }
}

nb::object probed_tool_error() {
    static const char *const names[] = {"ToolError", "_TENANT_ERROR_BASES", "TenantAccessError"};
    // What the probe made, kept for the process: a name deleted since is set
    // again to the same object.
    static PyObject *made[std::size(names)] = {};
    if (!made[0]) {
        nb::object cls = load_tool_error();
        if (!made[0]) {  // else another thread finished the probe while this one imported
            nb::tuple bases = cls.is_none() ? nb::make_tuple(nb::handle(PyExc_ValueError))
                                            : nb::make_tuple(cls, nb::handle(PyExc_ValueError));
            nb::object tenant_error = new_exception(
                "korvel.toolserver.TenantAccessError",
                "An anticipated tenant-authorisation refusal; its text reaches the MCP client.", bases);
            nb::object values[] = {cls, bases, tenant_error};
            for (size_t i = 0; i < std::size(names); ++i) set_module_attr(names[i], values[i]);
            for (size_t i = std::size(names); i-- > 0;) made[i] = values[i].release().ptr();
        }
    }
    for (size_t i = 0; i < std::size(names); ++i) set_if_unset(this_module(), names[i], made[i]);
    return nb::borrow(made[0]);
}

void bind_errors(nb::module_ &m) {
    nb::handle exception(PyExc_Exception);
    m.attr("IntrospectionUnavailable") = new_exception(
        "korvel.toolserver.IntrospectionUnavailable",
        "The token issuer cannot be reached and the token is not cached: the request is refused.", exception);
    m.attr("QuotaExceeded") = new_exception(
        "korvel.toolserver.QuotaExceeded",
        "The tenant is at its storage ceiling: the write is refused, not truncated.", exception);
}

}  // namespace kvl::toolserver
