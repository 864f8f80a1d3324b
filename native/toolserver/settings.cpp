// The store from the environment and the small per-call settings readers.
// Every setting is read when it is needed and never cached, so a change to
// the environment takes effect on the next call.
#include "toolserver/toolserver.hpp"
#include "common/pyimport.hpp"
#include "common/file_io.hpp"

#include <cmath>

namespace kvl::toolserver {

static nb::object env_or(const char *name, const char *fallback) {
    nb::object value = env_get(name);
    return value.is_none() ? nb::object(nb::str(fallback)) : value;
}

static nb::object lower(nb::handle text) { return text.attr("lower")(); }

// int(text) and float(text), with the interpreter's own ValueError texts.
static nb::object to_int(nb::handle text) {
    PyObject *r = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

static nb::object to_float(nb::handle text) {
    PyObject *r = PyFloat_FromString(text.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A number setting's text as int(text) or float(text) reads it; one that
// does not convert is refused naming its variable, which the interpreter's
// own text does not.
static nb::object converted(const char *name, nb::handle text, bool whole) {
    try {
        return whole ? to_int(text) : to_float(text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object cause = nb::borrow(e.value());
        raise_from(PyExc_ValueError,
                   nb::str("{} must be {}, got {}").format(name, whole ? "an integer" : "a number", quoted(text)), cause);
    }
}

// A decimal setting: "nan" and "inf" convert, but a search threshold of
// either would find nothing (or everything) without a word of why.
static nb::object finite_setting(const char *name, const char *fallback) {
    nb::object text = env_or(name, fallback);
    nb::object value = converted(name, text, false);
    if (!std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) {
        PyErr_SetObject(PyExc_ValueError, nb::str("{} must be a finite number, got {}").format(name, quoted(text)).ptr());
        throw nb::python_error();
    }
    return value;
}

static bool embedding_provider_ready() {
    nb::object provider = lower(env_or("KORVEL_EMBEDDING_PROVIDER", ""));
    // The offline providers need no key.
    if (text_equals(provider, "local") || text_equals(provider, "lexical")) return true;
    if (text_equals(provider, "google") || text_equals(provider, "gemini"))
        return truthy(module_attr("resolve_google_api_key")());
    for (const char *key : {"OPENAI_API_KEY", "AZURE_OPENAI_API_KEY", "AZURE_FOUNDRY_KEY"})
        if (truthy(env_or(key, ""))) return true;
    return false;
}

// Shared by the quota and the rate: blank means 0 (off), anything else must
// be an integer.
static nb::object integer_setting(const char *name) {
    nb::object text = env_or(name, "").attr("strip")();
    if (!truthy(text)) return nb::int_(0);
    return converted(name, text, true);
}

// A limit of the HTTP server: blank means `fallback`; anything else must be
// a number (a whole one when `whole`) of at least `least`, read at the start
// so a wrong one stops it with the setting's name.
static nb::object limit_setting(const char *name, double fallback, bool whole, long least) {
    nb::object text = env_or(name, "").attr("strip")();
    if (!truthy(text)) return whole ? nb::object(nb::int_((long long)fallback)) : nb::object(nb::float_(fallback));
    nb::object value;
    try {
        value = whole ? to_int(text) : to_float(text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        value = nb::none();
    }
    double number = value.is_none() ? NAN : PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) PyErr_Clear();
    if (!std::isfinite(number) || number < least) {
        nb::str message = nb::str("{} must be {} of at least {}, got {}")
                              .format(name, whole ? "a whole number" : "a number", least, quoted(text));
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    }
    return value;
}

static nb::object default_tenant() { return env_get("KORVEL_TENANT_ID"); }

// The memory file's key, tried before the store is built: the cipher's own
// error does not say which setting holds the key it refuses.
static void check_encryption_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()) || PyUnicode_GET_LENGTH(key.ptr()) == 0) return;
    try {
        kvl::import_module("korvel.utils.encryption").attr("FileEncryptor")(nb::arg("key") = key);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object cause = nb::borrow(e.value());
        raise_from(PyExc_ValueError, nb::str("KORVEL_ENCRYPTION_KEY holds no usable key: {}").format(cause), cause);
    }
}

nb::object memory_file_setting() { return env_or("MEMORY_FILE", "korvel_memory.json"); }

static nb::object build_repository() {
    kvl::import_module("korvel.utils.setting_values").attr("warn_unknown_values")();
    nb::object name = lower(env_or("KORVEL_STORAGE_BACKEND", "file"));
    if (text_equals(name, "http")) return kvl::import_module("korvel.memory.remote").attr("build_remote_client")();
    bool postgres = text_equals(name, "postgres");
    if (!postgres && !text_equals(name, "file")) {
        PyErr_Format(PyExc_ValueError,
                     "Unknown KORVEL_STORAGE_BACKEND %R; expected 'file', 'postgres' or 'http'.", name.ptr());
        throw nb::python_error();
    }
    nb::object encryption_key = env_get("KORVEL_ENCRYPTION_KEY");
    check_encryption_key(encryption_key);
    nb::object backend = nb::none();
    if (postgres) {
        nb::object dsn = env_get("KORVEL_POSTGRES_DSN");
        if (!truthy(dsn.is_none() ? nb::str("") : dsn))
            throw nb::value_error("KORVEL_STORAGE_BACKEND=postgres requires KORVEL_POSTGRES_DSN to be set.");
        nb::object backend_class = kvl::import_module("korvel.memory.backends").attr("PostgresVectorBackend");
        nb::object width = converted("KORVEL_EMBEDDING_DIM", env_or("KORVEL_EMBEDDING_DIM", "1536"), true);
        backend = backend_class(nb::arg("dsn") = dsn, nb::arg("embedding_dim") = width);
    }
    load_store_modules();
    nb::object switch_value = env_get("ENABLE_EMBEDDINGS");
    bool embeddings = switch_value.is_none() ? embedding_provider_ready() : text_equals(lower(switch_value), "true");
    nb::object memory_file = memory_file_setting();
    nb::object model = env_or("OPENAI_EMBEDDING_MODEL", "text-embedding-3-small");
    nb::object limit_text = env_or("BACKGROUND_MEMORY_LIMIT", "5");
    nb::object memory_limit = converted("BACKGROUND_MEMORY_LIMIT", limit_text, true);
    // Else every search that gives no limit of its own would fail, naming no setting.
    int negative = PyObject_RichCompareBool(memory_limit.ptr(), nb::int_(0).ptr(), Py_LT);
    if (negative < 0) throw nb::python_error();
    if (negative) {
        PyErr_SetObject(PyExc_ValueError,
                        nb::str("BACKGROUND_MEMORY_LIMIT must be zero or a positive integer, got {}")
                            .format(quoted(limit_text))
                            .ptr());
        throw nb::python_error();
    }
    nb::object threshold = finite_setting("BACKGROUND_MEMORY_THRESHOLD", "0.3");
    nb::object storage_format = env_or("STORAGE_FORMAT", "json");
    bool preserve = text_equals(lower(env_or("PRESERVE_IDENTIFIERS", "false")), "true");
    nb::object identifier_regex = env_get("IDENTIFIER_REGEX");
    nb::object repository = module_attr("MemoryRepository")(
        nb::arg("memory_file") = memory_file, nb::arg("embedding_model") = model,
        nb::arg("enable_embeddings") = embeddings, nb::arg("memory_limit") = memory_limit,
        nb::arg("threshold") = threshold, nb::arg("storage_format") = storage_format,
        nb::arg("encryption_key") = encryption_key, nb::arg("preserve_identifiers") = preserve,
        nb::arg("identifier_regex") = identifier_regex, nb::arg("backend") = backend);
    // As the hooks and `init` do: a memory file in a folder not made yet (the
    // ~/.korvel of a first start) is saved, not refused at the first save.
    if (!postgres) make_parent_folder(repository.attr("memory_file"), "memory file");
    return repository;
}

void bind_settings(nb::module_ &m) {
    m.def("build_repository", &build_repository,
          "The memory store described by the environment: a MemoryRepository for the backends 'file' and "
          "'postgres', the recall-only remote client for 'http'.");
    m.def("_embedding_provider_ready", &embedding_provider_ready,
          "True when this process can embed with the selected provider.");
    m.def("_max_memories_per_tenant", [] { return integer_setting("KORVEL_MAX_MEMORIES_PER_TENANT"); },
          "The per-tenant record quota; 0 or less means none.");
    m.def("_rate_limit_per_min", [] { return integer_setting("KORVEL_RATE_LIMIT_PER_MIN"); },
          "Accepted requests per token per minute; 0 or less means no limiter.");
    m.def("_default_tenant", &default_tenant, "KORVEL_TENANT_ID as set (None when unset).");
    m.def("_http_max_sessions", [] { return limit_setting("KORVEL_HTTP_MAX_SESSIONS", 10000, true, 1); },
          "Sessions the HTTP server keeps open at most, shared fairly between tokens and tenants.");
    m.def("_http_max_requests", [] { return limit_setting("KORVEL_HTTP_MAX_REQUESTS", 64, true, 1); },
          "Requests the HTTP server serves at once at most, shared fairly between tokens and tenants.");
    m.def("_http_session_idle", [] { return limit_setting("KORVEL_HTTP_SESSION_IDLE", 3600.0, false, 1); },
          "Seconds an HTTP session may stay idle (no call under way, no event stream open) before it is closed.");
    m.def("_http_reply_buffer",
          [] { return limit_setting("KORVEL_HTTP_REPLY_BUFFER", 256.0 * 1024 * 1024, true, 65536); },
          "Bytes of replies not yet taken by their clients past which no new call starts.");
    m.def("_http_reply_timeout", [] { return limit_setting("KORVEL_HTTP_REPLY_TIMEOUT", 30.0, false, 1); },
          "Seconds a client may take nothing of its reply before its connection is closed.");
    m.def("_http_stop_grace", [] { return limit_setting("KORVEL_HTTP_STOP_GRACE", 5.0, false, 0); },
          "Seconds a stopping HTTP server gives the requests under way to deliver their replies.");
}

}  // namespace kvl::toolserver
