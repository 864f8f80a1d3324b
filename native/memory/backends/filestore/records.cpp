// Record operations and scoping. Every change is written through to the file
// under the backend lock; a failed write puts the list back as it was.
#include "backend.hpp"

#include "common/args.hpp"
#include "common/pylock.hpp"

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

void FileStorageBackend::add(nb::handle record) {
    require_dict(record, "record");
    nb::handle id = required_id(record);
    PyLockGuard guard(lock);
    bool reindex = forget_cached_vectors({nb::borrow(record)});
    nb::object list = memories;
    Py_ssize_t pos = find(id);
    if (pos >= 0) {
        nb::object previous = nb::borrow(PyList_GET_ITEM(list.ptr(), pos));
        set_item(list, pos, record);
        try {
            save_to_file();
        } catch (...) {
            set_item(list, pos, previous);
            throw;
        }
        after_list_rebuilt();
        return;
    }
    if (PyList_Append(list.ptr(), record.ptr()) < 0) throw nb::python_error();
    try {
        save_to_file();
    } catch (...) {
        PyList_SetSlice(list.ptr(), PyList_GET_SIZE(list.ptr()) - 1, PyList_GET_SIZE(list.ptr()), nullptr);
        throw;
    }
    if (reindex) refresh_faiss_index();
    else append_to_index(record);
}

nb::object FileStorageBackend::add_batch(nb::handle records) {
    require_list(records, "records");
    Py_ssize_t count = PyList_GET_SIZE(records.ptr());
    if (count == 0) return nb::int_(0);
    std::vector<nb::object> batch = snapshot(records);
    for (const nb::object &record : batch) {
        if (!PyDict_Check(record.ptr())) {
            PyErr_Format(PyExc_TypeError, "records must hold dicts, not %.200s", Py_TYPE(record.ptr())->tp_name);
            throw nb::python_error();
        }
        if (PyObject_Hash(required_id(record)) == -1) throw nb::python_error();
    }
    PyLockGuard guard(lock);
    bool reindex = forget_cached_vectors(batch);
    nb::object list = memories;
    Py_ssize_t old_size = PyList_GET_SIZE(list.ptr());
    // First position of every stored id: a record whose id is already stored
    // replaces that record instead of duplicating it.
    nb::dict positions;
    for (Py_ssize_t i = old_size - 1; i >= 0; --i)
        positions[nb::handle(record_id(PyList_GET_ITEM(list.ptr(), i)))] = nb::int_(i);
    std::vector<std::pair<Py_ssize_t, nb::object>> replaced;
    try {
        for (const nb::object &record : batch) {
            nb::handle id = required_id(record);
            PyObject *at = PyDict_GetItemWithError(positions.ptr(), id.ptr());
            if (!at && PyErr_Occurred()) throw nb::python_error();
            if (at) {
                Py_ssize_t pos = PyLong_AsSsize_t(at);
                replaced.emplace_back(pos, nb::borrow(PyList_GET_ITEM(list.ptr(), pos)));
                set_item(list, pos, record);
            } else {
                positions[id] = nb::int_(PyList_GET_SIZE(list.ptr()));
                if (PyList_Append(list.ptr(), record.ptr()) < 0) throw nb::python_error();
            }
        }
        save_to_file();
    } catch (...) {
        PyList_SetSlice(list.ptr(), old_size, PyList_GET_SIZE(list.ptr()), nullptr);
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it)
            if (it->first < old_size) set_item(list, it->first, it->second);
        throw;
    }
    if (!replaced.empty() || reindex) {
        after_list_rebuilt();
    } else {
        for (const nb::object &record : batch) append_to_index(record);
    }
    return nb::int_(count);
}

nb::object FileStorageBackend::get(nb::handle memory_id) {
    require_str(memory_id, "memory_id");
    PyLockGuard guard(lock);
    Py_ssize_t pos = find(memory_id);
    if (pos < 0) return nb::none();
    return nb::borrow(PyList_GET_ITEM(memories.ptr(), pos));
}

bool FileStorageBackend::update(nb::handle memory_id, nb::handle fields) {
    require_str(memory_id, "memory_id");
    require_dict(fields, "fields");
    PyLockGuard guard(lock);
    Py_ssize_t pos = find(memory_id);
    if (pos < 0) return false;
    nb::object record = nb::borrow(PyList_GET_ITEM(memories.ptr(), pos));
    // What each patched key held before (null when it was absent), to undo.
    std::vector<std::pair<nb::object, nb::object>> before;
    for (auto [key, value] : nb::borrow<nb::dict>(fields)) {
        PyObject *old = PyDict_GetItemWithError(record.ptr(), key.ptr());
        if (!old && PyErr_Occurred()) throw nb::python_error();
        before.emplace_back(nb::borrow(key), old ? nb::borrow(old) : nb::object());
    }
    try {
        for (auto [key, value] : nb::borrow<nb::dict>(fields))
            if (PyDict_SetItem(record.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
        save_to_file();
    } catch (...) {
        for (auto it = before.rbegin(); it != before.rend(); ++it) {
            if (it->second.is_valid()) PyDict_SetItem(record.ptr(), it->first.ptr(), it->second.ptr());
            else if (PyDict_DelItem(record.ptr(), it->first.ptr()) < 0) PyErr_Clear();
        }
        throw;
    }
    return true;
}

bool FileStorageBackend::remove(nb::handle memory_id) {
    require_str(memory_id, "memory_id");
    PyLockGuard guard(lock);
    nb::object list = memories;
    Py_ssize_t pos = find(memory_id);
    if (pos < 0) return false;
    nb::object removed = nb::borrow(PyList_GET_ITEM(list.ptr(), pos));
    if (PySequence_DelItem(list.ptr(), pos) < 0) throw nb::python_error();
    try {
        save_to_file();
    } catch (...) {
        PyList_Insert(list.ptr(), pos, removed.ptr());
        throw;
    }
    after_list_rebuilt();
    return true;
}

nb::object FileStorageBackend::all_records(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    check_scope(user_id, session_id, tenant_id);
    if (!scope_given(user_id, session_id, tenant_id)) return memories;
    nb::list selected;
    for (const nb::object &record : snapshot(memories))
        if (in_scope(record, user_id, session_id, tenant_id)) selected.append(record);
    return selected;
}

nb::object FileStorageBackend::stats(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    check_scope(user_id, session_id, tenant_id);
    Py_ssize_t count = 0;
    if (!scope_given(user_id, session_id, tenant_id)) {
        count = PyList_GET_SIZE(memories.ptr());
    } else {
        for (const nb::object &record : snapshot(memories))
            if (in_scope(record, user_id, session_id, tenant_id)) ++count;
    }
    nb::dict result;
    result["count"] = nb::int_(count);
    return result;
}

void FileStorageBackend::clear(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    check_scope(user_id, session_id, tenant_id);
    PyLockGuard guard(lock);
    nb::list kept;
    if (scope_given(user_id, session_id, tenant_id))
        for (const nb::object &record : snapshot(memories))
            if (!in_scope(record, user_id, session_id, tenant_id)) kept.append(record);
    nb::object previous = memories;
    memories = kept;
    try {
        // Written through, so cleared records do not come back on the next load.
        save_to_file();
    } catch (...) {
        memories = previous;
        throw;
    }
    after_list_rebuilt();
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
    for (const nb::object &record : snapshot(memories))
        if (in_scope(record, user_id, session_id, tenant_id)) ids.add(nb::handle(required_id(record)));
    return ids;
}

}  // namespace kvl::filestore
