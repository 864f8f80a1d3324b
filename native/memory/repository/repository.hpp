#pragma once
// MemoryRepository: the class is native, its state lives in ordinary
// instance attributes (`_lock`, `_backend`, `_conceptgraph`, ...) so Python
// code and subclasses see and can change them, and methods reach each other
// through attribute lookup so overrides take effect.
#include <nanobind/nanobind.h>

namespace kvl::repository {
namespace nb = nanobind;

struct MemoryRepository {};
using RepoClass = nb::class_<MemoryRepository>;

// The repository module itself, for module flags read at each use
// (TOON_AVAILABLE, _TOON_FALLBACK_WARNED, ...).
nb::module_ this_module();

// Each concern binds its own methods and module names.
void bind_store(nb::module_ &m, RepoClass &cls);    // construction, saving, graph lifecycle, supersede, listing, deletion
void bind_outputs(nb::module_ &m, RepoClass &cls);  // subgraph cache, statistics, context formatting, export, backfill
void bind_search(nb::module_ &m, RepoClass &cls);   // search entry, graph/embedding/hybrid/tag/entity search, diversity

}  // namespace kvl::repository
