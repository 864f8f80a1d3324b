// Supersede suggestions: after a save, the live memories of the same tenant
// that share enough entities with the new one. Only advice, from data in
// hand: no vectors, nothing stored or changed.
#include "toolserver/toolserver.hpp"

#include "common/pylock.hpp"
#include "common/pyseq.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace kvl::toolserver {

static nb::object supersede_min_shared() {
    nb::object fallback = module_attr("_SUPERSEDE_MIN_SHARED_ENTITIES");
    nb::object text = env_get("KORVEL_SUPERSEDE_MIN_ENTITIES");
    if (text.is_none()) return fallback;
    text = text.attr("strip")();
    if (!truthy(text)) return fallback;
    PyObject *parsed = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!parsed) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return fallback;
    }
    nb::object value = nb::steal(parsed);
    return value > nb::int_(0) ? value : fallback;
}

// The distinct truthy entities of a record.
static nb::object entity_set(nb::handle entities) {
    nb::object set = nb::steal(PySet_New(nullptr));
    if (!set.is_valid()) throw nb::python_error();
    if (!truthy(entities)) return set;
    for (nb::handle entity : entities)
        if (truthy(entity) && PySet_Add(set.ptr(), entity.ptr()) < 0) throw nb::python_error();
    return set;
}

// Whether `list_memories` is MemoryRepository's own listing bound to `repo`
// (not a replacement on a subclass or on the instance).
static bool is_repository_listing(nb::handle repo, nb::handle list_memories) {
    nb::object module = nb::steal(PyImport_GetModule(interned("korvel.memory.repository")));
    if (!module.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object own = module.attr("MemoryRepository").attr("list_memories");
    return nb::getattr(list_memories, "__self__", nb::none()).is(repo) &&
           nb::getattr(list_memories, "__func__", nb::none()).is(own);
}

// A key of a listed record: whatever a store lists may be no record at all,
// which raises the TypeError naming its type.
static nb::object stored(nb::handle record, const char *key, nb::handle fallback = nb::none()) {
    return record_value(record, interned(key), fallback);
}

struct Candidate {
    nb::object record;
    nb::object shared;
};

static nb::dict suggestion(const Candidate &candidate) {
    nb::list shared = nb::steal<nb::list>(PySequence_List(candidate.shared.ptr()));
    if (!shared.is_valid() || PyList_Sort(shared.ptr()) < 0) throw nb::python_error();
    nb::dict out;
    out[interned("id")] = stored(candidate.record, "id");
    out[interned("summary")] = stored(candidate.record, "summary", nb::str(""));
    out[interned("shared_entities")] = shared;
    out[interned("created_at")] = stored(candidate.record, "created_at");
    return out;
}

static nb::list supersede_candidates(nb::handle repo, nb::handle saved) {
    require_dict(saved, "saved");
    nb::object wanted = entity_set(mapping_get(saved, "entities"));
    Py_ssize_t min_shared = int_arg_saturating(module_attr("_supersede_min_shared")(), "_supersede_min_shared");
    nb::list out;
    if (PySet_GET_SIZE(wanted.ptr()) < min_shared) return out;
    PyObject *lister = PyObject_GetAttrString(repo.ptr(), "list_memories");
    if (!lister) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return out;
    }
    nb::object list_memories = nb::steal(lister);
    if (!PyCallable_Check(list_memories.ptr())) return out;
    nb::object saved_id = mapping_get(saved, "id");
    nb::object tenant = mapping_get(saved, "tenant_id");

    // The repository's listing copies and sorts every record of the tenant on
    // every save. The scan only reads, and its final sort includes the
    // listing's own order key (stable over store order), so for the
    // repository itself the stored records are read in place, under its lock
    // as the listing would, to the same result.
    std::optional<PyLockGuard> hold;
    nb::object listed;
    bool in_place = is_repository_listing(repo, list_memories);
    if (in_place) {
        hold.emplace(repo.attr("_lock"));
        // A backend that keeps its records (PostgreSQL) lends the tenant's
        // alone, read from the tenant's rows.
        nb::object backend = repo.attr("_backend");
        if (PyUnicode_CheckExact(tenant.ptr()) && nb::hasattr(backend, "_shared_records"))
            listed = backend.attr("_shared_records")(nb::arg("tenant_id") = tenant);
        else
            listed = repo.attr("memories");
    } else {
        listed = list_memories(nb::arg("tenant_id") = tenant, nb::arg("limit") = 0);
    }

    std::vector<Candidate> kept;
    nb::list order_keys;  // (shared entities, created_at when truthy else "") of each candidate
    nb::str no_time("");
    for (nb::handle record : listed) {
        if (in_place && !tenant.is_none()) {
            int other = PyObject_RichCompareBool(stored(record, "tenant_id").ptr(), tenant.ptr(), Py_NE);
            if (other < 0) throw nb::python_error();
            if (other) continue;
        }
        nb::object id = stored(record, "id");
        int same = PyObject_RichCompareBool(id.ptr(), saved_id.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (same || truthy(stored(record, "superseded_by"))) continue;
        nb::object entities = stored(record, "entities");
        if (!truthy(entities)) continue;
        nb::object shared;
        for (nb::handle entity : entities) {
            int found = PySet_Contains(wanted.ptr(), entity.ptr());
            if (found < 0) throw nb::python_error();
            if (!found) continue;
            if (!shared.is_valid()) shared = nb::steal(PySet_New(nullptr));
            if (!shared.is_valid() || PySet_Add(shared.ptr(), entity.ptr()) < 0) throw nb::python_error();
        }
        Py_ssize_t count = shared.is_valid() ? PySet_GET_SIZE(shared.ptr()) : 0;
        if (count < min_shared || count == 0) continue;
        nb::object created = stored(record, "created_at");
        kept.push_back({nb::borrow(record), shared});
        order_keys.append(nb::make_tuple(count, truthy(created) ? created : nb::object(no_time)));
    }
    // Most shared entities first, then newest first (timestamps compare as
    // text); equal pairs keep the listing order.
    std::vector<Py_ssize_t> order = descending_order(order_keys);
    Py_ssize_t limit = int_arg_saturating(module_attr("_SUPERSEDE_MAX_CANDIDATES"), "_SUPERSEDE_MAX_CANDIDATES");
    for (Py_ssize_t i = 0; i < (Py_ssize_t)order.size() && i < limit; ++i) out.append(suggestion(kept[(size_t)order[i]]));
    return out;
}

void bind_suggestions(nb::module_ &m) {
    m.def("_supersede_min_shared", &supersede_min_shared,
          "Entities a memory must share with a new one to be suggested (KORVEL_SUPERSEDE_MIN_ENTITIES, else 2).");
    m.def("supersede_candidates", &supersede_candidates, nb::arg("repo").none(), nb::arg("saved").none(),
          "Up to three live memories of the saved record's tenant that share the most entities with it, "
          "newest first among equals: [{'id', 'summary', 'shared_entities', 'created_at'}].");
}

}  // namespace kvl::toolserver
