// The vector index over the records' embeddings and the two search paths:
// the index for unrestricted searches, an exact cosine scan otherwise.
#include "backend.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "common/args.hpp"
#include "common/log.hpp"
#include "common/pylock.hpp"
#include "common/vecmath.hpp"

namespace kvl::filestore {

namespace {

// The record's embedding when it is present and truthy, else a null object.
// Held before its truth test, which may run code that drops it from the record.
nb::object embedding_of(PyObject *record) {
    require_record(record);
    PyObject *found = PyDict_GetItemWithError(record, keys().embedding.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    nb::object e = nb::borrow(found);
    if (PyList_CheckExact(e.ptr())) return PyList_GET_SIZE(e.ptr()) ? e : nb::object();
    return truthy(e) ? e : nb::object();
}

// A vector hit: a shallow copy of the record with its score and path.
nb::object hit(nb::handle record, double score, const char *method) {
    nb::object copy = nb::steal(PyDict_Copy(record.ptr()));
    if (!copy.is_valid()) throw nb::python_error();
    copy[keys().score] = nb::float_(score);
    copy[keys().method] = nb::str(method);
    return copy;
}

}  // namespace

void FileStorageBackend::defer_index() {
    index_pending_ = false;
    if (!module_flag("FAISS_AVAILABLE") || !enable_embeddings) return;
    nb::object held = list_copy(memories);
    PyObject *list = held.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list) && !index_pending_; ++i)
        index_pending_ = embedding_of(PyList_GET_ITEM(list, i)).is_valid();
}

void FileStorageBackend::ensure_index() {
    if (index_pending_) build_faiss_index();
}

void FileStorageBackend::build_faiss_index() {
    if (!module_flag("FAISS_AVAILABLE") || !enable_embeddings) return;
    std::vector<nb::object> indexed;  // embeddings of the indexed rows, in order
    nb::list ids;
    // Each unit copy is taken as soon as it is read: reading the next vector
    // may run Python code that changes or drops the cached copies.
    std::vector<float> rows;
    int64_t width = -1, count = 0;
    vectors_.begin_sweep();
    // Held throughout: reading a vector may run Python code (__float__).
    nb::object held = list_copy(memories);
    PyObject *list = held.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *record = PyList_GET_ITEM(list, i);
        nb::object id = nb::borrow(record_id(record));  // every stored element must be a record
        nb::object embedding = embedding_of(record);
        if (!embedding.is_valid()) continue;
        const CachedVector &v = vectors_.get(embedding.ptr());
        if (v.width == 0) continue;  // not a vector of numbers
        if (width < 0) width = (int64_t)v.width;
        // Vectors of another width cannot share the index; the exact scan
        // still reaches them.
        if ((int64_t)v.width != width) continue;
        const float *unit = vectors_.at(v.offset);
        rows.insert(rows.end(), unit, unit + width);
        indexed.push_back(embedding);
        ids.append(id);
        ++count;
    }
    vectors_.end_sweep();
    row_embeddings_.clear();
    index_pending_ = false;
    if (count == 0) {
        faiss_index = nb::none();
        faiss_id_map = nb::list();
        return;
    }
    nb::object index = nb::steal(index_module().create(width));
    if (!index.is_valid()) throw nb::python_error();
    index_module().of(index.ptr())->add(rows.data(), count);
    faiss_index = index;
    faiss_id_map = ids;
    row_embeddings_ = std::move(indexed);
    if (debug) logger.debug("FAISS index built: %d vectors, dim=%d", count, width);
}

