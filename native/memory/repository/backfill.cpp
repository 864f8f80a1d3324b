// backfill_embeddings: gives stored records the summary and identifier
// vectors they lack (with `refresh`, new vectors for every record, as after a
// change of embedding model), chunk by chunk, persisting each chunk as soon
// as it has its vectors so that a rerun after a failure resumes where it
// stopped. The provider is asked with no lock held; each chunk's vectors
// are then written under the lock into the records as the store holds them.
#include "memory/repository/outputs.hpp"
#include "common/pyimport.hpp"
#include "common/vecmath.hpp"
#include "memory/repository/store.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvl::repository {

// Whether the provider can embed the text: it has more than blanks (the
// generator answers no vector for a blank text, and providers refuse one).
bool embeddable(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;  // another program's number or list: no text to embed
    nb::object stripped = nb::steal(PyObject_CallMethod(text.ptr(), "strip", nullptr));
    if (!stripped.is_valid()) throw nb::python_error();
    return PyUnicode_GET_LENGTH(stripped.ptr()) > 0;
}

namespace {

constexpr const char *kNoProvider =
    "backfill_embeddings requires an embedding provider (enable_embeddings=False). Configure an "
    "OpenAI/Azure/Google credential or KORVEL_EMBEDDING_PROVIDER=local.";

[[noreturn]] void raise_runtime(const std::string &message) {
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    throw nb::python_error();
}

// `batch_size` as range() takes it: any integer, however large; sizes past
// the 64-bit range chunk exactly like the nearest bound.
int64_t batch_size_arg(nb::handle value) { return int_arg_saturating(value, "batch_size"); }

// Consecutive chunks of `batch_size`; like range(0, n, batch_size), a size
// of 0 is refused and a negative one yields no chunk.
std::vector<std::pair<size_t, size_t>> chunk_bounds(size_t n, int64_t batch_size) {
    if (batch_size == 0) {
        PyErr_SetString(PyExc_ValueError, "range() arg 3 must not be zero");
        throw nb::python_error();
    }
    std::vector<std::pair<size_t, size_t>> chunks;
    if (batch_size < 0) return chunks;
    for (size_t start = 0; start < n; start += (size_t)batch_size)
        chunks.emplace_back(start, std::min(n, start + (size_t)batch_size));
    return chunks;
}

nb::list slice(nb::handle list, size_t begin, size_t end) {
    return nb::steal<nb::list>(PyList_GetSlice(list.ptr(), (Py_ssize_t)begin, (Py_ssize_t)end));
}

// How a failed chunk names its records: the one record, or the first and
// last of the provider request.
std::string chunk_records(nb::list chunk) {
    nb::str first = nb::str(nb::repr(record_get(chunk[0], "id")));
    if (chunk.size() == 1) return std::string("record ") + first.c_str();
    nb::str last = nb::str(nb::repr(record_get(chunk[chunk.size() - 1], "id")));
    return std::string("records ") + first.c_str() + " to " + last.c_str();
}

[[noreturn]] void raise_failed(const char *failure, size_t done, const std::string &why) {
    raise_runtime(std::string(failure) + " after " + std::to_string(done) + " records: " + why + "; rerun to resume.");
}

// What embed_chunk throws, when asked to (`halves`), for a provider that
// refused the input of a request: of several records, one of them may be
// all it refuses; of one record, that record is passed over.
struct RefusedChunk {
    nb::object error;
};

constexpr size_t kNamedRefusals = 5;  // named in the failure; the rest are counted

// The texts the provider refused one by one in a backfill. Each is passed
// over and the others are embedded; three refused one after another with
// nothing embedded between are taken for a provider that refuses any input,
// which is asked no more.
struct Refusals {
    static constexpr size_t kStreak = 3;
    std::vector<std::string> texts;  // "record 'id': reason"
    std::vector<std::string> streak;  // the ids of the refusals since the last text embedded
    nb::object first_error;

