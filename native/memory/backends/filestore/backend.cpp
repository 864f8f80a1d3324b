#include "backend.hpp"

#include "common/args.hpp"
#include "common/atomic_file.hpp"
#include "common/fork_safe.hpp"
#include "common/log.hpp"
#include "common/scope_match.hpp"

#include <cerrno>
#include <unistd.h>

namespace kvl::filestore {

namespace {
nb::object &module_ref() {
    static nb::object *module = new nb::object();  // lives as long as the interpreter
    return *module;
}
}  // namespace

void set_module(nb::handle module) { module_ref() = nb::borrow(module); }

nb::object module_attr(const char *name) { return module_ref().attr(name); }

bool module_flag(const char *name) { return truthy(module_attr(name)); }

const Keys &keys() {
    static const Keys *k = new Keys{nb::str("id"), nb::str("embedding"), nb::str("score"), nb::str("method")};
    return *k;
}

FileStorageBackend::FileStorageBackend(nb::handle memory_file_arg, nb::handle storage_format_arg,
                                       nb::handle encryptor_arg, bool lazy, bool embeddings, bool debug_on) {
    require_str(memory_file_arg, "memory_file");
    require_str(storage_format_arg, "storage_format");
    memory_file = module_attr("validate_file_path")(memory_file_arg);
    require_str(memory_file, "memory_file");
    storage_format = nb::borrow(storage_format_arg);
    encryptor = nb::borrow(encryptor_arg);
    lazy_load = lazy;
    enable_embeddings = embeddings;
    debug = debug_on;
    lock = fork_safe_rlock();
    memories = nb::list();
    faiss_index = nb::none();
    faiss_id_map = nb::list();
    load();
    defer_index();
}

std::string FileStorageBackend::path() const {
    // As the operating system sees the name: os.fsencode, so names that are
    // not UTF-8 (held as surrogate escapes) reach the file system unchanged.
    nb::object raw = nb::steal(PyUnicode_EncodeFSDefault(memory_file.ptr()));
    if (!raw.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(raw.ptr()), (size_t)PyBytes_GET_SIZE(raw.ptr()));
}

std::string FileStorageBackend::lock_path() const { return sibling_path(path(), "", ".lock"); }

FileStorageBackend::Access::Access(FileStorageBackend &backend, Kind kind)
    : backend_(backend), guard_(backend.lock), writes_(kind == write || kind == write_as_is) {
    if (kind != read) {
        // Under the backend lock: only this thread touches the lock state,
        // and nothing below changes it until the hold is taken whole.
        // A hold inherited through fork is the parent's, not this process's.
        long me = (long)::getpid();
        if (backend_.file_lock_depth_ != 0 && backend_.file_lock_owner_ != me) backend_.drop_file_lock();
        if (backend_.file_lock_depth_ == 0) {
            auto taken = std::make_unique<FileLock>(backend_.lock_path());
            taken->lock(true);
            backend_.file_lock_ = std::move(taken);
            backend_.file_lock_owner_ = me;
            ++backend_.file_lock_hold_;
        } else {
            // A write within a longer hold (run_exclusive).
            backend_.refuse_lost_lock("this write was not made, and what was written before it stands");
        }
        ++backend_.file_lock_depth_;
        joined_hold_ = backend_.file_lock_hold_;
    }
    try {
        if (kind != write_as_is) backend_.sync_with_file();
    } catch (...) {
        release_file_lock();  // no destructor runs for a half-made object
        throw;
    }
}

FileStorageBackend::Access::~Access() {
    if (writes_) ++backend_.changes_;
    release_file_lock();
}

void FileStorageBackend::Access::release_file_lock() {
    uint64_t hold = joined_hold_;
    joined_hold_ = 0;
    // A hold dropped meanwhile (fork) is no longer counted.
    if (hold == 0 || hold != backend_.file_lock_hold_ || backend_.file_lock_owner_ != (long)::getpid()) return;
    if (--backend_.file_lock_depth_ == 0) backend_.drop_file_lock();
}

void FileStorageBackend::drop_file_lock() {
    file_lock_depth_ = 0;
    file_lock_owner_ = 0;
    file_lock_.reset();  // closing the lock file releases it
}

bool FileStorageBackend::file_lock_lost() const { return file_lock_ && !file_lock_->still_at_path(); }

nb::object FileStorageBackend::lost_lock(const char *what_then) const {
    if (!file_lock_lost()) return nb::none();
    std::string lock = lock_path();
    nb::object lock_name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(lock.data(), (Py_ssize_t)lock.size()));
    if (!lock_name.is_valid()) throw nb::python_error();
    // %R runs pending signal handlers: one that raises makes the message fail,
    // and its exception is what the caller gets.
    nb::object message = nb::steal(PyUnicode_FromFormat(
        "lost the write lock of the memory file %R: its lock file %R was removed or replaced while held; %s",
        memory_file.ptr(), lock_name.ptr(), what_then));
    if (!message.is_valid()) throw nb::python_error();
    return message;
}

