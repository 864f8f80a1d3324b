// Helpers shared by the facade's concerns: the logger, module attributes read
// at each use, the defaults read from the configuration, argument and result
// tests.
#include "core/korvel/facade.hpp"

namespace kvl::facade {

// Built once, on the first call, and shared by every later call.
const Logger &logger() {
    static const Logger log("korvel.core.korvel");
    return log;
}

static PyObject *g_module = nullptr;
static PyObject *g_repository_module = nullptr;

// Each module gains a reference that nothing here releases, so the stored pointers stay valid for
// module_attr and repository_module_attr; this must run before either is used.
void set_modules(nb::handle facade_module, nb::handle repository_module) {
    g_module = facade_module.inc_ref().ptr();
    g_repository_module = repository_module.inc_ref().ptr();
}

nb::object module_attr(const char *name) { return nb::handle(g_module).attr(name); }

nb::object repository_module_attr(const char *name) { return nb::handle(g_repository_module).attr(name); }

nb::object config(nb::handle self) { return self.attr("config"); }

// The setting is read from the configuration at each call, so a replaced config takes effect;
// anything but an exact str or None, a str subclass included, is refused.
static nb::object text_setting(nb::handle self, const char *name) {
    nb::object value = config(self).attr(name);
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr())) raise_result_type("str", value);
    return value;
}

// Only None falls back: an empty tenant string passes through unchanged.
nb::object tenant_or_default(nb::handle self, nb::handle tenant_id) {
    if (!tenant_id.is_none()) return nb::borrow(tenant_id);
    return text_setting(self, "tenant_id");
}

// Unlike the tenant, any falsy method, such as "", takes the configured default.
nb::object method_or_default(nb::handle self, nb::handle method) {
    if (truthy(method)) return nb::borrow(method);
    return text_setting(self, "background_memory_method");
}

void check_scope(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    require_str(user_id, "user_id", true);
    require_str(session_id, "session_id", true);
    require_str(tenant_id, "tenant_id", true);
}

// With allow_none false, None goes to int_arg_object like any other value.
nb::object limit_arg(nb::handle limit, bool allow_none) {
    if (allow_none && limit.is_none()) return nb::none();
    return int_arg_object(limit, "limit");
}

// Exact type only: a list subclass is refused, while None passes.
nb::object exact_list_result(nb::object value) {
    if (!value.is_none() && !PyList_CheckExact(value.ptr())) raise_result_type("list", value);
    return value;
}

nb::object exact_dict_result(nb::object value) {
    if (!value.is_none() && !PyDict_CheckExact(value.ptr())) raise_result_type("dict", value);
    return value;
}

nb::object text_result(nb::object value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr())) raise_result_type("str", value);
    return value;
}

}  // namespace kvl::facade
