// The Token record: construction with the defaults made anew per record,
// representation, equality, the validation rules and the stored form.
#include "auth/tokenkeeper/token.hpp"
#include "common/pyimport.hpp"
#include "auth/tokenkeeper/keys.hpp"
#include "auth/tokenkeeper/module_state.hpp"

#include "common/args.hpp"

#include <climits>
#include <string>

namespace kvl::tokenkeeper {

// Field order fixes each index. The first four are required, the first kStoredFields form the
// stored form, and _request_timestamps comes last.
const char *const kFieldNames[kFieldCount] = {
    "token_id", "name",       "hashed_key", "created_at", "expires_at",         "last_used",
    "permissions", "rate_limit", "is_active",  "metadata",   "_request_timestamps",
};

namespace {

// Must agree with the order of kFieldNames: indexes below this are the required ones.
constexpr int kRequired = 4;  // token_id, name, hashed_key, created_at
constexpr double kWindowSeconds = 60.0;

// Set by bind_token; until then as_token returns null for every object.
PyObject *token_type_object = nullptr;

// Turns a C API result into an owned object, raising the pending Python error when it is null.
nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// The defaults of the fields after the required ones; lists and mappings are
// new for every record.
nb::object default_value(int field) {
    // Each call builds a new list or dict, so records never share a mutable default. Two tokens
    // given no permissions get two distinct ['read', 'write'] lists.
    switch (field) {
    case kPermissions: {
        nb::list permissions;
        permissions.append(nb::str("read"));
        permissions.append(nb::str("write"));
        return permissions;
    }
    case kRateLimit: return nb::int_(0);
    case kIsActive: return nb::bool_(true);
    case kMetadata: return nb::dict();
    case kRequestTimestamps: return nb::list();
    // expires_at and last_used default to None.
    default: return nb::none();
    }
}

// A non-str key raises TypeError; an unknown str gives -1 and the caller words the error.
int field_index(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        throw nb::python_error();
    }
    for (int i = 0; i < kFieldCount; ++i)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), kFieldNames[i]) == 0) return i;
    return -1;
}

// Follows Python's wording of the list: one name alone, "'a' and 'b'" for two, and "'a', 'b', and
// 'c'" for three or more.
[[noreturn]] void raise_missing(nb::object (&values)[kFieldCount]) {
    std::string names;
    int missing = 0, count = 0;
    for (int i = 0; i < kRequired; ++i) count += !values[i].is_valid();
    for (int i = 0; i < kRequired; ++i) {
        if (values[i].is_valid()) continue;
        ++missing;
        if (missing > 1) names += count > 2 ? (missing == count ? ", and " : ", ") : " and ";
        names += std::string("'") + kFieldNames[i] + "'";
    }
    PyErr_Format(PyExc_TypeError, "Token.__init__() missing %d required positional argument%s: %s", count,
                 count == 1 ? "" : "s", names.c_str());
    throw nb::python_error();
}

// Fills in the defaults; gives the Token::defaulted bits of the stored
// fields that took one.
unsigned fill_defaults(nb::object (&values)[kFieldCount]) {
    // Any missing required field raises before defaults are filled, and raise_missing names all
    // the missing ones at once.
    for (int i = 0; i < kRequired; ++i)
        if (!values[i].is_valid()) raise_missing(values);
    unsigned defaulted = 0;
    for (int i = kRequired; i < kFieldCount; ++i) {
        if (values[i].is_valid()) continue;
        values[i] = default_value(i);
        // Only stored fields set a bit, so _request_timestamps never appears in defaulted_fields.
        // A defaulted rate_limit (index 7) sets 1u << 7 = 128.
        if (i < kStoredFields) defaulted |= 1u << i;
    }
    return defaulted;
}

// Keyword arguments, or the entries of a stored-form mapping: each names a
// field. Reads only exact str keys through C calls, so no Python code runs
// while the mapping is walked.
void take_keywords(nb::handle mapping, nb::object (&values)[kFieldCount], bool skip_request_timestamps) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
        int i = field_index(key);
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "Token.__init__() got an unexpected keyword argument '%U'", key);
            throw nb::python_error();
        }
        // from_dict passes true, so a stored _request_timestamps entry is dropped. It is still a
        // known name, so it raises no unexpected-keyword error.
        if (i == kRequestTimestamps && skip_request_timestamps) continue;
        // A keyword for a field already given positionally raises, as a Python function does.
        if (values[i].is_valid()) {
            PyErr_Format(PyExc_TypeError, "Token.__init__() got multiple values for argument '%s'", kFieldNames[i]);
            throw nb::python_error();
        }
        values[i] = nb::borrow(value);
    }
}

