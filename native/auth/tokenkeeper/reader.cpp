// TokenFileReader: the tokens file seen read-only, for an authenticator in a
// long-running server. It applies the keeper's rules (the key prefix, the
// SHA-256 digest, the active flag, the expiry) to the file as it stands,
// re-reading it when it changes, and never writes it: no request instants, no
// last_used, no lock file. It admits keys only by a file it can read whole
// and only by tokens whose stored form is sound.
#include "auth/tokenkeeper/holder.hpp"
#include "auth/tokenkeeper/keeper.hpp"
#include "auth/tokenkeeper/keys.hpp"
#include "auth/tokenkeeper/token.hpp"

namespace kvl::tokenkeeper {

namespace {

using ReaderSelf = nb::pointer_and_handle<Holder>;

// The record of the file as it stands that holds the key, or None.
nb::object find_record(ReaderSelf self, nb::handle api_key) {
    if (!has_key_prefix(self.h, api_key)) return nb::none();
    std::string digest = key_digest(api_key);
    HolderGuard guard(self.p->mutex.get());
    self.p->file.refresh(self.h);
    return self.p->index.find(self.h.attr("tokens"), digest);
}

nb::object find_valid(ReaderSelf self, nb::handle api_key) {
    nb::object record = find_record(self, api_key);
    if (record.is_none()) return record;
    if (!truthy(record.attr("is_active")) || is_expired(record)) return nb::none();
    return record;
}

// Why a key of the file's shape opens nothing: (its token's id, "revoked" or
// "expired"), or None when no token of the file holds it (or it opens one).
nb::object refusal(ReaderSelf self, nb::handle api_key) {
    nb::object record = find_record(self, api_key);
    if (record.is_none()) return record;
    nb::object token_id = record.attr("token_id");
    if (!truthy(record.attr("is_active"))) return nb::make_tuple(token_id, "revoked");
    if (is_expired(record)) return nb::make_tuple(token_id, "expired");
    return nb::none();
}

}  // namespace

void bind_reader(nb::module_ &m) {
    nb::class_<Holder> cls(m, "TokenFileReader", nb::dynamic_attr(),
                           "A tokens file seen read-only: the table of records (`tokens`), re-read whenever the "
                           "file changes, and the keeper's acceptance rules. It never writes the file.");
    cls.attr("TOKEN_PREFIX") = kTokenPrefix;
    cls.def(
        "__init__",
        [](ReaderSelf self, nb::handle tokens_file, nb::handle encryption_key) {
            new (self.p) Holder();
            self.p->file.admit_sound_tokens_only();
            // A file served through a link that is swapped for each new
            // version (a mounted secret, say) is read where the link points
            // at each change, not where it pointed at the start.
            init_holder(self.h, *self.p, tokens_file, encryption_key, /*keep_links=*/true);
        },
        nb::arg("tokens_file").none() = "korvel_tokens.json", nb::arg("encryption_key").none() = nb::none(),
        nb::sig("def __init__(self, tokens_file: str = 'korvel_tokens.json', encryption_key: str | None = None) "
                "-> None"));
    cls.def("find_valid", &find_valid, nb::arg("api_key").none(),
            nb::sig("def find_valid(self, api_key: str) -> Token | None"),
            "The record the key opens when it is active and not expired, else None. Per-token limits and "
            "permissions are left to the caller; nothing is recorded or written.");
    cls.def("refusal", &refusal, nb::arg("api_key").none(),
            nb::sig("def refusal(self, api_key: str) -> tuple[str, str] | None"),
            "Why the key opens nothing: (the id of its token, 'revoked' or 'expired'); None when no token of the "
            "file holds it, or when it opens one. Never names the key.");
}

}  // namespace kvl::tokenkeeper
