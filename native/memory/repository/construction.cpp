// Construction: argument checks, then the wiring of path, locks, switches,
// identifier pattern, TOON checks, graph, encryptor, embedding generator and
// backend, in that order (the order decides which error wins).
#include "memory/repository/store.hpp"
#include "common/pyimport.hpp"

#include "common/fork_safe.hpp"

namespace kvl::repository {

// Reads the default pattern from the config module; a missing attribute becomes the ImportError
// that a from-import of that name would raise, and the AttributeError is cleared so it is not
// chained.
static nb::object import_default_identifier_regex() {
    nb::module_ config = kvl::import_module("korvel.core.config");
    PyObject *value = PyObject_GetAttrString(config.ptr(), "DEFAULT_IDENTIFIER_REGEX");
    if (!value) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError,
                        "cannot import name 'DEFAULT_IDENTIFIER_REGEX' from 'korvel.core.config'");
        throw nb::python_error();
    }
    return nb::steal(value);
}

// Strict mode unless told: on exactly when KORVEL_STRICT_EMBEDDINGS, lower-cased
// and not trimmed, reads "true".
static bool strict_from_environment() {
    // The empty default makes an unset variable read as off. For example "TRUE" or "True" turn
    // strict mode on, while "1", "yes" or " true" leave it off.
    nb::object value = kvl::import_module("os").attr("environ").attr("get")("KORVEL_STRICT_EMBEDDINGS", "");
    return value.attr("lower")().equal(nb::str("true"));
}

// Only re.error is rewrapped, as a ValueError that shows the pattern's repr and the engine's
// message. Any other failure, such as a TypeError, propagates unchanged.
static nb::object compile_identifier_pattern(nb::handle regex) {
    nb::module_ re = kvl::import_module("re");
    try {
        return re.attr("compile")(regex);
    } catch (nb::python_error &e) {
        if (!e.matches(re.attr("error"))) throw;
        nb::object cause = nb::borrow(e.value());
        nb::object message = nb::str("Invalid identifier_regex {}: {}").attr("format")(nb::repr(regex), nb::str(cause));
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        // Chain the engine's error as the cause, as `raise ... from exc` does.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // Normalizing turns value into an exception instance, which the cause and context setters
        // need.
        PyErr_NormalizeException(&type, &value, &tb);
        // Each setter steals a reference, so cause is increfed once per call. Setting the cause
        // also suppresses the printed context.
        PyException_SetCause(value, cause.inc_ref().ptr());
        PyException_SetContext(value, cause.inc_ref().ptr());
        PyErr_Restore(type, value, tb);
        throw nb::python_error();
    }
}

// Runs only if either format is "toon". For storage, a missing library raises ImportError and a
// broken round trip raises RuntimeError. For output, a missing library raises ImportError, but a
// broken encoder only warns once and falls back to JSON. Storage is checked first, so with both
// set to TOON and no library, the storage error is the one raised.
static void check_toon_formats(nb::handle storage_format, nb::handle output_format, nb::handle self) {
    bool toon_storage = storage_format.equal(nb::str("toon")), toon_output = output_format.equal(nb::str("toon"));
    if (!toon_storage && !toon_output) return;  // the TOON package is not even loaded
    bool available = truthy(module_attr("TOON_AVAILABLE"));
    bool functional = truthy(module_attr("TOON_FUNCTIONAL"));
    if (toon_storage) {
        if (!available) {
            PyErr_SetString(PyExc_ImportError,
                            "TOON storage format requested but the TOON library is not installed. "
                            "Install it with: pip install toon-format");
            throw nb::python_error();
        }
        if (!functional) {
            PyErr_SetString(PyExc_RuntimeError,
                            "TOON storage format requested but the installed TOON encoder is not functional "
                            "(its encode/decode round trip failed). Use storage_format='json' or upgrade "
                            "toon-format.");
            throw nb::python_error();
        }
    }
    if (toon_output) {
        if (!available) {
            PyErr_SetString(PyExc_ImportError,
                            "TOON output format requested but the TOON library is not installed. "
                            "Install it with: pip install toon-format");
            throw nb::python_error();
        }
        if (!functional) {
            // This overwrites the output_format already stored on self, so the call must come
            // after that attribute is set.
            module_attr("_warn_toon_fallback_once")();
            self.attr("output_format") = nb::str("json");
        }
    }
}

// The name passed in decides, case-sensitively: ".toon" selects TOON storage,
// ".json" JSON, anything else keeps the argument.
static void apply_file_name_rule(nb::handle self, nb::handle memory_file) {
    // This overrides the storage_format stored earlier, and the default backend reads it later.
    // For example, "notes.json" with storage_format="toon" stores JSON, and "notes.txt" keeps the
    // argument.
    if (truthy(memory_file.attr("endswith")(".toon"))) self.attr("storage_format") = nb::str("toon");
    else if (truthy(memory_file.attr("endswith")(".json"))) self.attr("storage_format") = nb::str("json");
}

