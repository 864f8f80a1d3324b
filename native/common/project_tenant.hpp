#pragma once
// The tenant of a project: what the agent hooks recall and save within, and
// what `korvel-mcp init` gives the server of a project's own configuration.
#include <nanobind/nanobind.h>

namespace kvl {
namespace nb = nanobind;

// The last component of a "/"-separated path; trailing and repeated
// separators and "." components do not count, ".." does. "" when none.
nb::object final_component(nb::handle path);

// KORVEL_TENANT_ID (trimmed) when set, else "claude-project-" and the slug of
// the folder's name, or None for no folder or a name without letters or digits.
nb::object project_tenant(nb::handle cwd);

}  // namespace kvl
