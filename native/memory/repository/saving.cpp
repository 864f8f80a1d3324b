// save and save_batch: complete the caller's own mappings in place (id,
// creation time, origin, vectors), hand them to the backend, empty the query
// cache and extend the main graph when it is built and current.
#include "memory/repository/search.hpp"
#include "common/pyimport.hpp"
#include "common/signal_wait.hpp"
#include "memory/repository/store.hpp"

#include <optional>
#include <vector>

namespace kvl::repository {

// Failures a save reports by its result instead of raising. A signal
// handler's exception (a timer's TimeoutError, say) is no failure of the
// save: it reaches the caller as it is.
static bool is_handled_save_error(nb::python_error &e) {
    static KeptImport json_decode_error("json", "JSONDecodeError");
    if (raised_by_signal_handler(e.value().ptr())) return false;
    return e.matches(PyExc_OSError) || e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError) ||
           e.matches(PyExc_UnicodeEncodeError) || e.matches(json_decode_error.get());
}

// The first text within a new record (its values, the keys and items of its
// mappings and lists) that holds a lone surrogate, or null. Walking exact
// containers runs no Python code.
static PyObject *lone_surrogate_text(PyObject *value, int depth) {
    if (PyUnicode_Check(value)) return has_utf8_form(nb::handle(value)) ? nullptr : value;
    if (depth > 100) return nullptr;  // the store's writer refuses such depth itself
    if (PyDict_Check(value)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(value, &pos, &k, &v)) {
            if (PyObject *found = lone_surrogate_text(k, depth + 1)) return found;
            if (PyObject *found = lone_surrogate_text(v, depth + 1)) return found;
        }
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
        PyObject **items = PySequence_Fast_ITEMS(value);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i)
            if (PyObject *found = lone_surrogate_text(items[i], depth + 1)) return found;
    }
    return nullptr;
}

// A new record holding a lone surrogate (which a JSON escape can make) has no
// UTF-8 form: refused before anything is written, with the codec's error
// naming the store.
static void refuse_lone_surrogates(nb::handle self, nb::handle record) {
    PyObject *found = lone_surrogate_text(record.ptr(), 0);
    if (!found) return;
    nb::object text = nb::borrow(found);
    nb::object file = nb::getattr(self.attr("_backend"), "memory_file", nb::none());
    nb::object store = PyUnicode_Check(file.ptr()) ? nb::object(nb::str("memory file {}").format(file))
                                                   : nb::object(nb::str("the store"));
    try {
        TextBytes(text, TextBytes::Form::utf8);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        nb::object reason = nb::steal(PyUnicodeEncodeError_GetReason(e.value().ptr()));
        if (!reason.is_valid()) throw nb::python_error();
        nb::str named = nb::str("{} in memory {!r}: it was not written to {}")
                            .format(reason, record_get(record, "id"), store);
        TextBytes bytes(named, TextBytes::Form::escaped);
        if (PyUnicodeEncodeError_SetReason(e.value().ptr(), std::string(bytes.view()).c_str()) != 0)
            throw nb::python_error();
        throw;
    }
    throw std::logic_error("a lone surrogate passed the UTF-8 encoder");
}

// Remembers, per thread, the error a save handled, so that a caller told
// "not saved" can say why (the tool server reports it to its client).
static void remember_save_error(nb::handle self, nb::python_error &e) {
    nb::object failures = nb::getattr(self, "_save_failures", nb::none());
    if (failures.is_none()) {
        // Saves fail outside the lock: another thread may make the store's one meanwhile.
        nb::object made = kvl::import_module("threading").attr("local")();
        failures = nb::getattr(self, "_save_failures", nb::none());
        if (failures.is_none()) self.attr("_save_failures") = failures = made;
    }
    nb::object error = nb::borrow(e.value());
    // The frames of the failed save are not kept alive with it.
    PyException_SetTraceback(error.ptr(), Py_None);
    failures.attr("error") = error;
}