// Brings the index to what build_faiss_index would make of the list now,
// touching only the rows that differ: a row whose record still holds the
// same embedding object stays as it is. Replacing records, or giving records
// at the end of the list their first vectors (the embedding backfill), then
// costs a few rows instead of a whole rebuild.
void FileStorageBackend::refresh_faiss_index() {
    if (!module_flag("FAISS_AVAILABLE") || !enable_embeddings || index_pending_) return;
    FlatIndex *idx = index();
    if (!idx || (int64_t)row_embeddings_.size() != idx->ntotal() ||
        PyList_GET_SIZE(faiss_id_map.ptr()) != idx->ntotal())
        return build_faiss_index();
    const int64_t d = idx->d(), old_count = idx->ntotal();
    nb::object index_held = faiss_index;  // kept alive: compared after the reads below
    struct Row {
        nb::object id, embedding;
        size_t unit = 0;  // where its unit copy starts in `units`, unless it is indexed already
    };
    std::vector<Row> rows;  // what the build would index, in list order
    // Unit copies taken as each vector is read: reading the next one may run
    // Python code that changes or drops the cached copies.
    std::vector<float> units;
    int64_t width = -1;
    nb::object held = list_copy(memories);
    PyObject *list = held.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *record = PyList_GET_ITEM(list, i);
        nb::object id = nb::borrow(record_id(record));
        nb::object embedding = embedding_of(record);
        if (!embedding.is_valid()) continue;
        size_t r = rows.size();
        bool indexed_here = (int64_t)r < old_count && row_embeddings_[r].ptr() == embedding.ptr() &&
                            PyList_CheckExact(embedding.ptr()) && PyList_GET_SIZE(embedding.ptr()) == d;
        int64_t w = d;
        size_t unit = units.size();
        if (!indexed_here) {
            const CachedVector &v = vectors_.get(embedding.ptr());
            w = (int64_t)v.width;
            if (w == d) units.insert(units.end(), vectors_.at(v.offset), vectors_.at(v.offset) + d);
        }
        if (w == 0) continue;  // not a vector of numbers
        if (width < 0) width = w;
        if (w != width) continue;
        rows.push_back({id, embedding, unit});
    }
    // Code run by the reads may have used this backend and changed the
    // index under us: then the whole build starts again.
    if (faiss_index.ptr() != index_held.ptr() || idx->ntotal() != old_count ||
        (int64_t)row_embeddings_.size() != old_count || PyList_GET_SIZE(faiss_id_map.ptr()) != old_count)
        return build_faiss_index();
    if (rows.empty()) {
        faiss_index = nb::none();
        faiss_id_map = nb::list();
        row_embeddings_.clear();
        return;
    }
    if (width != d) return build_faiss_index();  // the first vector changed width

    const int64_t count = (int64_t)rows.size();
    PyObject *id_map = faiss_id_map.ptr();
    try {
        for (int64_t r = 0; r < std::min(count, old_count); ++r) {
            const Row &row = rows[(size_t)r];
            if (row_embeddings_[(size_t)r].ptr() != row.embedding.ptr()) {
                idx->set_row(r, units.data() + row.unit);
                row_embeddings_[(size_t)r] = row.embedding;
            }
            if (PyList_GET_ITEM(id_map, r) != row.id.ptr() &&
                PyList_SetItem(id_map, r, Py_NewRef(row.id.ptr())) < 0)
                throw nb::python_error();
        }
        if (count < old_count) {
            idx->truncate(count);
            row_embeddings_.resize((size_t)count);
            if (PyList_SetSlice(id_map, count, old_count, nullptr) < 0) throw nb::python_error();
        }
        std::vector<float> added;
        for (int64_t r = old_count; r < count; ++r) {
            const float *unit = units.data() + rows[(size_t)r].unit;
            added.insert(added.end(), unit, unit + d);
        }
        if (count > old_count) {
            idx->add(added.data(), count - old_count);
            for (int64_t r = old_count; r < count; ++r) {
                row_embeddings_.push_back(rows[(size_t)r].embedding);
                if (PyList_Append(id_map, rows[(size_t)r].id.ptr()) < 0) throw nb::python_error();
            }
        }
    } catch (...) {
        row_embeddings_.clear();  // out of step: the next refresh rebuilds
        throw;
    }
    vectors_.trim((size_t)PyList_GET_SIZE(list));
    if (debug) logger.debug("FAISS index built: %d vectors, dim=%d", count, d);
}

void FileStorageBackend::append_to_index(nb::handle record) {
    FlatIndex *idx = index();
    if (!idx || !module_flag("FAISS_AVAILABLE")) return;
    nb::object embedding = embedding_of(record.ptr());  // held while its floats are read
    if (!embedding.is_valid()) return;
    const CachedVector &v = vectors_.get(embedding.ptr());
    if ((int64_t)v.width != idx->d() || index() != idx) return;  // left to the exact scan
    idx->add(vectors_.at(v.offset), 1);
    row_embeddings_.push_back(embedding);
    if (PyList_Append(faiss_id_map.ptr(), record_id(record.ptr())) < 0) throw nb::python_error();
}

