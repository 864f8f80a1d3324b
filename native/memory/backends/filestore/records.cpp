// Record operations and scoping. Every change is written through to the file
// under the backend lock and the lock file; a failed write leaves the list as
// it was.
#include "backend.hpp"

#include "common/args.hpp"
#include "common/pylock.hpp"
#include "common/record_patch.hpp"
#include "common/vecmath.hpp"

#include <unordered_set>

namespace kvl::filestore {

namespace {

[[noreturn]] void raise_missing_id() {
    PyErr_SetObject(PyExc_KeyError, keys().id.ptr());
    throw nb::python_error();
}

PyObject *required_id(nb::handle record) {
    PyObject *id = PyDict_GetItemWithError(record.ptr(), keys().id.ptr());
    if (!id) {
        if (PyErr_Occurred()) throw nb::python_error();
        raise_missing_id();
    }
    return id;
}

void check_scope(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    require_str(user_id, "user_id", true);
    require_str(session_id, "session_id", true);
    require_str(tenant_id, "tenant_id", true);
}

// The list's items, held, so a scope test that runs Python code cannot be
// disturbed by a concurrent change to the live list.
std::vector<nb::object> snapshot(nb::handle list) {
    std::vector<nb::object> items;
    items.reserve((size_t)PyList_GET_SIZE(list.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) items.push_back(nb::borrow(PyList_GET_ITEM(list.ptr(), i)));
    return items;
}

void set_item(nb::handle list, Py_ssize_t pos, nb::handle value) {
    if (PyList_SetItem(list.ptr(), pos, Py_NewRef(value.ptr())) < 0) throw nb::python_error();
}

// Makes `record` hold again what its copy `before` holds. What the patch put
// there is still held by the patch, what it replaced by the copy, so nothing
// is freed and no Python code runs; only a lack of memory can stop it, and
// that error is raised with the write's own failure (`failed`, when it is a
// Python exception) as its context.
void restore_record(nb::handle record, nb::handle before, nb::handle failed) {
    PyDict_Clear(record.ptr());
    if (PyDict_Update(record.ptr(), before.ptr()) == 0) return;
    nb::python_error raised;
    if (failed.is_valid()) PyException_SetContext(raised.value().ptr(), Py_NewRef(failed.ptr()));
    throw raised;
}

}  // namespace

// After a replacement, deletion or clear: forget what left the list and
// bring the index in line with it.
void FileStorageBackend::after_list_rebuilt() {
    lazy_.keep_only(memories);
    refresh_faiss_index();
}

// A record handed to add may be a stored one whose vector lists the caller
// changed in place: their cached file text, unit copies and index rows are
// taken afresh from the lists, which the caches otherwise know by identity.
bool FileStorageBackend::forget_cached_vectors(const std::vector<nb::object> &records) {
    std::unordered_set<PyObject *> vectors;
    for (const nb::object &record : records)
        for (const char *key : {"embedding", "embedding_identifier"})
            if (PyObject *vector = PyDict_GetItemString(record.ptr(), key)) {
                texts_.forget(vector);
                vectors_.forget(vector);
                vectors.insert(vector);
            }
    bool indexed = false;
    for (nb::object &row : row_embeddings_)
        if (vectors.count(row.ptr())) {
            row = nb::object();  // re-read by the next refresh
            indexed = true;
        }
    return indexed;
}

// Changes are made to a copy of the list, written, and only then committed
// to the live list: a reader never sees a change whose write failed, and no
// position found in the copy can be disturbed by code that an id's __eq__ or
// __hash__ runs.
void FileStorageBackend::add(nb::handle record) {
    require_dict(record, "record");
    nb::object id = nb::borrow(required_id(record));
    require_number_record_vectors(record);
    write_through([&] {
        bool reindex = forget_cached_vectors({nb::borrow(record)});
        nb::object next = list_copy(memories);
        Py_ssize_t pos = find(next, id);
        if (pos >= 0) set_item(next, pos, record);
        else if (PyList_Append(next.ptr(), record.ptr()) < 0) throw nb::python_error();
        write_store(path(), storage_format, next);
        commit(next);
        if (pos >= 0) after_list_rebuilt();
        else if (reindex) refresh_faiss_index();
        else append_to_index(record);
    });
}

nb::object FileStorageBackend::add_batch(nb::handle records) {
    require_list(records, "records");
    std::vector<nb::object> batch = snapshot(records);
    if (batch.empty()) return nb::int_(0);
    for (size_t i = 0; i < batch.size(); ++i) {
        const nb::object &record = batch[i];
        if (!PyDict_Check(record.ptr())) {
            PyErr_Format(PyExc_TypeError, "records must hold dicts, not %.200s", Py_TYPE(record.ptr())->tp_name);
            throw nb::python_error();
        }
        if (PyObject_Hash(required_id(record)) == -1) throw nb::python_error();
        require_number_record_vectors(record, "records[" + std::to_string(i) + "].");
    }
    return write_through([&] {
        bool reindex = forget_cached_vectors(batch);
        nb::object next = list_copy(memories);
        // First position of every stored id: a record whose id is already stored
        // replaces that record instead of duplicating it.
        nb::dict positions;
        for (Py_ssize_t i = PyList_GET_SIZE(next.ptr()) - 1; i >= 0; --i)
            positions[nb::handle(record_id(PyList_GET_ITEM(next.ptr(), i)))] = nb::int_(i);
        bool replaced = false;
        for (const nb::object &record : batch) {
            nb::object id = nb::borrow(required_id(record));
            PyObject *at = PyDict_GetItemWithError(positions.ptr(), id.ptr());
            if (!at && PyErr_Occurred()) throw nb::python_error();
            if (at) {
                set_item(next, PyLong_AsSsize_t(at), record);
                replaced = true;
            } else {
                positions[id] = nb::int_(PyList_GET_SIZE(next.ptr()));
                if (PyList_Append(next.ptr(), record.ptr()) < 0) throw nb::python_error();
            }
        }
        write_store(path(), storage_format, next);
        commit(next);
        if (replaced || reindex) {
            after_list_rebuilt();
        } else {
            for (const nb::object &record : batch) append_to_index(record);
        }
        return nb::int_(batch.size());
    });
}

nb::object FileStorageBackend::get(nb::handle memory_id) {
    require_str(memory_id, "memory_id");
    Access access(*this, Access::read);
    nb::object records = list_copy(memories);
    Py_ssize_t pos = find(records, memory_id);
    if (pos < 0) return nb::none();
    return nb::borrow(PyList_GET_ITEM(records.ptr(), pos));
}

bool FileStorageBackend::update(nb::handle memory_id, nb::handle fields) {
    require_str(memory_id, "memory_id");
    require_dict(fields, "fields");
    refuse_id_change(memory_id, fields);
    require_number_record_vectors(fields, "", memory_id);
    return write_through([&] {
        nb::object records = list_copy(memories);
        Py_ssize_t pos = find(records, memory_id);
        if (pos < 0) return false;
        nb::object record = nb::borrow(PyList_GET_ITEM(records.ptr(), pos));
        std::vector<std::pair<nb::object, nb::object>> patch;  // held: the caller's dict may change meanwhile
        for (auto [key, value] : nb::borrow<nb::dict>(fields)) patch.emplace_back(nb::borrow(key), nb::borrow(value));
        // What the record held before, to undo a patch whose write failed.
        // The undo goes through the hashes stored with the keys, so no key's
        // Python code (nor a signal handler inside it) runs and fails it.
        nb::object before = nb::steal(PyDict_Copy(record.ptr()));
        if (!before.is_valid()) throw nb::python_error();
        try {
            for (auto &[key, value] : patch)
                if (PyDict_SetItem(record.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
            write_store(path(), storage_format, memories);
        } catch (nb::python_error &failed) {
            restore_record(record, before, failed.value());
            throw;
        } catch (...) {
            restore_record(record, before, nb::handle());
            throw;
        }
        // A patched vector is a new list: its index row is taken afresh.
        for (auto &[key, value] : patch)
            if (text_equals(key, "embedding")) {
                refresh_faiss_index();
                break;
            }
        return true;
    });
}

bool FileStorageBackend::remove(nb::handle memory_id) {
    require_str(memory_id, "memory_id");
    return write_through([&] {
        nb::object next = list_copy(memories);
        Py_ssize_t pos = find(next, memory_id);
        if (pos < 0) return false;
        if (PySequence_DelItem(next.ptr(), pos) < 0) throw nb::python_error();
        write_store(path(), storage_format, next);
        commit(next);
        after_list_rebuilt();
        return true;
    });
}

nb::object FileStorageBackend::all_records(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    check_scope(user_id, session_id, tenant_id);
    Access access(*this, Access::read);
    if (!scope_given(user_id, session_id, tenant_id)) return memories;
    nb::list selected;
    ScopeFilter in_scope(user_id, session_id, tenant_id);
    for (const nb::object &record : snapshot(memories))
        if (in_scope(record)) selected.append(record);
    return selected;
}

nb::object FileStorageBackend::stats(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    check_scope(user_id, session_id, tenant_id);
    Access access(*this, Access::read);
    Py_ssize_t count = 0;
    if (!scope_given(user_id, session_id, tenant_id)) {
        count = PyList_GET_SIZE(memories.ptr());
    } else {
        ScopeFilter in_scope(user_id, session_id, tenant_id);
        for (const nb::object &record : snapshot(memories))
            if (in_scope(record)) ++count;
    }
    nb::dict result;
    result["count"] = nb::int_(count);
    return result;
}

void FileStorageBackend::clear(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    check_scope(user_id, session_id, tenant_id);
    write_through([&] {
        nb::list kept;
        if (scope_given(user_id, session_id, tenant_id)) {
            ScopeFilter in_scope(user_id, session_id, tenant_id);
            for (const nb::object &record : snapshot(memories))
                if (!in_scope(record)) kept.append(record);
        }
        // Written through, so cleared records do not come back on the next load.
        write_store(path(), storage_format, kept);
        memories = kept;
        after_list_rebuilt();
    });
}

nb::object FileStorageBackend::scope_ids(nb::handle user_id, nb::handle session_id, nb::handle allowed_ids,
                                         nb::handle tenant_id) {
    require_str(user_id, "user_id", true);
    require_str(session_id, "session_id", true);
    require_set(allowed_ids, "allowed_ids", true);
    require_str(tenant_id, "tenant_id", true);
    if (!allowed_ids.is_none()) return nb::borrow(allowed_ids);
    if (!scope_given(user_id, session_id, tenant_id)) return nb::none();
    nb::set ids;
    ScopeFilter in_scope(user_id, session_id, tenant_id);
    for (const nb::object &record : snapshot(memories))
        if (in_scope(record)) ids.add(nb::handle(required_id(record)));
    return ids;
}

}  // namespace kvl::filestore
