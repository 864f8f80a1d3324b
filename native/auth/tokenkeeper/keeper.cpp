// TokenKeeper: issuing, validating, listing and changing tokens.
//
// Every operation first checks whether the tokens file changed since this
// keeper last read or wrote it, and reloads it when it did, so revocations
// and changes made by other keepers and processes take effect at once (one
// stat when nothing changed). Changes hold an advisory lock on the lock file
// beside the tokens file across that check, the change and the write, so two
// processes never interleave; a change whose write fails is undone and its
// error raised.
#include "auth/tokenkeeper/holder.hpp"
#include "auth/tokenkeeper/keeper.hpp"
#include "auth/tokenkeeper/keys.hpp"
#include "auth/tokenkeeper/module_state.hpp"
#include "auth/tokenkeeper/sound_token.hpp"
#include "auth/tokenkeeper/token.hpp"

#include "common/args.hpp"
#include "common/file_lock.hpp"

#include <memory>
#include <vector>

namespace kvl::tokenkeeper {

namespace {

struct KeeperState : Holder {
    std::unique_ptr<FileLock> file_lock;  // open while an operation holds it
    int lock_depth = 0;
    uint64_t process = 0;  // counts the forks this state has been carried through

    // The in-process lock. In a child made by fork, what an operation of the
    // parent held goes with it: the lock file stays the parent's to release.
    std::recursive_mutex &process_mutex() {
        bool renewed;
        std::recursive_mutex &mutex = this->mutex.get(&renewed);
        if (renewed) {
            file_lock.reset();
            lock_depth = 0;
            ++process;
        }
        return mutex;
    }
};

using Self = nb::pointer_and_handle<KeeperState>;

// One operation of a keeper: the in-process lock, then for a change the
// advisory lock on the tokens file's lock file, then (unless the table is to
// be written as it stands) the change check. A lock file that cannot be
// opened (a missing or read-only folder) leaves the lock inert: validation
// still answers there, and changes fail at their write.
class Operation {
  public:
    enum Kind { Read, Change };

    Operation(Self self, Kind kind, bool refresh = true) : guard_(self.p->process_mutex()), file_lock_{*self.p} {
        if (kind == Change) {
            self.p->file.follow(self.h);
            file_lock_.take();
        }
        if (refresh) self.p->file.refresh(self.h);
    }

  private:
    // Counted, so that an operation run from inside another (by Python code
    // it called) keeps the outer one's lock.
    struct FileLockHold {
        KeeperState &state;
        bool counted = false;
        uint64_t process = 0;
        void take() {
            if (state.lock_depth == 0) {
                auto lock = std::make_unique<FileLock>(state.file.lock_path());
                lock->lock(true);
                state.file_lock = std::move(lock);
            }
            ++state.lock_depth;
            counted = true;
            process = state.process;
        }
        ~FileLockHold() {
            // An operation that a forked child inherited counts nothing there.
            if (counted && process == state.process && --state.lock_depth == 0) state.file_lock.reset();
        }
    };
    HolderGuard guard_;
    FileLockHold file_lock_;
};

// Field values to put back when a change cannot be written.
class Undo {
  public:
    void field(nb::handle record, int index) {
        Token *token = as_token(record);
        saved_.push_back({nb::borrow(record), index, token->field[index]});
    }
    // The contents of a mapping about to be merged into.
    void mapping(nb::handle target) {
        nb::object copy = nb::steal(PyDict_Copy(target.ptr()));
        if (!copy.is_valid()) throw nb::python_error();
        mapping_target_ = nb::borrow(target);
        mapping_copy_ = copy;
    }
    void apply() {
        digests_changed();
        for (Saved &s : saved_) {
            Token *token = as_token(s.record);
            if (token) token->field[s.index] = s.value;
        }
        if (mapping_target_.is_valid()) {
            PyDict_Clear(mapping_target_.ptr());
            if (PyDict_Update(mapping_target_.ptr(), mapping_copy_.ptr()) < 0) throw nb::python_error();
        }
    }

