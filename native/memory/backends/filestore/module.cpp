// korvel.memory.backends.filestore: the default storage backend.
#include <nanobind/nanobind.h>

#include "backend.hpp"
#include "common/args.hpp"
#include "common/module_init.hpp"
#include "common/pyvalue.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/pyimport.hpp"
#include "common/pylock.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using kvl::filestore::FileStorageBackend;

namespace {

// `from module import name`: a missing name is an ImportError.
nb::object import_name(const char *module, const char *name) {
    nb::object mod = kvl::import_module(module);
    // A module without the name fails as Python's own from-import does, with a message in the same
    // wording.
    if (!nb::hasattr(mod, name)) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw nb::python_error();
    }
    return mod.attr(name);
}

// Only a failed import of the optional package is absorbed.
void import_toon(nb::handle module) {
    nb::object toon;
    try {
        toon = kvl::import_module("toon_format");
    } catch (nb::python_error &e) {
        // Only ImportError and its subclasses are absorbed; any other error raised while the
        // package loads propagates.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    // The flag is passed whether or not the import worked; the two functions only when it did.
    kvl::set_if_unset(module, "TOON_AVAILABLE", nb::bool_(toon.is_valid()));
    if (!toon.is_valid()) return;
    kvl::set_if_unset(module, "toon_encode", toon.attr("encode"));
    kvl::set_if_unset(module, "toon_decode", toon.attr("decode"));
}

int backend_traverse(PyObject *self, visitproc visit, void *arg) {
    // The instance visits its heap type first. An instance whose C++ object is not constructed yet
    // has nothing else to visit.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<FileStorageBackend>(self)->traverse(visit, arg);
}

int backend_clear(PyObject *self) {
    // References held inside the C++ object are cleared only once that object exists.
    if (nb::inst_ready(self)) nb::inst_ptr<FileStorageBackend>(self)->clear_references();
    return 0;
}

// Installed on the nanobind type so the garbage collector sees the references the backend holds.
PyType_Slot backend_slots[] = {{Py_tp_traverse, (void *)backend_traverse},
                               {Py_tp_clear, (void *)backend_clear},
                               {0, nullptr}};

}  // namespace