static nb::object last_save_error(nb::handle self) {
    nb::object failures = nb::getattr(self, "_save_failures", nb::none());
    return failures.is_none() ? nb::none() : nb::getattr(failures, "error", nb::none());
}

// Each save starts with no reason on record, so a later failure never
// reports an older one.
static void forget_save_error(nb::handle self) {
    nb::object failures = nb::getattr(self, "_save_failures", nb::none());
    if (!failures.is_none()) failures.attr("error") = nb::none();
}

static void fill_id_and_time(nb::handle data) {
    if (!record_has(data, "id")) record_set(data, "id", new_uuid4());
    if (!record_has(data, "created_at")) record_set(data, "created_at", local_now_iso());
}

// The identifiers to embed: the record's own list, else the extracted ones
// (stored back into the record either way).
static nb::object record_identifiers(nb::handle self, nb::handle data) {
    nb::object ids = record_get(data, "identifiers");
    if (ids.is_none()) ids = self.attr("_extract_identifiers")(data);
    record_set(data, "identifiers", ids);
    return ids;
}

// The vectors a save asked the provider for, and what it made them from.
struct MadeVectors {
    nb::object record;
    VectorInputs inputs;
    bool summary = false, identifier = false;
    bool extracted = false;  // the identifiers were found by the save, not given
};

// The summary vector and, where the repository keeps identifiers, the
// identifier vector of a record, when embeddings are on. `anew` computes both
// from the record's current summary (a changed summary); otherwise only the
// missing ones are filled in. Nothing when the provider was not asked.
static std::optional<MadeVectors> fill_vectors(nb::handle self, nb::handle data, bool anew) {
    nb::object generator = self.attr("embedding_generator");
    if (!truthy(self.attr("enable_embeddings")) || generator.is_none()) return std::nullopt;
    MadeVectors made{nb::borrow(data), VectorInputs::of(data)};
    if (anew || !truthy(record_get(data, "embedding"))) {
        nb::object summary = record_get(data, "summary", nb::str(""));
        if (truthy(summary)) {
            if (debug_on(self)) logger().debug("Generating summary embedding...");
            record_set(data, "embedding", self.attr("_embed")(summary, self.attr("strict_embeddings")));
            made.summary = true;
        } else {
            record_set(data, "embedding", nb::list());
        }
    }
    if (truthy(self.attr("preserve_identifiers")) && (anew || !record_has(data, "embedding_identifier"))) {
        if (anew) record_set(data, "identifiers", self.attr("_extract_identifiers")(data));
        made.extracted = anew || record_get(data, "identifiers").is_none();
        nb::object ids = record_identifiers(self, data);
        made.inputs.identifiers = ids;
        nb::object text =
            self.attr("_compute_identifier_embedding_text")(record_get(data, "summary", nb::str("")), ids);
        if (truthy(text)) {
            if (debug_on(self)) logger().debug("Generating identifier embedding (%d tokens)...", nb::len(ids));
            record_set(data, "embedding_identifier",
                       self.attr("embedding_generator").attr("generate")(text));
            made.identifier = true;
        } else {
            record_set(data, "embedding_identifier", nb::list());
        }
    }
    if (!made.summary && !made.identifier) return std::nullopt;
    stamp_calibration(self, data);
    return made;
}

// The vectors made for a record that changed while the provider ran.
static void drop_vectors(const MadeVectors &made) {
    nb::handle record = made.record;
    if (made.summary) record_set(record, "embedding", nb::list());
    if (made.identifier && PyObject_DelItemString(record.ptr(), "embedding_identifier") < 0) throw nb::python_error();
    if (made.extracted) record_set(record, "identifiers", nb::none());
}