    void add(nb::handle record, nb::handle error, const char *what, const char *failure, size_t done) {
        static KeptImport provider_error("korvel.utils.embeddings", "EmbeddingProviderError");
        std::string id = nb::str(nb::repr(record_get(record, "id"))).c_str();
        std::string reason = nb::str(error).c_str();
        texts.push_back(std::string(what) + id + ": " + reason);
        if (!first_error.is_valid()) first_error = nb::borrow(error);
        streak.push_back(id);
        if (streak.size() < kStreak) return;
        std::string ids;
        for (size_t i = 0; i < streak.size(); ++i) ids += (i ? (i + 1 == streak.size() ? " and " : ", ") : "") + streak[i];
        std::string why = std::string(failure) + " after " + std::to_string(done) + " records: the provider refused " +
                          "records " + ids + " one after another (" + reason + "), so it was asked no more; rerun " +
                          "to resume.";
        raise_from(provider_error.get(), nb::str(why.c_str()), error);
    }
    void embedded() { streak.clear(); }

    // A record without an id (none, or null), passed over: a vector is
    // written back into the record of its id, and the store would take
    // another record without one for it. By its place in the store.
    std::vector<size_t> without_id;
    bool passed_over_without_id(nb::handle record, size_t place) {
        if (!record_get(record, "id").is_none()) return false;
        if (std::find(without_id.begin(), without_id.end(), place + 1) == without_id.end())
            without_id.push_back(place + 1);
        return true;
    }
};

// One provider call for the texts of the chunk's records, strict. A provider
// error says which records it was about; None, a short answer or an empty
// vector is a failure of the whole chunk. A vector that is not finite is
// refused before any record of the chunk takes it: the records are the
// stored ones, and a refused chunk must leave them as the store has them.
nb::list embed_chunk(nb::handle self, nb::list chunk, nb::list texts, const char *field, const char *failure,
                     size_t done, bool halves = false) {
    nb::object vectors;
    try {
        vectors = self.attr("_embed_batch")(texts, true);
    } catch (nb::python_error &e) {
        static KeptImport provider_error("korvel.utils.embeddings", "EmbeddingProviderError");
        if (Py_TYPE(e.value().ptr()) != (PyTypeObject *)provider_error.get().ptr()) throw;
        if (halves && truthy(nb::getattr(e.value(), "input_refused", nb::bool_(false))))
            throw RefusedChunk{nb::borrow(e.value())};
        std::string why = std::string(failure) + " after " + std::to_string(done) + " records, at the request for " +
                          chunk_records(chunk) + ": " + nb::str(e.value()).c_str() + "; rerun to resume.";
        raise_from(provider_error.get(), nb::str(why.c_str()), e.value());
    }
    if (vectors.is_none() || (size_t)nb::len(vectors) != texts.size())
        raise_failed(failure, done,
                     "the provider answered " + (vectors.is_none() ? std::string("nothing") : std::to_string(nb::len(vectors)) + " vectors") +
                         " for the " + std::to_string(texts.size()) + " texts of " + chunk_records(chunk));
    PyObject *list = PySequence_List(vectors.ptr());  // an override may answer any sequence
    if (!list) throw nb::python_error();
    nb::list held = nb::steal<nb::list>(list);
    for (size_t i = 0; i < held.size(); ++i)
        if (!truthy(held[i]))
            raise_failed(failure, done, "the provider answered no vector for " + chunk_records(slice(chunk, i, i + 1)));
    for (nb::handle vector : held) require_finite_vector(vector, field);
    return held;
}

// The chunk's records as the store holds them now, None for one it holds no
// more. A backend that keeps its records in memory (the memory file) is
// read once for the chunk; one that is asked by statement (PostgreSQL, which
// lends the records it keeps) is asked for each record. A record without a
// text id can only be taken as it was read.
std::vector<nb::object> stored_now(nb::handle backend, nb::list chunk) {
    bool by_statement = nb::hasattr(backend, "_shared_records");
    nb::dict held;
    if (!by_statement) {
        nb::set wanted;
        for (nb::handle record : chunk)
            if (nb::object id = record_get(record, "id"); PyUnicode_Check(id.ptr())) wanted.add(id);
        for (nb::handle record : backend.attr("all_records")()) {
            nb::object id = record_get(record, "id");
            // The first record of an id, as a lookup by id finds it.
            if (PyUnicode_Check(id.ptr()) && wanted.contains(id) && !held.contains(id)) held[id] = record;
        }
    }
    std::vector<nb::object> stored;
    for (nb::handle record : chunk) {
        nb::object id = record_get(record, "id");
        if (!PyUnicode_Check(id.ptr())) stored.push_back(nb::borrow(record));
        else if (by_statement) stored.push_back(backend.attr("get")(id));
        else stored.push_back(held.contains(id) ? nb::object(held[id]) : nb::none());
    }
    return stored;
}

// The members a backfill gives a record. A store whose reads give copies
// without the members another program stored of the wrong type
// (PostgreSQL) is written only these, as a patch of the stored record, so
// that every other member stays as stored.
class VectorKeys {
  public:
    explicit VectorKeys(nb::handle record) {
        for (size_t i = 0; i < std::size(KEYS); ++i) values_[i] = member(record, KEYS[i]);
    }
    // (id, the members set or changed since, the members taken out since).
    nb::tuple patch_to(nb::handle record) const {
        nb::dict set;
        nb::list removed;
        for (size_t i = 0; i < std::size(KEYS); ++i) {
            nb::object now = member(record, KEYS[i]);
            if (now.is_valid() && !now.is(values_[i])) set[KEYS[i]] = now;
            else if (!now.is_valid() && values_[i].is_valid()) removed.append(nb::str(KEYS[i]));
        }
        return nb::make_tuple(record_get(record, "id"), set, removed);
    }