void init_token(Token *self, nb::args args, nb::kwargs kwargs) {
    nb::object values[kFieldCount];
    size_t n = args.size();
    // The messages count self, as Python does: with eleven fields the limits read 5 to 12, and n +
    // 1 given.
    if (n > kFieldCount) {
        PyErr_Format(PyExc_TypeError, "Token.__init__() takes from %d to %d positional arguments but %zu were given",
                     kRequired + 1, kFieldCount + 1, n + 1);
        throw nb::python_error();
    }
    for (size_t i = 0; i < n; ++i) values[i] = nb::borrow(args[i]);
    take_keywords(kwargs, values, false);
    unsigned defaulted = fill_defaults(values);
    digests_changed();  // the instance may be a live record initialised again
    new (self) Token();
    for (int i = 0; i < kFieldCount; ++i) self->field[i] = std::move(values[i]);
    self->defaulted = defaulted;
}

// Python truth of a comparison; errors propagate.
bool compare(nb::handle a, nb::handle b, int op) {
    // -1 means an error, which is raised as the pending exception.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// rate_limit <= 0, as Python compares it: exact ints without calling out.
bool unlimited(nb::handle limit) {
    // An exact int is read in C. overflow < 0 means below LLONG_MIN, so certainly <= 0; a positive
    // overflow is a large limit. Int subclasses and other types are compared through Python.
    if (PyLong_CheckExact(limit.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        return overflow < 0 || (overflow == 0 && v <= 0);
    }
    return compare(limit, nb::int_(0), Py_LE);
}

// Whether `instant` is younger than the window at `now`: now - instant < 60.
bool in_window(double now, nb::handle instant) {
    PyObject *t = instant.ptr();
    // Exact floats and ints are subtracted in C. With now 100.0, an instant of 45.0 is 55 seconds
    // old and kept; one of 40.0 is 60 seconds old and dropped.
    if (PyFloat_CheckExact(t)) return now - PyFloat_AS_DOUBLE(t) < kWindowSeconds;
    if (PyLong_CheckExact(t)) {
        double d = PyLong_AsDouble(t);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return now - d < kWindowSeconds;
    }
    // Other objects go through Python subtraction and comparison, either of which may raise.
    nb::object age = checked(PyNumber_Subtract(nb::float_(now).ptr(), t));
    return compare(age, nb::float_(kWindowSeconds), Py_LT);
}

// A new list of the instants still inside the window, in their order. The
// instants are read from a snapshot, so comparisons that run Python code
// cannot disturb the walk.
nb::list instants_in_window(nb::handle instants, double now) {
    // PySequence_List copies any sequence, a tuple included, into a new list; a non-sequence
    // raises TypeError.
    nb::object snapshot = checked(PySequence_List(instants.ptr()));
    nb::list kept;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
        nb::object t = nb::borrow(PyList_GET_ITEM(snapshot.ptr(), i));
        if (in_window(now, t)) kept.append(t);
    }
    return kept;
}

Token &record_of(nb::handle self) {
    Token *t = as_token(self);
    // Raises an argument-type error when self is not a ready Token.
    if (!t) raise_arg_type("self", "Token", self);
    return *t;
}

// Field values for reading: owned, and present (a record emptied by the
// garbage collector reads as None).
nb::object get_field(nb::handle self, int i) {
    const nb::object &v = record_of(self).field[i];
    // A null slot reads as None.
    return v.is_valid() ? v : nb::none();
}

bool is_atomic(PyObject *v) {
    // Immutable scalars, which deepcopy returns unchanged.
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v);
}