// Takes the repository lock once every record still holds what its vectors
// were made from. A record that changed while the provider ran loses those
// vectors and gets them anew from what it holds now, with the lock
// released. One still changing after a few rounds is stored without them,
// never with a vector of a text it no longer holds: a backfill makes them
// from what it then holds. The provider is never asked under the lock, which
// would not keep the caller's record from changing anyway.
static void lock_when_current(nb::handle self, std::vector<MadeVectors> &made, std::optional<RepoLock> &lock) {
    constexpr int kRounds = 3;
    for (int round = 1;; ++round) {
        lock.emplace(self);
        std::vector<size_t> changed;
        for (size_t i = 0; i < made.size(); ++i)
            if (!made[i].inputs.still_in(made[i].record)) changed.push_back(i);
        if (changed.empty()) return;
        if (round == kRounds) {
            for (size_t i : changed) drop_vectors(made[i]);
            return;
        }
        lock.reset();
        std::vector<MadeVectors> again;
        for (size_t i : changed) {
            drop_vectors(made[i]);
            if (std::optional<MadeVectors> remade = fill_vectors(self, made[i].record, false))
                again.push_back(*remade);
        }
        for (size_t n = changed.size(); n-- > 0;) made.erase(made.begin() + (std::ptrdiff_t)changed[n]);
        made.insert(made.end(), again.begin(), again.end());
    }
}

// A caller may hand back a stored record whose vector lists it changed in
// place: the searches' copies of those lists are read afresh.
static void forget_cached_vectors(nb::handle record) {
    for (const char *key : {"embedding", "embedding_identifier"}) {
        nb::object vector = record_get(record, key);
        if (!vector.is_none()) vector_cache().forget(vector);
    }
}

// Adds the records to the built main graph and refreshes the measures of the
// new nodes and their neighbours. A record whose id the graph already holds
// would leave its old node (old tags, vector and record) in place, and so
// would a second record of one id within a batch: those cases mark the graph
// stale for a full rebuild from the store instead.
static void extend_main_graph(nb::handle self, const std::vector<nb::object> &records) {
    // A save that first took in another process's records leaves a graph
    // that lacks them: rebuilt on next use instead.
    if (notice_backend_reload(self, false) || truthy(self.attr("_graph_dirty"))) return;
    nb::object graph = self.attr("_conceptgraph");
    nb::object nodes = graph.attr("nodes");
    nb::set batch_ids;
    for (const nb::object &record : records) {
        nb::object id = record_get(record, "id");
        int held = PySequence_Contains(nodes.ptr(), id.ptr());
        if (held < 0) throw nb::python_error();
        if (held || batch_ids.contains(id)) {
            self.attr("_graph_dirty") = nb::bool_(true);
            return;
        }
        batch_ids.add(id);
    }
    nb::set touched;
    nb::object add = graph.attr("add_conversation");
    // The concept graph lists neighbour ids without making an edge entry for
    // each: a save into a large project stays proportional to its neighbours.
    nb::object neighbor_ids = nb::getattr(graph, "_neighbor_ids", nb::none());
    for (const nb::object &record : records) {
        nb::object node = add(record);
        nb::object id = node.attr("session_id");
        touched.add(id);
        nb::object neighbours = neighbor_ids.is_none() ? node.attr("neighbors") : neighbor_ids(id);
        for (nb::handle neighbour : neighbours) touched.add(neighbour);
    }
    graph.attr("calculate_densities_for")(touched);
    graph.attr("calculate_centralities_for")(touched);
}

// After the write: the caches and the built graph take in the saved records.
// The write stands whatever happens here, so a failure (another program's
// record the graph cannot take, say) is logged and the graph rebuilt on next
// use, never reported as a save that was not made; an interrupt or a signal
// handler's exception goes on, with a note that the write stands.
template <typename Steps>
static void follow_write(nb::handle self, const char *operation, Steps &&steps) {
    try {
        steps();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) || raised_by_signal_handler(e.value().ptr())) {
            note_write_left(e, operation, WritePhase::after);
            throw;
        }
        logger().error("%s: the write was made and stands, but taking it into the graph failed (%s); the graph "
                       "is rebuilt on next use",
                       operation, e.value());
        self.attr("_graph_dirty") = nb::bool_(true);
        self.attr("_invalidate_query_cache")();
    }
}

