#pragma once
// The package's scope predicate, korvel.memory.backends.base.match_tenant,
// answered without entering the interpreter for the records it mostly sees:
// plain dicts. A scan uses it only while the predicate it would call is that
// very function, so a predicate replaced at run time is still the one called.
#include <nanobind/nanobind.h>

#include <optional>

namespace kvl {
namespace nb = nanobind;

// Whether predicate is the package's own match_tenant (looked up per call).
bool is_package_scope_predicate(nb::handle predicate);

// match_tenant(record, user_id, session_id, tenant_id) for a record that is
// exactly a dict, with the same lookups and comparisons in the same order;
// std::nullopt for any other record, which the predicate itself must judge.
std::optional<bool> match_scope_natively(nb::handle record, nb::handle user_id, nb::handle session_id,
                                         nb::handle tenant_id);

}  // namespace kvl
