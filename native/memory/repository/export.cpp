// export (records to a JSON or TOON file), export_graph (one tenant's graph
// for a viewer) and convert_storage_format (the memory file's format).
#include "common/atomic_file.hpp"
#include "common/signal_wait.hpp"
#include "common/toon_text.hpp"
#include "memory/repository/outputs.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace kvl::repository {
namespace {

bool equals_text(nb::handle value, const char *text) {
    int eq = PyObject_RichCompareBool(value.ptr(), nb::str(text).ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq;
}

// The TOON component must be installed and must have passed its load-time probe.
void require_toon(const char *not_functional_message) {
    if (!truthy(module_attr("TOON_AVAILABLE"))) {
        PyErr_SetString(PyExc_ImportError,
                        "TOON format requires the optional TOON component: pip install toon-format");
        throw nb::python_error();
    }
    if (!truthy(module_attr("TOON_FUNCTIONAL"))) {
        PyErr_SetString(PyExc_RuntimeError, not_functional_message);
        throw nb::python_error();
    }
}

// The format name as the debug lines show it.
nb::object upper_name(nb::handle format) {
    nb::object text = PyUnicode_Check(format.ptr()) ? nb::borrow(format) : nb::object(nb::str(format));
    return text.attr("upper")();
}

std::string file_system_path(nb::handle path) {
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(encoded.ptr()), (size_t)PyBytes_GET_SIZE(encoded.ptr()));
}

// An export holds the records as plain text: it gets the memory file's
// permission bits, never wider ones (an encrypted store's above all); with
// no memory file yet, an encrypted store's export is its owner's alone.
AtomicWriteOptions export_file_options(nb::handle self) {
    AtomicWriteOptions options;
    std::string memory_file = file_system_path(self.attr("memory_file"));
    struct stat status;
    if (::stat(memory_file.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        options.new_file_mode = status.st_mode & 0777;
        options.keep_existing_mode = false;
    } else if (!self.attr("_encryptor").is_none()) {
        options.new_file_mode = 0600;
        options.keep_existing_mode = false;
    }
    return options;
}

void encode_records(std::string &out, nb::handle records, bool as_toon) {
    if (!as_toon) return append_json_text(out, records);
    nb::object text = toon_text::encode(module_attr("toon_encode"), records);
    if (!PyUnicode_Check(text.ptr())) raise_result_type("str", text);
    out = utf8_of(text);
}

// Export reports an unwritable file, or a value the encoder cannot hold, by
// its result; any other error, a signal handler's among them, reaches the
// caller.
bool reported_as_failure(nb::python_error &e) {
    if (raised_by_signal_handler(e.value().ptr())) return false;
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError)) return false;
    logger().error("Export failed: %s", e.value());
    return true;
}

bool export_records(nb::object self, nb::handle filepath, nb::handle format, nb::handle user_id,
                    nb::handle session_id, nb::handle tenant_id) {
    require_str(filepath, "filepath");
    check_scope(user_id, session_id, tenant_id);
    nb::object chosen = format.is_none()
                            ? nb::object(nb::str(truthy(filepath.attr("endswith")(".toon")) ? "toon" : "json"))
                            : nb::borrow(format);
    bool as_toon = equals_text(chosen, "toon");
    if (as_toon) require_toon("Cannot export as TOON: the installed TOON encoder is not functional.");
    nb::object path = module_attr("validate_file_path")(filepath);
    if (!path.is_none() && !PyUnicode_Check(path.ptr())) raise_result_type("str", path);

    std::string bytes;
    {
        // Selected and encoded under the repository lock, so no write
        // changes the records mid-encoding; the file is written after it.
        RepoLock repo_guard(self);
        bool scoped = !user_id.is_none() || !session_id.is_none() || !tenant_id.is_none();
        nb::object selected = scoped ? nb::object(records_in_scope(self, user_id, session_id, tenant_id))
                                     : self.attr("memories");
        try {
            encode_records(bytes, selected, as_toon);
        } catch (nb::python_error &e) {
            if (reported_as_failure(e)) return false;
            throw;
        }
    }
    try {
        if (path.is_none()) {
            PyErr_SetString(PyExc_TypeError, "expected str, bytes or os.PathLike object, not NoneType");
            throw nb::python_error();
        }
        // Encoded in full before anything is written, then renamed into
        // place: a failed export never damages the previous file.
        write_file_atomically(file_system_path(path), {std::string_view(bytes)}, export_file_options(self));
        if (debug_on(self)) logger().debug("Exported to %s (%s)", path, upper_name(chosen));
    } catch (nb::python_error &e) {
        if (reported_as_failure(e)) return false;
        throw;
    }
    return true;
}