// A save in its three steps: the record is completed (provider requests
// included) with no lock held, handed to the backend by `store` under the
// repository lock, and then the caches and the built graph take it in. A
// caller may run `store` inside a hold of the store across processes: only
// the write itself is then held.
template <typename Store> static nb::object save_with(nb::handle self, nb::handle data, Store &&store) {
    WritePhase at = WritePhase::before;
    try {
        forget_save_error(self);
        fill_id_and_time(data);
        module_attr("apply_source_origin")(data);
        refuse_lone_surrogates(self, data);
        std::vector<MadeVectors> made;
        if (std::optional<MadeVectors> filled = fill_vectors(self, data, false)) made.push_back(*filled);
        std::optional<RepoLock> lock;
        lock_when_current(self, made, lock);
        forget_cached_vectors(data);
        nb::object changes = backend_changes(self);
        store(at);
        at = WritePhase::after;
        follow_write(self, "save", [&] {
            keep_graph_in_step(self, changes);
            self.attr("_invalidate_query_cache")();
            extend_main_graph(self, {nb::borrow(data)});
        });
        if (debug_on(self)) {
            logger().debug("Saved: %s", record_get(data, "summary", nb::str("No summary")));
            logger().debug("File: %s (%s, %d sessions)", self.attr("memory_file"),
                           self.attr("storage_format").attr("upper")(), self.attr("count_memories")());
        }
        return nb::bool_(true);
    } catch (nb::python_error &e) {
        if (!is_handled_save_error(e)) {
            note_write_left(e, "save", at);
            throw;
        }
        logger().error("Error saving memory: %s", e.value());
        remember_save_error(self, e);
        return nb::bool_(false);
    }
}

static nb::object save(nb::handle self, nb::handle data) {
    require_dict(data, "data");
    return save_with(self, data, [&](WritePhase &at) {
        nb::object backend = self.attr("_backend");
        at = WritePhase::within;
        backend.attr("add")(data);
    });
}

// A save that check() may refuse, by raising, on the store as it stands:
// check() and the write run under one hold of the store across processes,
// when the backend has one (the tenant quota then holds against every
// process that saves). The record is completed before the hold, so a slow
// provider keeps no other process waiting.
static nb::object save_exclusive(nb::handle self, nb::handle data, nb::handle check) {
    require_dict(data, "data");
    return save_with(self, data, [&](WritePhase &at) {
        nb::object backend = self.attr("_backend");
        auto check_and_add = [&] {
            nb::borrow(check)();
            at = WritePhase::within;
            backend.attr("add")(data);
        };
        if (nb::hasattr(backend, "_run_exclusive"))
            backend.attr("_run_exclusive")(nb::cpp_function(check_and_add));
        else
            check_and_add();
    });
}

struct QueuedText {
    nb::list texts;
    std::vector<nb::object> records;
};

