/*
 * Decides whether a token's stored form or built record can be served, and gives the reason in
 * words when it cannot. unsound_field maps a dict's keys to field slots and unsound_record copies
 * a Token's fields into the same kind of array. Both hand that array to unsound_values, which
 * checks presence first, then kinds, then ranges, and returns the first fault it finds.
 * refused_tokens runs those checks over each Token in a table. It then also refuses records filed
 * under another id, and every record in any group that shares a digest. json_kind supplies the
 * wording of kinds for these messages.
 */
#include "auth/tokenkeeper/sound_token.hpp"
#include "auth/tokenkeeper/module_state.hpp"
#include "auth/tokenkeeper/token.hpp"

#include <string>
#include <unordered_map>
#include <utility>

namespace kvl::tokenkeeper {

namespace {

// The count of fields that come before expires_at in field order; unsound_values treats exactly
// these as required.
constexpr int kRequiredFields = kExpiresAt;  // token_id, name, hashed_key, created_at

// True only for an ASCII str of exactly 64 characters, each 0-9 or a-f. Upper-case hex such as 'A'
// fails, so a digest written in capitals is refused rather than compared.
bool lower_hex_digest(PyObject *value) {
    if (!PyUnicode_Check(value) || !PyUnicode_IS_ASCII(value) || PyUnicode_GET_LENGTH(value) != 64) return false;
    // ASCII strings are stored one byte per character, so after the check above the data can be
    // read as plain chars.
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
        // fromisoformat raises ValueError on text that is no date. An instant with an offset
        // parses but has tzinfo set, and is refused: is_expired compares it with the naive
        // datetime.now().
        return module_attr("datetime").attr("fromisoformat")(value).attr("tzinfo").is_none();
    } catch (nb::python_error &e) {
        // Any error other than a bad format, such as a MemoryError, propagates to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// The first element of a list of permissions that is no permission name
// (one of another kind included), or null when each is one.
PyObject *unknown_permission(PyObject *permissions) {
    // Each element is compared with every name in kPermissionNames; a non-str element never
    // matches, so it is returned as unknown too.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(permissions); ++i) {
        PyObject *name = PyList_GET_ITEM(permissions, i);
        bool known = false;
        for (const char *permission : kPermissionNames)
            known = known || (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, permission) == 0);
        // Only the first unknown element is returned; later ones are not examined.
        if (!known) return name;
    }
    return nullptr;
}

// Why a token of these field values (an unset one: absent from the stored
// form) cannot be served.
std::optional<nb::str> unsound_values(nb::object (&values)[kFieldCount]) {
    // Absence is checked before kinds. A record missing name that also has a numeric token_id
    // therefore reports "it has no name".
    for (int i = 0; i < kRequiredFields; ++i)
        if (!values[i].is_valid()) return nb::str("it has no {}").format(kFieldNames[i]);
    // hashed_key is not in this list; the digest check below also rejects a non-string.
    for (int i : {kTokenId, kName, kCreatedAt})
        if (!PyUnicode_Check(values[i].ptr()))
            return nb::str("{} must be a string, not {}").format(kFieldNames[i], json_kind(values[i]));
    if (!lower_hex_digest(values[kHashedKey].ptr()))
        return nb::str("hashed_key must be a SHA-256 digest (64 lower-case hexadecimal digits)");
    nb::handle expires_at = values[kExpiresAt], last_used = values[kLastUsed], permissions = values[kPermissions],
               rate_limit = values[kRateLimit], is_active = values[kIsActive], metadata = values[kMetadata];
    // An absent expires_at and an explicit null are both accepted; only a present, non-null value
    // is parsed.
    if (expires_at.is_valid() && !expires_at.is_none() && !local_instant(expires_at))
        return nb::str("expires_at must be null or a date and time (ISO 8601, without offset)");
    if (last_used.is_valid() && !last_used.is_none() && !PyUnicode_Check(last_used.ptr()))
        return nb::str("last_used must be null or a string, not {}").format(json_kind(last_used));
    if (permissions.is_valid()) {
        if (!PyList_Check(permissions.ptr()))
            return nb::str("permissions must be a list of permission names, not {}").format(json_kind(permissions));
        // A non-string element is reported without quoting it. A string one is quoted with its
        // repr, so 'owner' gives "... and 'owner' is none".
        if (PyObject *name = unknown_permission(permissions.ptr())) {
            if (!PyUnicode_Check(name))
                return nb::str("permissions must be a list of permission names, and one is not a string");
            return nb::str("permissions must be a list of permission names (read, write, admin), and {!r} is none")
                .format(nb::handle(name));
        }
    }
    if (rate_limit.is_valid()) {
        // bool is a subclass of int, so true would pass PyLong_Check alone; it is excluded
        // explicitly.
        if (!PyLong_Check(rate_limit.ptr()) || PyBool_Check(rate_limit.ptr()))
            return nb::str("rate_limit must be a whole number of requests per minute (0: no limit), not {}")
                .format(json_kind(rate_limit));
        // Compared through Python, so ints of any size are ordered; 0 itself is allowed and means
        // no limit.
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

// Bool is tested before int because True and False are ints too. Anything outside the JSON kinds
// falls back to the Python type's name, e.g. "tuple".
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

// Each key must be an exact field name; the first that is not, including any non-str key, is
// reported with its repr. _request_timestamps is among kFieldNames, so a dict holding it passes
// the name check.
std::optional<nb::str> unsound_field(nb::handle data) {
    // Owned: the expiry's parse runs interpreter code.
    nb::object values[kFieldCount];
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
        int field = -1;
        // The PyUnicode_Check in the condition ends the scan at once for a non-str key, leaving
        // field at -1.
        for (int i = 0; i < kFieldCount && field < 0 && PyUnicode_Check(key); ++i)
            if (PyUnicode_CompareWithASCIIString(key, kFieldNames[i]) == 0) field = i;
        if (field < 0) return nb::str("{!r} is no field of a token").format(nb::handle(key));
        // Owned references keep the values alive while the checks run.
        values[field] = nb::borrow(value);
    }
    return unsound_values(values);
}

void require_permission_names(nb::handle permissions) {
    if (!PyList_Check(permissions.ptr())) return;
    PyObject *name = unknown_permission(permissions.ptr());
    if (!name) return;
    nb::object message = nb::str("permissions must be names among read, write and admin, not {!r}: no key of "
                                 "such a token is ever admitted")
                             .format(nb::handle(name));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

// Unsound records and id mismatches are reported in table order, and digest collisions after all
// of them.
std::vector<Refusal> refused_tokens(nb::handle table) {
    std::vector<Refusal> refused;
    std::unordered_map<std::string, std::vector<std::pair<nb::object, nb::object>>> by_digest;
    // Taken first with owned references: the checks may run interpreter code
    // (an expiry's parse), which could change the table being walked.
    std::vector<std::pair<nb::object, nb::object>> entries;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table.ptr(), &pos, &key, &value)) entries.emplace_back(nb::borrow(key), nb::borrow(value));
    for (auto &[filed_id, record] : entries) {
        Token *token = as_token(record);
        // Values that are not Token instances are skipped without a refusal.
        if (!token) continue;
        if (std::optional<nb::str> fault = unsound_record(record)) {
            refused.push_back({filed_id, record, *fault});
            continue;
        }
        // Sound: a str id and an ASCII digest, so comparing them runs no Python code.
        PyObject *token_id = token->field[kTokenId].ptr(), *hashed = token->field[kHashedKey].ptr();
        // A non-str key, or a str key that differs from token_id, is refused. Only records whose
        // id matches join the digest grouping, so a mismatched record never causes a collision
        // refusal for another.
        if (!PyUnicode_Check(filed_id.ptr()) || PyUnicode_Compare(filed_id.ptr(), token_id) != 0)
            refused.push_back({filed_id, record,
                               nb::str("its token_id {!r} is not the id it is filed under").format(
                                   nb::handle(token_id))});
        else
            by_digest[std::string((const char *)PyUnicode_DATA(hashed), (size_t)PyUnicode_GET_LENGTH(hashed))]
                .emplace_back(filed_id, record);
    }
    for (auto &[digest, holders] : by_digest) {
        // A digest held once is fine. If three tokens share one, each of the three is refused,
        // naming the other two, e.g. 'b', 'c' for 'a'.
        if (holders.size() < 2) continue;
        for (size_t i = 0; i < holders.size(); ++i) {
            nb::list others;
            for (size_t j = 0; j < holders.size(); ++j)
                if (j != i) others.append(nb::repr(holders[j].first));
            refused.push_back({holders[i].first, holders[i].second,
                               nb::str("its hashed_key is that of token {} too, so its key would open either")
                                   .format(nb::str(", ").attr("join")(others))});
        }
    }
    return refused;
}

std::optional<nb::str> unsound_record(nb::handle record) {
    Token *token = as_token(record);
    // A non-Token object is reported as sound rather than as an error.
    if (!token) return std::nullopt;
    nb::object values[kFieldCount];
    // Copied as owned references, as in unsound_field, because the expiry check can run
    // interpreter code.
    for (int i = 0; i < kFieldCount; ++i) values[i] = token->field[i];
    return unsound_values(values);
}

}  // namespace kvl::tokenkeeper