nb::object export_graph(nb::object self, nb::handle tenant_id, nb::handle max_nodes_arg,
                        nb::handle include_superseded, nb::handle max_edges_arg) {
    require_str(tenant_id, "tenant_id", true);
    const int64_t max_nodes = int_arg_saturating(max_nodes_arg, "max_nodes");
    nb::object max_edges = int_arg_object(max_edges_arg, "max_edges_per_node");
    bool all_records = truthy(include_superseded);

    nb::list selected;
    {
        RepoLock repo_guard(self);
        nb::object none = nb::none();
        selected = records_in_scope(self, none, none, tenant_id);
    }
    if (!all_records) selected = valid_now(selected);
    nb::object graph = self.attr("_cached_subgraph")(selected);

    // The clamps bound the answer, not the graph, which holds every selected record.
    const int64_t nodes = std::clamp<int64_t>(max_nodes, 1, 1000);
    int no_edge_cap = PyObject_RichCompareBool(max_edges.ptr(), nb::int_(0).ptr(), Py_LE);
    if (no_edge_cap < 0) throw nb::python_error();
    if (no_edge_cap) max_edges = nb::int_(0);

    nb::object answer;
    {
        // Shared cached graphs are measured and read under the subgraph lock only.
        PyLockGuard build_guard(self.attr("_subgraph_build_lock"));
        nb::dict kwargs;
        kwargs["max_nodes"] = nodes;
        kwargs["max_edges_per_node"] = max_edges;
        answer = graph.attr("to_dict")(**kwargs);
    }
    return check_dict_result(answer);
}

bool convert_storage_format(nb::object self, nb::handle new_format, nb::handle new_file) {
    require_str(new_file, "new_file", true);
    if (equals_text(new_format, "toon"))
        require_toon("Cannot convert the storage to TOON: the installed TOON encoder is not functional. "
                     "Install a working toon-format release or keep storage_format='json'.");
    {
        // Serialised with every other write; the repository follows the
        // backend only once its conversion has succeeded.
        RepoLock repo_guard(self);
        nb::object backend = self.attr("_backend");
        backend.attr("convert_storage_format")(new_format, new_file);
        self.attr("memory_file") = backend.attr("memory_file");
        self.attr("storage_format") = new_format;
    }
    if (debug_on(self)) logger().debug("Converted to %s: %s", upper_name(new_format), self.attr("memory_file"));
    return true;
}

}  // namespace

void bind_export(RepoClass &cls) {
    cls.def("export", &export_records, nb::arg("filepath").none(), nb::arg("format").none() = nb::none(),
            nb::arg("user_id").none() = nb::none(), nb::arg("session_id").none() = nb::none(),
            nb::arg("tenant_id").none() = nb::none(),
            "Writes the records (all, or one scope) to a JSON or TOON file; False when writing fails.");
    cls.def("export_graph", &export_graph, nb::arg("tenant_id").none(), nb::arg("max_nodes").none() = 300,
            nb::arg("include_superseded").none() = false, nb::arg("max_edges_per_node").none() = 8,
            "Nodes and edges of one tenant's concept graph for a viewer.");
    cls.def("convert_storage_format", &convert_storage_format, nb::arg("new_format").none(),
            nb::arg("new_file").none() = nb::none(), "Moves the memory file to the other storage format.");
}

}  // namespace kvl::repository