// Pairs queued records with the answer's vectors, stopping at the shorter.
static void assign_vectors(const QueuedText &queue, nb::handle vectors, const char *key) {
    nb::object it = nb::steal(PyObject_GetIter(vectors.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    for (const nb::object &record : queue.records) {
        PyObject *vector = PyIter_Next(it.ptr());
        if (!vector) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        record_set(record, key, nb::steal(vector));
    }
}

static nb::object save_batch(nb::handle self, nb::handle data_list) {
    require_list(data_list, "data_list");
    forget_save_error(self);
    Py_ssize_t count = PyList_GET_SIZE(data_list.ptr());
    if (count == 0) return nb::int_(0);
    WritePhase at = WritePhase::before;
    try {
        bool embeddings_on = truthy(self.attr("enable_embeddings"));
        bool preserve = truthy(self.attr("preserve_identifiers"));
        QueuedText summaries, identifier_texts;
        // The list is ours to read but the caller's to change: hold each item.
        std::vector<nb::object> records;
        std::vector<MadeVectors> made;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data_list.ptr()); ++i) {
            nb::object record = nb::borrow(PyList_GET_ITEM(data_list.ptr(), i));
            records.push_back(record);
            fill_id_and_time(record);
            refuse_lone_surrogates(self, record);
            MadeVectors asked{record, VectorInputs::of(record)};
            nb::object summary = record_get(record, "summary", nb::str(""));
            if (embeddings_on && truthy(summary) && !truthy(record_get(record, "embedding"))) {
                summaries.texts.append(summary);
                summaries.records.push_back(record);
                asked.summary = true;
            } else if (!record_has(record, "embedding")) {
                record_set(record, "embedding", nb::list());
            }
            if (preserve && !record_has(record, "embedding_identifier")) {
                nb::object text = nb::str("");
                if (embeddings_on) {
                    asked.extracted = record_get(record, "identifiers").is_none();
                    asked.inputs.identifiers = record_identifiers(self, record);
                    text = self.attr("_compute_identifier_embedding_text")(summary, asked.inputs.identifiers);
                }
                if (truthy(text)) {
                    identifier_texts.texts.append(text);
                    identifier_texts.records.push_back(record);
                    asked.identifier = true;
                } else {
                    record_set(record, "embedding_identifier", nb::list());
                }
            }
            if (asked.summary || asked.identifier) made.push_back(asked);
        }
        nb::object generator = self.attr("embedding_generator");
        if (!summaries.records.empty() && !generator.is_none()) {
            if (debug_on(self)) logger().debug("Generating %d summary embeddings in batch...", nb::len(summaries.texts));
            assign_vectors(summaries, self.attr("_embed_batch")(summaries.texts, self.attr("strict_embeddings")),
                           "embedding");
        }
        generator = self.attr("embedding_generator");
        if (!identifier_texts.records.empty() && !generator.is_none()) {
            if (debug_on(self))
                logger().debug("Generating %d identifier embeddings in batch...", nb::len(identifier_texts.texts));
            assign_vectors(identifier_texts, generator.attr("generate_batch")(identifier_texts.texts),
                           "embedding_identifier");
        }
        for (const std::vector<nb::object> *embedded : {&summaries.records, &identifier_texts.records})
            for (const nb::object &record : *embedded) stamp_calibration(self, record);
        std::optional<RepoLock> lock;
        lock_when_current(self, made, lock);
        for (const nb::object &record : records) forget_cached_vectors(record);
        nb::object changes = backend_changes(self);
        nb::object backend = self.attr("_backend");
        at = WritePhase::within;
        backend.attr("add_batch")(data_list);
        at = WritePhase::after;
        follow_write(self, "save_batch", [&] {
            keep_graph_in_step(self, changes);
            self.attr("_invalidate_query_cache")();
            extend_main_graph(self, records);
        });
        count = PyList_GET_SIZE(data_list.ptr());
        if (debug_on(self)) logger().debug("Batch saved %d memories", count);
        return nb::int_(count);
    } catch (nb::python_error &e) {
        if (!is_handled_save_error(e)) {
            note_write_left(e, "save_batch", at);
            throw;
        }
        logger().error("Error in batch save: %s", e.value());
        remember_save_error(self, e);
        return nb::int_(0);
    }
}

void bind_saving(RepoClass &cls) {
    cls.def("save", &save, nb::arg("data").none(),
            "Completes the record in place and stores it; False when a handled error occurred.");
    cls.def("_save_exclusive", &save_exclusive, nb::arg("data").none(), nb::arg("check").none(),
            "save(data), with check() called first and the write made under one hold of the store across "
            "processes; check() refuses the save by raising. The vectors are computed before the hold.");
    cls.def("_last_save_error", &last_save_error,
            "The error that made this thread's last save or batch save report failure, or None when it "
            "succeeded.");
    cls.def(
        "_embed_summary",
        [](nb::handle self, nb::handle data) {
            require_dict(data, "data");
            fill_vectors(self, data, true);
        },
        nb::arg("data").none(),
        "Computes the record's vectors anew from its summary, as a save would (nothing when embeddings are off).");
    cls.def("save_batch", &save_batch, nb::arg("data_list").none(),
            "Completes and stores many records with one provider request per vector kind; the number handed "
            "in, or 0 on a handled error.");
}

}  // namespace kvl::repository