void FileStorageBackend::update_faiss_index(nb::handle embedding, nb::handle memory_id) {
    require_list(embedding, "embedding");
    require_str(memory_id, "memory_id");
    nb::dict record;
    record[keys().id] = memory_id;
    record[keys().embedding] = embedding;
    append_to_index(record);
}

nb::object FileStorageBackend::vector_search(nb::handle query, nb::handle top_k_arg, nb::handle threshold_arg,
                                             nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                                             nb::handle allowed_ids) {
    require_list(query, "query_embedding");
    int64_t top_k = int_arg_saturating(top_k_arg, "top_k");  // any larger count means every hit
    double threshold = float_arg(threshold_arg);
    require_str(user_id, "user_id", true);
    require_str(session_id, "session_id", true);
    require_str(tenant_id, "tenant_id", true);
    require_set(allowed_ids, "allowed_ids", true);
    if (PyList_GET_SIZE(query.ptr()) == 0) return nb::list();
    std::vector<double> q;
    read_vector(query, q);
    require_finite(q, "query_embedding");
    Access access(*this, Access::read);
    nb::object visible = scope_ids(user_id, session_id, allowed_ids, tenant_id);
    if (visible.is_none()) ensure_index();
    FlatIndex *idx = index();
    if (idx && visible.is_none() && PyList_GET_SIZE(query.ptr()) == idx->d())
        return faiss_search(query, threshold, top_k);
    return exact_scan(q, threshold, top_k, visible);
}

// Scores every visible embedded record against the query in one pass over
// the half-precision unit copies, then computes the exact cosine (the shared kernel,
// query first) only for records that can pass the threshold and reach the
// top_k: the prefilter is off by less than prefilter_slack, so this returns
// exactly what scoring every record exactly would.
nb::object FileStorageBackend::exact_scan(const std::vector<double> &q, double threshold, int64_t top_k,
                                          nb::handle visible) {
    nb::list result;
    if (top_k <= 0) return result;
    std::vector<float> q_unit;
    to_unit(q, q_unit);
    const double slack = prefilter_slack(q.size());
    // Records are held by the copy of the list and embeddings by the
    // candidates: an id's __eq__ or a vector's __float__ may run Python code
    // that changes the live list or the records.
    struct Candidate {
        PyObject *record;
        nb::object embedding;
        double approx;
        bool exact;  // approx is already the exact score (widths differ: 0.0)
    };
    nb::object held = list_copy(memories);
    PyObject *list = held.ptr();
    std::vector<Candidate> candidates;
    std::vector<size_t> offsets;  // of each scored copy (the slab may move while copies are added)
    candidates.reserve((size_t)PyList_GET_SIZE(list));
    offsets.reserve((size_t)PyList_GET_SIZE(list));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *record = PyList_GET_ITEM(list, i);
        if (!visible.is_none()) {
            nb::object id = nb::borrow(record_id(record));
            int in = PySet_Contains(visible.ptr(), id.ptr());
            if (in < 0) throw nb::python_error();
            if (!in) continue;
        }
        nb::object embedding = embedding_of(record);
        if (!embedding.is_valid()) continue;
        const CachedVector &v = vectors_.get_at((size_t)i, embedding.ptr());
        if (v.width == 0) continue;  // not a vector of numbers: scored as a record without one
        if (v.width != q.size()) {
            if (0.0 >= threshold) candidates.push_back({record, embedding, 0.0, true});
            continue;
        }
        candidates.push_back({record, embedding, 0.0, false});
        offsets.push_back(v.offset);
    }
    std::vector<double> dots(offsets.size());
    for_row_ranges(offsets.size(), q.size(), [&](size_t begin, size_t end) {
        for (size_t j = begin; j < end; ++j) dots[j] = half_dot(q_unit.data(), vectors_.half_at(offsets[j]), q.size());
    });
    size_t next_dot = 0, kept = 0;
    for (Candidate &c : candidates) {
        if (!c.exact) c.approx = dots[next_dot++];
        if (!(c.approx < threshold - slack)) candidates[kept++] = c;
    }
    candidates.resize(kept);
    vectors_.trim((size_t)PyList_GET_SIZE(list));
    double cutoff = -INFINITY;
    if ((int64_t)candidates.size() > top_k) {
        std::vector<double> approx;
        for (const Candidate &c : candidates)
            if (!std::isnan(c.approx)) approx.push_back(c.approx);
        if ((int64_t)approx.size() > top_k) {
            std::nth_element(approx.begin(), approx.begin() + (top_k - 1), approx.end(), std::greater<double>());
            cutoff = approx[(size_t)(top_k - 1)] - 2 * slack;
        }
    }
    std::vector<std::pair<double, size_t>> passed;  // score, candidate
    std::vector<double> values;
    for (size_t j = 0; j < candidates.size(); ++j) {
        const Candidate &c = candidates[j];
        if (c.approx < cutoff) continue;
        double score = c.approx;
        if (!c.exact) {
            read_stored_vector(c.embedding, values);
            score = cosine(q.data(), q.size(), values.data(), values.size());
        }
        if (score >= threshold) passed.emplace_back(score, j);
    }
    std::stable_sort(passed.begin(), passed.end(), [](auto &a, auto &b) { return a.first > b.first; });
    size_t n = std::min(passed.size(), (size_t)top_k);
    for (size_t j = 0; j < n; ++j)
        result.append(hit(nb::handle(candidates[passed[j].second].record), passed[j].first, "embedding"));
    return result;
}