  private:
    static constexpr const char *KEYS[] = {"embedding", "embedding_identifier", "identifiers", CALIBRATION_KEY};
    static nb::object member(nb::handle record, const char *key) {
        PyObject *value = PyDict_GetItemString(record.ptr(), key);
        return value ? nb::borrow(value) : nb::object();
    }
    nb::object values_[std::size(KEYS)];
};

// The vectors made and not yet written, written together with one backend
// call, under the repository lock and, where the backend has one, the hold of
// the store across processes: each record as the store holds it then, so
// that a change made while the provider ran is kept. A record deleted
// meanwhile, or whose summary or identifiers changed, is left as it is (a
// rerun finds what it still lacks). The memory file's records are the stored
// ones, so this is the per-record `add` with one file rewrite per write;
// PostgreSQL's are copies, and it is patched instead (one batch per write).
// A write of the memory file rewrites the whole file, so writes come at most
// every kWriteEvery, and never take more than about a tenth of the run: a
// crash costs the vectors made since the last write, and a rerun asks only
// for those.
class PendingWrites {
  public:
    // `take(record)` gives the stored record its vectors, or answers false to leave it.
    using Take = std::function<bool(nb::handle record)>;

    explicit PendingWrites(nb::handle self) : self_(self), last_(Clock::now()) {}

    void add(nb::handle record, const VectorInputs &inputs, Take take) {
        records_.append(record);
        inputs_.push_back(inputs);
        takes_.push_back(std::move(take));
    }
    // Records written, and those made but waiting for their write.
    size_t written() const { return written_; }
    size_t progress() const { return written_ + takes_.size(); }

    void write_if_due() {
        if (Clock::now() - last_ >= std::max<Clock::duration>(kWriteEvery, 9 * last_took_)) write();
    }

    // What a failed write left waiting stays for the next.
    void write() {
        if (takes_.empty()) return;
        auto started = Clock::now();
        RepoLock lock(self_);
        nb::object backend = self_.attr("_backend");
        bool by_patch = nb::hasattr(backend, "_patch_records");
        auto write_current = [&]() -> nb::object {
            std::vector<nb::object> stored = stored_now(backend, records_);
            nb::list current, patches;
            for (size_t i = 0; i < stored.size(); ++i) {
                if (stored[i].is_none() || !inputs_[i].still_in(stored[i])) continue;
                std::optional<VectorKeys> before;
                if (by_patch) before.emplace(stored[i]);
                if (!takes_[i](stored[i])) continue;
                current.append(stored[i]);
                if (by_patch) patches.append(before->patch_to(stored[i]));
            }
            if (current.size()) by_patch ? backend.attr("_patch_records")(patches) : backend.attr("add_batch")(current);
            written_ += current.size();
            records_ = nb::list();
            inputs_.clear();
            takes_.clear();
            return nb::none();
        };
        if (nb::hasattr(backend, "_run_exclusive"))
            backend.attr("_run_exclusive")(nb::cpp_function(write_current));
        else
            write_current();
        last_ = Clock::now();
        last_took_ = last_ - started;
    }

