// Bearer-token validation for the HTTP transport: the static token set, the
// tokens file read by KVLAuth, then the token issuer (introspection) behind a
// cache. The cache keeps the issuer off most requests, and one request per
// token at a time asks it (single flight); while the issuer is down, an
// expired answer is still served rather than locking everyone out.
#include "common/pylock.hpp"
#include "toolserver/toolserver.hpp"

namespace kvl::toolserver {

static nb::object new_lock() {
    static nb::object *lock_type = new nb::object(nb::module_::import_("threading").attr("Lock"));
    return (*lock_type)();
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

class TokenValidator {
  public:
    TokenValidator(nb::object static_tokens, nb::object authenticator, nb::object url, nb::object secret)
        : static_tokens_(std::move(static_tokens)), authenticator_(std::move(authenticator)), url_(std::move(url)),
          secret_(std::move(secret)), cache_lock_(new_lock()) {}

    nb::object validate(nb::handle token) {
        require_str(token, "token");
        if (PyUnicode_GET_LENGTH(token.ptr()) == 0) return nb::none();
        int listed = PySet_Contains(static_tokens_.ptr(), token.ptr());
        if (listed < 0) throw nb::python_error();
        if (listed) return new_claims("static");
        if (!authenticator_.is_none()) {
            nb::object record = authenticated(token);
            if (record.is_valid()) return record;
        }
        if (nonempty_text(url_)) return introspect(token);
        return nb::none();
    }

    nb::object introspect(nb::handle token) {
        require_str(token, "token");
        nb::object token_lock;
        {
            PyLockGuard held(cache_lock_);
            nb::object entry = fresh_entry(token, monotonic_seconds());
            if (entry.is_valid()) return entry[1];
            PyObject *registered = PyDict_SetDefault(inflight_.ptr(), token.ptr(), new_lock().ptr());
            if (!registered) throw nb::python_error();
            token_lock = nb::borrow(registered);
        }
        PyLockGuard token_held(token_lock);
        InflightRelease release{*this, token};
        double now = monotonic_seconds();
        nb::object previous;
        {
            PyLockGuard held(cache_lock_);
            nb::object entry = fresh_entry(token, now);
            if (entry.is_valid()) return entry[1];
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
            if (!e.matches(PyExc_Exception)) throw;
            if (previous.is_valid()) return previous[1];
            nb::object cause = nb::borrow(e.value());
            raise_from(module_attr("IntrospectionUnavailable"), nb::str(cause), cause);
        }
        double lifetime = float_arg(module_attr(claims.is_none() ? "_INTROSPECTION_NEGATIVE_TTL"
                                                                 : "_INTROSPECTION_POSITIVE_TTL"));
        PyLockGuard held(cache_lock_);
        sweep(now);
        if (PyDict_SetItem(cache_.ptr(), token.ptr(), nb::make_tuple(now + lifetime, claims).ptr()) < 0)
            throw nb::python_error();
        return claims;
    }

    nb::dict cache_;

  private:
    // The token's in-flight entry goes whatever the outcome, before its lock
    // is released.
    struct InflightRelease {
        TokenValidator &self;
        nb::handle token;
        ~InflightRelease() {
            PyObject *exc = PyErr_GetRaisedException();
            {
                PyLockGuard held(self.cache_lock_);
                if (PyDict_DelItem(self.inflight_.ptr(), token.ptr()) < 0) PyErr_Clear();
            }
            PyErr_SetRaisedException(exc);
        }
    };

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

    nb::object cache_entry(nb::handle token) {
        PyObject *entry = PyDict_GetItemWithError(cache_.ptr(), token.ptr());
        if (!entry && PyErr_Occurred()) throw nb::python_error();
        return entry ? nb::borrow(entry) : nb::object();
    }

    nb::object fresh_entry(nb::handle token, double now) {
        nb::object entry = cache_entry(token);
        if (entry.is_valid() && float_arg(entry[0]) > now) return entry;
        return {};
    }

    void sweep(double now) {
        nb::list expired;
        for (auto [token, entry] : cache_)
            if (float_arg(nb::borrow<nb::tuple>(entry)[0]) <= now) expired.append(token);
        for (nb::handle token : expired) PyDict_DelItem(cache_.ptr(), token.ptr());
    }

    nb::object static_tokens_, authenticator_, url_, secret_;
    nb::object cache_lock_;
    nb::dict inflight_;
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
        .def_ro("_introspection_cache", &TokenValidator::cache_,
                "Token -> (expiry on the monotonic clock, claims or None).");
    m.def("build_token_validator", &build_token_validator, nb::rv_policy::take_ownership,
          "The HTTP transport's token validator from the environment; refuses to build without a token source.");
    m.def("_introspect_remote", &introspect_remote, nb::arg("url").none(), nb::arg("secret").none(),
          nb::arg("token").none(), "One introspection request to the token issuer; its JSON object.");
}

}  // namespace kvl::toolserver