// copy.deepcopy(value), without the call for values it returns unchanged
// and for a plain list of plain texts.
nb::object deep_copy(nb::handle value) {
    PyObject *v = value.ptr();
    if (is_atomic(v)) return nb::borrow(value);
    if (PyList_CheckExact(v)) {
        // A shallow slice copy. If every element is atomic, that copy equals a deep copy, e.g. a
        // permissions list ['read', 'write']. Otherwise it is discarded and deepcopy runs on the
        // original.
        nb::object copy = checked(PyList_GetSlice(v, 0, PY_SSIZE_T_MAX));
        bool plain = true;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.ptr()) && plain; ++i)
            plain = is_atomic(PyList_GET_ITEM(copy.ptr(), i));
        if (plain) return copy;
    }
    // The static holder is initialised on first use and reused by later calls.
    static KeptImport deepcopy("copy", "deepcopy");
    return checked(PyObject_CallOneArg(deepcopy.get().ptr(), v));
}

nb::dict to_dict(nb::handle self) {
    nb::object values[kStoredFields];
    // All ten values are taken as owned references before any deepcopy runs, so code run by a copy
    // cannot change which values are written.
    for (int i = 0; i < kStoredFields; ++i) values[i] = get_field(self, i);
    nb::dict out;
    for (int i = 0; i < kStoredFields; ++i) out[kFieldNames[i]] = deep_copy(values[i]);
    return out;
}

nb::object token_repr(nb::handle self) {
    // A positive result means this record is already being represented higher on the stack, e.g. a
    // token holding itself in metadata; the inner occurrence then prints as "...".
    int entered = Py_ReprEnter(self.ptr());
    if (entered < 0) throw nb::python_error();
    if (entered > 0) return nb::str("...");
    // The guard calls Py_ReprLeave on every exit, including an exception thrown while a field's
    // repr is formed.
    struct Leave {
        PyObject *o;
        ~Leave() { Py_ReprLeave(o); }
    } leave{self.ptr()};
    nb::object values[kStoredFields];
    for (int i = 0; i < kStoredFields; ++i) values[i] = get_field(self, i);
    // The instance's own class __qualname__ is used, so a subclass shows its own name.
    nb::object text = self.type().attr("__qualname__");
    text = checked(PyUnicode_FromFormat("%U(", text.ptr()));
    for (int i = 0; i < kStoredFields; ++i) {
        // %R calls repr on each stored field; _request_timestamps is not shown.
        nb::object part = checked(PyUnicode_FromFormat("%s%s=%R", i ? ", " : "", kFieldNames[i], values[i].ptr()));
        text = checked(PyUnicode_Concat(text.ptr(), part.ptr()));
    }
    return checked(PyUnicode_Concat(text.ptr(), nb::str(")").ptr()));
}

// Equal when of the same class and all eleven fields compare equal, as a
// tuple comparison does (identity first).
nb::object equals(nb::handle self, nb::handle other) {
    // A different class, subclasses included, gives NotImplemented so that Python can try the
    // reflected comparison.
    if (!self.type().is(other.type())) return nb::borrow(Py_NotImplemented);
    for (int i = 0; i < kFieldCount; ++i) {
        // _request_timestamps is compared too, so two records with the same stored form differ
        // once one of them has recorded a request.
        nb::object a = get_field(self, i), b = get_field(other, i);
        if (!compare(a, b, Py_EQ)) return nb::bool_(false);
    }
    return nb::bool_(true);
}