    // Runs a pass, and writes what it made when the pass ends, by a failure
    // or an interrupt too: what was embedded is kept. A failure of that
    // write is raised in place of the pass's own, which it carries as its context.
    template <typename Pass> void run(Pass &&pass) {
        try {
            pass();
        } catch (nb::python_error &failed) {
            try {
                write();
            } catch (nb::python_error &unwritten) {
                PyException_SetContext(unwritten.value().ptr(), failed.value().inc_ref().ptr());
                throw;
            }
            throw;
        }
        write();
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kWriteEvery = std::chrono::seconds(2);
    nb::handle self_;
    nb::list records_;
    std::vector<VectorInputs> inputs_;
    std::vector<Take> takes_;
    size_t written_ = 0;
    Clock::time_point last_;
    Clock::duration last_took_{};
};

// Embeds records [begin, end) of the chunk and hands them on (`made(begin,
// records, vectors)`); a failure says how far `pending` had come. A provider
// that refused the request's input is asked for each half again, so the
// records it takes are handed on and each one it refuses alone is passed
// over, named in `refusals`. One that is down is not asked again.
template <typename Made>
void embed_by_halves(nb::handle self, nb::list chunk, nb::list texts, size_t begin, size_t end, const char *field,
                     const char *what, const char *failure, const PendingWrites &pending, Refusals &refusals,
                     Made &&made) {
    nb::list part = slice(chunk, begin, end);
    nb::list vectors;
    try {
        vectors = embed_chunk(self, part, slice(texts, begin, end), field, failure, pending.progress(), true);
    } catch (RefusedChunk &refused) {
        if (end - begin == 1) {
            refusals.add(part[0], refused.error, what, failure, pending.progress());
            return;
        }
        size_t half = begin + (end - begin) / 2;
        embed_by_halves(self, chunk, texts, begin, half, field, what, failure, pending, refusals, made);
        embed_by_halves(self, chunk, texts, half, end, field, what, failure, pending, refusals, made);
        return;
    }
    refusals.embedded();
    made(begin, part, vectors);
}

// The record's identifiers; an empty list when its conversation or summary
// holds a value of another kind that another program stored (a list of
// blocks, a number), which has no text to read identifiers from.
nb::object identifiers_or_none(nb::handle self, nb::handle record) {
    try {
        return self.attr("_extract_identifiers")(record);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return nb::list();
    }
}

void identifier_chunks(nb::object self, nb::handle records_value, nb::handle batch_size_value,
                       nb::handle refresh_value, Refusals &refusals, PendingWrites &pending) {
    require_list(records_value, "records");
    nb::list records = nb::borrow<nb::list>(records_value);
    int64_t batch_size = batch_size_arg(batch_size_value);
    if (!truthy(self.attr("preserve_identifiers"))) return;

    bool refresh = truthy(refresh_value);
    nb::list todo;
    for (size_t place = 0; place < records.size(); ++place) {
        nb::object record = records[place];
        if ((refresh || !record_has(record, "embedding_identifier")) && !refusals.passed_over_without_id(record, place))
            todo.append(record);
    }

    nb::str empty_text("");
    for (auto [begin, end] : chunk_bounds(todo.size(), batch_size)) {
        nb::list chunk = slice(todo, begin, end);
        std::vector<VectorInputs> inputs;
        std::vector<nb::object> found;  // identifiers extracted here, stored only with the vector
        std::vector<size_t> job_of;     // the chunk index of each text to embed
        nb::list jobs, job_records;
        for (nb::handle record : chunk) {
            inputs.push_back(VectorInputs::of(record));
            nb::object identifiers = inputs.back().identifiers;
            found.push_back(identifiers.is_none() ? identifiers_or_none(self, record) : nb::object());
            if (identifiers.is_none()) identifiers = found.back();
            nb::object summary = record_get(record, "summary", empty_text);
            if (!PyUnicode_Check(summary.ptr())) summary = empty_text;  // no text, as in the summary pass
            nb::object text = self.attr("_compute_identifier_embedding_text")(summary, identifiers);
            if (embeddable(text)) {
                job_of.push_back(inputs.size() - 1);
                jobs.append(text);
                job_records.append(record);
            }
        }
        // Empty for a record without an identifier text; unset for one whose text the provider refused.
        std::vector<nb::object> vector_of(chunk.size());
        std::vector<bool> has_text(chunk.size(), false);
        for (size_t i = 0; i < chunk.size(); ++i) vector_of[i] = nb::list();
        for (size_t index : job_of) {
            has_text[index] = true;
            vector_of[index] = nb::object();
        }
        // The chunk's vectors wait for their write together, once all are made.
        if (jobs.size())
            embed_by_halves(self, job_records, jobs, 0, job_records.size(), "embedding_identifier",
                            "the identifier text of record ", "identifier embedding generation failed", pending,
                            refusals, [&](size_t begin, nb::list part, nb::list vectors) {
                                for (size_t i = 0; i < part.size(); ++i) vector_of[job_of[begin + i]] = vectors[i];
                            });
        for (size_t i = 0; i < chunk.size(); ++i) {
            if (!vector_of[i].is_valid()) continue;  // refused: a rerun asks again
            pending.add(chunk[i], inputs[i],
                        [self, refresh, identifiers = found[i], vector = vector_of[i],
                         has_text = bool(has_text[i])](nb::handle record) {
                            if (!refresh && record_has(record, "embedding_identifier")) return false;  // done meanwhile
                            if (identifiers.is_valid()) record_set(record, "identifiers", identifiers);
                            record_set(record, "embedding_identifier", vector);
                            if (has_text) stamp_calibration(self, record);
                            return true;
                        });
        }
        pending.write_if_due();
    }
}

size_t identifier_pass(nb::object self, nb::handle records_value, nb::handle batch_size_value,
                       nb::handle refresh_value, Refusals &refusals) {
    PendingWrites pending(self);
    pending.run([&] { identifier_chunks(self, records_value, batch_size_value, refresh_value, refusals, pending); });
    return pending.written();
}

size_t backfill_identifier_embeddings(nb::object self, nb::handle records, nb::handle batch_size_value,
                                      nb::handle refresh_value) {
    Refusals refusals;
    size_t done = identifier_pass(self, records, batch_size_value, refresh_value, refusals);
    if (!refusals.texts.empty()) {
        static KeptImport provider_error("korvel.utils.embeddings", "EmbeddingProviderError");
        raise_from(provider_error.get(), nb::str(refusals.texts.front().c_str()), refusals.first_error);
    }
    if (!refusals.without_id.empty()) {
        std::string why = "the record " + std::to_string(refusals.without_id.front()) +
                          " of the records (counted from 1) has no id, so no vector can be stored for it";
        PyErr_SetString(PyExc_ValueError, why.c_str());
        throw nb::python_error();
    }
    return done;
}

nb::dict backfill_embeddings(nb::object self, nb::handle batch_size_value, nb::handle refresh_value) {
    int64_t batch_size = batch_size_arg(batch_size_value);
    bool refresh = truthy(refresh_value);
    if (!truthy(self.attr("enable_embeddings")) || !truthy(self.attr("embedding_generator"))) {
        PyErr_SetString(PyExc_ValueError, kNoProvider);
        throw nb::python_error();
    }
    nb::list records;
    {
        RepoLock lock(self);
        records = nb::steal<nb::list>(PySequence_List(self.attr("memories").ptr()));
        if (!records.is_valid()) throw nb::python_error();
    }

    nb::list todo;
    size_t skipped_no_summary = 0;
    Refusals refusals;
    for (size_t place = 0; place < records.size(); ++place) {
        nb::object record = records[place];
        if (!refresh && truthy(record_get(record, "embedding"))) continue;
        // A summary of blanks has no vector, as an absent one has not.
        if (!embeddable(record_get(record, "summary", nb::str("")))) ++skipped_no_summary;
        else if (!refusals.passed_over_without_id(record, place)) todo.append(record);
    }

    PendingWrites pending(self);
    pending.run([&] {
        for (auto [begin, end] : chunk_bounds(todo.size(), batch_size)) {
            nb::list chunk = slice(todo, begin, end);
            std::vector<VectorInputs> inputs;
            nb::list texts;
            for (nb::handle record : chunk) {
                inputs.push_back(VectorInputs::of(record));
                texts.append(inputs.back().summary);
            }
            embed_by_halves(self, chunk, texts, 0, chunk.size(), "embedding", "record ", "embedding generation failed",
                            pending, refusals, [&](size_t begin, nb::list part, nb::list vectors) {
                                for (size_t i = 0; i < part.size(); ++i)
                                    pending.add(part[i], inputs[begin + i],
                                                [self, refresh, vector = nb::object(vectors[i])](nb::handle record) {
                                                    // Embedded meanwhile: kept as it is.
                                                    if (!refresh && truthy(record_get(record, "embedding")))
                                                        return false;
                                                    record_set(record, "embedding", vector);
                                                    stamp_calibration(self, record);
                                                    return true;
                                                });
                            });
            pending.write_if_due();
        }
    });
    size_t backfilled = pending.written();

    // The pass of this class shares the refusals, so that one failure names
    // what both passes passed over; an override's is called as it is.
    nb::object backfilled_identifiers;
    nb::object pass = nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("_backfill_identifier_embeddings");
    if (pass.is(this_module().attr("MemoryRepository").attr("_backfill_identifier_embeddings")))
        backfilled_identifiers = nb::int_(identifier_pass(self, records, batch_size_value, nb::bool_(refresh), refusals));
    else
        backfilled_identifiers =
            int_result(self.attr("_backfill_identifier_embeddings")(records, batch_size, nb::arg("refresh") = refresh));
    if (backfilled || truthy(backfilled_identifiers)) {
        RepoLock lock(self);
        self.attr("_invalidate_query_cache")();
        self.attr("_graph_dirty") = true;
    }
    // What was passed over is one failure, after everything else was stored.
    if (!refusals.texts.empty() || !refusals.without_id.empty()) {
        static KeptImport provider_error("korvel.utils.embeddings", "EmbeddingProviderError");
        std::string why;
        if (!refusals.texts.empty()) {
            std::string named;
            for (size_t i = 0; i < refusals.texts.size() && i < kNamedRefusals; ++i)
                named += (i ? "; " : "") + refusals.texts[i];
            if (refusals.texts.size() > kNamedRefusals)
                named += "; and " + std::to_string(refusals.texts.size() - kNamedRefusals) + " more";
            why = "the embedding provider refused " + std::to_string(refusals.texts.size()) +
                  (refusals.texts.size() == 1 ? " text" : " texts") + ", passed over: " + named + "; ";
        }
        if (!refusals.without_id.empty()) {
            std::string places;
            for (size_t i = 0; i < refusals.without_id.size() && i < kNamedRefusals; ++i)
                places += (i ? ", " : "") + std::to_string(refusals.without_id[i]);
            if (refusals.without_id.size() > kNamedRefusals)
                places += " and " + std::to_string(refusals.without_id.size() - kNamedRefusals) + " more";
            why += std::string(refusals.without_id.size() == 1 ? "the record " : "the records ") + places +
                   " of the store (counted from 1) " + (refusals.without_id.size() == 1 ? "has" : "have") +
                   " no id, so no vector can be stored for " + (refusals.without_id.size() == 1 ? "it" : "them") +
                   ", passed over; ";
        }
        why += "backfilled " + std::to_string(backfilled) + " embeddings (" + nb::str(backfilled_identifiers).c_str() +
               " identifier embeddings, " + std::to_string(skipped_no_summary) + " skipped without summary, " +
               std::to_string(records.size()) + " records total); " +
               (refusals.texts.empty() ? "give each an id, then rerun." : "rerun to try them again.");
        if (refusals.texts.empty()) {
            PyErr_SetString(PyExc_ValueError, why.c_str());
            throw nb::python_error();
        }
        raise_from(provider_error.get(), nb::str(why.c_str()), refusals.first_error);
    }

    nb::dict result;
    result["backfilled"] = backfilled;
    result["skipped_no_summary"] = skipped_no_summary;
    result["total"] = records.size();
    result["backfilled_identifiers"] = backfilled_identifiers;
    return result;
}

}  // namespace

void bind_backfill(RepoClass &cls) {
    cls.def("backfill_embeddings", &backfill_embeddings, nb::arg("batch_size").none() = 64, nb::kw_only(),
            nb::arg("refresh").none() = false,
            "Embeds the summaries (and identifier texts) of stored records that lack vectors; with refresh, "
            "of every record, replacing the vectors an earlier provider or model made.");
    cls.def("_backfill_identifier_embeddings", &backfill_identifier_embeddings, nb::arg("records").none(),
            nb::arg("batch_size").none(), nb::kw_only(), nb::arg("refresh").none() = false,
            "Identifier pass of the backfill; returns the records persisted.");
}

}  // namespace kvl::repository
