/*
 * Classifies each member of a stored record against a fixed table of known keys and their expected
 * types, and builds the view that reads take of the record. read_field judges one member, readable
 * walks the record with it and copies into a new mapping only once some member reads otherwise,
 * and odd_fields_message turns the keys collected on the way into warning text. The record passed
 * in is not modified: a source mapping with members of the wrong type is copied without them.
 */
#include "common/stored_record.hpp"

#include <cstring>

namespace kvl::stored_record {

namespace {

enum class Kind { text, texts, texts_or_none, numbers, source, open };

struct Field {
    const char *key;
    Kind kind;
};

// The record keys that reads take with a type, and that type. Keys read
// whatever they hold (`conversation`, whose readers take any shape) or not
// read at all (`updated_at`) are open, as unknown keys are.
const Field FIELDS[] = {
    {"id", Kind::text},           {"created_at", Kind::text},         {"summary", Kind::text},
    {"valid_from", Kind::text},   {"valid_until", Kind::text},        {"superseded_by", Kind::text},
    {"tenant_id", Kind::text},    {"user_id", Kind::text},            {"sentiment", Kind::text},
    {"tags", Kind::texts},        {"entities", Kind::texts},          {"key_points", Kind::texts},
    {"identifiers", Kind::texts_or_none}, {"embedding", Kind::numbers}, {"embedding_identifier", Kind::numbers},
    {"source", Kind::source},
};

// Keys are compared by their UTF-8 bytes and length, so "idx" or a key with an embedded NUL after
// "id" never matches "id"; a key that is not text is open.
Kind kind_of(PyObject *key) {
    if (!PyUnicode_Check(key)) return Kind::open;
    Py_ssize_t size;
    const char *name = PyUnicode_AsUTF8AndSize(key, &size);
    if (!name) {  // a key without a UTF-8 form is no known key
        // Clears the conversion error (a key holding a lone surrogate, say) so the caller sees no
        // pending exception.
        PyErr_Clear();
        return Kind::open;
    }
    for (const Field &f : FIELDS)
        if ((size_t)size == std::strlen(f.key) && std::memcmp(name, f.key, (size_t)size) == 0) return f.kind;
    return Kind::open;
}

bool all_texts(PyObject *list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (!PyUnicode_Check(PyList_GET_ITEM(list, i))) return false;
    return true;
}

bool all_numbers(PyObject *list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *x = PyList_GET_ITEM(list, i);
        // bool is refused though it subclasses int, so [1.0, True] is not numbers while [1, 2.5]
        // is.
        if (!PyFloat_Check(x) && !(PyLong_Check(x) && !PyBool_Check(x))) return false;
    }
    return true;
}

// A member that is absent or text.
bool text_member(PyObject *mapping, const char *key) {
    PyObject *value = PyDict_GetItemString(mapping, key);
    return !value || PyUnicode_Check(value);
}

// The members of a source mapping that must be text when present; its other members are kept
// whatever they hold.
const char *const SOURCE_MEMBERS[] = {"origin", "author", "session_id"};

}  // namespace

Reading read_field(PyObject *key, PyObject *value, nb::object *replacement) {
    switch (kind_of(key)) {
    case Kind::open:
        return Reading::as_is;
    case Kind::text:
        return PyUnicode_Check(value) ? Reading::as_is : Reading::absent;
    case Kind::texts_or_none:
        if (value == Py_None) return Reading::as_is;  // identifiers not extracted yet
        [[fallthrough]];
    case Kind::texts:
        // An empty list holds no non-text item, so [] reads as is.
        return PyList_Check(value) && all_texts(value) ? Reading::as_is : Reading::absent;
    case Kind::numbers:
        return PyList_Check(value) && all_numbers(value) ? Reading::as_is : Reading::absent;
    case Kind::source: {
        if (!PyDict_Check(value)) return Reading::absent;
        // A first pass that only checks, so the usual clean mapping is passed on without a copy.
        bool clean = true;
        for (const char *member : SOURCE_MEMBERS) clean = clean && text_member(value, member);
        if (clean) return Reading::as_is;
        // A shallow copy that loses only the bad members: {"origin": 3, "author": "a"} reads as
        // {"author": "a"}.
        nb::object kept = nb::steal(PyDict_Copy(value));
        if (!kept.is_valid()) throw nb::python_error();
        for (const char *member : SOURCE_MEMBERS)
            if (!text_member(value, member) && PyDict_DelItemString(kept.ptr(), member) < 0)
                throw nb::python_error();
        *replacement = kept;
        return Reading::replaced;
    }
    }
    return Reading::as_is;
}

bool has_usable_id(PyObject *record) {
    if (!PyDict_Check(record)) return false;
    PyObject *id = PyDict_GetItemString(record, "id");
    // An id that is present but not text, such as 7, makes the record unusable.
    return id && PyUnicode_Check(id);
}

nb::object readable(nb::handle record, std::vector<nb::object> &odd) {
    nb::object read;  // made at the first member that reads otherwise
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(record.ptr(), &pos, &key, &value)) {
        nb::object replacement;
        Reading reading = read_field(key, value, &replacement);
        // The new mapping is made lazily, so a record whose members all read as is is returned
        // itself at no cost.
        if (reading != Reading::as_is && !read.is_valid()) {
            // The members before this one, as they are.
            read = nb::steal(PyDict_New());
            if (!read.is_valid()) throw nb::python_error();
            Py_ssize_t p = 0;
            PyObject *k, *v;
            // Copies the earlier members by walking again until the current key, which relies on
            // the second walk giving the same order.
            while (PyDict_Next(record.ptr(), &p, &k, &v) && k != key)
                if (PyDict_SetItem(read.ptr(), k, v) < 0) throw nb::python_error();
        }
        // Replaced keys are reported too, so the warning names a source whose bad members were
        // dropped.
        if (reading != Reading::as_is) odd.push_back(nb::borrow(key));
        if (!read.is_valid()) continue;
        if (reading == Reading::absent) continue;
        if (PyDict_SetItem(read.ptr(), key, reading == Reading::replaced ? replacement.ptr() : value) < 0)
            throw nb::python_error();
    }
    return read.is_valid() ? read : nb::borrow(record);
}

nb::object odd_fields_message(nb::handle where, nb::handle id, const std::vector<nb::object> &odd) {
    nb::list names;
    for (const nb::object &key : odd) names.append(key);
    nb::object joined = nb::str(", ").attr("join")(names);
    // Odd ["tags"] at where "s.toon" and id "a1" give "s.toon: record 'a1' has tags of the wrong
    // type; reads take it as absent".
    return nb::str("{}: record {!r} has {} of the wrong type; reads take {} as absent")
        .format(where, id, joined, odd.size() == 1 ? "it" : "them");
}

}  // namespace kvl::stored_record
