// search and search_paginated: scoping, validity at an instant, the choice of
// retrieval method and paging.
#include "memory/repository/search.hpp"
#include "common/pyimport.hpp"
#include "common/json_copy.hpp"
#include "memory/repository/query_vectors.hpp"
#include "memory/repository/store.hpp"

#include <algorithm>
#include <optional>

namespace kvl::repository {

bool record_has_embedding(nb::handle record);  // diversity.cpp

// The package's validity predicate as the module bound it at load; while the
// module still holds it, its known rule lets unbounded records skip the call.
static nb::object *g_builtin_is_valid_at = nullptr;

// A float-or-None parameter: any real number, else the argument TypeError.
static nb::object optional_float_arg(nb::handle obj, const char *name) {
    if (obj.is_none()) return nb::none();
    PyObject *o = obj.ptr();
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    bool number = PyFloat_Check(o) || PyLong_Check(o) || (nm && (nm->nb_float || nm->nb_index));
    if (!number || PyUnicode_Check(o) || PyBytes_Check(o)) raise_arg_type(name, "float", obj);
    return nb::float_(float_arg(obj));
}

static nb::object optional_int_arg(nb::handle obj, const char *name) {
    if (obj.is_none()) return nb::none();
    return int_arg_object(obj, name);
}

static bool is_negative(nb::handle number) {
    int r = PyObject_RichCompareBool(number.ptr(), nb::int_(0).ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Backends hand a negative count straight to FAISS or SQL LIMIT; refuse it here.
static void refuse_negative_limit(nb::handle limit, const char *name) {
    if (limit.is_none() || !is_negative(limit)) return;
    PyErr_Format(PyExc_ValueError, "%s must be zero or a positive integer, got %S", name, limit.ptr());
    throw nb::python_error();
}

static nb::object parse_as_of(nb::handle as_of) {
    static KeptImport datetime_type("datetime", "datetime");
    if (as_of.is_none()) return nb::none();
    if (PyUnicode_Check(as_of.ptr())) return datetime_type.get().attr("fromisoformat")(as_of);
    int is_dt = PyObject_IsInstance(as_of.ptr(), datetime_type.get().ptr());
    if (is_dt < 0) throw nb::python_error();
    if (is_dt) return nb::borrow(as_of);
    PyErr_Format(PyExc_TypeError, "as_of must be an ISO string or datetime, got %R", (PyObject *)Py_TYPE(as_of.ptr()));
    throw nb::python_error();
}

static bool method_is(nb::handle method, const char *name) { return PyUnicode_EqualToUTF8(method.ptr(), name); }

static void require_embeddings_for(nb::handle self, nb::handle method) {
    bool vector_method = method_is(method, "embedding") || method_is(method, "hybrid");
    if (!vector_method || has_embedding_provider(self)) return;
    PyErr_Format(PyExc_ValueError,
                 "search method %R requires embeddings, but this repository has no embedding provider "
                 "(enable_embeddings=False). Configure an OpenAI/Azure/Google credential or "
                 "KORVEL_EMBEDDING_PROVIDER=local, or search with method='graph'.",
                 method.ptr());
    throw nb::python_error();
}

// Records that name no end of validity are valid when no instant is asked.
static bool is_valid(nb::handle is_valid_at, nb::handle record, nb::handle as_of_dt) {
    if (as_of_dt.is_none() && is_valid_at.is(*g_builtin_is_valid_at) && PyDict_CheckExact(record.ptr()) &&
        !truthy(record_field(record, Field::valid_until)))
        return true;
    return truthy(is_valid_at(record, as_of_dt));
}

static nb::set id_set(nb::handle records) {
    nb::set ids;
    for (nb::handle r : records) ids.add(record_id(r));
    return ids;
}

// The main graph learns only this repository's own writes. When the records
// just read name ids the graph lacks (or, unscoped, the graph holds ids no
// longer stored), another process changed the store: rebuild before scoring.
// A graph not built yet is left unbuilt: the graph method answers without it.
static void refresh_stale_graph(nb::handle self, nb::handle read, bool scoped) {
    if (truthy(self.attr("_graph_dirty"))) return;
    nb::object nodes = self.attr("_conceptgraph").attr("nodes");
    Py_ssize_t n_nodes = PyObject_Length(nodes.ptr());
    if (n_nodes < 0) throw nb::python_error();
    Py_ssize_t n_read = PyList_GET_SIZE(read.ptr());
    bool stale = !scoped && n_nodes > n_read;
    for (Py_ssize_t i = 0; i < n_read && !stale; ++i) {
        nb::object id = record_field(nb::handle(PyList_GET_ITEM(read.ptr(), i)), Field::id);
        if (!id.is_none() && !contains(nodes, id)) stale = true;
    }
    // Every id read is a node; with fewer nodes than records only repeated
    // ids can explain the difference.
    if (!stale && !scoped && n_nodes < n_read) {
        nb::set ids;
        for (nb::handle r : read) {
            nb::object id = record_field(r, Field::id);
            if (!id.is_none()) ids.add(id);
        }
        stale = (Py_ssize_t)nb::len(ids) != n_nodes;
    }
    if (stale) self.attr("_graph_dirty") = true;
}

// Over a backend that lends its records, every hit carries a copy of the
// record from the read the allow-list came from: the graph and the backend's
// vector search read the store on their own, and a record another writer
// changed or moved since that read must not come back in its new state.
// A hit whose record the read does not hold is left out.
static nb::object anchor_to_read(nb::handle hits, nb::handle read) {
    nb::str memoria_key("memoria");
    auto hit_record = [&](nb::handle hit) -> nb::object {
        if (!PyDict_CheckExact(hit.ptr())) return nb::object();
        PyObject *record = PyDict_GetItemWithError(hit.ptr(), memoria_key.ptr());
        if (!record && PyErr_Occurred()) throw nb::python_error();
        return record ? nb::borrow(record) : nb::object();
    };
    nb::dict wanted;  // hit id -> the read's record
    for (nb::handle hit : hits)
        if (nb::object record = hit_record(hit); record.is_valid())
            wanted[record_field(record, Field::id)] = nb::none();
    for (nb::handle record : read) {
        nb::object id = record_field(record, Field::id);
        int held = PyDict_Contains(wanted.ptr(), id.ptr());
        if (held < 0) throw nb::python_error();
        if (held) wanted[id] = record;
    }
    nb::list kept;
    for (nb::handle hit : hits) {
        nb::object record = hit_record(hit);
        if (record.is_valid()) {
            nb::object current = wanted[record_field(record, Field::id)];
            if (current.is_none()) continue;
            if (PyDict_SetItem(hit.ptr(), memoria_key.ptr(), json::deep_copy(current).ptr()) < 0)
                throw nb::python_error();
        }
        kept.append(hit);
    }
    return kept;
}

// A search's read of its scope: the records, those valid at its instant and
// the allow-list they give.
struct ScopeRead {
    ScanRecords scan;
    nb::list memories;
    nb::object allowed_ids;
    nb::object changes;  // the backend's count of changes when it was read
};

static nb::object search_locked(nb::handle self, nb::handle query, nb::handle method, nb::object limit,
                                nb::object threshold, nb::handle user_id, nb::handle session_id,
                                nb::handle tenant_id, double diversity, nb::handle as_of_dt,
                                std::optional<ScopeRead> &kept, bool read_only);

static nb::object search(nb::handle self, nb::handle query, nb::handle method, nb::handle limit_in,
                         nb::handle threshold_in, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                         nb::handle diversity_in, nb::handle as_of) {
    require_str(query, "query");
    require_str(method, "method");
    nb::object limit = optional_int_arg(limit_in, "limit");
    nb::object threshold = optional_float_arg(threshold_in, "threshold");
    check_scope(user_id, session_id, tenant_id);
    double diversity = float_arg(diversity_in);
    refuse_negative_limit(limit, "limit");

    nb::object as_of_dt = parse_as_of(as_of);
    require_embeddings_for(self, method);
    // A blank query has nothing to embed: it finds nothing, as a blank graph
    // or tag query does, instead of failing as if the provider had.
    bool vector_method = method_is(method, "embedding") || method_is(method, "hybrid");
    if (vector_method && is_blank_text(query)) return nb::list();

    // The store is read under the lock, the provider asked without it. The
    // scope is read first: where nothing in it can match, the search answers
    // with no provider call (the prompt hook searches at every prompt, often
    // an empty store). The read serves the attempt after the call while the
    // store has not changed meanwhile.
    SearchVectors vectors(self);
    std::optional<ScopeRead> kept;
    auto attempt = [&](bool read_only) {
        return vectors.run_locked([&] {
            return search_locked(self, query, method, limit, threshold, user_id, session_id, tenant_id, diversity,
                                 as_of_dt, kept, read_only);
        });
    };
    bool profile_wanted = !vector_method && !method_is(method, "tags") && !method_is(method, "entities") &&
                          has_embedding_provider(self) && !query_profile_cached(self, query);
    if (vector_method || profile_wanted) {
        if (nb::object answer = attempt(true); answer.is_valid()) return answer;
        vectors.prepare(vector_method ? QueryVector::strict : QueryVector::profile, query);
    }
    return attempt(false);
}

static ScopeRead read_scope(nb::handle self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                            nb::handle as_of_dt) {
    bool scoped = !user_id.is_none() || !session_id.is_none() || !tenant_id.is_none();
    ScanRecords scan = scan_records(self, user_id, session_id, tenant_id);
    nb::object changes = backend_changes(self);
    nb::list read = scan.records;
    Py_ssize_t n_read = PyList_GET_SIZE(read.ptr());
    if (n_read == 0) return {scan, read, nb::none(), changes};

    nb::object allowed_ids = scoped ? nb::object(id_set(read)) : nb::none();
    nb::object is_valid_at = module_attr("_is_valid_at");
    nb::set valid_ids;
    for (Py_ssize_t i = 0; i < n_read; ++i) {
        nb::handle r(PyList_GET_ITEM(read.ptr(), i));
        if (is_valid(is_valid_at, r, as_of_dt)) valid_ids.add(record_id(r));
    }
    nb::list memories = read;
    if ((Py_ssize_t)nb::len(valid_ids) < n_read) {
        if (allowed_ids.is_none()) allowed_ids = valid_ids;
        else allowed_ids = nb::steal(PyNumber_And(allowed_ids.ptr(), valid_ids.ptr()));
        if (!allowed_ids.is_valid()) throw nb::python_error();
        memories = nb::list();
        for (nb::handle r : read)
            if (contains(valid_ids, record_field(r, Field::id))) memories.append(r);
    }
    return {scan, memories, allowed_ids, changes};
}

// An attempt after one that ended for a query vector reads the scope again
// only when the store changed meanwhile: a backend that counts its changes,
// and takes in other processes' first, tells. Over the memory file that is
// one look at the file; another backend's look lists the whole store, every
// tenant's records, so a scoped search reads its scope again instead.
static bool read_still_current(nb::handle self, const ScopeRead &kept, bool scoped) {
    if (kept.changes.is_none()) return false;
    if (scoped) {
        int file = PyObject_IsInstance(self.attr("_backend").ptr(), module_attr("FileStorageBackend").ptr());
        if (file < 0) throw nb::python_error();
        if (!file) return false;
    }
    backend_generation(self.attr("_backend"), true);
    return backend_changes(self).equal(kept.changes);
}

static nb::object search_locked(nb::handle self, nb::handle query, nb::handle method, nb::object limit,
                                nb::object threshold, nb::handle user_id, nb::handle session_id,
                                nb::handle tenant_id, double diversity, nb::handle as_of_dt,
                                std::optional<ScopeRead> &kept, bool read_only) {
    if (!truthy(limit)) limit = self.attr("memory_limit");
    if (!limit.is_none()) limit = int_arg_object(limit, "memory_limit");
    refuse_negative_limit(limit, "memory_limit");
    if (!truthy(threshold)) threshold = self.attr("threshold");
    if (!threshold.is_none()) threshold = nb::float_(float_arg(threshold));

    bool scoped = !user_id.is_none() || !session_id.is_none() || !tenant_id.is_none();
    if (!kept || !read_still_current(self, *kept, scoped)) kept = read_scope(self, user_id, session_id, tenant_id, as_of_dt);
    ScanRecords &scan = kept->scan;
    nb::list read = scan.records;
    if (PyList_GET_SIZE(read.ptr()) == 0) return nb::list();
    nb::list memories = kept->memories;
    // Only the read was asked for, to learn whether the provider is needed:
    // with nothing in the scope valid at the instant, nothing can match.
    if (read_only) return PyList_GET_SIZE(memories.ptr()) == 0 ? nb::object(nb::list()) : nb::object();
    nb::object allowed_ids = kept->allowed_ids;

    bool use_mmr = diversity > 0.0;
    if (use_mmr) {
        bool any_vector = false;
        for (nb::handle r : memories)
            if ((any_vector = record_has_embedding(r))) break;
        if (!any_vector) {
            module_attr("_warn_mmr_no_embeddings_once")();
            use_mmr = false;
        }
    }
    nb::object fetch_limit = limit;
    if (use_mmr) {
        nb::object widened = nb::int_(4) * limit;
        int smaller = PyObject_RichCompareBool(widened.ptr(), nb::int_(20).ptr(), Py_LT);
        if (smaller < 0) throw nb::python_error();
        fetch_limit = smaller ? nb::object(nb::int_(20)) : widened;
    }

    // Tags and entities compare no vectors.
    if (!method_is(method, "tags") && !method_is(method, "entities"))
        notice_stale_vectors(self, read, scoped ? nb::handle() : nb::handle(read));

    nb::object results;
    bool field_or_hybrid = method_is(method, "tags") || method_is(method, "entities") || method_is(method, "hybrid");
    if (method_is(method, "embedding")) {
        results = self.attr("_embedding_search")(query, threshold, fetch_limit, nb::arg("allowed_ids") = allowed_ids,
                                                 nb::arg("strict") = true);
    } else if (field_or_hybrid) {
        const char *fn = method_is(method, "tags")       ? "_tag_search"
                         : method_is(method, "entities") ? "_entity_search"
                                                         : "_hybrid_search";
        results = self.attr(fn)(query, threshold, fetch_limit, nb::arg("allowed_ids") = allowed_ids,
                                nb::arg("memories") = memories);
    } else {
        refresh_stale_graph(self, read, scoped);
        results = self.attr("_graph_search")(query, threshold, fetch_limit, nb::arg("allowed_ids") = allowed_ids);
    }
    check_list_result(results);
    if (scan.lent) results = anchor_to_read(results, read);
    if (use_mmr) results = module_attr("_mmr_select")(results, limit, nb::float_(diversity));
    return results;
}

static nb::dict search_paginated(nb::handle self, nb::handle query, nb::handle page_in, nb::handle page_size_in,
                                 nb::handle method, nb::handle threshold_in, nb::handle user_id,
                                 nb::handle session_id, nb::handle tenant_id, nb::handle as_of) {
    require_str(query, "query");
    nb::object page_obj = int_arg_object(page_in, "page");
    nb::object page_size_obj = int_arg_object(page_size_in, "page_size");
    require_str(method, "method");
    nb::object threshold = optional_float_arg(threshold_in, "threshold");
    check_scope(user_id, session_id, tenant_id);
    Py_ssize_t page_size = int_arg_saturating(page_size_obj, "page_size");
    if (page_size < 1) {
        PyErr_Format(PyExc_ValueError, "page_size must be at least 1, got %S", page_size_obj.ptr());
        throw nb::python_error();
    }

    nb::object count = self.attr("count_memories")(nb::arg("user_id") = user_id, nb::arg("session_id") = session_id,
                                                   nb::arg("tenant_id") = tenant_id);
    nb::object limit = truthy(count) ? count : nb::object(nb::int_(1));
    nb::object all_results =
        self.attr("search")(query, nb::arg("method") = method, nb::arg("limit") = limit,
                            nb::arg("threshold") = threshold, nb::arg("user_id") = user_id,
                            nb::arg("session_id") = session_id, nb::arg("tenant_id") = tenant_id,
                            nb::arg("as_of") = as_of);
    Py_ssize_t total = PyObject_Length(all_results.ptr());
    if (total < 0) throw nb::python_error();
    // (total + page_size - 1) // page_size without overflow for huge sizes.
    Py_ssize_t total_pages = std::max<Py_ssize_t>(1, total / page_size + (total % page_size != 0));
    Py_ssize_t page = std::max<Py_ssize_t>(1, std::min(int_arg_saturating(page_obj, "page"), total_pages));
    Py_ssize_t start = (page - 1) * page_size;
    Py_ssize_t end = page_size > PY_SSIZE_T_MAX - start ? PY_SSIZE_T_MAX : start + page_size;
    PyObject *cut = PySequence_GetSlice(all_results.ptr(), start, end);
    if (!cut) throw nb::python_error();

    nb::dict out;
    out["results"] = nb::steal(cut);
    out["page"] = nb::int_(page);
    out["page_size"] = page_size_obj;
    out["total"] = nb::int_(total);
    out["total_pages"] = nb::int_(total_pages);
    return out;
}

void bind_search_entry(RepoClass &cls) {
    g_builtin_is_valid_at = new nb::object(module_attr("_is_valid_at"));
    cls.def("search", &search, nb::arg("query").none(), nb::arg("method").none() = "graph",
            nb::arg("limit").none() = nb::none(), nb::arg("threshold").none() = nb::none(),
            nb::arg("user_id").none() = nb::none(), nb::arg("session_id").none() = nb::none(),
            nb::arg("tenant_id").none() = nb::none(), nb::arg("diversity").none() = 0.0,
            nb::arg("as_of").none() = nb::none(),
            "Memories relevant to the query within the scope and at the instant, best first.");
    cls.def("search_paginated", &search_paginated, nb::arg("query").none(), nb::arg("page").none() = 1,
            nb::arg("page_size").none() = 10, nb::arg("method").none() = "graph",
            nb::arg("threshold").none() = nb::none(), nb::arg("user_id").none() = nb::none(),
            nb::arg("session_id").none() = nb::none(), nb::arg("tenant_id").none() = nb::none(),
            nb::arg("as_of").none() = nb::none(), "One page of a search sized to the whole scope.");
}

}  // namespace kvl::repository
