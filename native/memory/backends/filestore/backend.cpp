#include "backend.hpp"

#include "common/args.hpp"

namespace kvl::filestore {

namespace {
nb::object &module_ref() {
    static nb::object *module = new nb::object();  // lives as long as the interpreter
    return *module;
}
}  // namespace

void set_module(nb::handle module) { module_ref() = nb::borrow(module); }

nb::object module_attr(const char *name) { return module_ref().attr(name); }

bool module_flag(const char *name) {
    int truth = PyObject_IsTrue(module_attr(name).ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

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
    lock = nb::module_::import_("threading").attr("RLock")();
    memories = nb::list();
    faiss_index = nb::none();
    faiss_id_map = nb::list();
    load();
    build_faiss_index();
}

std::string FileStorageBackend::path() const { return nb::cast<std::string>(memory_file); }

PyObject *record_id(PyObject *record) {
    if (!PyDict_Check(record)) {
        PyErr_Format(PyExc_TypeError, "stored record must be a dict, not %.200s", Py_TYPE(record)->tp_name);
        throw nb::python_error();
    }
    PyObject *id = PyDict_GetItemWithError(record, keys().id.ptr());
    if (!id && PyErr_Occurred()) throw nb::python_error();
    return id ? id : Py_None;
}

bool scope_given(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    return !user_id.is_none() || !session_id.is_none() || !tenant_id.is_none();
}

bool in_scope(nb::handle record, nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    nb::object verdict = module_attr("match_tenant")(record, user_id, session_id, tenant_id);
    int truth = PyObject_IsTrue(verdict.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

Py_ssize_t FileStorageBackend::find(nb::handle id) {
    PyObject *list = memories.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *other = record_id(PyList_GET_ITEM(list, i));
        if (other == id.ptr()) return i;
        int eq = PyObject_RichCompareBool(other, id.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return i;
    }
    return -1;
}

VectorIndex *FileStorageBackend::index() const {
    if (faiss_index.is_none()) return nullptr;
    return nb::inst_ptr<VectorIndex>(faiss_index);
}

}  // namespace kvl::filestore