void FileStorageBackend::refuse_lost_lock(const char *what_then) const {
    nb::object lost = lost_lock(what_then);
    if (lost.is_none()) return;
    PyErr_SetObject(PyExc_OSError, lost.ptr());
    throw nb::python_error();
}

void FileStorageBackend::refuse_changed_file(const char *what_then) const {
    std::string lock = lock_path();
    nb::object lock_name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(lock.data(), (Py_ssize_t)lock.size()));
    if (!lock_name.is_valid()) throw nb::python_error();
    PyErr_Format(PyExc_OSError,
                 "the memory file %R was replaced by another writer after this one read it (its lock file %R was "
                 "removed or replaced, or that writer went without it); %s",
                 memory_file.ptr(), lock_name.ptr(), what_then);
    throw nb::python_error();
}

nb::object FileStorageBackend::run_exclusive(nb::handle work) {
    Access access(*this, Access::hold);
    nb::object result = nb::borrow(work)();
    // Each write of the work replaced only the version the work had read, so
    // a lock lost after the last one leaves the work standing.
    nb::object lost = lost_lock("each write of the work replaced only the version of the file it was made from: "
                                "the work stands");
    if (!lost.is_none()) logger.warning("%s", lost);
    return result;
}

void FileStorageBackend::sync_with_file() {
    if (signature_of_path(path()) == seen_) return;
    // Another process wrote the file (or it went): take the store from it
    // as the constructor does.
    load();
    lazy_.keep_only(memories);
    refresh_faiss_index();  // rows of records the reload kept stay as they are
    ++generation_;
}

int FileStorageBackend::traverse(visitproc visit, void *arg) const {
    for (const nb::object *o : {&memory_file, &storage_format, &encryptor, &lock, &memories, &faiss_index, &faiss_id_map})
        Py_VISIT(o->ptr());
    for (const nb::object &o : row_embeddings_) Py_VISIT(o.ptr());
    Py_VISIT(detail_.by_id.ptr());
    for (const PassedOver &p : passed_over_) Py_VISIT(p.record.ptr());
    if (int r = lazy_.traverse(visit, arg)) return r;
    if (int r = texts_.traverse(visit, arg)) return r;
    return vectors_.traverse(visit, arg);
}

void FileStorageBackend::clear_references() {
    memories = nb::list();
    faiss_id_map = nb::list();
    faiss_index = nb::none();
    encryptor = nb::none();
    row_embeddings_.clear();
    detail_ = DetailIndex();
    passed_over_.clear();
    lazy_ = LazyRecords();
    texts_.clear();
    vectors_ = VectorCache();
}

uint64_t FileStorageBackend::reload_if_changed() {
    Access access(*this, Access::read);
    return generation_;
}

nb::object list_copy(nb::handle list) {
    PyObject *copy = PyList_GetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()));
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

void require_record(PyObject *record) {
    if (PyDict_Check(record)) return;
    PyErr_Format(PyExc_TypeError, "stored record must be a dict, not %.200s", Py_TYPE(record)->tp_name);
    throw nb::python_error();
}

PyObject *record_id(PyObject *record) {
    require_record(record);
    PyObject *id = PyDict_GetItemWithError(record, keys().id.ptr());
    if (!id && PyErr_Occurred()) throw nb::python_error();
    return id ? id : Py_None;
}

bool scope_given(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    return !user_id.is_none() || !session_id.is_none() || !tenant_id.is_none();
}

ScopeFilter::ScopeFilter(nb::handle user_id, nb::handle session_id, nb::handle tenant_id)
    : user_id_(nb::borrow(user_id)), session_id_(nb::borrow(session_id)), tenant_id_(nb::borrow(tenant_id)),
      predicate_(module_attr("match_tenant")), native_(is_package_scope_predicate(predicate_)) {}

bool ScopeFilter::operator()(nb::handle record) const {
    if (native_)
        if (std::optional<bool> verdict = match_scope_natively(record, user_id_, session_id_, tenant_id_))
            return *verdict;
    return truthy(predicate_(record, user_id_, session_id_, tenant_id_));
}

Py_ssize_t FileStorageBackend::find(nb::handle records, nb::handle id) {
    PyObject *list = records.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        // Held: an id's __eq__ may run any code.
        nb::object other = nb::borrow(record_id(PyList_GET_ITEM(list, i)));
        if (other.ptr() == id.ptr()) return i;
        int eq = PyObject_RichCompareBool(other.ptr(), id.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return i;
    }
    return -1;
}

void FileStorageBackend::commit(nb::handle records) {
    if (records.ptr() == memories.ptr()) return;
    if (PyList_SetSlice(memories.ptr(), 0, PyList_GET_SIZE(memories.ptr()), records.ptr()) < 0)
        throw nb::python_error();
}

FlatIndex *FileStorageBackend::index() const {
    if (faiss_index.is_none()) return nullptr;
    return index_module().of(faiss_index.ptr());
}

}  // namespace kvl::filestore