  private:
    struct Saved {
        nb::object record;
        int index;
        nb::object value;
    };
    std::vector<Saved> saved_;
    nb::object mapping_target_, mapping_copy_;
};

// Writes the table; when that fails, undoes the change and raises the error.
void write_or_undo(Self self, Undo &undo, const TokensFile::Pending *pending = nullptr) {
    try {
        self.p->file.write(self.h, pending);
    } catch (nb::python_error &) {
        try {
            undo.apply();
        } catch (nb::python_error &) {
            // Only memory can run out here; the write's error is the one to report.
        }
        throw;
    }
}

Token &token_of(nb::handle record) {
    Token *token = as_token(record);
    if (!token) raise_arg_type("record", "Token", record);
    return *token;
}

nb::object lookup(nb::handle self, nb::handle token_id) { return self.attr("tokens").attr("get")(token_id); }

// expires_days as a whole number of days, or None for never. A fraction of
// a day other than zero would truncate to 0, which means never: refused.
nb::object whole_days(nb::handle expires_days) {
    if (expires_days.is_none()) return nb::none();
    nb::object days = int_arg_object(expires_days, "expires_days");
    if (!truthy(days) && truthy(expires_days)) {
        nb::object message = nb::str("expires_days must be 0 (never) or at least one whole day, not {!r}")
                                 .attr("format")(expires_days);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    }
    return days;
}

nb::object create_token(Self self, nb::handle name, nb::handle permissions, nb::handle expires_days,
                        nb::handle rate_limit, nb::handle metadata) {
    require_str(name, "name");
    require_list(permissions, "permissions", true);
    require_permission_names(permissions);
    nb::object days = whole_days(expires_days);
    nb::object limit = int_arg_object(rate_limit, "rate_limit");
    require_dict(metadata, "metadata", true);
    check_storable_metadata(metadata);

    nb::object expires_at = nb::none();
    if (!days.is_none() && truthy(days)) {
        nb::object datetime = module_attr("datetime");
        nb::object delta = module_attr("timedelta")(nb::arg("days") = days);
        expires_at = (datetime.attr("now")() + delta).attr("isoformat")();
    }
    Operation op(self, Operation::Change);
    nb::object key = generate_key(self.h.attr("TOKEN_PREFIX"));
    nb::object token_id = generate_token_id();
    nb::object values[kFieldCount];
    values[kTokenId] = token_id;
    values[kName] = nb::borrow(name);
    values[kHashedKey] = nb::str(key_digest(key).c_str());
    values[kCreatedAt] = now_iso();
    values[kExpiresAt] = expires_at;
    values[kLastUsed] = nb::none();
    if (!permissions.is_none() && PyList_GET_SIZE(permissions.ptr()) > 0) values[kPermissions] = nb::borrow(permissions);
    values[kRateLimit] = limit;
    values[kIsActive] = nb::bool_(true);
    if (!metadata.is_none() && PyDict_GET_SIZE(metadata.ptr()) > 0) values[kMetadata] = nb::borrow(metadata);
    nb::object record = make_token(values);
    token_of(record).defaulted = 0;  // every field is written with the token

    TokensFile::Pending added{token_id, record};
    self.p->file.write(self.h, &added);
    self.h.attr("tokens")[token_id] = record;
    return nb::make_tuple(key, record);
}

nb::object validate_token(Self self, nb::handle api_key) {
    if (!has_key_prefix(self.h, api_key)) return nb::none();
    std::string digest = key_digest(api_key);
    Operation op(self, Operation::Change);
    nb::object tokens = self.h.attr("tokens");
    nb::object record = self.p->index.find(tokens, digest);
    if (record.is_none()) return record;
    // The reader's rule: a token it would not serve opens nothing here either.
    if (std::optional<Refusal> refusal = self.p->file.refusal(tokens, record)) {
        if (refusal->filed_id.is_valid())
            logger().warning("Tokens file %s: token %r is refused: %s", self.h.attr("tokens_file"),
                             refusal->filed_id, refusal->reason);
        else
            logger().warning("Tokens file %s cannot be used (%s): no key of it is admitted until it is mended",
                             self.h.attr("tokens_file"), refusal->reason);
        return nb::none();
    }
    if (!truthy(token_of(record).field[kIsActive])) return nb::none();
    if (is_expired(record) || is_rate_limited(record)) return nb::none();
    record_request(record);
    token_of(record).set(kLastUsed, now_iso());
    // Only last_used is at stake: the key is accepted whether or not it
    // could be written.
    try {
        self.p->file.write(self.h);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger().error("Error saving tokens: %s", nb::str(e.value()));
    }
    return record;
}

nb::object regenerate_key(Self self, nb::handle token_id) {
    require_str(token_id, "token_id");
    Operation op(self, Operation::Change);
    nb::object record = lookup(self.h, token_id);
    if (record.is_none()) return record;
    nb::object key = generate_key(self.h.attr("TOKEN_PREFIX"));
    Undo undo;
    undo.field(record, kHashedKey);
    digests_changed();
    token_of(record).field[kHashedKey] = nb::str(key_digest(key).c_str());
    write_or_undo(self, undo);
    return key;
}

nb::object list_tokens(Self self, nb::handle include_inactive) {
    bool everything = truthy(include_inactive);
    Operation op(self, Operation::Read);
    nb::object tokens = self.h.attr("tokens");
    nb::object records = nb::steal(PySequence_List(tokens.attr("values")().ptr()));
    if (!records.is_valid()) throw nb::python_error();
    if (everything) return records;
    nb::list active;
    for (nb::handle record : records)
        if (truthy(record.attr("is_active"))) active.append(record);
    return active;
}

nb::object get_token(Self self, nb::handle token_id) {
    require_str(token_id, "token_id");
    Operation op(self, Operation::Read);
    return lookup(self.h, token_id);
}

bool revoke_token(Self self, nb::handle token_id) {
    require_str(token_id, "token_id");
    Operation op(self, Operation::Change);
    nb::object record = lookup(self.h, token_id);
    if (record.is_none()) return false;
    Undo undo;
    undo.field(record, kIsActive);
    token_of(record).field[kIsActive] = nb::bool_(false);
    write_or_undo(self, undo);
    return true;
}

bool delete_token(Self self, nb::handle token_id) {
    require_str(token_id, "token_id");
    Operation op(self, Operation::Change);
    nb::object tokens = self.h.attr("tokens");
    int present = PySequence_Contains(tokens.ptr(), token_id.ptr());
    if (present < 0) throw nb::python_error();
    if (!present) return false;
    // Written first and removed after, so a failed write leaves the record
    // where it was.
    TokensFile::Pending removed{token_id, nb::handle()};
    self.p->file.write(self.h, &removed);
    if (PyObject_DelItem(tokens.ptr(), token_id.ptr()) < 0) throw nb::python_error();
    return true;
}

nb::object update_token(Self self, nb::handle token_id, nb::handle name, nb::handle permissions,
                        nb::handle rate_limit, nb::handle metadata) {
    require_str(token_id, "token_id");
    require_str(name, "name", true);
    require_list(permissions, "permissions", true);
    require_permission_names(permissions);
    nb::object limit = rate_limit.is_none() ? nb::none() : int_arg_object(rate_limit, "rate_limit");
    require_dict(metadata, "metadata", true);
    check_storable_metadata(metadata);

    Operation op(self, Operation::Change);
    nb::object record = lookup(self.h, token_id);
    if (record.is_none()) return record;
    Token &token = token_of(record);
    Undo undo;
    if (!name.is_none()) {
        undo.field(record, kName);
        token.set(kName, nb::borrow(name));
    }
    if (!permissions.is_none()) {
        undo.field(record, kPermissions);
        token.set(kPermissions, nb::borrow(permissions));
    }
    if (!limit.is_none()) {
        undo.field(record, kRateLimit);
        token.set(kRateLimit, limit);
    }
    if (!metadata.is_none()) {
        nb::object current = token.field[kMetadata].is_valid() ? token.field[kMetadata] : nb::none();
        if (PyDict_Check(current.ptr())) {
            undo.mapping(current);
            if (PyDict_Update(current.ptr(), metadata.ptr()) < 0) throw nb::python_error();
        } else {
            current.attr("update")(metadata);
        }
    }
    write_or_undo(self, undo);
    return record;
}

void save_tokens(Self self) {
    // The table as it stands, changes made directly to live records
    // included: no reload first.
    Operation op(self, Operation::Change, /*refresh=*/false);
    self.p->file.write(self.h);
}

void load_tokens(Self self) {
    HolderGuard guard(self.p->process_mutex());
    self.p->file.follow(self.h);
    self.p->file.reload(self.h);
}

}  // namespace

void bind_keeper(nb::module_ &m) {
    nb::class_<KeeperState> cls(
        m, "TokenKeeper", nb::dynamic_attr(),
        "Issues API tokens and keeps them in a tokens file (JSON, optionally encrypted, mode 0600). Keys are "
        "shown once and stored only as SHA-256 digests.\n\n"
        "Each operation first re-reads the file when another keeper or process changed it, so records handed "
        "out earlier may then be stale objects no longer in `tokens`. Changes hold an advisory lock on "
        "'<tokens_file>.lock' and raise when the file cannot be written, leaving the table as it was.");
    cls.attr("TOKEN_PREFIX") = kTokenPrefix;
    cls.def(
        "__init__",
        [](Self self, nb::handle tokens_file, nb::handle encryption_key) {
            new (self.p) KeeperState();
            init_holder(self.h, *self.p, tokens_file, encryption_key);
        },
        nb::arg("tokens_file").none() = "korvel_tokens.json", nb::arg("encryption_key").none() = nb::none(),
        nb::sig("def __init__(self, tokens_file: str = 'korvel_tokens.json', encryption_key: str | None = None) "
                "-> None"));
    cls.def(
        "_hash_key", [](nb::handle, nb::handle api_key) { return nb::str(key_digest(api_key).c_str()); },
        nb::arg("api_key").none(), nb::sig("def _hash_key(self, api_key: str) -> str"));
    cls.def("_generate_key", [](nb::handle self) { return generate_key(self.attr("TOKEN_PREFIX")); });
    cls.def("_generate_token_id", [](nb::handle) { return generate_token_id(); });
    cls.def("create_token", &create_token, nb::arg("name").none(), nb::arg("permissions").none() = nb::none(),
            nb::arg("expires_days").none() = nb::none(), nb::arg("rate_limit").none() = 0,
            nb::arg("metadata").none() = nb::none(),
            nb::sig("def create_token(self, name: str, permissions: list[str] | None = None, "
                    "expires_days: int | None = None, rate_limit: int = 0, metadata: dict | None = None) "
                    "-> tuple[str, Token]"),
            "A new token: returns its API key (shown this once, never stored) and its record.");
    cls.def("validate_token", &validate_token, nb::arg("api_key").none(),
            nb::sig("def validate_token(self, api_key: str) -> Token | None"),
            "The record the key opens when it is active, not expired and under its limit; the request is "
            "recorded and last_used saved. None otherwise.");
    cls.def("regenerate_key", &regenerate_key, nb::arg("token_id").none(),
            nb::sig("def regenerate_key(self, token_id: str) -> str | None"),
            "A new key for the token (the old one stops working); None for an unknown id.");
    cls.def("list_tokens", &list_tokens, nb::arg("include_inactive").none() = false,
            nb::sig("def list_tokens(self, include_inactive: bool = False) -> list[Token]"));
    cls.def("get_token", &get_token, nb::arg("token_id").none(),
            nb::sig("def get_token(self, token_id: str) -> Token | None"));
    cls.def("revoke_token", &revoke_token, nb::arg("token_id").none(),
            nb::sig("def revoke_token(self, token_id: str) -> bool"));
    cls.def("delete_token", &delete_token, nb::arg("token_id").none(),
            nb::sig("def delete_token(self, token_id: str) -> bool"));
    cls.def("update_token", &update_token, nb::arg("token_id").none(), nb::arg("name").none() = nb::none(),
            nb::arg("permissions").none() = nb::none(), nb::arg("rate_limit").none() = nb::none(),
            nb::arg("metadata").none() = nb::none(),
            nb::sig("def update_token(self, token_id: str, name: str | None = None, "
                    "permissions: list[str] | None = None, rate_limit: int | None = None, "
                    "metadata: dict | None = None) -> Token | None"),
            "Replaces name, permissions and rate_limit when given and merges metadata into the record's.");
    cls.def("_save_tokens", &save_tokens, "Writes the table whole; raises when it cannot.");
    cls.def("_load_tokens", &load_tokens, "Re-reads the tokens file by the load rules.");
}

}  // namespace kvl::tokenkeeper