// All argument checks finish before any attribute is set, so a bad argument leaves the instance
// unwired. After that, the order matters: later steps read attributes that earlier steps set, such
// as memory_file, storage_format and _encryptor for the file backend.
static void init_repository(nb::handle self, nb::handle memory_file, nb::handle embedding_model,
                            nb::handle embedding_dim, nb::handle enable_embeddings, nb::handle debug,
                            nb::handle memory_limit, nb::handle threshold, nb::handle storage_format,
                            nb::handle output_format, nb::handle lazy_load, nb::handle encryption_key,
                            nb::handle preserve_identifiers, nb::handle identifier_regex,
                            nb::handle strict_embeddings, nb::handle graph_weights, nb::handle backend) {
    // Argument checks, in parameter order, before any step.
    require_str(memory_file, "memory_file");
    require_str(embedding_model, "embedding_model");
    // None passes through so the generator can choose the dimension; any other value is checked as
    // an integer.
    nb::object dim = embedding_dim.is_none() ? nb::none() : int_arg_object(embedding_dim, "embedding_dim");
    bool embeddings_on = truthy(enable_embeddings);
    bool debug_flag = truthy(debug);
    nb::object limit = int_arg_object(memory_limit, "memory_limit");
    double threshold_value = float_arg(threshold);
    bool lazy = truthy(lazy_load);
    require_str(encryption_key, "encryption_key", true);
    bool preserve = truthy(preserve_identifiers);
    require_str(identifier_regex, "identifier_regex", true);
    // Only None or an actual bool is accepted, because PyBool_Check rejects ints, so 1 or 0 raise
    // a type error.
    if (!strict_embeddings.is_none() && !PyBool_Check(strict_embeddings.ptr()))
        raise_arg_type("strict_embeddings", "bool", strict_embeddings);

    self.attr("memory_file") = module_attr("validate_file_path")(memory_file);
    self.attr("_lock") = fork_safe_rlock();
    self.attr("_subgraph_cache") = kvl::import_module("collections").attr("OrderedDict")();
    self.attr("_subgraph_build_lock") = fork_safe_rlock();
    self.attr("enable_embeddings") = nb::bool_(embeddings_on);
    // With None, the environment decides. Otherwise the value is already known to be a bool, so
    // comparing its identity with True is enough.
    bool strict = strict_embeddings.is_none() ? strict_from_environment() : strict_embeddings.ptr() == Py_True;
    self.attr("strict_embeddings") = nb::bool_(strict);
    self.attr("debug") = nb::bool_(debug_flag);
    self.attr("memory_limit") = limit;
    self.attr("threshold") = nb::float_(threshold_value);
    self.attr("storage_format") = storage_format;
    self.attr("output_format") = output_format;
    self.attr("lazy_load") = nb::bool_(lazy);

    // Imported on every construction, even when preserve_identifiers is off or a pattern is given,
    // so a config module without the name fails construction anyway.
    nb::object default_regex = import_default_identifier_regex();
    self.attr("preserve_identifiers") = nb::bool_(preserve);
    // An empty string counts as unset, so identifier_regex="" stores and uses the default pattern.
    nb::object regex = (!identifier_regex.is_none() && PyUnicode_GET_LENGTH(identifier_regex.ptr()) > 0)
                           ? nb::borrow(identifier_regex)
                           : default_regex;
    self.attr("identifier_regex") = regex;
    // The pattern is compiled only when identifiers are preserved, so an invalid custom pattern
    // raises only in that case; the raw regex is stored either way.
    self.attr("_identifier_pattern") = preserve ? compile_identifier_pattern(regex) : nb::none();

    // Runs after both format attributes are set, because it may rewrite output_format; the
    // file-name rule then runs so it can override storage_format.
    check_toon_formats(storage_format, output_format, self);
    apply_file_name_rule(self, memory_file);

    // Any falsy value, None included, gets a fresh GraphWeights(). The same object is kept as
    // _graph_weights and supplies the graph's keyword arguments.
    nb::object weights = truthy(graph_weights) ? nb::borrow(graph_weights) : module_attr("GraphWeights")();
    self.attr("_graph_weights") = weights;
    nb::dict graph_kwargs;
    // These five attributes are read by name, so a weights object lacking one raises
    // AttributeError before the graph is built.
    for (const char *name : {"similarity_threshold", "tag_weight", "entity_weight", "key_point_weight",
                             "embedding_weight"})
        graph_kwargs[name] = weights.attr(name);
    self.attr("_conceptgraph") = module_attr("ConceptGraph")(**graph_kwargs);
    self.attr("_query_cache") = nb::dict();
    // A fixed value of 60.0, not a constructor argument.
    self.attr("_query_cache_ttl") = nb::float_(60.0);

    nb::object encryptor = nb::none();
    // An empty key means no encryption, the same as None.
    if (!encryption_key.is_none() && PyUnicode_GET_LENGTH(encryption_key.ptr()) > 0)
        encryptor = module_attr("FileEncryptor")(nb::arg("key") = encryption_key);
    self.attr("_encryptor") = encryptor;

    // Built only when embeddings are enabled; the model and a possibly-None dimension are passed
    // as given.
    self.attr("embedding_generator") =
        embeddings_on ? module_attr("EmbeddingGenerator")(nb::arg("model") = embedding_model, nb::arg("embedding_dim") = dim)
                      : nb::none();

    // A truthy backend is used as is, and the path, format, encryptor, lazy-load and debug
    // settings then reach only self. A falsy one, None included, is replaced by a file backend
    // built from those attributes.
    if (truthy(backend)) {
        self.attr("_backend") = backend;
    } else {
        self.attr("_backend") = module_attr("FileStorageBackend")(
            nb::arg("memory_file") = self.attr("memory_file"), nb::arg("storage_format") = self.attr("storage_format"),
            nb::arg("encryptor") = self.attr("_encryptor"), nb::arg("lazy_load") = self.attr("lazy_load"),
            nb::arg("enable_embeddings") = self.attr("enable_embeddings"), nb::arg("debug") = self.attr("debug"));
    }
    self.attr("_graph_dirty") = nb::bool_(true);
    self.attr("_backend_generation") = backend_generation(self.attr("_backend"), false);
}

