// Bearer-token validation for the HTTP transport: the static token set, the
// tokens file read by KVLAuth, then the token issuer (introspection) behind a
// cache. The cache keeps the issuer off most requests; one call per token at
// a time asks it (single flight), and every request waiting for that token
// shares the call's outcome, failure included. Calls run on a pool of their
// own, a few at once, so a slow issuer holds up neither the static tokens
// and cached answers nor the server's default pool. While the issuer is down,
// an expired answer is still served rather than locking everyone out.
#include "common/pylock.hpp"
#include "toolserver/toolserver.hpp"

#include <optional>

namespace kvl::toolserver {

static nb::object new_lock() {
    static KeptImport lock_type("threading", "Lock");
    return lock_type.get()();
}

static bool nonempty_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

static nb::dict new_claims(const char *source) {
    nb::dict claims;
    claims[interned("source")] = source;
    return claims;
}

// Claims of an issuer reply. Only JSON true is active (the issuer's field is
// a boolean; a text such as "false" must not admit the token), and only an
// array gives the allowed tenants, keeping its texts.
static nb::object introspection_claims(nb::handle reply) {
    if (!mapping_get(reply, "active").is(Py_True)) return nb::none();
    nb::object listed = mapping_get(reply, "allowed_tenants");
    nb::list allowed;
    if (PyList_Check(listed.ptr())) {
        nb::list items = nb::borrow<nb::list>(listed);
        for (size_t i = 0; i < nb::len(items); ++i) {
            nb::object item = items[i];
            if (PyUnicode_Check(item.ptr())) allowed.append(item);
        }
    }
    nb::dict claims = new_claims("introspection");
    claims[interned("default_tenant")] = mapping_get(reply, "default_tenant");
    claims[interned("allowed_tenants")] = allowed;
    claims[interned("subject")] = mapping_get(reply, "subject");
    return claims;
}

// One request to the issuer; the reply's JSON object (or None).
static nb::object introspect_remote(nb::handle url, nb::handle secret, nb::handle token) {
    require_str(url, "url");
    require_str(secret, "secret");
    require_str(token, "token");
    nb::module_ httpx = nb::module_::import_("httpx");
    nb::dict body, headers;
    body["token"] = token;
    headers["x-introspection-secret"] = secret;
    nb::object response =
        httpx.attr("post")(url, nb::arg("json") = body, nb::arg("headers") = headers, nb::arg("timeout") = 10.0);
    response.attr("raise_for_status")();
    nb::object reply = response.attr("json")();
    if (!reply.is_none() && !PyDict_Check(reply.ptr())) raise_result_type("dict", reply);
    return reply;
}

// A call to the issuer as a future, completed once with its outcome. It is
// running from the start, so a waiter that goes away (and cancels its view of
// it) never takes the answer from the others.
static nb::object new_flight() {
    static KeptImport future_type("concurrent.futures", "Future");
    nb::object flight = future_type.get()();
    flight.attr("set_running_or_notify_cancel")();
    return flight;
}

static nb::object done_flight(nb::handle claims) {
    nb::object flight = new_flight();
    flight.attr("set_result")(claims);
    return flight;
}

// What the waiters of a failed call raise: an error of the Exception family
// becomes IntrospectionUnavailable with its text and the failure as cause.
static nb::object issuer_failure(nb::python_error &e) {
    nb::object cause = nb::borrow(e.value());
    if (!e.matches(PyExc_Exception)) return cause;
    nb::object failure = module_attr("IntrospectionUnavailable")(nb::str(cause));
    PyException_SetContext(failure.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetCause(failure.ptr(), Py_NewRef(cause.ptr()));
    return failure;
}

class TokenValidator {
  public:
    TokenValidator(nb::object static_tokens, nb::object authenticator, nb::object url, nb::object secret)
        : static_tokens_(std::move(static_tokens)), authenticator_(std::move(authenticator)), url_(std::move(url)),
          secret_(std::move(secret)), cache_lock_(new_lock()) {}

    nb::object validate(nb::handle token) {
        require_str(token, "token");
        if (PyUnicode_GET_LENGTH(token.ptr()) == 0) return nb::none();
        if (listed(token)) return new_claims("static");
        nb::object claims = tokens_file_claims(token);
        if (!claims.is_none()) return claims;
        if (nonempty_text(url_)) return introspect(token);
        return nb::none();
    }

    nb::object introspect(nb::handle token) { return issuer_answer(token).attr("result")(); }

    // The answer known without reading a file or asking the issuer (the
    // empty token, the static set, a fresh issuer answer), else undecided().
    nb::object known(nb::handle token) {
        require_str(token, "token");
        if (PyUnicode_GET_LENGTH(token.ptr()) == 0) return nb::none();
        if (listed(token)) return new_claims("static");
        if (nonempty_text(url_)) {
            PyLockGuard held(cache_lock_);
            nb::object entry = fresh_entry(token, monotonic_seconds());
            if (entry.is_valid()) return entry[1];
        }
        return nb::borrow(undecided());
    }

    nb::object tokens_file_claims(nb::handle token) {
        require_str(token, "token");
        if (authenticator_.is_none()) return nb::none();
        nb::object claims = authenticated(token);
        return claims.is_valid() ? claims : nb::none();
    }

    // The issuer's answer as a future: done at once from a fresh entry, else
    // the token's call in flight, else a new call.
    nb::object issuer_answer(nb::handle token) {
        require_str(token, "token");
        if (!nonempty_text(url_)) return done_flight(nb::none());
        nb::object flight;
        {
            PyLockGuard held(cache_lock_);
            nb::object entry = fresh_entry(token, monotonic_seconds());
            if (entry.is_valid()) return done_flight(entry[1]);
            PyObject *current = PyDict_GetItemWithError(inflight_.ptr(), token.ptr());
            if (current) return nb::borrow(current);
            if (PyErr_Occurred()) throw nb::python_error();
            flight = new_flight();
            if (PyDict_SetItem(inflight_.ptr(), token.ptr(), flight.ptr()) < 0) throw nb::python_error();
            if (!calls_.is_valid())
                calls_ = nb::module_::import_("concurrent.futures")
                             .attr("ThreadPoolExecutor")(nb::arg("max_workers") = module_attr("_INTROSPECTION_MAX_CALLS"),
                                                         nb::arg("thread_name_prefix") = "korvel-token-issuer");
        }
        try {
            calls_.attr("submit")(nb::find(this).attr("_ask_issuer"), token, flight);
        } catch (nb::python_error &e) {
            land(token, flight, nb::object(), issuer_failure(e));
            throw;
        }
        return flight;
    }

    // One call to the issuer, on the issuer pool. Whatever happens it lands
    // the flight: the new entry, a stale answer when the issuer fails, else
    // the failure.
    void ask_issuer(nb::handle token, nb::handle flight) {
        nb::object previous, entry, failure;
        try {
            double now = monotonic_seconds();
            {
                PyLockGuard held(cache_lock_);
                previous = cache_entry(token);
            }
            nb::object claims;
            try {
                nb::object reply = module_attr("_introspect_remote")(url_, secret_, token);
                // A null body is as malformed as any other non-object reply.
                if (reply.is_none()) {
                    PyErr_SetString(PyExc_ValueError, "the token issuer's introspection reply is null");
                    throw nb::python_error();
                }
                claims = introspection_claims(reply);
            } catch (nb::python_error &e) {
                if (!previous.is_valid() || !e.matches(PyExc_Exception)) throw;
                land(token, flight, nb::object(), nb::object(), previous[1]);
                return;
            }
            double lifetime = float_arg(module_attr(claims.is_none() ? "_INTROSPECTION_NEGATIVE_TTL"
                                                                     : "_INTROSPECTION_POSITIVE_TTL"));
            entry = nb::make_tuple(now + lifetime, claims);
            {
                PyLockGuard held(cache_lock_);
                sweep(now);
            }
        } catch (nb::python_error &e) {
            failure = issuer_failure(e);
        } catch (const std::exception &e) {
            failure = module_attr("IntrospectionUnavailable")(nb::str(e.what()));
        }
        land(token, flight, failure.is_valid() ? nb::object() : entry, failure,
             entry.is_valid() ? entry[1] : nb::object());
    }

    static nb::handle undecided() {
        static PyObject *marker = PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type);
        return marker;
    }

    bool reads_tokens_file() const { return !authenticator_.is_none(); }

    // Drops the issuer calls still queued, so a stopping server waits for
    // the few under way only.
    void close() {
        if (calls_.is_valid())
            calls_.attr("shutdown")(nb::arg("wait") = false, nb::arg("cancel_futures") = true);
    }

    nb::dict cache_;

  private:
    bool listed(nb::handle token) {
        int found = PySet_Contains(static_tokens_.ptr(), token.ptr());
        if (found < 0) throw nb::python_error();
        return found == 1;
    }

    // Stores `entry` when there is one, retires the flight (only this one: a
    // newer call for the token keeps its place) and then hands the waiters
    // `failure` or `claims`.
    void land(nb::handle token, nb::handle flight, nb::handle entry, nb::handle failure,
              nb::handle claims = nb::none()) {
        {
            PyLockGuard held(cache_lock_);
            if (entry.is_valid() && PyDict_SetItem(cache_.ptr(), token.ptr(), entry.ptr()) < 0)
                throw nb::python_error();
            PyObject *current = PyDict_GetItemWithError(inflight_.ptr(), token.ptr());
            if (!current && PyErr_Occurred()) throw nb::python_error();
            if (current == flight.ptr() && PyDict_DelItem(inflight_.ptr(), token.ptr()) < 0) throw nb::python_error();
        }
        if (failure.is_valid())
            flight.attr("set_exception")(failure);
        else
            flight.attr("set_result")(claims);
    }

    // Tokens-file acceptance: its claims carry the record's permissions and
    // rate limit. A failing authenticator lets the next source decide.
    nb::object authenticated(nb::handle token) {
        nb::object record;
        try {
            record = authenticator_.attr("authenticate")(token);
            if (!truthy(record)) return {};
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return {};
        }
        nb::dict claims = new_claims("kvlauth");
        if (PyDict_Check(record.ptr())) {
            claims[interned("permissions")] = mapping_get(record, "permissions", nb::list());
            claims[interned("rate_limit")] = mapping_get(record, "rate_limit", nb::int_(0));
        }
        return claims;
    }

    // The cache is reachable from Python (_introspection_cache): an entry
    // other than (expiry, claims) with a real number first counts as absent,
    // and reading one runs no Python code.
    static std::optional<double> expiry_of(PyObject *entry) {
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) return std::nullopt;
        PyObject *expiry = PyTuple_GET_ITEM(entry, 0);
        if (PyFloat_Check(expiry)) return PyFloat_AS_DOUBLE(expiry);
        if (!PyLong_CheckExact(expiry)) return std::nullopt;
        double seconds = PyLong_AsDouble(expiry);
        if (seconds == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return seconds;
    }

    nb::object cache_entry(nb::handle token) {
        PyObject *entry = PyDict_GetItemWithError(cache_.ptr(), token.ptr());
        if (!entry && PyErr_Occurred()) throw nb::python_error();
        return entry && expiry_of(entry) ? nb::borrow(entry) : nb::object();
    }

    nb::object fresh_entry(nb::handle token, double now) {
        nb::object entry = cache_entry(token);
        if (entry.is_valid() && *expiry_of(entry.ptr()) > now) return entry;
        return {};
    }

    void sweep(double now) {
        nb::list expired;
        for (auto [token, entry] : cache_) {
            std::optional<double> expiry = expiry_of(entry.ptr());
            if (!expiry || *expiry <= now) expired.append(token);
        }
        for (nb::handle token : expired)
            if (PyDict_DelItem(cache_.ptr(), token.ptr()) < 0) throw nb::python_error();
    }

    nb::object static_tokens_, authenticator_, url_, secret_;
    nb::object cache_lock_;
    nb::dict inflight_;  // token -> its call in flight
    nb::object calls_;   // the issuer pool, made at the first call
};

static nb::object env_text(const char *name, const char *fallback) {
    nb::object value = env_get(name);
    return value.is_none() ? nb::object(nb::str(fallback)) : value;
}

static TokenValidator *build_token_validator() {
    nb::object tokens = nb::steal(PySet_New(nullptr));
    if (!tokens.is_valid()) throw nb::python_error();
    for (nb::handle piece : env_text("KORVEL_MCP_TOKENS", "").attr("split")(",")) {
        nb::object stripped = piece.attr("strip")();
        if (truthy(stripped) && PySet_Add(tokens.ptr(), stripped.ptr()) < 0) throw nb::python_error();
    }
    nb::object path = env_text("KORVEL_TOKENS_FILE", "korvel_tokens.json");
    nb::object authenticator = nb::none();
    if (truthy(nb::module_::import_("os.path").attr("exists")(path)))
        authenticator = nb::module_::import_("korvel.auth.auth").attr("KVLAuth")(path);
    nb::object url = env_get("KORVEL_TOKEN_INTROSPECTION_URL");
    nb::object secret = env_get("KORVEL_TOKEN_INTROSPECTION_SECRET");
    if (nonempty_text(url) && !nonempty_text(secret))
        throw nb::value_error("KORVEL_TOKEN_INTROSPECTION_URL requires KORVEL_TOKEN_INTROSPECTION_SECRET (the issuer "
                              "route must not be an open token oracle).");
    if (PySet_GET_SIZE(tokens.ptr()) == 0 && authenticator.is_none() && !nonempty_text(url))
        throw nb::value_error("HTTP mode requires authentication: set KORVEL_MCP_TOKENS (comma-separated bearer "
                              "tokens), provide a KVLAuth tokens file (KORVEL_TOKENS_FILE), or an introspection URL "
                              "(KORVEL_TOKEN_INTROSPECTION_URL).");
    return new TokenValidator(tokens, authenticator, url, secret);
}

void bind_token_validator(nb::module_ &m) {
    nb::class_<TokenValidator>(m, "TokenValidator",
                               "validate(token): the claims of an accepted bearer token, or None; raises "
                               "IntrospectionUnavailable when only the unreachable issuer could decide.")
        .def("__call__", &TokenValidator::validate, nb::arg("token").none())
        .def("_introspect", &TokenValidator::introspect, nb::arg("token").none(),
             "The cached, single-flight introspection of one token.")
        .def("known", &TokenValidator::known, nb::arg("token").none(),
             "The answer decided without reading a file or asking the issuer (the static set, a fresh issuer "
             "answer), else UNDECIDED.")
        .def("tokens_file_claims", &TokenValidator::tokens_file_claims, nb::arg("token").none(),
             "The tokens file's claims for the token, or None.")
        .def("issuer_answer", &TokenValidator::issuer_answer, nb::arg("token").none(),
             "The issuer's answer as a concurrent.futures.Future shared by every request for the token.")
        .def("_ask_issuer", &TokenValidator::ask_issuer, nb::arg("token"), nb::arg("flight"))
        .def_prop_ro("reads_tokens_file", &TokenValidator::reads_tokens_file)
        .def("close", &TokenValidator::close, "Drops the issuer calls still queued (the server is stopping).")
        .def_prop_ro_static("UNDECIDED", [](nb::handle) { return nb::borrow(TokenValidator::undecided()); })
        .def_ro("_introspection_cache", &TokenValidator::cache_,
                "Token -> (expiry on the monotonic clock, claims or None).");
    m.def("build_token_validator", &build_token_validator, nb::rv_policy::take_ownership,
          "The HTTP transport's token validator from the environment; refuses to build without a token source.");
    m.def("_introspect_remote", &introspect_remote, nb::arg("url").none(), nb::arg("secret").none(),
          nb::arg("token").none(), "One introspection request to the token issuer; its JSON object.");
}

}  // namespace kvl::toolserver
