// search and search_async: the default method and tenant read from the
// configuration, then the repository's search. The twin tests its arguments
// at the call, reads the defaults when its coroutine first runs, and awaits
// the repository's search on a worker thread so the event loop stays free.
#include "core/korvel/coroutine.hpp"
#include "common/pyimport.hpp"
#include "core/korvel/facade.hpp"

namespace kvl::facade {

namespace {

// The checked arguments: handles to the objects `owner` keeps.
struct SearchArgs {
    nb::handle query, method, limit, user_id, session_id, tenant_id, as_of;
    nb::object owner;
};

SearchArgs checked(nb::handle query, nb::handle method, nb::handle limit, nb::handle user_id, nb::handle session_id,
                   nb::handle tenant_id, nb::handle as_of) {
    nb::object count = limit_arg(limit, true);
    require_str(query, "query");
    require_str(method, "method", true);
    check_scope(user_id, session_id, tenant_id);
    nb::object owner = nb::make_tuple(query, method, count, user_id, session_id, tenant_id, as_of);
    return {query, method, count, user_id, session_id, tenant_id, as_of, owner};
}

// `call(query, method=..., limit=..., user_id=..., session_id=...,
// tenant_id=..., as_of=...)` with the defaults applied (method first).
nb::object call_with_defaults(nb::handle self, const SearchArgs &a, nb::handle call, nb::handle first) {
    nb::object method = method_or_default(self, a.method);
    nb::object tenant = tenant_or_default(self, a.tenant_id);
    static KeptObject keywords_names;
    PyObject *kwnames = keywords_names.get([] {
        PyObject *names = Py_BuildValue("(ssssss)", "method", "limit", "user_id", "session_id", "tenant_id", "as_of");
        if (!names) throw nb::python_error();
        return nb::steal(names);
    }).ptr();
    // `first`, when valid, goes before the query (the function of a partial).
    PyObject *args[10] = {nullptr};
    size_t n = 1;
    if (first.is_valid()) args[n++] = first.ptr();
    args[n++] = a.query.ptr();
    PyObject *keywords[] = {method.ptr(), a.limit.ptr(), a.user_id.ptr(), a.session_id.ptr(), tenant.ptr(),
                            a.as_of.ptr()};
    for (PyObject *value : keywords) args[n++] = value;
    size_t positional = n - 1 - 6;
    PyObject *r = PyObject_Vectorcall(call.ptr(), args + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object search(nb::handle self, nb::handle query, nb::handle method, nb::handle limit, nb::handle user_id,
                  nb::handle session_id, nb::handle tenant_id, nb::handle as_of) {
    SearchArgs a = checked(query, method, limit, user_id, session_id, tenant_id, as_of);
    nb::object repo_search = self.attr("_repository").attr("search");
    return exact_list_result(call_with_defaults(self, a, repo_search, nb::handle()));
}

nb::object search_async(nb::handle self, nb::handle query, nb::handle method, nb::handle limit, nb::handle user_id,
                        nb::handle session_id, nb::handle tenant_id, nb::handle as_of) {
    SearchArgs a = checked(query, method, limit, user_id, session_id, tenant_id, as_of);
    nb::object owners = coroutine_owners(self, a);
    return make_coroutine(
        [facade = self, a](nb::object) {
            nb::object repo_search = facade.attr("_repository").attr("search");
            nb::object call = call_with_defaults(facade, a, partial(), repo_search);
            return worker_hop(facade, call, [](nb::object hits) { return Step::finish(exact_list_result(hits)); });
        },
        owners);
}

}  // namespace

void bind_search(FacadeClass &cls) {
    const auto none = nb::none();
    cls.def("search", &search, nb::arg("query").none(), nb::arg("method").none() = none,
            nb::arg("limit").none() = none, nb::arg("user_id").none() = none, nb::arg("session_id").none() = none,
            nb::arg("tenant_id").none() = none, nb::arg("as_of").none() = none,
            "Search hits for the query, best first; the configured method and tenant when none is named.");
    cls.def("search_async", &search_async, nb::arg("query").none(), nb::arg("method").none() = none,
            nb::arg("limit").none() = none, nb::arg("user_id").none() = none, nb::arg("session_id").none() = none,
            nb::arg("tenant_id").none() = none, nb::arg("as_of").none() = none,
            "Coroutine of search: the repository's search runs on a worker thread of the running loop.");
}

}  // namespace kvl::facade