// Renames the init function NB_MODULE defines; the macro is undone after the module body.
#define PyInit_filestore kvl_nanobind_PyInit_filestore
NB_MODULE(filestore, m) {
    kvl::leave_live_threads_out_of_leak_report();
    m.doc() = "File storage backend: one JSON or TOON memory file, optionally encrypted, with vector search.";
    kvl::filestore::set_module(m);

    // These imports run when the module itself is imported, so a missing name makes that import
    // fail with ImportError.
    m.attr("validate_file_path") = import_name("korvel.utils.text", "validate_file_path");
    m.attr("FileEncryptor") = import_name("korvel.utils.encryption", "FileEncryptor");
    m.attr("InvalidToken") = import_name("korvel.utils.encryption", "InvalidToken");
    // A subclass of ValueError, so callers that catch ValueError also catch a refused encrypted
    // store. The dotted name sets the class's module.
    PyObject *refusal = PyErr_NewExceptionWithDoc(
        "korvel.memory.backends.filestore.EncryptedStoreError",
        "The memory file is encrypted and no key, or another key, was given: the store refuses to open.",
        PyExc_ValueError, nullptr);
    // A null result leaves the Python error set, and that error is thrown.
    if (!refusal) throw nb::python_error();
    // The new reference is stolen, so the module attribute is its only owner.
    m.attr("EncryptedStoreError") = nb::steal(refusal);
    m.attr("match_tenant") = import_name("korvel.memory.backends.base", "match_tenant");
    m.attr("cosine_similarity") = import_name("korvel.utils.embeddings", "cosine_similarity");
    m.attr("logger") = kvl::import_module("logging").attr("getLogger")("korvel.memory.backends.filestore");

    // The TOON package loads for the first store that uses the format.
    kvl::defer_attributes(m, {"TOON_AVAILABLE", "toon_encode", "toon_decode"}, import_toon);
    // The index module is looked for, not loaded: it brings the index library
    // and its thread pools, which only a store that builds an index needs.
    // The flag is read at each use so it can be switched off.
    nb::object find_spec = kvl::import_module("importlib.util").attr("find_spec");
    // A module that cannot be found gives None from find_spec, which becomes False.
    m.attr("FAISS_AVAILABLE") = nb::bool_(!find_spec("korvel.memory.backends._flatindex").is_none());
    // The same frozenset object lazy_fields hands out everywhere else.
    m.attr("_LAZY_FIELDS") = kvl::filestore::LazyRecords::lazy_fields();
    // How long a file that holds no store must stay the same before that is
    // taken as its own state, in seconds (settled_read.cpp).
    m.attr("_REWRITE_SETTLE_SECONDS") = 0.25;

    m.def("_json_dumps",
          [](nb::handle value, nb::handle indent, bool ensure_ascii) {
              kvl::json::WriteOptions opts;
              // None becomes -1 for the native writer; any other value goes through int_arg and is
              // then narrowed to int.
              opts.indent = indent.is_none() ? -1 : (int)kvl::int_arg(indent, "indent");
              opts.ensure_ascii = ensure_ascii;
              // Argument checks happen in the lambda, before dumps runs.
              return kvl::json::dumps(value, opts);
          },
          "value"_a.none(), "indent"_a.none() = nb::none(), "ensure_ascii"_a = true,
          "json.dumps(value, indent=indent, ensure_ascii=ensure_ascii), natively.");
    m.def("_json_loads", [](nb::handle text) { return kvl::json::loads(text); }, "text"_a.none(),
          "json.loads(text), natively.");

    // Builds a getter and setter pair for an nb::object member through a pointer to member. The
    // setter refuses a value for which check fails, naming the field and the expected type.
    auto rw_object = [](nb::object FileStorageBackend::*field, const char *name, const char *type,
                        bool (*check)(PyObject *)) {
        return std::make_pair(
            [field](FileStorageBackend &b) { return b.*field; },
            [field, name, type, check](FileStorageBackend &b, nb::handle v) {
                if (!check(v.ptr())) kvl::raise_arg_type(name, type, v);
                b.*field = nb::borrow(v);
            });
    };
    // The check is for an exact str, so a str subclass is refused.
    auto [get_file, set_file] = rw_object(&FileStorageBackend::memory_file, "memory_file", "str",
                                          [](PyObject *o) { return (bool)PyUnicode_CheckExact(o); });
    auto [get_format, set_format] = rw_object(&FileStorageBackend::storage_format, "storage_format", "str",
                                              [](PyObject *o) { return (bool)PyUnicode_CheckExact(o); });
    // An exact list is required here too.
    auto [get_id_map, set_id_map] = rw_object(&FileStorageBackend::faiss_id_map, "_faiss_id_map", "list",
                                              [](PyObject *o) { return (bool)PyList_CheckExact(o); });

    nb::class_<FileStorageBackend>(m, "FileStorageBackend",
                                   "Every record of a store in one list, persisted whole to one memory file.",
                                   nb::type_slots(backend_slots))
        .def("__init__",
             [](FileStorageBackend *self, nb::handle memory_file, nb::handle storage_format, nb::handle encryptor,
                nb::handle lazy_load, nb::handle enable_embeddings, nb::handle debug) {
                 // Constructs the backend in the storage nanobind provides. The three flags are
                 // taken by Python truth, so any object is accepted for them.
                 new (self) FileStorageBackend(memory_file, storage_format, encryptor, kvl::truthy(lazy_load),
                                               kvl::truthy(enable_embeddings), kvl::truthy(debug));
             },
             "memory_file"_a.none() = "korvel_memory.json", nb::kw_only(), "storage_format"_a.none() = "json",
             "encryptor"_a.none() = nb::none(), "lazy_load"_a.none() = false, "enable_embeddings"_a.none() = true,
             "debug"_a.none() = false)
        .def_prop_rw("memory_file", get_file, set_file)
        .def_prop_rw("storage_format", get_format, set_format)
        .def_prop_rw("memories", [](FileStorageBackend &b) { return b.memories; },
                     [](FileStorageBackend &b, nb::handle v) {
                         // Only an exact list is accepted; replace_memories then installs it.
                         if (!PyList_CheckExact(v.ptr())) kvl::raise_arg_type("memories", "list", v);
                         b.replace_memories(v);
                     })
        .def_prop_rw("_faiss_id_map",
                     [get_id_map](FileStorageBackend &b) {
                         // The lock is held while ensure_index builds the index if needed, so the
                         // id map that is returned matches that index.
                         kvl::PyLockGuard guard(b.lock);
                         b.ensure_index();
                         return get_id_map(b);
                     },
                     [set_id_map](FileStorageBackend &b, nb::handle v) {
                         set_id_map(b, v);
                         // Called after the new map is stored.
                         b.forget_index_rows();
                     })
        .def_prop_rw(
            "_faiss_index",
            [](FileStorageBackend &b) {
                // Same order as the id map getter: take the lock, then build the index if needed,
                // then read it.
                kvl::PyLockGuard guard(b.lock);
                b.ensure_index();
                return b.faiss_index;
            },
            [](FileStorageBackend &b, nb::handle v) {
                // None clears the index. Any other value must be accepted by the index module's
                // check.
                if (!v.is_none() && !kvl::filestore::index_module().of(v.ptr()))
                    kvl::raise_arg_type("_faiss_index", "VectorIndex", v);
                b.faiss_index = nb::borrow(v);
                // Called after the new index is stored.
                b.forget_index_rows();
            },
            nb::arg("value").none())
        .def_prop_ro("_encryptor", [](FileStorageBackend &b) { return b.encryptor; })
        .def_prop_ro("_lock", [](FileStorageBackend &b) { return b.lock; })
        .def_prop_ro("lazy_load", [](FileStorageBackend &b) { return b.lazy_load; })
        .def_prop_ro("enable_embeddings", [](FileStorageBackend &b) { return b.enable_embeddings; })
        .def_prop_ro("debug", [](FileStorageBackend &b) { return b.debug; })
        .def_prop_ro("_generation", &FileStorageBackend::generation,
                     "How many times the store was reloaded because another process changed the file.")
        .def_prop_ro("_changes", &FileStorageBackend::changes,
                     "How many writes through this backend and loads changed its records so far.")
        .def("_reload_if_changed", &FileStorageBackend::reload_if_changed,
             "Reloads the store when the memory file changed since this process last read or wrote it; "
             "returns _generation.")
        .def("_run_exclusive", &FileStorageBackend::run_exclusive, "work"_a.none(),
             "Calls work() holding the store for writing, across processes too (the lock file beside the memory "
             "file), so that a check and the write it allows are not interleaved with another writer's.")
        .def("_load", &FileStorageBackend::load)
        .def("_save_to_file", &FileStorageBackend::save_to_file)
        .def("add", &FileStorageBackend::add, "record"_a.none())
        .def("add_batch", &FileStorageBackend::add_batch, "records"_a.none())
        .def("get", &FileStorageBackend::get, "memory_id"_a.none())
        .def("update", &FileStorageBackend::update, "memory_id"_a.none(), "fields"_a.none())
        .def("delete", &FileStorageBackend::remove, "memory_id"_a.none())
        .def("all_records", &FileStorageBackend::all_records, nb::kw_only(), "user_id"_a.none() = nb::none(),
             "session_id"_a.none() = nb::none(), "tenant_id"_a.none() = nb::none())
        .def("stats", &FileStorageBackend::stats, nb::kw_only(), "user_id"_a.none() = nb::none(),
             "session_id"_a.none() = nb::none(), "tenant_id"_a.none() = nb::none())
        .def("clear", &FileStorageBackend::clear, "user_id"_a.none() = nb::none(), "session_id"_a.none() = nb::none(),
             "tenant_id"_a.none() = nb::none())
        .def("_scope_ids", &FileStorageBackend::scope_ids, "user_id"_a.none(), "session_id"_a.none(),
             "allowed_ids"_a.none(), "tenant_id"_a.none() = nb::none())
        .def("_build_faiss_index", &FileStorageBackend::build_faiss_index)
        .def("_update_faiss_index", &FileStorageBackend::update_faiss_index, "embedding"_a.none(),
             "memory_id"_a.none())
        .def("vector_search", &FileStorageBackend::vector_search, "query_embedding"_a.none(), nb::kw_only(),
             "top_k"_a.none(), "threshold"_a.none(), "user_id"_a.none() = nb::none(),
             "session_id"_a.none() = nb::none(), "tenant_id"_a.none() = nb::none(),
             "allowed_ids"_a.none() = nb::none())
        .def("_faiss_search",
             [](FileStorageBackend &b, nb::handle query, nb::handle threshold, nb::handle limit) {
                 // Threshold and limit are converted from Python values before faiss_search runs;
                 // conversion errors are raised before any search.
                 return b.faiss_search(query, kvl::float_arg(threshold), kvl::int_arg_saturating(limit, "limit"));
             },
             "query_embedding"_a.none(), "threshold"_a.none(), "limit"_a.none())
        .def("convert_storage_format", &FileStorageBackend::convert_storage_format, "new_format"_a.none(),
             "new_file"_a.none() = nb::none())
        .def("get_memory_detail", &FileStorageBackend::get_memory_detail, "memory_id"_a.none());
}
#undef PyInit_filestore
KVL_LOAD_WHOLE(filestore)