void bind_construction(RepoClass &cls) {
    // Every parameter accepts None, so type checks happen in init_repository rather than in
    // nanobind. The defaults are korvel_memory.json in JSON, embeddings on, memory_limit 5 and
    // threshold 0.3.
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<MemoryRepository> self, nb::handle memory_file, nb::handle embedding_model,
           nb::handle embedding_dim, nb::handle enable_embeddings, nb::handle debug, nb::handle memory_limit,
           nb::handle threshold, nb::handle storage_format, nb::handle output_format, nb::handle lazy_load,
           nb::handle encryption_key, nb::handle preserve_identifiers, nb::handle identifier_regex,
           nb::handle strict_embeddings, nb::handle graph_weights, nb::handle backend) {
            // Constructs the C++ object in the instance's storage before the Python-level
            // attributes are wired onto the handle.
            new (self.p) MemoryRepository();
            init_repository(self.h, memory_file, embedding_model, embedding_dim, enable_embeddings, debug,
                            memory_limit, threshold, storage_format, output_format, lazy_load, encryption_key,
                            preserve_identifiers, identifier_regex, strict_embeddings, graph_weights, backend);
        },
        nb::arg("memory_file").none() = "korvel_memory.json", nb::arg("embedding_model").none() = "text-embedding-3-small",
        nb::arg("embedding_dim").none() = nb::none(), nb::arg("enable_embeddings").none() = true,
        nb::arg("debug").none() = false, nb::arg("memory_limit").none() = 5, nb::arg("threshold").none() = 0.3,
        nb::arg("storage_format").none() = "json", nb::arg("output_format").none() = "json",
        nb::arg("lazy_load").none() = false, nb::arg("encryption_key").none() = nb::none(),
        nb::arg("preserve_identifiers").none() = false, nb::arg("identifier_regex").none() = nb::none(),
        nb::arg("strict_embeddings").none() = nb::none(), nb::arg("graph_weights").none() = nb::none(),
        nb::arg("backend").none() = nb::none());

    // Asks the backend on every access; nothing is cached on the repository.
    cls.def_prop_ro(
        "memories",
        [](nb::handle self) { return check_list_result(self.attr("_backend").attr("all_records")()); },
        "Every stored record, as the backend lists them (the file backend's own list).");

    cls.def(
        "get_memory_detail",
        [](nb::handle self, nb::handle memory_id) {
            require_str(memory_id, "memory_id");
            nb::object backend = self.attr("_backend");
            // Backends without get_memory_detail fall back to get(memory_id). Only an
            // AttributeError triggers the fallback; any other error raised by the lookup
            // propagates.
            PyObject *detail = PyObject_GetAttrString(backend.ptr(), "get_memory_detail");
            if (!detail) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
                PyErr_Clear();
                return check_dict_result(backend.attr("get")(memory_id));
            }
            return check_dict_result(nb::steal(detail)(memory_id));
        },
        nb::arg("memory_id").none(), "The full stored record with that id, vectors included, or None.");

    // Static, and returns the module flag as stored, so it reports True even when the round-trip
    // probe failed.
    cls.def_static(
        "is_toon_available", []() { return module_attr("TOON_AVAILABLE"); },
        "Whether the TOON library imported (even when its probe failed).");
}

}  // namespace kvl::repository
