// The logic of the memory tools as plain functions over an explicit store:
// no framework, no request claims, no tenant policy (the tools apply it one
// layer up), so hooks and scripts use the same code as the server.
#include "toolserver/toolserver.hpp"
#include "common/pyimport.hpp"

#include "common/log.hpp"
#include "common/pyfloat.hpp"
#include "common/pylock.hpp"
#include "common/signal_wait.hpp"

#include <optional>

namespace kvl::toolserver {

static nb::object effective_tenant(nb::handle tenant_id) {
    if (truthy(tenant_id)) return nb::borrow(tenant_id);
    return module_attr("_default_tenant")();
}

nb::dict public_copy(nb::handle record) {
    require_dict(record, "record");
    nb::dict copy = nb::steal<nb::dict>(PyDict_Copy(record.ptr()));
    if (!copy.is_valid()) throw nb::python_error();
    nb::object private_fields = module_attr("_PRIVATE_FIELDS");
    for (nb::handle name : private_fields)
        if (PyDict_Pop(copy.ptr(), name.ptr(), nullptr) < 0) throw nb::python_error();
    return copy;
}

// A validity bound must name an instant, read as `as_of` is read (ISO 8601;
// naive is local time, an offset is honoured). The store would take a
// malformed bound as open: "next friday" would never expire.
static nb::object bound_instant(nb::handle text, const char *name) {
    static KeptImport datetime("datetime", "datetime");
    nb::object moment;
    try {
        moment = datetime.get().attr("fromisoformat")(text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        nb::str message = nb::str("{} must be an ISO 8601 date-time, got {}").format(name, quoted(text));
        raise_from(PyExc_ValueError, message, e.value());
    }
    // Compared exactly as the store's validity test compares bounds.
    static KeptImport to_micros("korvel.memory.backends.base", "_datetime_micros");
    return to_micros.get()(moment);
}

static void check_validity_window(nb::handle valid_from, nb::handle valid_until) {
    nb::object start = truthy(valid_from) ? bound_instant(valid_from, "valid_from") : nb::none();
    nb::object end = truthy(valid_until) ? bound_instant(valid_until, "valid_until") : nb::none();
    if (start.is_none() || end.is_none() || end > start) return;
    nb::str message = nb::str("valid_until {} must be later than valid_from {}").format(quoted(valid_until),
                                                                                         quoted(valid_from));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

// One lock per store held across the quota count and the save, so that
// concurrent saves of this process cannot all pass the count before any of
// them is stored (and a store without its own exclusive hold is covered).
static nb::object quota_lock(nb::handle repo) {
    static KeptObject locks, unreferenceable_stores;
    static KeptImport lock_type("threading", "Lock");
    nb::handle by_store = locks.get([] { return import_from("weakref", "WeakKeyDictionary")(); });
    try {
        nb::object lock = by_store.attr("get")(repo);
        if (!lock.is_none()) return lock;
        return by_store.attr("setdefault")(repo, lock_type.get()());
    } catch (nb::python_error &e) {
        // A store that takes no weak reference shares one lock with its kind.
        if (!e.matches(PyExc_TypeError)) throw;
        return nb::borrow(unreferenceable_stores.get([] { return lock_type.get()(); }));
    }
}

static void check_quota(nb::handle repo, nb::handle tenant, nb::handle quota) {
    // A count of no number (None, a text, NaN) would compare as "under the
    // quota" or fail with words about operators: it is read as the integer it
    // is declared to be.
    nb::object count = int_result(repo.attr("count_memories")(nb::arg("tenant_id") = tenant));
    if (!(count >= quota)) return;
    // Without a tenant the count spans every tenant's memories: the quota
    // then holds for the whole store.
    nb::str holder = tenant.is_none() ? nb::str("the store (a save without a tenant counts every memory)")
                                      : nb::str("tenant {}").format(quoted(tenant));
    nb::str message = nb::str("{} reached its memory quota ({}/{}). Delete memories or raise "
                              "KORVEL_MAX_MEMORIES_PER_TENANT.")
                          .format(holder, count, quota);
    PyErr_SetObject(module_attr("QuotaExceeded").ptr(), message.ptr());
    throw nb::python_error();
}

// A tool call's write passes the write gate of the server whose request it
// serves, which the server closes once its stop's grace is over: the call
// then fails before it writes anything, while a write that passed it is
// awaited and answered. Elsewhere (the standard streams, a script) there is
// no gate.
class GatedWrite {
  public:
    GatedWrite() = default;
    GatedWrite(const GatedWrite &) = delete;
    GatedWrite &operator=(const GatedWrite &) = delete;
    void enter() {
        nb::object gate = request_context("_WRITE_GATE");
        if (gate.is_none()) return;
        gate.attr("enter")();
        gate_ = gate;
    }
    ~GatedWrite() {
        if (gate_.is_valid()) call_in_cleanup(gate_, "leave");
    }

  private:
    nb::object gate_;
};

// A store that reports a save as not done (the repository logs the reason
// and answers false) fails the call with that reason: the caller must not
// take an unsaved memory for a stored one.
[[noreturn]] static void report_unsaved(nb::handle repo, nb::handle record) {
    nb::object reason = nb::none();
    if (nb::hasattr(repo, "_last_save_error")) reason = repo.attr("_last_save_error")();
    // Only an exception is the reason raised; anything else a store keeps
    // there (a text, a class) leaves the plain failure below.
    if (PyExceptionInstance_Check(reason.ptr())) {
        PyErr_SetObject((PyObject *)Py_TYPE(reason.ptr()), reason.ptr());
        throw nb::python_error();
    }
    nb::str message = nb::str("the store did not save memory {}").format(quoted(mapping_get(record, "id")));
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw nb::python_error();
}

static void set_if_truthy(nb::dict &target, const char *key, nb::handle value) {
    if (truthy(value)) target[interned(key)] = value;
}

static nb::object list_or_new(nb::handle value) {
    if (!value.is_none() && PyList_GET_SIZE(value.ptr()) > 0) return nb::borrow(value);
    return nb::list();
}

nb::object save_memory(nb::handle repo, nb::handle summary, nb::handle tags, nb::handle entities,
                       nb::handle key_points, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                       nb::handle valid_from, nb::handle valid_until, nb::handle origin, nb::handle author) {
    require_str(summary, "summary");
    require_list(tags, "tags", true);
    require_list(entities, "entities", true);
    require_list(key_points, "key_points", true);
    const std::pair<const char *, nb::handle> texts[] = {
        {"user_id", user_id},       {"session_id", session_id},   {"tenant_id", tenant_id}, {"valid_from", valid_from},
        {"valid_until", valid_until}, {"origin", origin}, {"author", author}};
    for (const auto &[name, value] : texts) require_str(value, name, true);
    check_validity_window(valid_from, valid_until);

    nb::dict record;
    record[interned("summary")] = summary;
    record[interned("tags")] = list_or_new(tags);
    record[interned("entities")] = list_or_new(entities);
    record[interned("key_points")] = list_or_new(key_points);
    set_if_truthy(record, "user_id", user_id);
    if (truthy(session_id) || truthy(origin) || truthy(author)) {
        nb::dict source;
        set_if_truthy(source, "session_id", session_id);
        set_if_truthy(source, "origin", origin);
        set_if_truthy(source, "author", author);
        record[interned("source")] = source;
    }
    nb::object tenant = effective_tenant(tenant_id);
    set_if_truthy(record, "tenant_id", tenant);

    nb::object saved;
    nb::object quota = module_attr("_max_memories_per_tenant")();
    bool limited = quota > nb::int_(0);
    GatedWrite write;
    // Set once the quota and the gate let the save through, so a refused one never carries them.
    auto pass = [&] {
        if (limited) check_quota(repo, tenant, quota);
        write.enter();
        set_if_truthy(record, "valid_from", valid_from);
        set_if_truthy(record, "valid_until", valid_until);
    };
    // A tenant already at its quota is refused before any provider request.
    if (limited) check_quota(repo, tenant, quota);
    if (nb::hasattr(repo, "_save_exclusive")) {
        // Other processes save to the same store: the count holds only when
        // it is made again, and the record written, under one hold of the
        // store across processes; the gate is passed there too, right before
        // the write. The store computes the vectors before the hold and with
        // no lock held, so concurrent saves make their provider requests at
        // the same time.
        saved = repo.attr("_save_exclusive")(record, nb::cpp_function(pass));
    } else {
        // A store without that hold: this process's quota saves count and
        // store in turn.
        std::optional<PyLockGuard> counting;
        if (limited) counting.emplace(quota_lock(repo));
        pass();
        saved = repo.attr("save")(record);
    }

    if (!truthy(saved)) report_unsaved(repo, record);

    nb::dict result;
    result[interned("saved")] = saved;
    result[interned("id")] = mapping_get(record, "id");
    // The suggestions are advice: the memory is stored whatever happens to
    // them, and a failed call would make a retrying client store it twice.
    // An interrupt or a signal handler's exception still ends the call, saying
    // that the memory stands.
    try {
        nb::object suggestions = module_attr("supersede_candidates")(repo, record);
        if (truthy(suggestions)) result[interned("possible_supersedes")] = suggestions;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) || raised_by_signal_handler(e.value().ptr())) {
            nb::str note = nb::str("save_memory had saved the memory {!r} before this exception, and it stands")
                               .format(result[interned("id")]);
            nb::object added = nb::steal(PyObject_CallMethod(e.value().ptr(), "add_note", "O", note.ptr()));
            if (!added.is_valid()) PyErr_Clear();  // an exception without notes goes as it is
            throw;
        }
        static const Logger log("korvel.toolserver");
        log.warning("Supersede suggestions failed after saving memory %s: %r", result[interned("id")], e.value());
    }
    return result;
}

static nb::object relevance(nb::handle similarity) {
    if (PyFloat_CheckExact(similarity.ptr()))
        return nb::float_(py_round(PyFloat_AS_DOUBLE(similarity.ptr()), 4));
    static KeptImport round("builtins", "round");
    return round.get()(similarity, 4);
}

nb::object search_memory(nb::handle repo, nb::handle query, nb::handle method, nb::handle limit, nb::handle as_of,
                         nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    require_str(query, "query");
    require_str(method, "method");
    nb::object limit_value = limit.is_none() ? nb::none() : int_arg_object(limit, "limit");
    require_str(as_of, "as_of", true);
    require_str(user_id, "user_id", true);
    require_str(session_id, "session_id", true);
    require_str(tenant_id, "tenant_id", true);
    load_store_modules();
    nb::object hits = repo.attr("search")(query, nb::arg("method") = method, nb::arg("limit") = limit_value,
                                          nb::arg("as_of") = as_of, nb::arg("user_id") = user_id,
                                          nb::arg("session_id") = session_id,
                                          nb::arg("tenant_id") = effective_tenant(tenant_id));
    nb::list entries;
    for (nb::handle hit : hits) {
        if (!PyDict_Check(hit.ptr())) {
            PyErr_Format(PyExc_TypeError, "search hit must be a dict, not %.200s", Py_TYPE(hit.ptr())->tp_name);
            throw nb::python_error();
        }
        nb::dict entry = public_copy(hit[interned("memoria")]);
        entry[interned("relevance")] = relevance(hit[interned("similaridade")]);
        entries.append(entry);
    }
    return entries;
}

nb::object supersede_memory(nb::handle repo, nb::handle old_id, nb::handle new_id, nb::handle valid_until) {
    require_str(old_id, "old_id");
    require_str(new_id, "new_id");
    require_str(valid_until, "valid_until", true);
    if (truthy(valid_until)) bound_instant(valid_until, "valid_until");
    nb::dict result;
    GatedWrite write;
    write.enter();
    result[interned("superseded")] = repo.attr("supersede")(old_id, new_id, nb::arg("valid_until") = valid_until);
    return result;
}

static nb::object get_memory(nb::handle repo, nb::handle memory_id) {
    require_str(memory_id, "memory_id");
    nb::object record = repo.attr("get_memory_detail")(memory_id);
    if (!truthy(record)) return nb::none();
    if (!PyDict_Check(record.ptr())) raise_result_type("dict", record);
    return public_copy(record);
}

nb::object memory_stats(nb::handle repo, nb::handle tenant_id, nb::handle include_superseded) {
    require_str(tenant_id, "tenant_id", true);
    bool with_superseded = truthy(include_superseded);
    return check_dict_result(repo.attr("get_stats")(nb::arg("tenant_id") = effective_tenant(tenant_id),
                                                    nb::arg("include_superseded") = with_superseded));
}

void bind_tool_functions(nb::module_ &m) {
    auto optional = [](const char *name) { return nb::arg(name).none() = nb::none(); };
    m.def("save_memory", &save_memory, nb::arg("repo").none(), nb::arg("summary").none(), optional("tags"),
          optional("entities"), optional("key_points"), optional("user_id"), optional("session_id"),
          optional("tenant_id"), optional("valid_from"), optional("valid_until"), optional("origin"),
          optional("author"),
          "Builds a memory record, checks the tenant quota, stores it and suggests the memories it may "
          "supersede: {'saved', 'id'[, 'possible_supersedes']}.");
    m.def("search_memory", &search_memory, nb::arg("repo").none(), nb::arg("query").none(),
          nb::arg("method").none() = "graph", optional("limit"), optional("as_of"), optional("user_id"),
          optional("session_id"), optional("tenant_id"),
          "The store's search as public records, each with its relevance rounded to 4 places.");
    m.def("supersede_memory", &supersede_memory, nb::arg("repo").none(), nb::arg("old_id").none(),
          nb::arg("new_id").none(), optional("valid_until"), "Marks old_id as superseded by new_id: {'superseded'}.");
    m.def("get_memory", &get_memory, nb::arg("repo").none(), nb::arg("memory_id").none(),
          "The public copy of one stored record, or None.");
    m.def("memory_stats", &memory_stats, nb::arg("repo").none(), optional("tenant_id"),
          nb::arg("include_superseded").none() = false, "The store's statistics for the tenant.");
    m.def("_public", &public_copy, nb::arg("record").none(), "A copy of the record without its vectors.");
}

}  // namespace kvl::toolserver
