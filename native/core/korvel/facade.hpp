#pragma once
// Korvel: the library's one object over a memory repository and a knowledge
// agent. The class is native; its parts (`config`, `_repository`, `_agent`)
// are ordinary instance attributes, and the facade reaches its own methods,
// its repository and its agent through attribute lookup at each call, so
// subclasses and replaced parts take effect.
#include <nanobind/nanobind.h>

#include "common/args.hpp"
#include "common/log.hpp"
#include "common/pyvalue.hpp"

namespace kvl::facade {
namespace nb = nanobind;

struct Korvel {};
using FacadeClass = nb::class_<Korvel>;

// The logger "korvel.core.korvel".
const Logger &logger();

// Attributes of this module (MemoryConfig, KnowledgeAgent, MemoryRepository,
// apply_source_origin, run_sync, ...) and of the repository module
// (_match_tenant, PRIVATE_FIELDS), looked up at each use so they can be
// replaced at run time.
nb::object module_attr(const char *name);
void set_modules(nb::handle facade_module, nb::handle repository_module);
nb::object repository_module_attr(const char *name);

// Configuration settings read at the moment of use.
nb::object config(nb::handle self);
// `tenant_id` when given (any text, the empty one included), else the
// configuration's `tenant_id`, which must be text or None.
nb::object tenant_or_default(nb::handle self, nb::handle tenant_id);
// `method` when it is non-empty text, else the configuration's
// `background_memory_method`, which must be text or None.
nb::object method_or_default(nb::handle self, nb::handle method);

// Scope arguments: each exactly text or None.
void check_scope(nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
// A `limit` argument converted to an int (None only when allowed).
nb::object limit_arg(nb::handle limit, bool allow_none);
// Exact-type result tests ("Expected list, got ..."); None passes.
nb::object exact_list_result(nb::object value);
nb::object exact_dict_result(nb::object value);
nb::object text_result(nb::object value);

// Each concern binds its own methods.
void bind_construction(FacadeClass &cls);
void bind_memory_operations(FacadeClass &cls);
void bind_search(FacadeClass &cls);
void bind_top_memories(FacadeClass &cls);
void bind_chat(FacadeClass &cls);
void bind_conversation(FacadeClass &cls);

}  // namespace kvl::facade
