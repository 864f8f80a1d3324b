// Listing, paging and counting: scoped copies of stored records, newest first,
// without a search.
#include "memory/repository/store.hpp"
#include "common/pyimport.hpp"
#include "common/json_copy.hpp"
#include "common/pyseq.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace kvl::repository {

// Code point order of two texts; one-byte texts (every ISO 8601 timestamp)
// compare as bytes, which is the same order.
static int compare_text(PyObject *a, PyObject *b) {
    // When both texts are one-byte kind, each byte is one code point, so memcmp over the shorter
    // length orders them exactly as a code point comparison would.
    if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
        Py_ssize_t len_a = PyUnicode_GET_LENGTH(a), len_b = PyUnicode_GET_LENGTH(b);
        int r = std::memcmp(PyUnicode_1BYTE_DATA(a), PyUnicode_1BYTE_DATA(b), (size_t)std::min(len_a, len_b));
        if (r) return r;
        // Equal up to the shorter length, the shorter text sorts first: "ab" against "abc" gives
        // -1, and equal lengths give 0.
        return len_a < len_b ? -1 : len_a > len_b;
    }
    // Texts of wider kinds go to the interpreter's own string comparison.
    return PyUnicode_Compare(a, b);
}

// Indices of the records ordered by their keys, descending, equal keys in
// their original order. Text keys compare code point by code point; keys of
// other kinds go through the interpreter's own comparison (and its TypeError).
static std::vector<Py_ssize_t> newest_first(nb::list keys) {
    Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    bool all_text = true;
    // The scan stops at the first key that is not exactly str, so str subclasses take the general
    // path.
    for (Py_ssize_t i = 0; i < n && all_text; ++i) all_text = PyUnicode_CheckExact(PyList_GET_ITEM(keys.ptr(), i));
    if (!all_text) return descending_order(keys);
    std::vector<Py_ssize_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The comparator is "greater than", so the result is descending, and stable_sort keeps equal
    // keys in input order: keys ["b","a","b"] give order [0,2,1].
    std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) {
        return compare_text(PyList_GET_ITEM(keys.ptr(), a), PyList_GET_ITEM(keys.ptr(), b)) > 0;
    });
    return order;
}

// A dict gets a shallow PyDict_Copy. Any other mapping goes through builtins.dict, which also
// yields a plain dict.
static nb::object full_copy(nb::handle record) {
    if (PyDict_Check(record.ptr())) return nb::steal(PyDict_Copy(record.ptr()));
    return kvl::import_module("builtins").attr("dict")(record);
}

static nb::list list_memories(nb::handle self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                              nb::handle limit, nb::handle include_embeddings) {
    check_scope(user_id, session_id, tenant_id);
    // Limit values of 0 or below mean no cap.
    Py_ssize_t limit_value = int_arg_saturating(limit, "limit");
    bool with_vectors = truthy(include_embeddings);
    // Copies are taken under the lock too: the file backend's records are the
    // very mappings a concurrent supersede patches in place.
    RepoLock lock(self);
    // Each scanned record is still checked against the scope, since the scan may return more than
    // the scope holds.
    ScopeMatch in_scope(user_id, session_id, tenant_id);
    // Only the records listed are copied; lent records wholly.
    ScanRecords scan = scan_records(self, user_id, session_id, tenant_id);
    nb::list kept, keys;
    for (nb::handle record : scan.records) {
        if (!in_scope(record)) continue;
        kept.append(record);
        nb::object created = record_get(record, "created_at");
        // A missing or falsy created_at becomes the empty text, which is the smallest text, so
        // such records come last.
        keys.append(truthy(created) ? created : nb::str(""));
    }
    std::vector<Py_ssize_t> order = newest_first(keys);
    size_t count = order.size();
    // With limit 0, for example, count stays at every kept record. list_page depends on this to
    // get the full list.
    if (limit_value > 0) count = std::min(count, (size_t)limit_value);
    nb::list out;
    for (size_t i = 0; i < count; ++i) {
        nb::object record = nb::borrow(PyList_GET_ITEM(kept.ptr(), order[i]));
        // The deep copy happens after the limit is applied, so only returned records pay for it.
        if (scan.lent) record = json::deep_copy(record);
        // Embeddings are kept only in the full copies; otherwise public_record builds the view.
        out.append(with_vectors ? full_copy(record) : nb::object(public_record(record)));
    }
    return out;
}

