// Per-token tenant policy. Only tokens accepted by introspection carry one:
// the issuer names the tenants a token may use and its default tenant, and
// the policy fails closed. Everything else (stdio, static and tokens-file
// tokens) keeps full access.
#include "toolserver/toolserver.hpp"

namespace kvl::toolserver {

// The current request's claims mapping, else None (no request, or claims of
// another kind).
static nb::object request_claims() {
    nb::object claims = request_context("_REQUEST_CLAIMS");
    return PyDict_Check(claims.ptr()) ? claims : nb::none();
}

// The current request's claims when they carry a policy, else None.
static nb::object policy_claims() {
    nb::object claims = request_claims();
    if (claims.is_none()) return claims;
    nb::object source = mapping_get(claims, "source");
    int introspected = PyObject_RichCompareBool(source.ptr(), nb::str("introspection").ptr(), Py_EQ);
    if (introspected < 0) throw nb::python_error();
    return introspected ? claims : nb::none();
}

static nb::object allowed_tenants(nb::handle claims) {
    nb::object allowed = mapping_get(claims, "allowed_tenants");
    return truthy(allowed) ? allowed : nb::list();
}

static bool contains(nb::handle container, nb::handle value) {
    int found = PySequence_Contains(container.ptr(), value.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

[[noreturn]] static void refuse(nb::handle message) {
    PyErr_SetObject(module_attr("TenantAccessError").ptr(), message.ptr());
    throw nb::python_error();
}

nb::object resolve_tenant(nb::handle requested) {
    require_str(requested, "requested", true);
    nb::object claims = policy_claims();
    if (claims.is_none()) return nb::borrow(requested);
    nb::object allowed = allowed_tenants(claims);
    if (requested.is_none()) {
        nb::object fallback = mapping_get(claims, "default_tenant");
        if (!truthy(fallback)) refuse(nb::str("token has no default tenant; specify an authorized tenant_id"));
        if (!contains(allowed, fallback))
            refuse(nb::str("token default tenant {} is not in its allowed_tenants; the issuer response violates "
                           "the introspection contract")
                       .format(quoted(fallback)));
        if (!PyUnicode_Check(fallback.ptr())) raise_result_type("str", fallback);
        return fallback;
    }
    if (PyUnicode_GET_LENGTH(requested.ptr()) > 0 && contains(allowed, requested)) return nb::borrow(requested);
    refuse(nb::str("tenant_id {} is not authorized for this token").format(quoted(requested)));
}

nb::object token_subject() {
    nb::object claims = policy_claims();
    if (claims.is_none()) return nb::none();
    nb::object subject = mapping_get(claims, "subject");
    if (PyUnicode_Check(subject.ptr()) && PyUnicode_GET_LENGTH(subject.ptr()) > 0) return subject;
    return nb::none();
}

bool record_allowed(nb::handle record) {
    require_dict(record, "record", true);
    nb::object claims = policy_claims();
    if (claims.is_none() || record.is_none()) return true;
    return contains(allowed_tenants(claims), mapping_get(record, "tenant_id"));
}

// Tokens-file keys carry their record's permissions: saving and superseding
// need "write", reading needs "read", and "admin" grants both. Other tokens
// keep full access.
void require_permission(const char *permission) {
    nb::object claims = request_claims();
    if (claims.is_none()) return;
    nb::object source = mapping_get(claims, "source");
    if (!text_equals(source, "kvlauth")) return;
    PyObject *found = PyDict_GetItemWithError(claims.ptr(), interned("permissions"));
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;
    }
    nb::object granted = nb::borrow(found);  // held: the comparisons may run code that changes the claims
    if (PySequence_Check(granted.ptr()) && !PyUnicode_Check(granted.ptr()) &&
        (contains(granted, nb::str(permission)) || contains(granted, nb::str("admin"))))
        return;
    refuse(nb::str("this token lacks the '{}' permission").format(permission));
}

void authorize_record(nb::handle record) {
    if (!record_allowed(record)) refuse(nb::str("this memory is not accessible to this token"));
}

// Where and how the server keeps its store is the operator's business: only
// the static tokens (and the standard streams, with no token at all) see it.
// A token of a tenant, or a tokens-file key handed to a client, sees the
// counts of what it may read and nothing of the server's set-up.
static bool sees_server_setup() {
    nb::object claims = request_claims();
    if (claims.is_none()) return true;
    return text_equals(mapping_get(claims, "source"), "static");
}

nb::str without_server_setup(nb::str text, nb::handle memory_file) {
    if (sees_server_setup()) return text;
    static KeptImport scrub("korvel.toolserver.server_setup", "without_server_setup");
    nb::object shown = scrub.get()(text, memory_file);
    if (!PyUnicode_Check(shown.ptr())) raise_result_type("str", shown);
    return nb::borrow<nb::str>(shown);
}

nb::object withhold_server_setup(nb::handle stats) {
    if (!PyDict_Check(stats.ptr()) || sees_server_setup()) return nb::borrow(stats);
    nb::dict shown = nb::steal<nb::dict>(PyDict_Copy(stats.ptr()));
    if (!shown.is_valid()) throw nb::python_error();
    for (const char *key : {"memory_file", "storage_format", "output_format", "toon_available"})
        if (PyDict_PopString(shown.ptr(), key, nullptr) < 0) throw nb::python_error();
    return shown;
}

void bind_tenant_policy(nb::module_ &m) {
    m.def("_resolve_tenant", &resolve_tenant, nb::arg("requested").none(),
          "The tenant a tool call acts on under the current token's policy; raises TenantAccessError.");
    m.def("_token_subject", &token_subject, "The introspected token's subject, the author of its saves.");
    m.def("_record_allowed", &record_allowed, nb::arg("record").none(),
          "Whether the current token may see the record (None, a missing record, is allowed).");
    m.def("_authorize_record", &authorize_record, nb::arg("record").none(),
          "Raises TenantAccessError when the current token may not touch the record.");
}

}  // namespace kvl::toolserver