bool has_permission(nb::handle self, nb::handle permission) {
    // require_str rejects a non-str permission before the list is searched.
    require_str(permission, "permission");
    nb::object permissions = get_field(self, kPermissions);
    // Containment in a text would grant any part of a name ("dmi" of "admin").
    if (PyUnicode_Check(permissions.ptr()) || PyBytes_Check(permissions.ptr()) ||
        PyByteArray_Check(permissions.ptr())) {
        PyErr_Format(PyExc_TypeError, "permissions must be a list of permission names, not %.200s",
                     Py_TYPE(permissions.ptr())->tp_name);
        throw nb::python_error();
    }
    // The exact name is checked first. 'admin' anywhere in the list grants every permission, so
    // ['admin'] grants 'write'.
    int r = PySequence_Contains(permissions.ptr(), permission.ptr());
    if (r < 0) throw nb::python_error();
    if (r) return true;
    r = PySequence_Contains(permissions.ptr(), nb::str("admin").ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

int token_traverse(PyObject *self, visitproc visit, void *arg) {
    // The type is visited, as heap types require. Fields are visited only once nanobind marks the
    // instance ready, since before that the Token may not be constructed.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Token *t = nb::inst_ptr<Token>(self);
    for (nb::object &v : t->field) Py_VISIT(v.ptr());
    return 0;
}

int token_clear(PyObject *self) {
    // Clearing drops hashed_key too, so digests_changed is called first, as on any other change of
    // the digest.
    digests_changed();
    Token *t = nb::inst_ptr<Token>(self);
    for (nb::object &v : t->field) {
        // Moving into a local leaves the field null before the old value is released. Code run by
        // that release then finds the record already empty, and get_field reads it as None.
        nb::object dropped = std::move(v);  // released after the field is empty
    }
    return 0;
}

PyType_Slot token_slots[] = {
    {Py_tp_traverse, (void *)token_traverse},
    {Py_tp_clear, (void *)token_clear},
    {0, nullptr},
};

template <int I> void bind_field(nb::class_<Token> &cls) {
    cls.def_prop_rw(
        kFieldNames[I], [](nb::handle self) { return get_field(self, I); },
        [](nb::handle self, nb::handle value) {
            // Only a change of hashed_key calls digests_changed, and it does so before the value
            // is replaced.
            if (I == kHashedKey) digests_changed();
            record_of(self).set(I, nb::borrow(value));
        },
        nb::arg("value").none());
}

template <int... I> void bind_fields(nb::class_<Token> &cls, std::integer_sequence<int, I...>) {
    (bind_field<I>(cls), ...);
}

}  // namespace

Token *as_token(nb::handle obj) {
    // Null for objects of other types and for instances whose C++ part is not yet constructed, so
    // callers can skip them.
    if (!token_type_object || !PyObject_TypeCheck(obj.ptr(), (PyTypeObject *)token_type_object)) return nullptr;
    if (!nb::inst_ready(obj)) return nullptr;
    return nb::inst_ptr<Token>(obj);
}

nb::object make_token(nb::object (&values)[kFieldCount]) {
    unsigned defaulted = fill_defaults(values);
    // Allocated without calling __init__. The Token is built in place and the instance is marked
    // ready only after every field is set, so traverse and as_token never see a half-built record.
    nb::object inst = nb::inst_alloc(nb::handle(token_type_object));
    Token *t = new (nb::inst_ptr<Token>(inst)) Token();
    for (int i = 0; i < kFieldCount; ++i) t->field[i] = std::move(values[i]);
    t->defaulted = defaulted;
    nb::inst_mark_ready(inst);
    return inst;
}

nb::object token_from_dict(nb::handle cls, nb::handle data) {
    require_dict(data, "data");
    // For Token itself, the dict is read into slots directly and _request_timestamps is skipped. A
    // subclass gets a copy with that key popped and its own constructor called, so an overridden
    // __init__ runs.
    if (cls.ptr() == token_type_object) {
        nb::object values[kFieldCount];
        take_keywords(data, values, true);
        return make_token(values);
    }
    nb::object stored = checked(PyDict_Copy(data.ptr()));
    // With a null result pointer, PopString removes the key if it is present; an absent key is not
    // an error.
    if (PyDict_PopString(stored.ptr(), kFieldNames[kRequestTimestamps], nullptr) < 0) throw nb::python_error();
    return checked(PyObject_Call(cls.ptr(), nb::tuple().ptr(), stored.ptr()));
}

// Local time without an offset, the form local_instant accepts.
nb::object now_iso() { return module_attr("datetime").attr("now")().attr("isoformat")(); }

bool is_expired(nb::handle token) {
    nb::object expires_at = get_field(token, kExpiresAt);
    if (expires_at.is_none()) return false;
    nb::object datetime = module_attr("datetime");
    // A malformed expiry raises ValueError from fromisoformat. The comparison is against naive
    // local now, so an expiry with an offset raises TypeError.
    nb::object expiry = datetime.attr("fromisoformat")(expires_at);
    return compare(datetime.attr("now")(), expiry, Py_GT);
}

bool is_rate_limited(nb::handle token) {
    nb::object limit = get_field(token, kRateLimit);
    // An unlimited token is never limited, and its instants are left untouched here.
    if (unlimited(limit)) return false;
    double now = monotonic_seconds();
    nb::list kept = instants_in_window(get_field(token, kRequestTimestamps), now);
    // The pruned list replaces the field, so old instants are dropped even when nothing is
    // recorded.
    record_of(token).field[kRequestTimestamps] = kept;
    // Limited once the count reaches the limit: with a limit of 3 and three requests in the last
    // minute, the next check is true.
    return compare(nb::int_(PyList_GET_SIZE(kept.ptr())), limit, Py_GE);
}

void record_request(nb::handle token) {
    // Instants older than the window never count again; dropping them here
    // keeps the list of an unlimited token from growing without end.
    double now = monotonic_seconds();
    nb::list kept = instants_in_window(get_field(token, kRequestTimestamps), now);
    // The same clock as is_rate_limited, so the stored instants compare with its now.
    kept.append(nb::float_(now));
    record_of(token).field[kRequestTimestamps] = kept;
}

void bind_token(nb::module_ &m) {
    nb::class_<Token> cls(m, "Token", nb::type_slots(token_slots),
                          "The record of one API token: identifier, name, the SHA-256 digest of its key (never "
                          "the key), creation, expiry and last use, permissions, per-minute limit, active flag, "
                          "metadata and the instants of the requests accepted in this process.");
    // Kept for as_token and make_token.
    token_type_object = cls.ptr();
    cls.def("__init__", &init_token,
            nb::sig("def __init__(self, token_id: str, name: str, hashed_key: str, created_at: str, "
                    "expires_at: str | None = None, last_used: str | None = None, "
                    "permissions: list[str] = ['read', 'write'], rate_limit: int = 0, is_active: bool = True, "
                    "metadata: dict = {}, _request_timestamps: list[float] = []) -> None"));
    bind_fields(cls, std::make_integer_sequence<int, kFieldCount>{});
    cls.def_prop_ro(
        "defaulted_fields",
        [](nb::handle self) {
            unsigned defaulted = record_of(self).defaulted;
            nb::list names;
            for (int i = 0; i < kStoredFields; ++i)
                if (defaulted & (1u << i)) names.append(nb::str(kFieldNames[i]));
            // In field order. A record built from only the four required fields gives
            // ('expires_at', 'last_used', 'permissions', 'rate_limit', 'is_active', 'metadata').
            return checked(PyList_AsTuple(names.ptr()));
        },
        "The stored fields that the values the record was built from (a token of the tokens file, say) did "
        "not hold, so that they took their defaults; a field set since is no longer among them.");
    cls.def("__repr__", [](nb::handle self) { return token_repr(self); });
    cls.def("__eq__", [](nb::handle self, nb::handle other) { return equals(self, other); },
            nb::arg("other").none());
    // Setting __hash__ to None makes records unhashable, as a class that defines __eq__ is in
    // Python.
    cls.attr("__hash__") = nb::none();
    cls.def("is_expired", [](nb::handle self) { return is_expired(self); },
            "Whether the expiry instant (local time) has passed; never for a token without one.");
    cls.def("has_permission", &has_permission, nb::arg("permission").none(),
            nb::sig("def has_permission(self, permission: str) -> bool"),
            "Whether the token grants `permission` exactly, or holds 'admin'.");
    cls.def("is_rate_limited", [](nb::handle self) { return is_rate_limited(self); },
            "Whether the token has reached its limit within the last 60 seconds. Keeps only the request "
            "instants inside that window; records nothing.");
    cls.def("record_request", [](nb::handle self) { record_request(self); },
            "Notes one accepted request now, dropping instants older than 60 seconds.");
    cls.def("to_dict", [](nb::handle self) { return to_dict(self); },
            "The stored form: the ten stored fields, deep copies, in field order.");
    nb::object from_dict = nb::cpp_function(
        [](nb::handle cls, nb::handle data) { return token_from_dict(cls, data); }, nb::arg("cls"),
        nb::arg("data").none(), nb::name("from_dict"), nb::scope(cls),
        nb::sig("def from_dict(cls, data: dict) -> Token"),
        "A new record of this class from its stored form; a '_request_timestamps' entry is ignored.");
    // Wrapped as a classmethod so that cls is the class it is called on, which token_from_dict
    // uses to choose its path.
    cls.attr("from_dict") = checked(PyClassMethod_New(from_dict.ptr()));
}

}  // namespace kvl::tokenkeeper
