#include "auth/tokenkeeper/sound_token.hpp"
#include "auth/tokenkeeper/module_state.hpp"
#include "auth/tokenkeeper/token.hpp"

namespace kvl::tokenkeeper {

namespace {

constexpr int kRequiredFields = kExpiresAt;  // token_id, name, hashed_key, created_at

bool lower_hex_digest(PyObject *value) {
    if (!PyUnicode_Check(value) || !PyUnicode_IS_ASCII(value) || PyUnicode_GET_LENGTH(value) != 64) return false;
    const char *digits = (const char *)PyUnicode_DATA(value);
    for (int i = 0; i < 64; ++i)
        if (!((digits[i] >= '0' && digits[i] <= '9') || (digits[i] >= 'a' && digits[i] <= 'f'))) return false;
    return true;
}

// An instant that can be ordered against the local time: ISO 8601 text
// without an offset, as the keeper writes it.
bool local_instant(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    try {
        return module_attr("datetime").attr("fromisoformat")(value).attr("tzinfo").is_none();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

bool list_of_strings(PyObject *value) {
    if (!PyList_Check(value)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
        if (!PyUnicode_Check(PyList_GET_ITEM(value, i))) return false;
    return true;
}

// Why a token of these field values (an unset one: absent from the stored
// form) cannot be served.
std::optional<nb::str> unsound_values(nb::object (&values)[kFieldCount]) {
    for (int i = 0; i < kRequiredFields; ++i)
        if (!values[i].is_valid()) return nb::str("it has no {}").format(kFieldNames[i]);
    for (int i : {kTokenId, kName, kCreatedAt})
        if (!PyUnicode_Check(values[i].ptr()))
            return nb::str("{} must be a string, not {}").format(kFieldNames[i], json_kind(values[i]));
    if (!lower_hex_digest(values[kHashedKey].ptr()))
        return nb::str("hashed_key must be a SHA-256 digest (64 lower-case hexadecimal digits)");
    nb::handle expires_at = values[kExpiresAt], last_used = values[kLastUsed], permissions = values[kPermissions],
               rate_limit = values[kRateLimit], is_active = values[kIsActive], metadata = values[kMetadata];
    if (expires_at.is_valid() && !expires_at.is_none() && !local_instant(expires_at))
        return nb::str("expires_at must be null or a date and time (ISO 8601, without offset)");
    if (last_used.is_valid() && !last_used.is_none() && !PyUnicode_Check(last_used.ptr()))
        return nb::str("last_used must be null or a string, not {}").format(json_kind(last_used));
    if (permissions.is_valid() && !list_of_strings(permissions.ptr()))
        return PyList_Check(permissions.ptr())
                   ? nb::str("permissions must be a list of permission names, and one is not a string")
                   : nb::str("permissions must be a list of permission names, not {}").format(json_kind(permissions));
    if (rate_limit.is_valid()) {
        if (!PyLong_Check(rate_limit.ptr()) || PyBool_Check(rate_limit.ptr()))
            return nb::str("rate_limit must be a whole number of requests per minute (0: no limit), not {}")
                .format(json_kind(rate_limit));
        if (PyObject_RichCompareBool(rate_limit.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
            return nb::str("rate_limit must be 0 (no limit) or more, not {}").format(rate_limit);
    }
    if (is_active.is_valid() && !PyBool_Check(is_active.ptr()))
        return nb::str("is_active must be true or false, not {}").format(json_kind(is_active));
    if (metadata.is_valid() && !PyDict_Check(metadata.ptr()))
        return nb::str("metadata must be an object, not {}").format(json_kind(metadata));
    return std::nullopt;
}

}  // namespace

const char *json_kind(nb::handle value) {
    PyObject *o = value.ptr();
    if (o == Py_None) return "null";
    if (PyBool_Check(o)) return o == Py_True ? "true" : "false";
    if (PyLong_Check(o) || PyFloat_Check(o)) return "a number";
    if (PyUnicode_Check(o)) return "a string";
    if (PyList_Check(o)) return "a list";
    if (PyDict_Check(o)) return "an object";
    return Py_TYPE(o)->tp_name;
}

std::optional<nb::str> unsound_field(nb::handle data) {
    // Owned: the expiry's parse runs interpreter code.
    nb::object values[kFieldCount];
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
        int field = -1;
        for (int i = 0; i < kFieldCount && field < 0 && PyUnicode_Check(key); ++i)
            if (PyUnicode_CompareWithASCIIString(key, kFieldNames[i]) == 0) field = i;
        if (field < 0) return nb::str("{!r} is no field of a token").format(nb::handle(key));
        values[field] = nb::borrow(value);
    }
    return unsound_values(values);
}

std::optional<nb::str> unsound_record(nb::handle record) {
    Token *token = as_token(record);
    if (!token) return std::nullopt;
    nb::object values[kFieldCount];
    for (int i = 0; i < kFieldCount; ++i) values[i] = token->field[i];
    return unsound_values(values);
}

}  // namespace kvl::tokenkeeper
