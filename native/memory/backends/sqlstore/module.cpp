// korvel.memory.backends.sqlstore: the PostgreSQL storage backend.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "backend.hpp"
#include "common/args.hpp"
#include "common/module_init.hpp"
#include "common/pyvalue.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using kvl::sqlstore::PostgresVectorBackend;

namespace {

// Default of the required keyword-only arguments; kept for the life of the
// process (it must outlive the interpreter's teardown of this module).
PyObject *g_missing = nullptr;

// Raises the TypeError Python itself gives for a missing keyword-only argument. top_k and
// threshold get g_missing as their default so that nanobind accepts a call without them, and this
// check then reports the omission naming the function and the argument.
void require_given(nb::handle value, const char *function, const char *name) {
    // The check compares by identity: only the sentinel object itself counts as omitted, so an
    // explicit None goes on to the backend's own argument checks.
    if (value.ptr() != g_missing) return;
    PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %s", function, name);
    throw nb::python_error();
}

}  // namespace

// NB_MODULE defines a function named PyInit_sqlstore; this macro gives it the other name instead,
// and the #undef after the module body limits the renaming to that one definition.
#define PyInit_sqlstore kvl_nanobind_PyInit_sqlstore
NB_MODULE(sqlstore, m) {
    kvl::leave_live_threads_out_of_leak_report();
    m.doc() = "PostgreSQL storage backend: records as jsonb rows with a pgvector column under an HNSW cosine index.";
    kvl::sqlstore::register_errors(m);
    // A fresh instance of plain object serves as the sentinel. No caller can pass it by accident,
    // so its identity alone marks an omitted argument. It must exist before the class is bound,
    // since the vector_search defaults below take it.
    g_missing = PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type);
    // When creating the sentinel fails, the Python error is already set, and raising it makes the
    // import fail.
    if (!g_missing) throw nb::python_error();
    // Exposed so Python code can pass or compare the same sentinel; the attribute holds a second
    // reference.
    m.attr("_MISSING") = nb::handle(g_missing);

    // Every argument below is declared with .none(), so nanobind passes any object through as a
    // handle. The conversions in the lambdas and the backend then do the type checks and raise
    // their own messages.
    nb::class_<PostgresVectorBackend>(m, "PostgresVectorBackend",
                                      "Memories in one PostgreSQL table, shared safely by several processes.")
        .def("__init__",
             [](PostgresVectorBackend *self, nb::handle dsn, nb::handle embedding_dim, nb::handle table,
                nb::handle reset, nb::handle timeout) {
                 // The arguments are converted before the placement new, so a bad argument throws
                 // while self is still unconstructed storage. A None timeout becomes 0.0, which
                 // the docstring gives as no limit, and reset is taken by Python truthiness.
                 int64_t dim = kvl::int_arg(embedding_dim, "embedding_dim");
                 bool drop = kvl::truthy(reset);
                 double seconds = timeout.is_none() ? 0.0 : kvl::float_arg(timeout);
                 new (self) PostgresVectorBackend(dsn, dim, table, drop, seconds);
             },
             "dsn"_a.none(), nb::kw_only(), "embedding_dim"_a.none(), "table"_a.none() = "kvl_memories",
             "reset"_a.none() = false, "timeout"_a.none() = 30.0,
             "timeout: seconds a statement or a connection attempt may take (None or 0: no limit).")
        .def_prop_ro("_dsn", [](PostgresVectorBackend &b) { return b.dsn_shown(); },
                     "The connection string as libpq reads it, passwords masked.")
        .def_prop_rw("_iterative_scan", [](PostgresVectorBackend &b) { return b.iterative_scan_allowed; },
                     [](PostgresVectorBackend &b, nb::handle allowed) { b.iterative_scan_allowed = kvl::truthy(allowed); },
                     "Whether index searches may use pgvector's iterative scan where the server has it.")
        .def_prop_ro("_generation", &PostgresVectorBackend::changes_seen,
                     "How many listings found rows that other writers changed, added or removed.")
        .def_prop_ro("_changes", &PostgresVectorBackend::changes,
                     "How many writes through this backend, and listings that met other writers' changes, so far.")
        .def("_reload_if_changed", &PostgresVectorBackend::check_for_changes,
             "Lists the whole table (from the kept records when nothing changed) and returns _generation.")
        .def_prop_ro("_dim", [](PostgresVectorBackend &b) { return b.dim; })
        .def_prop_ro("_table", [](PostgresVectorBackend &b) { return b.table_text; })
        .def_prop_ro("_ext_ensured", [](PostgresVectorBackend &b) { return b.ext_ensured(); })
        .def_prop_ro("_conn_pid",
                     [](PostgresVectorBackend &b) -> nb::object {
                         // A pid of 0 is returned to Python as None rather than as 0.
                         long pid = b.conn_pid();
                         return pid ? nb::object(nb::int_(pid)) : nb::none();
                     })
        .def_static("_session_id", &PostgresVectorBackend::session_id, "record"_a.none())
        .def_static("_embedding_or_none", &PostgresVectorBackend::embedding_or_none, "record"_a.none())
        .def("add", &PostgresVectorBackend::add, "record"_a.none())
        .def("add_batch", &PostgresVectorBackend::add_batch, "records"_a.none())
        .def("_run_exclusive", &PostgresVectorBackend::run_exclusive, "work"_a.none(),
             "Calls work() holding the table for writing across processes (an advisory lock); fails, naming the "
             "lost lock, when the connection it was taken on went meanwhile.")
        .def("get", &PostgresVectorBackend::get, "memory_id"_a.none())
        .def("update", &PostgresVectorBackend::update, "memory_id"_a.none(), "fields"_a.none())
        .def("_patch_records", &PostgresVectorBackend::patch_records, "patches"_a.none(),
             "Merges each (id, fields, removed keys) into its stored record, all or none; the other members and "
             "the scope columns stay as stored.")
        .def("delete", &PostgresVectorBackend::remove, "memory_id"_a.none())
        .def("vector_search",
             [](PostgresVectorBackend &b, nb::handle query, nb::handle top_k, nb::handle threshold,
                nb::handle tenant_id, nb::handle user_id, nb::handle session_id, nb::handle allowed_ids) {
                 // Both checks run before the backend call, so an omission fails before any
                 // argument conversion or query. When both are missing, the message names top_k,
                 // which is checked first.
                 require_given(top_k, "vector_search", "top_k");
                 require_given(threshold, "vector_search", "threshold");
                 return b.vector_search(query, top_k, threshold, tenant_id, user_id, session_id, allowed_ids);
             },
             "query_embedding"_a.none(), nb::kw_only(), "top_k"_a.none() = nb::handle(g_missing),
             "threshold"_a.none() = nb::handle(g_missing), "tenant_id"_a.none() = nb::none(), "user_id"_a.none() = nb::none(),
             "session_id"_a.none() = nb::none(), "allowed_ids"_a.none() = nb::none())
        .def("all_records", &PostgresVectorBackend::all_records, nb::kw_only(), "tenant_id"_a.none() = nb::none(),
             "user_id"_a.none() = nb::none(), "session_id"_a.none() = nb::none())
        .def("_shared_records", &PostgresVectorBackend::shared_records, nb::kw_only(),
             "tenant_id"_a.none() = nb::none(), "user_id"_a.none() = nb::none(), "session_id"_a.none() = nb::none(),
             "The records of all_records without copying them, for a scan that only reads them: they must not be "
             "changed or handed out.")
        .def("stats", &PostgresVectorBackend::stats, nb::kw_only(), "tenant_id"_a.none() = nb::none(),
             "user_id"_a.none() = nb::none(), "session_id"_a.none() = nb::none())
        .def("clear", &PostgresVectorBackend::clear, "tenant_id"_a.none() = nb::none(),
             "user_id"_a.none() = nb::none(), "session_id"_a.none() = nb::none())
        .def("convert_storage_format", &PostgresVectorBackend::convert_storage_format, "new_format"_a.none(),
             "new_file"_a.none() = nb::none());
}
#undef PyInit_sqlstore
KVL_LOAD_WHOLE(sqlstore)
