// Key and identifier generation, digests and the digest search.
#include "auth/tokenkeeper/keys.hpp"
#include "auth/tokenkeeper/token.hpp"

#include "common/args.hpp"
#include "common/base64.hpp"
#include "common/digest.hpp"
#include "common/pyvalue.hpp"
#include "common/securerandom.hpp"

#include <cstring>

namespace kvl::tokenkeeper {

namespace {

// 32 random bytes give a 43-character key body, since URL-safe Base64 without padding turns each 3
// bytes into 4 characters (32 bytes → 42 full characters plus one for the remainder).
constexpr size_t kKeyBytes = 32;
constexpr size_t kIdBytes = 8;
// A hex SHA-256 digest has 64 characters; find_by_digest compares stored digests only when they
// are ASCII strs of exactly this length.
constexpr size_t kDigestLength = 64;

// A walk that may run Python code (a hashed_key of a kind other than str
// compares through its own method): over a snapshot of the records, with
// owned references, from position `from` on.
nb::object find_by_digest_slowly(nb::handle tokens, const std::string &digest, Py_ssize_t from) {
    // A new list of the records, so records stay alive and in place even if a comparison changes
    // the table.
    nb::object values = PyDict_Check(tokens.ptr()) ? nb::steal(PyDict_Values(tokens.ptr()))
                                                   : nb::steal(PySequence_List(tokens.attr("values")().ptr()));
    if (!values.is_valid()) throw nb::python_error();
    nb::str wanted(digest.data(), digest.size());
    // Starts at `from`, so records the fast walk already compared are not compared again.
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(values.ptr()); ++i) {
        nb::object record = nb::borrow(PyList_GET_ITEM(values.ptr(), i));
        nb::object hashed = record.attr("hashed_key");
        int equal = PyObject_RichCompareBool(hashed.ptr(), wanted.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (equal) return record;
    }
    return nb::none();
}

// Bumped by every watched-table event and every hashed_key assignment, across all holders; any
// bump makes every index rebuild at its next search.
uint64_t g_generation = 1;
int g_watcher = -1;

// Any event on any watched dict counts, including its deallocation; returning 0 reports no error.
int on_table_event(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++g_generation;
    return 0;
}

}  // namespace

void digests_changed() { ++g_generation; }

void install_table_watcher() {
    g_watcher = PyDict_AddWatcher(on_table_event);
    if (g_watcher < 0) throw nb::python_error();
}

// `walk_` stays true until indexing finishes, so a table that is not a dict, has a digest that is
// not a plain str, or cannot be watched is searched by walking until the next rebuild.
void DigestIndex::rebuild(nb::handle tokens) {
    first_.clear();
    table_ = tokens.ptr();
    generation_ = g_generation;
    current_ = true;
    walk_ = true;
    if (!PyDict_Check(tokens.ptr())) return;
    // Reads only exact strs through C calls: nothing can change the table
    // while it is indexed.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    first_.reserve((size_t)PyDict_GET_SIZE(tokens.ptr()));
    while (PyDict_Next(tokens.ptr(), &pos, &key, &value)) {
        Token *token = as_token(value);
        PyObject *hashed = token ? token->field[kHashedKey].ptr() : nullptr;
        if (!hashed || !PyUnicode_CheckExact(hashed)) {
            first_.clear();
            return;
        }
        // A digest with lone surrogates escaped matches no key's digest.
        first_.emplace(std::string(TextBytes(hashed, TextBytes::Form::escaped).view()), value);
    }
    if (PyDict_Watch(g_watcher, tokens.ptr()) < 0) throw nb::python_error();
    walk_ = false;
}

nb::object DigestIndex::find(nb::handle tokens, const std::string &digest) {
    // Rebuilds when never built, when `tokens` is another object, or after any change counted
    // since the last build.
    if (!current_ || tokens.ptr() != table_ || generation_ != g_generation) rebuild(tokens);
    if (walk_) return find_by_digest(tokens, digest);
    auto found = first_.find(digest);
    return found == first_.end() ? nb::none() : nb::borrow(found->second);
}

nb::object generate_key(nb::handle prefix) {
    uint8_t raw[kKeyBytes];
    secure_random(raw, sizeof raw);
    char text[b64_encoded_length(kKeyBytes, false)];
    b64url_encode(raw, sizeof raw, text, false);
    // Both stack buffers are wiped once the key text has been copied into the str.
    secure_wipe(raw, sizeof raw);
    nb::str encoded(text, sizeof text);
    secure_wipe(text, sizeof text);
    PyObject *key = PyUnicode_Concat(prefix.ptr(), encoded.ptr());
    if (!key) throw nb::python_error();
    return nb::steal(key);
}

nb::object generate_token_id() {
    uint8_t raw[kIdBytes];
    secure_random(raw, sizeof raw);
    return nb::str(("tok_" + to_hex(raw, sizeof raw)).c_str());
}

std::string key_digest(nb::handle api_key) {
    require_str(api_key, "api_key");
    return sha256_hex(TextBytes(api_key, TextBytes::Form::utf8).view());
}

bool has_key_prefix(nb::handle holder, nb::handle api_key) {
    require_str(api_key, "api_key");
    // An empty key is refused even when TOKEN_PREFIX is empty and would match it.
    if (PyUnicode_GET_LENGTH(api_key.ptr()) == 0) return false;
    nb::object prefix = holder.attr("TOKEN_PREFIX");
    // Direction -1 matches the prefix at the start of the key.
    Py_ssize_t r = PyUnicode_Tailmatch(api_key.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object find_by_digest(nb::handle tokens, const std::string &digest) {
    if (!PyDict_Check(tokens.ptr())) return find_by_digest_slowly(tokens, digest, 0);
    // Records whose digest is a plain str compare without calling out, so
    // the table cannot change under this walk.
    PyObject *key, *value;
    Py_ssize_t pos = 0, index = 0;
    while (PyDict_Next(tokens.ptr(), &pos, &key, &value)) {
        Token *token = as_token(value);
        PyObject *hashed = token ? token->field[kHashedKey].ptr() : nullptr;
        // The first record whose digest is not a plain str hands the rest of the walk, from its
        // position `index`, to the slow walk.
        if (!hashed || !PyUnicode_CheckExact(hashed)) return find_by_digest_slowly(tokens, digest, index);
        // Digests are ASCII, so an ASCII str of length 64 stores one byte per character and memcmp
        // compares exactly those characters.
        if (PyUnicode_IS_ASCII(hashed) && (size_t)PyUnicode_GET_LENGTH(hashed) == kDigestLength &&
            std::memcmp(PyUnicode_DATA(hashed), digest.data(), kDigestLength) == 0)
            return nb::borrow(value);
        ++index;
    }
    return nb::none();
}

}  // namespace kvl::tokenkeeper