static nb::dict list_page(nb::handle self, nb::handle tenant_id, nb::handle limit, nb::handle offset,
                          nb::handle include_superseded) {
    require_str(tenant_id, "tenant_id", true);
    nb::object limit_value = int_arg_object(limit, "limit");
    nb::object offset_value = int_arg_object(offset, "offset");
    bool with_superseded = truthy(include_superseded);
    // The call goes through the Python-visible method, so an override of list_memories is
    // honoured. Limit 0 fetches everything, and paging happens below.
    nb::object items = self.attr("list_memories")(nb::arg("tenant_id") = tenant_id, nb::arg("limit") = 0);
    if (!with_superseded) items = valid_now(items);
    // The limit is clamped to 1..200: 500 becomes 200, and 0 or a negative limit becomes 1.
    if (limit_value > nb::int_(200)) limit_value = nb::int_(200);
    if (limit_value < nb::int_(1)) limit_value = nb::int_(1);
    // An offset of zero or below becomes 0.
    if (!(offset_value > nb::int_(0))) offset_value = nb::int_(0);
    // With no exception type given, a huge offset saturates at PY_SSIZE_T_MAX instead of raising.
    Py_ssize_t start = PyNumber_AsSsize_t(offset_value.ptr(), nullptr);
    Py_ssize_t size = nb::cast<Py_ssize_t>(limit_value);
    Py_ssize_t total = (Py_ssize_t)nb::len(items);
    // Comparing against total - size avoids the overflow that start + size could hit. With total
    // 100, size 50 and start 20, stop is 70. With total 10 and start 3, stop is 10.
    Py_ssize_t stop = start > total - size ? total : start + size;
    nb::dict page;
    // A start beyond total yields an empty slice, not an error.
    PyObject *window = PySequence_GetSlice(items.ptr(), start, stop);
    if (!window) throw nb::python_error();
    page["items"] = nb::steal(window);
    // Total counts the items after the superseded filter, and the reported limit and offset are
    // the clamped values.
    page["total"] = total;
    page["limit"] = limit_value;
    page["offset"] = offset_value;
    return page;
}

static nb::object count_memories(nb::handle self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    check_scope(user_id, session_id, tenant_id);
    // The count comes from the backend's stats, without the repository lock and without the
    // per-record scope filter list_memories applies.
    nb::object stats = self.attr("_backend").attr("stats")(nb::arg("user_id") = user_id,
                                                          nb::arg("session_id") = session_id,
                                                          nb::arg("tenant_id") = tenant_id);
    return int_result(stats["count"]);
}

void bind_listing(RepoClass &cls) {
    cls.def("list_memories", &list_memories, nb::arg("user_id").none() = nb::none(),
            nb::arg("session_id").none() = nb::none(), nb::arg("tenant_id").none() = nb::none(),
            nb::arg("limit").none() = 50, nb::arg("include_embeddings").none() = false,
            "Copies of the records in scope, newest first; public views unless include_embeddings.");
    cls.def("list_page", &list_page, nb::arg("tenant_id").none(), nb::arg("limit").none() = 50,
            nb::arg("offset").none() = 0, nb::arg("include_superseded").none() = false,
            "One page of a tenant's records (public views, newest first) with the total.");
    cls.def("count_memories", &count_memories, nb::arg("user_id").none() = nb::none(),
            nb::arg("session_id").none() = nb::none(), nb::arg("tenant_id").none() = nb::none(),
            "Number of stored records in scope, as the backend counts them.");
}

}  // namespace kvl::repository