nb::object FileStorageBackend::faiss_search(nb::handle query, double threshold, int64_t limit) {
    require_list(query, "query_embedding");
    nb::list result;
    ensure_index();
    FlatIndex *idx = index();
    if (!idx) return result;
    // Twice the wanted count, saturating: any limit past the index size
    // asks for every row.
    int64_t wanted_rows = limit <= 0 ? 0 : limit > INT64_MAX / 2 ? INT64_MAX : 2 * limit;
    int64_t k = std::min<int64_t>(wanted_rows, idx->ntotal());
    if (k <= 0) return result;
    std::vector<double> q;
    read_vector(query, q);
    if ((int64_t)q.size() != idx->d()) {
        PyErr_Format(PyExc_ValueError, "query has %zd dimensions, the index %lld", (Py_ssize_t)q.size(),
                     (long long)idx->d());
        throw nb::python_error();
    }
    std::vector<float> q_unit;
    to_unit(q, q_unit);
    std::vector<float> scores;
    std::vector<int64_t> rows;
    search_index(*idx, q_unit, k, scores, rows);
    // Copies: hashing and comparing ids may run Python code that changes
    // the live lists.
    nb::object id_map_held = list_copy(faiss_id_map), held = list_copy(memories);
    PyObject *id_map = id_map_held.ptr();
    // The last stored record with each wanted id.
    nb::dict wanted;
    for (int64_t j = 0; j < k; ++j)
        if (rows[j] >= 0 && rows[j] < PyList_GET_SIZE(id_map)) wanted[nb::handle(PyList_GET_ITEM(id_map, rows[j]))] = nb::none();
    PyObject *list = held.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *record = PyList_GET_ITEM(list, i);
        nb::object id = nb::borrow(record_id(record));
        int in = PyDict_Contains(wanted.ptr(), id.ptr());
        if (in < 0) throw nb::python_error();
        if (in) wanted[id] = nb::handle(record);
    }
    for (int64_t j = 0; j < k; ++j) {
        if (rows[j] < 0 || rows[j] >= PyList_GET_SIZE(id_map)) continue;
        double score = (double)scores[j];
        if (score < threshold) continue;
        nb::object record = nb::borrow(PyDict_GetItemWithError(wanted.ptr(), PyList_GET_ITEM(id_map, rows[j])));
        if (!record.is_valid() && PyErr_Occurred()) throw nb::python_error();
        if (record.is_valid() && !record.is_none()) result.append(hit(record, score, "embedding_faiss"));
        if ((int64_t)PyList_GET_SIZE(result.ptr()) >= limit) break;
    }
    return result;
}

}  // namespace kvl::filestore
