// The password of scheme://user:password@host: everything between the first
// ":" after "//" and the "@" before the host, whatever it holds ("/", "+",
// "=", "@"). The rest of the URL stays readable, a version pin after it
// (repo.git@v2.3.1) too; a token used as the user is the token rule's.
#include "sessionhooks/redaction.hpp"

namespace kvl::hooks::redaction {

namespace {

bool is_scheme_char(Py_UCS4 c) { return is_alnum(c) || c == '+' || c == '.' || c == '-'; }
// A URL ends at white space, a quote or an angle bracket.
bool in_url(Py_UCS4 c) { return c && !is_space(c) && !is_quote(c) && c != '<' && c != '>'; }

}  // namespace

// An "@" of a URL's path at `at`: a scoped package (/@scope), or a pin
// after a repository (.git@main) or of a version (@v2.3.1, @1.2.0-rc.1).
bool Scanner::path_at(Py_ssize_t at) const {
    if (s_[at - 1] == '/' || (at >= 4 && starts_with(at - 4, ".git"))) return true;
    Py_ssize_t k = at + 1 + (s_[at + 1] == 'v');
    Py_ssize_t end = run(k, [](Py_UCS4 c) { return is_alnum(c) || c == '.' || c == '-' || c == '+'; });
    return is_digit(s_[k]) && run(k, end, [](Py_UCS4 c) { return is_digit(c) || c == '.'; }) > k + 1 &&
           (end >= n_ || !in_url(s_[end]) || s_[end] == '#' || s_[end] == '?' || s_[end] == '/');
}

// A user at a host that a prompt or a message names ([begin, end) then
// ": " or "'s": deploy@web-01: Permission denied, root@db1's password:).
bool Scanner::user_at_host(Py_ssize_t begin, Py_ssize_t end) const {
    auto host_char = [](Py_UCS4 c) { return is_alnum(c) || c == '.' || c == '-' || c == '_'; };
    Py_ssize_t at = run(begin, end, [](Py_UCS4 c) { return is_lower(c) || is_digit(c) || c == '.' || c == '-' || c == '_'; });
    if (at == begin || at >= end || s_[at] != '@' || !is_lower(s_[begin])) return false;
    Py_ssize_t host_end = run(at + 1, end, host_char);
    // A host's name, or its address (10.0.0.5).
    Py_ssize_t dots = 0;
    for (Py_ssize_t k = at + 1; k < end; ++k) dots += s_[k] == '.';
    bool named = run(at + 1, end, [](Py_UCS4 c) { return !is_letter(c); }) < end;
    if (host_end != end || host_end == at + 1 || (!named && dots != 3)) return false;
    Py_UCS4 after = s_[end];
    // A shell's prompt also puts its folder after a blank (alice@laptop ~/src %).
    Py_UCS4 folder = s_[end + 1];
    return (after == ':' && (is_space(s_[end + 1]) || s_[end + 1] == '~' || s_[end + 1] == '/' || end + 1 >= n_)) ||
           (after == ' ' && (folder == '~' || folder == '/') && (is_space(s_[end + 2]) || s_[end + 2] == '/' || s_[end + 2] == ']')) ||
           (after == '\'' && s_[end + 1] == 's' && !is_word(s_[end + 2]));
}

Py_ssize_t Scanner::url_password(Py_ssize_t i) {
    // Tried where a scheme can begin only, so no scheme is read twice.
    if (!is_letter(s_[i]) || (i > 0 && is_scheme_char(s_[i - 1]))) return -1;
    Py_ssize_t scheme_end = run(i, is_scheme_char);
    // "://", or ":\/\/" in JSON that escapes its slashes.
    Py_ssize_t user = starts_with(scheme_end, "://") ? scheme_end + 3 : starts_with(scheme_end, ":\\/\\/") ? scheme_end + 5 : -1;
    if (user < 0) return -1;
    // The user part may hold an "@" (dev@example.com:x@host): the password
    // runs from the first ":" to the "@" before the host.
    Py_ssize_t user_end = run(user, [](Py_UCS4 c) { return in_url(c) && c != ':' && c != '/'; });
    if (s_[user_end] != ':') return -1;
    Py_ssize_t password = user_end + 1;
    // The "@" before the host, found once for all the URLs a run holds: the
    // last "@", less those in the path after it (a version pin such as
    // repo.git@v2.3.1 or pkg@1.2.0, a scoped package's /@scope), so an "@"
    // inside the password is passed over. A quote other than the one the
    // URL stands in may be part of the password.
    if (password > chunk_end_) {
        Py_UCS4 opener = i > 0 && is_quote(s_[i - 1]) ? s_[i - 1] : 0;
        chunk_end_ = password;
        chunk_host_at_ = -1;
        bool path = false;  // a "/" since the last "@"
        while (chunk_end_ < n_ && (in_url(s_[chunk_end_]) || (is_quote(s_[chunk_end_]) && s_[chunk_end_] != opener))) {
            Py_UCS4 c = s_[chunk_end_];
            if (c == '@') {
                if (!(path && path_at(chunk_end_))) chunk_host_at_ = chunk_end_;
                path = false;
            } else if (c == '/') {
                path = true;
            }
            ++chunk_end_;
        }
    }
    Py_ssize_t at = chunk_host_at_;
    if (at <= password || !in_url(s_[at + 1]) || s_[at + 1] == '/') return -1;
    // host:8080/path@x is a port and a path, not a password.
    Py_ssize_t digits = run(password, is_digit);
    if (digits > password && (s_[digits] == '/' || s_[digits] == '?' || s_[digits] == '#')) return -1;
    // A template's password (user:${DB_PASS}@, user:<password>@,
    // user:password@ in documentation) is no credential.
    bool word = false;
    for (const char *name : {"password", "passwd", "pass", "pwd", "pw"}) word |= equals_ignoring_case(password, at, name);
    if (word || placeholder(password, at)) return -1;
    auto where = pending_.begin();
    while (where != pending_.end() && where->start < password) ++where;
    pending_.insert(where, Span{password, at});
    return -1;
}

// A database driver's connection string at i, without a scheme
// (user:password@tcp(db:3306)/app, user:password@unix(/run/mysqld.sock)/app,
// user:password@/app): the password, up to the last "@" before the
// protocol or the database.
Py_ssize_t Scanner::driver_dsn(Py_ssize_t i) {
    if (i > 0 && !is_space(s_[i - 1]) && !is_quote(s_[i - 1]) && s_[i - 1] != '=' && s_[i - 1] != '(') return -1;
    Py_ssize_t user_end = run(i, std::min(n_, i + 64), [](Py_UCS4 c) { return is_word(c) || c == '.' || c == '-'; });
    if (s_[user_end] != ':') return -1;
    Py_ssize_t password = user_end + 1, at = -1;
    Py_ssize_t limit = std::min(n_, password + 256);
    for (Py_ssize_t k = password; k < limit && in_url(s_[k]); ++k) {
        if (s_[k] != '@') continue;
        Py_ssize_t protocol_end = run(k + 1, std::min(n_, k + 9), [](Py_UCS4 c) { return is_lower(c) || is_digit(c); });
        if ((s_[protocol_end] == '(' && protocol_end > k + 1 && s_[protocol_end + 1] != ')') ||
            (protocol_end == k + 1 && s_[k + 1] == '/' && is_word(s_[k + 2])))
            at = k;
    }
    if (at <= password || placeholder(password, at)) return -1;
    record({password, at});
    return at;
}

}  // namespace kvl::hooks::redaction
