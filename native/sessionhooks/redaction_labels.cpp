// Labelled credentials: a value given under a name that says what it is, in
// every syntax settings are written in: `name: value` (YAML, also a block or
// the next line; headers), `name = value` (INI, TOML, .env, code),
// `"name": "value"` (JSON), `name="value"` (XML attributes, shell),
// `<name>value</name>`, `Key=Value;` (connection strings), `?name=value&`
// (URL queries), `--name value` (flags that take a value), `Name value` (a
// server's directive, set and setx), netrc, .pgpass, SQL (PASSWORD '...',
// IDENTIFIED BY '...', SET PASSWORD FOR), Cookie and Set-Cookie,
// Authorization and Bearer credentials, and a user and password as a pair.
//
// Code that mentions a credential keeps its words: a value that is an
// expression, a reference, a type or a placeholder (a call, an environment
// lookup, a template, a vault tag, member access, a type annotation) is no
// credential, nor is a count under a count-like label (max_tokens=4096).
#include "sessionhooks/redaction.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace kvl::hooks::redaction {

namespace {

// The last word of a name that makes it a password's label, also ending a
// longer word (dbpassword, pin_secret, 数据库密码), in English and in the
// languages our users write settings in (DB_SENHA, contraseña, Kennwort,
// mot_de_passe, пароль, 密码, パスワード).
const char32_t *const PASSWORD_ENDINGS[] = {
    U"password",  U"passwd",   U"passphrase", U"secret",   U"senha",     U"contraseña", U"contrasena", U"contrasenya",
    U"passwort",  U"kennwort", U"motdepasse", U"wachtwoord", U"wagwoord", U"passord",   U"salasana",   U"hasło",
    U"haslo",     U"şifre",    U"sifre",      U"segredo",  U"secreto",   U"lösenord",   U"losenord",   U"adgangskode",
    U"heslo",     U"jelszó",   U"jelszo",     U"parolă",   U"parool",     U"lozinka",    U"slaptažodis",
    U"lykilorð",  U"pasahitza", U"пароль",    U"парола",   U"лозинка",   U"κωδικός",    U"συνθηματικό", U"סיסמה",
    U"סיסמא",     U"पासवर्ड",   U"รหัสผ่าน",   U"密码",      U"密碼",       U"パスワード",  U"暗証番号",    U"비밀번호",
    U"패스워드"};
// Labels of two words, the text before the last word included (mật khẩu,
// كلمة المرور).
const char32_t *const PASSWORD_PHRASES[] = {U"mật khẩu",   U"kata sandi",  U"kata laluan", U"كلمة المرور",
                                            U"كلمة السر", U"رمز عبور",   U"parola d'ordine", U"κωδικός πρόσβασης"};
// Short forms that label a password as whole words only.
const char *const PASSWORD_WORDS[] = {"pwd", "pw", "pass", "passcode", "passe", "psk"};
// The last word of a count-like label of a key or token.
const char *const KEY_WORDS[] = {"token",       "tokens", "key", "keys",      "apikey", "auth",
                                 "credential",  "credentials", "creds", "sig", "signature", "bearer"};
// Keys in the same languages: count-like labels, as key is.
const char *const FOREIGN_KEY_WORDS[] = {"chave", "clave"};
// Words before a final "key" joined to it in one word (apikey, AccountKey).
const char *const KEY_KINDS[] = {"api",     "access", "secret", "private", "encryption", "account", "signing",
                                 "master",  "client", "auth",   "license", "subscription", "shared", "consumer"};
// Words before a token that say what it opens (ACCESS_TOKEN, refresh_token).
const char *const TOKEN_KINDS[] = {"access", "refresh", "session", "bearer", "oauth", "personal", "bot", "app", "id",
                                   "csrf", "xsrf", "webhook", "deploy", "registry", "github", "gitlab", "slack"};
// First words of flags that take no value (--list-secret-keys, --no-password).
const char *const FLAG_VERBS[] = {"no", "null", "change",     "with",   "without", "enable", "disable", "list",   "show",
                                  "print",  "ask",    "prompt",  "generate", "gen",   "use",    "skip",
                                  "ignore", "require", "allow",  "check",  "verify",  "reset",  "clear",
                                  "delete", "remove", "rotate",  "revoke", "import",  "export", "read"};
// Authentication schemes of the HTTP Authorization header.
const char *const AUTH_SCHEMES[] = {"basic",   "bearer", "digest", "token", "bot",  "negotiate", "ntlm", "hoba",
                                    "mutual",  "vapid",  "apikey", "ssws",  "hawk", "oauth",     "dpop", "mac"};
const char *const EMPTY_VALUES[] = {"none", "null", "nil", "undefined", "true", "false", "yes", "no", "on", "off", "~"};
// Attributes of Set-Cookie that hold no cookie.
const char *const COOKIE_ATTRIBUTES[] = {"path",     "domain", "expires",     "max-age", "samesite",
                                         "secure",   "httponly", "priority", "partitioned", "version", "comment"};
// Lower-case names of types in annotations (password: str).
const char *const TYPE_NAMES[] = {"str",    "string", "bytes",  "int",       "integer",    "bool",  "boolean", "float",
                                  "double", "number", "any",    "unknown",   "object",     "char",  "byte",    "void",
                                  "list",   "dict",   "tuple",  "set",       "bytearray",  "memoryview", "usize",
                                  "u8",     "u32",    "u64",    "i32",       "i64",        "long",  "uint",    "secstr",
                                  "cstring"};
// The commonest words of English prose, which open a phrase or a change
// log's entry rather than give a value (password: the one in the vault,
// pam_unix_passwd: got rid of a warning, KEYS: fix a leak).
const char *const COMMON_WORDS[] = {
    "the",     "a",       "an",      "your",     "my",      "our",      "their",    "his",     "her",      "its",
    "this",    "that",    "these",   "those",    "it",      "you",      "we",       "they",    "which",    "what",
    "who",     "how",     "when",    "where",    "if",      "is",       "are",      "was",     "were",     "be",
    "been",    "being",   "has",     "have",     "had",     "do",       "does",     "did",     "don't",    "doesn't",
    "can",     "can't",   "could",   "will",     "would",   "should",   "must",     "may",     "might",    "not",
    "and",     "or",      "but",     "for",      "to",      "of",       "in",       "on",      "at",       "by",
    "with",    "from",    "as",      "into",     "about",   "all",      "any",      "some",    "each",     "every",
    "one",     "two",     "first",   "same",     "other",   "only",     "also",     "now",     "new",      "see",
    "use",     "uses",    "used",    "using",    "add",     "adds",     "added",    "fix",     "fixes",    "fixed",
    "get",     "gets",    "got",     "set",      "sets",    "make",     "makes",    "made",    "allow",    "allows",
    "allowed", "ensure",  "support", "supports", "remove",  "removes",  "removed",  "update",  "updates",  "updated",
    "change",  "changes", "changed", "check",    "checks",  "avoid",    "handle",   "handles", "implement", "implemented",
    "accept",  "accepts", "reject",  "return",   "returns", "required", "optional", "empty",   "missing",  "invalid",
    "wrong",   "incorrect", "expected", "given", "default", "enter",    "type",     "prompt",  "ask",      "please",
    "unused",  "unset",  "disabled", "enabled", "moved",   "rename",   "renamed",  "refactor", "improve", "improves",
    "improved", "drop",   "dropped", "there",   "here",     "then",     "like",     "just",     "still",   "always",
    "too",     "cannot",  "never",   "already", "needs",    "contains", "mismatch", "weak",     "short",   "expired"};
// Directives of a web server that pass requests on to an address.
const char *const PASSING_MODULES[] = {"proxy_pass", "fastcgi_pass", "uwsgi_pass", "grpc_pass", "scgi_pass",
                                       "memcached_pass", "ajp_pass", "ProxyPass"};
// Words that may stand before a variable a statement declares or sets.
const char *const DECLARATION_WORDS[] = {"const", "let", "var", "val", "export", "local", "my", "our", "readonly",
                                         "final", "static", "public", "private", "protected", "internal", "declare",
                                         "global", "auto", "mut", "set"};
// Words that open an expression (await vault.get(...)).
const char *const EXPRESSION_WORDS[] = {"new", "await", "try", "yield", "lambda", "function", "async"};
// The keys of a block named as a credential that hold its value, folded
// to small letters without "_" and "-".
const char *const VALUE_KEYS[] = {"value", "default", "initialvalue", "defaultvalue", "currentvalue", "initial",
                                  "val", "secure", "plaintext", "secretvalue"};
// Words after a credential's name that say which of its kind it is (a
// version, an environment, a role): DB_PASSWORD_PROD, apiKeyPrimary. A run of
// digits and v with digits (TOKEN_2, SECRET_V3) say so as well.
const char *const QUALIFIERS[] = {"old",     "new",     "prev",      "previous",    "current", "curr",    "next",
                                  "prod",    "production", "preprod", "staging",    "stage",   "stg",     "dev",
                                  "development", "test", "testing",  "qa",          "uat",     "local",   "remote",
                                  "live",    "sandbox", "primary",   "secondary",   "backup",  "bak",     "main",
                                  "alt",     "alternate", "legacy",  "tmp",         "temp",    "orig",    "original"};
// How much of a value is read to judge it.
constexpr Py_ssize_t JUDGED = 256;
// Dots of a listing's leader between a name and its value (fewer: an ellipsis).
constexpr Py_ssize_t LEADER_DOTS = 4;

}  // namespace

// The name [begin, end) without up to two qualifiers after its last word
// (DB_PASSWORD_PROD_OLD, apiTokenV2, PASSWORD2); a word that is all of the
// name stays.
Py_ssize_t Scanner::without_qualifiers(Py_ssize_t begin, Py_ssize_t end) const {
    Py_ssize_t whole_end = end;
    for (int parts = 0; parts < 2;) {
        Py_ssize_t last = last_word_of(s_, begin, end);
        if (last <= begin || last >= end) break;
        Py_ssize_t letters_end = end;
        while (letters_end > last && is_digit(s_[letters_end - 1])) --letters_end;
        bool versioned = letters_end == last + 1 && letters_end < end && (s_[last] == 'v' || s_[last] == 'V');
        bool qualifier = letters_end == last || versioned;
        for (const char *word : QUALIFIERS) qualifier |= equals_ignoring_case(last, letters_end, word);
        if (qualifier) {
            parts += letters_end < end && letters_end > last && !versioned ? 2 : 1;  // Local01: a word and a number
            end = last;
            while (end > begin && (s_[end - 1] == '_' || s_[end - 1] == '-' || s_[end - 1] == '.')) --end;
            if (end == begin) return whole_end;
        } else if (letters_end < end) {
            end = letters_end;  // digits joined to the word itself (Token01)
            ++parts;
        } else {
            break;
        }
    }
    return end;
}

// The kind of label that the name [begin, end) is, by its last word.
Label Scanner::label_of(Py_ssize_t begin, Py_ssize_t end, bool flag) const {
    end = without_qualifiers(begin, end);
    Py_ssize_t last = last_word_of(s_, begin, end);
    if (last >= end) return Label::None;
    auto last_is = [&](const char *word) { return equals_ignoring_case(last, end, word); };
    auto last_ends = [&](const char *word) {
        Py_ssize_t size = (Py_ssize_t)strlen(word);
        return end - last >= size && equals_ignoring_case(end - size, end, word);
    };
    if (flag) {
        // A flag that starts with a verb is a switch (--list-secret-keys).
        Py_ssize_t first_end = run(begin, is_alnum);
        for (const char *verb : FLAG_VERBS)
            if (first_end < end && equals_ignoring_case(begin, first_end, verb)) return Label::None;
    }
    for (const char32_t *word : PASSWORD_ENDINGS)
        if (ends_ignoring_case(last, end, word)) return Label::Password;
    for (const char32_t *phrase : PASSWORD_PHRASES) {
        Py_ssize_t size = (Py_ssize_t)std::char_traits<char32_t>::length(phrase);
        if (ends_ignoring_case(std::max<Py_ssize_t>(0, end - size), end, phrase) && !is_word(s_[end - size - 1]))
            return Label::Password;
    }
    for (const char *word : PASSWORD_WORDS)
        if (last_is(word)) return Label::Password;
    // A passphrase spelled in two words (pass_phrase, passPhrase, PASS-PHRASE).
    if (last_is("phrase") && last > begin) {
        Py_ssize_t pass_end = last;
        while (pass_end > begin && (s_[pass_end - 1] == '_' || s_[pass_end - 1] == '-' || s_[pass_end - 1] == '.')) --pass_end;
        if (pass_end - begin >= 4 && ends_ignoring_case(begin, pass_end, U"pass") && last_word_of(s_, begin, pass_end) == pass_end - 4)
            return Label::Password;
    }
    // Flags of key stores and TLS tools (-storepass, -keypass), names of
    // environment variables (SSHPASS, PGPASS).
    bool capitals = run(last, end, [](Py_UCS4 c) { return is_upper(c) || is_digit(c); }) == end;
    if ((flag || capitals) && last_ends("pass")) return Label::Password;
    bool key = last_ends("token") || last_ends("tokens") || last_ends("apikey") || last_ends("credential") ||
               last_ends("credentials") || last_ends("signature");
    for (const char *word : KEY_WORDS) key |= last_is(word);
    for (const char *word : FOREIGN_KEY_WORDS) key |= last_is(word);
    for (const char *kind : KEY_KINDS) {
        Py_ssize_t size = (Py_ssize_t)strlen(kind);
        key |= (end - last == size + 3 || end - last == size + 4) && equals_ignoring_case(last, last + size, kind) &&
               (last_ends("key") || last_ends("keys"));
    }
    if (!key) return Label::None;
    // A public key is no secret (public_key, PublicKey, pub-key).
    Py_ssize_t before_end = last;
    while (before_end > begin && !is_alnum(s_[before_end - 1])) --before_end;
    Py_ssize_t before = last_word_of(s_, begin, before_end);
    if ((equals_ignoring_case(before, before_end, "public") || equals_ignoring_case(before, before_end, "pub")) &&
        (last_is("key") || last_is("keys")))
        return Label::None;
    // A flag named for several keys or tokens lists or selects them.
    if (flag && last_ends("s") && !last_ends("credentials") && !last_is("creds")) return Label::None;
    // A key or token of a password kind (secret_key, AWS_SECRET_ACCESS_KEY).
    for (Py_ssize_t word_end = last; word_end > begin;) {
        while (word_end > begin && !is_alnum(s_[word_end - 1])) --word_end;
        Py_ssize_t word = last_word_of(s_, begin, word_end);
        for (const char32_t *ending : PASSWORD_ENDINGS)
            if (ends_ignoring_case(word, word_end, ending) && word_end - word == (Py_ssize_t)std::char_traits<char32_t>::length(ending))
                return Label::Password;
        word_end = word;
    }
    // A token alone is one (token: 482913), and so are credentials; a count
    // is named for what it counts (max_tokens).
    if (last == begin && equals_ignoring_case(begin, end, "token")) return Label::NamedKey;
    if (last_ends("credential") || last_ends("credentials") || last_is("creds") || last_ends("apikey")) return Label::NamedKey;
    // Named for what it opens: by the word before it or the start of its own.
    Py_ssize_t previous_end = last;
    while (previous_end > begin && !is_alnum(s_[previous_end - 1])) --previous_end;
    Py_ssize_t previous = last_word_of(s_, begin, previous_end);
    for (const char *kind : KEY_KINDS)
        if (equals_ignoring_case(previous, previous_end, kind) || starts_with_ignoring_case(last, kind))
            if (!equals_ignoring_case(last, end, kind)) return Label::NamedKey;
    for (const char *kind : TOKEN_KINDS)
        if (equals_ignoring_case(previous, previous_end, kind) || (starts_with_ignoring_case(last, kind) && last_ends("token")))
            return Label::NamedKey;
    return Label::Key;
}

// Authorization, Proxy-Authorization, X-Authorization.
bool Scanner::authorization_name(Py_ssize_t begin, Py_ssize_t end) const {
    Py_ssize_t word = std::max(begin, end - 13);
    return equals_ignoring_case(word, end, "authorization") && (word == begin || !is_letter(s_[word - 1]));
}

bool Scanner::cookie_name(Py_ssize_t begin, Py_ssize_t end) const {
    return equals_ignoring_case(begin, end, "cookie") || equals_ignoring_case(begin, end, "set-cookie");
}

// A quoted value opening at `open`: its end, closing quote included, or the
// end of the line when it never closes.
Py_ssize_t Scanner::quoted_end(Py_ssize_t open) const {
    Py_UCS4 quote = s_[open];
    bool escaped = s_[open - 1] == '\\';
    for (Py_ssize_t k = open + 1; k < n_; ++k) {
        if (s_[k] == '\\') {
            if (s_[k + 1] == quote && escaped) return k + 2;  // \" closes a value opened by \"
            ++k;
        } else if (s_[k] == quote) {
            // A doubled quote stands for one inside the value ('it''s' of
            // YAML and SQL).
            if (s_[k + 1] != quote || escaped) return k + 1;
            ++k;
        } else if (s_[k] == '\n') {
            return k;
        }
    }
    return n_;
}

// A conversion of printf and its kin at i (%s, %d, %#x, %-8.3f, %r,
// %(name)s, Go's %v, %+v, %w, %q, %T): its end, or i when there is none.
Py_ssize_t Scanner::printf_conversion(Py_ssize_t i) const {
    if (s_[i] != '%') return i;
    Py_ssize_t k = i + 1;
    if (s_[k] == '(') {
        k = run(k + 1, std::min(n_, k + 1 + JUDGED), [](Py_UCS4 c) { return c != ')' && c != '\n'; });
        if (s_[k] != ')') return i;
        ++k;
    }
    k = run(k, [](Py_UCS4 c) { return c == '#' || c == '0' || c == '-' || c == '+' || c == ' '; });
    k = run(k, is_digit);
    if (s_[k] == '.') k = run(k + 1, is_digit);
    k = run(k, [](Py_UCS4 c) { return c == 'h' || c == 'l' || c == 'L' || c == 'z' || c == 'j' || c == 't'; });
    Py_UCS4 c = s_[k];
    return c && c < 128 && std::strchr("diouxXeEfFgGcrsaApvwqT", (int)c) && !is_alnum(s_[k + 1]) ? k + 1 : i;
}

// Where the bracket opening at `open` closes (to `close`), or -1 when it
// does not within [open, end).
static Py_ssize_t closing_bracket(const Text &s, Py_ssize_t open, Py_ssize_t end, Py_UCS4 close) {
    Py_UCS4 opener = s[open];
    int depth = 0;
    for (Py_ssize_t k = open; k < end; ++k) {
        if (s[k] == opener && opener != close) ++depth;
        else if (s[k] == close && --depth <= 0) return k;
    }
    return -1;
}

// The value [begin, end) is nothing but a placeholder: ${VAR}, $VAR,
// $(cmd), {{ x }}, {% x %}, %(x)s, %s, {x}, {}, <your-key>, %VAR%, :name (a
// bind parameter), a mask (***, xxxx, ...). A value that only holds one
// (Xk9%s-q, ab${x}) is a value.
bool Scanner::placeholder(Py_ssize_t begin, Py_ssize_t end) const {
    // The escapes that end a line in a format (%s\n) are the format's.
    while (end - begin > 2 && s_[end - 2] == '\\' && (s_[end - 1] == 'n' || s_[end - 1] == 'r' || s_[end - 1] == 't'))
        end -= 2;
    if (end <= begin) return true;
    if (end - begin > JUDGED) return false;
    // Words that stand for a value to be set (changeme, replace_me).
    if (one_of(begin, end, "changeme|change_me|change-me|changeit|replaceme|replace_me|replace-me|placeholder|redacted|"
                           "todo|tbd|fixme"))
        return true;
    Py_UCS4 c = s_[begin];
    Py_ssize_t size = end - begin;
    // The closing bracket may have been left out of the value, as a
    // mapping's or a call's would be.
    auto closes_value = [&](Py_UCS4 close) {
        Py_ssize_t at = closing_bracket(s_, begin + 1, std::min(n_, end + 1), close);
        return at == end - 1 || at == end;
    };
    if (c == '$' && s_[begin + 1] == '$' && size > 2) return placeholder(begin + 1, end);  // $$NAME of compose files
    if (c == '(' && s_[begin + 1] == '(' && size > 4 && s_[end - 1] == ')' && s_[end - 2] == ')')  // ((name)) of pipelines
        return run(begin + 2, end - 2, [](Py_UCS4 x) { return is_name(x) || x == '/'; }) == end - 2;
    if (c == '$' && s_[begin + 1] == '{') return closes_value('}');
    if (c == '$' && s_[begin + 1] == '(') return closes_value(')');
    if ((c == '$' || c == ':' || c == '@') && size > 1) {
        Py_ssize_t name_end = run(begin + 1, is_word);
        // A bind parameter or a member is named in words (:api_key, @db_password).
        // A variable is named in capitals (DB_PASSWORD) or cased as words
        // (pw, dbPassword); a bind parameter in words (:api_key).
        bool capitals = run(begin + 1, end, [](Py_UCS4 x) { return is_upper(x) || is_digit(x) || x == '_'; }) == end;
        // Or it is named as a credential itself in words of two letters or
        // more ($DbPass, @api_key).
        bool no_digits = run(begin + 1, end, [](Py_UCS4 x) { return !is_digit(x); }) == end;
        bool humps = true;
        for (Py_ssize_t k = begin + 1, e; k < end && humps; k = e) {
            e = s_[k] == '_' ? k + 1 : hump_end(s_, k, end);
            humps = e > k && (s_[k] == '_' || e - k >= 2);
        }
        bool named = c == ':' ? words_alone(begin + 1, end)
                              : capitals || (readable(begin + 1, end) && cased_as_words(begin + 1, end) && no_digits) ||
                                    (no_digits && humps && readable(begin + 1, end) &&
                                     label_of(begin + 1, end, false) != Label::None);
        if (name_end == end && named && (!is_digit(s_[begin + 1]) || run(begin + 1, end, is_digit) == end)) return true;  // also $1
    }
    if (c == '$' && size > 4 && starts_with_ignoring_case(begin, "$env:") && run(begin + 5, end, is_word) == end)
        return true;
    if (c == '{' && s_[begin + 1] == '{') return size >= 4 && s_[end - 1] == '}' && s_[end - 2] == '}';
    if (c == '{' && s_[begin + 1] == '%') return size >= 4 && s_[end - 1] == '}' && s_[end - 2] == '%';
    if (c == '{' && s_[end - 1] == '}' && run(begin + 1, end, [](Py_UCS4 x) { return is_word(x) || x == '.'; }) == end - 1)
        return true;
    if (c == '<' && s_[end - 1] == '>' && size > 2 && closing_bracket(s_, begin, end, '>') == end - 1) return true;
    if (printf_conversion(begin) == end) return true;
    if (c == '%' && s_[end - 1] == '%' && size > 2 && run(begin + 1, is_word) == end - 1) return true;
    // A mask: stars, crosses, dots and ellipses alone, also after a key's
    // prefix (sk-xxxxxxxx, sk_test_..., ghp_****).
    auto mask = [](Py_UCS4 x) { return x == '*' || x == 'x' || x == 'X' || x == '.' || x == 0x2026 || x == 0x2022; };
    if (size >= 3 && run(begin, end, mask) == end) return true;
    // Also a mask that shows a key's last characters (••••••••3f9a, ****1234).
    Py_ssize_t masked = run(begin, end, [](Py_UCS4 x) { return x == '*' || x == 0x2022 || x == 0x2026; });
    if (masked - begin >= 4 && end - masked <= 4 && run(masked, end, is_alnum) == end) return true;
    for (Py_ssize_t k = begin + 1; k < std::min(end, begin + 12); ++k) {
        if (!is_alnum(s_[k]) && s_[k] != '_' && s_[k] != '-') return false;
        if ((s_[k] == '_' || s_[k] == '-') && end - k > 3 && run(k + 1, end, mask) == end) return true;
    }
    return false;
}

// A placeholder that opens the value at v and is followed by words of its
// own (password: ${DB_PASSWORD} # set by the job, token: <your-token> goes
// here): its end, or -1.
Py_ssize_t Scanner::leading_placeholder(Py_ssize_t v) {
    Py_ssize_t limit = std::min(end_of_line(v), v + JUDGED);
    Py_UCS4 c = s_[v];
    Py_ssize_t end = -1;
    if (c == '$' && (s_[v + 1] == '{' || s_[v + 1] == '(')) end = closing_bracket(s_, v + 1, limit, s_[v + 1] == '{' ? '}' : ')');
    else if (c == '{' || c == '<') end = closing_bracket(s_, v, limit, c == '{' ? '}' : '>');
    else if (c == '(' && s_[v + 1] == '(') end = closing_bracket(s_, v, limit, ')');
    else end = run(v, limit, [](Py_UCS4 x) { return !is_space(x); }) - 1;
    if (end < v) return -1;
    ++end;
    // A sentence's mark after it is no part of it.
    Py_ssize_t inner_end = end;
    while (inner_end > v + 1 && (s_[inner_end - 1] == '.' || s_[inner_end - 1] == ',' || s_[inner_end - 1] == ';') &&
           (c == '$' || c == '%' || c == '*' || c == 'x' || c == 'X'))
        --inner_end;
    Py_UCS4 after = s_[end];
    if (!(end >= n_ || is_space(after) || after == ',' || after == '.' || after == ';' || after == ')') ||
        !placeholder(v, inner_end))
        return -1;
    return inner_end;
}

// A string that code fills in: one with a placeholder that is formatted
// (f"user:{id}", `Bearer ${t}`, "user:%s" % uid, "{}:{}".format(a, b)).
// [begin, end) is its text inside the quotes.
bool Scanner::template_string(Py_ssize_t begin, Py_ssize_t end) const {
    Py_UCS4 quote = s_[begin - 1], prefix = s_[begin - 2];
    if (!is_quote(quote)) return false;
    Py_ssize_t after = blanks(end + 1);
    bool formatted = quote == '`' || prefix == 'f' || prefix == 'F' || prefix == '$' || s_[after] == '%' ||
                     starts_with(end + 1, ".format(") || starts_with(end + 1, ".formatted(");
    if (!formatted || end - begin > JUDGED) return false;
    for (Py_ssize_t k = begin; k < end; ++k) {
        if (s_[k] == '{' || (s_[k] == '$' && s_[k + 1] == '{')) return true;
        if (printf_conversion(k) > k) return true;
    }
    return false;
}

// An identifier chain followed by a call, an index, a member or a path:
// vault.read("db"), os.environ["X"], process.env.KEY, env::var("X"),
// settings.SECRET_KEY; or one opened by new, await, try. In a statement,
// also any operand that the rest of its line continues as an expression
// (passwd + "@", password or "", token if ok else x).
bool Scanner::expression(Py_ssize_t begin, Py_ssize_t end, Context context) const {
    end = std::min(end, begin + JUDGED);
    Py_ssize_t k = begin;
    Py_ssize_t word_end = run(k, end, is_word);
    for (const char *word : EXPRESSION_WORDS)
        if (equals_ignoring_case(k, word_end, word) && (is_blank(s_[word_end]) || s_[word_end] == '(')) return true;
    // A PowerShell cmdlet (Read-Host, Get-Secret): a verb, "-", a noun.
    if (is_upper(s_[k]) && run(k, word_end, is_letter) == word_end && s_[word_end] == '-' &&
        is_upper(s_[word_end + 1]) && words_alone(k, word_end)) {
        Py_ssize_t noun_end = run(word_end + 1, end, is_letter);
        if ((noun_end >= end || is_blank(s_[noun_end])) && words_alone(word_end + 1, noun_end)) return true;
    }
    bool code = context != Context::Prose;
    // A pointer to a variable or what one points to (&ev, *buffer).
    if ((s_[k] == '&' || s_[k] == '*') && is_letter(s_[k + 1]) && run(k + 1, end, is_word) == end &&
        words_alone(k + 1, end))
        return true;
    bool chained = false;
    while (k < end) {
        if (!(is_letter(s_[k]) || s_[k] == '_' || s_[k] == '$')) return false;
        Py_ssize_t part = k;
        k = run(k, end, [](Py_UCS4 c) { return is_word(c) || c == '$'; });
        Py_UCS4 c = s_[k];
        if (c == '(' || c == '[') return true;
        if (c == '!' && s_[k + 1] == '(') return true;  // Rust macros
        // An element of a hash ($ENV{DB_PASSWORD}, %opts{key}).
        if (c == '{' && (s_[part] == '$' || s_[part] == '%')) return true;
        // A generic type of a member (z.infer<typeof schema>).
        if (c == '<' && chained && is_letter(s_[k + 1]) && closing_bracket(s_, k, std::min(n_, begin + JUDGED), '>') > k)
            return true;
        // Outside code a member is made of words (settings.SECRET_KEY), not
        // of random pieces with a dot between them (Xk9.Ab3q); anywhere it is
        // named as code names things (db2Password, S3_BUCKET, i18n, not
        // Dp8v.z6Xu, JDhQ0 or EccgIe).
        bool alias = k - part <= 3 && run(part, k, is_lower) == k;  // a module's short name (z, os, np)
        if (!code && !alias &&
            (!readable(part, k) || !cased_as_words(part, k) || run(part, k, [](Py_UCS4 c) { return !is_digit(c); }) < k))
            return false;
        if (!named_as_code(part, k)) return false;
        // A member asserted not to be null (process.env.JWT_SECRET!, user!.token).
        if (c == '!' && code && chained && s_[k + 1] != '=' && (k + 1 >= end || s_[k + 1] == '.')) {
            if (k + 1 >= end) return true;
            c = s_[++k];
        }
        Py_ssize_t next = k;
        if (c == '.' || (c == '?' && s_[k + 1] == '.')) next = k + (c == '.' ? 1 : 2);
        else if ((c == ':' && s_[k + 1] == ':') || (c == '-' && s_[k + 1] == '>')) next = k + 2;
        // An operand that the line goes on with (password or "", token if
        // ok else x) is a variable when it is a member or named in words
        // (user_input, getpass) or short (x, pw), not a run of random letters
        // or one with digits (hunter7199 and then), which is the value itself.
        bool variable = chained || label_of(part, k, false) != Label::None ||
                        (run(part, k, [](Py_UCS4 c) { return !is_digit(c); }) == k &&
                         (k - part <= 3 || words_alone(part, k) || snake_case(part, k)));
        if (next == k || next >= end || !(is_letter(s_[next]) || s_[next] == '_'))
            return (chained && (k >= end || s_[k] == ',')) || (code && variable && is_blank(s_[k]) && statement_tail(k));
        chained = true;
        k = next;
    }
    return chained;
}

// Whether [begin, end) is named as code names things: cased as words, in
// capitals or in small words joined by "_", or a short alias (os, np, u2); its
// digits ending a piece after a word or a small letter (utf8, v1,
// S3_BUCKET), between a piece of two letters or more and a word
// (db2Password, b64decode), or in a numeronym (i18n, k8s).
bool Scanner::named_as_code(Py_ssize_t begin, Py_ssize_t end) const {
    begin = run(begin, end, [](Py_UCS4 c) { return c == '$' || c == '_'; });
    bool alias = end - begin <= 4 && is_lower(s_[begin]) && run(begin, end, [](Py_UCS4 c) { return is_lower(c) || is_digit(c); }) == end;
    bool capitals = run(begin, end, [](Py_UCS4 c) { return is_upper(c) || is_digit(c) || c == '_'; }) == end;
    if (!alias && !capitals && !snake_case(begin, end) && !cased_as_words(begin, end)) return false;
    // Each word of a name of several reads as one (getPassword; not wsHgiF).
    bool several = hump_end(s_, begin, end) < run(begin, end, is_letter);
    for (Py_ssize_t k = begin, e; several && !alias && !capitals && k < end; k = e) {
        e = is_letter(s_[k]) ? hump_end(s_, k, end) : k + 1;
        // Three consonants abbreviate a word (Mgr, Ctx, Cfg); capitals make an acronym.
        bool abbreviation = e - k == 3 && word_shaped(s_, k, e) &&
                            run(k, e, [](Py_UCS4 c) { return !std::strchr("aeiouy", (int)ascii_lower(c)); }) == e;
        bool acronym = run(k, e, is_upper) == e;
        if (e - k >= 3 && !abbreviation && !acronym && !words_alone(k, e)) return false;
    }
    bool pieces = run(begin, end, [](Py_UCS4 c) { return c != '_'; }) < end;
    for (Py_ssize_t piece = begin; piece < end;) {
        Py_ssize_t piece_end = run(piece, end, [](Py_UCS4 c) { return c != '_'; });
        Py_ssize_t letters = 0;  // letters of the piece before its digits
        for (Py_ssize_t k = piece; k < piece_end;) {
            Py_ssize_t e = hump_end(s_, k, piece_end);
            if (e <= k) return false;  // a mark no name holds
            if (is_digit(s_[k])) {
                bool numeronym = letters == 1 && e - k <= 2 && is_lower(s_[k - 1]) && e + 1 == piece_end && is_lower(s_[e]);
                bool after_letter = letters >= 2 || (letters == 1 && (is_lower(s_[k - 1]) || pieces));
                if (numeronym) return true;
                if (e < piece_end) {
                    // A word after the digits.
                    Py_ssize_t word = hump_end(s_, e, piece_end);
                    if (letters < 2 || word - e < 3 || (is_upper(s_[e]) && !is_lower(s_[e + 1]))) return false;
                } else if (!after_letter) {
                    return false;
                }
                letters = 0;
            } else {
                letters += e - k;
            }
            k = e;
        }
        piece = piece_end + 1;
    }
    return true;
}

// The end of the operand at k (a name with its members, calls and indexes,
// a number, a string, a bracketed group), or k when none begins there.
Py_ssize_t Scanner::operand_end(Py_ssize_t k, Py_ssize_t limit) const {
    auto group_end = [&](Py_ssize_t open) {
        int depth = 0;
        for (Py_ssize_t x = open; x < limit; ++x) {
            if (is_quote(s_[x])) {
                Py_ssize_t close = x + 1;
                while (close < limit && s_[close] != s_[x]) close += s_[close] == '\\' ? 2 : 1;
                x = close;
            } else if (s_[x] == '(' || s_[x] == '[' || s_[x] == '{') {
                ++depth;
            } else if ((s_[x] == ')' || s_[x] == ']' || s_[x] == '}') && --depth == 0) {
                return x + 1;
            }
        }
        return open;
    };
    Py_UCS4 c = s_[k];
    if (is_quote(c)) {
        Py_ssize_t close = k + 1;
        while (close < limit && s_[close] != c) close += s_[close] == '\\' ? 2 : 1;
        return close < limit ? close + 1 : k;
    }
    if (is_digit(c)) return run(k, limit, [](Py_UCS4 x) { return is_alnum(x) || x == '.' || x == '_'; });
    if (c == '(' || c == '[' || c == '{') return group_end(k);
    Py_ssize_t x = k;
    while (x < limit && (is_letter(s_[x]) || s_[x] == '_' || s_[x] == '$')) {
        x = run(x, limit, [](Py_UCS4 y) { return is_word(y) || y == '$'; });
        if (is_quote(s_[x]) && x - k <= 2) return operand_end(x, limit);  // f"...", b'...'
        while (s_[x] == '(' || s_[x] == '[') {
            Py_ssize_t close = group_end(x);
            if (close == x) return k;
            x = close;
        }
        if (s_[x] == '.' || (s_[x] == '?' && s_[x + 1] == '.')) x += s_[x] == '.' ? 1 : 2;
        else if ((s_[x] == ':' && s_[x + 1] == ':') || (s_[x] == '-' && s_[x + 1] == '>')) x += 2;
        else break;
    }
    return x;
}

// Whether the line from k on reads as the rest of an expression: operators
// and operands in turn, then the end of the statement (a ";", ",", closing
// bracket, ":" or comment). A sentence does not: "and the login still
// fails" puts two words where an operator belongs.
bool Scanner::statement_tail(Py_ssize_t k) const {
    Py_ssize_t limit = run(k, std::min(n_, k + JUDGED), [](Py_UCS4 c) { return c != '\n' && c != '\r'; });
    bool want_operand = false;
    for (int steps = 0; steps < 64; ++steps) {
        k = blanks(k);
        Py_UCS4 c = s_[k];
        if (k >= limit || c == ';' || c == ',' || c == ')' || c == ']' || c == '}' || (c == ':' && s_[k + 1] != ':') ||
            c == '#' || starts_with(k, "//"))
            return !want_operand;
        Py_ssize_t word_end = run(k, limit, is_letter);
        auto keyword = [&](std::initializer_list<const char *> words) {
            for (const char *word : words)
                if (equals_ignoring_case(k, word_end, word) && is_lower(s_[k])) return true;
            return false;
        };
        if (want_operand) {
            if (keyword({"not", "await", "new", "typeof"}) || c == '-' || c == '!' || c == '~') {
                k = word_end > k ? word_end : k + 1;
                continue;
            }
            Py_ssize_t end = operand_end(k, limit);
            if (end == k) return false;
            k = end;
            want_operand = false;
        } else if (keyword({"and", "or", "if", "else", "in", "is", "not", "instanceof"})) {
            k = word_end;
            want_operand = true;
        } else if (c < 128 && std::strchr("+-*/%|&^?=<>!~.", (int)c)) {
            k = run(k, limit, [](Py_UCS4 x) { return x < 128 && x && std::strchr("+-*/%|&^?=<>!~", (int)x); });
            if (c == '.') ++k;
            want_operand = true;
        } else {
            return false;
        }
    }
    return false;
}

// A type in an annotation: a Capitalized name without digits, a lower-case
// builtin type, or either with generics, pointers, references, arrays.
bool Scanner::type_name(Py_ssize_t begin, Py_ssize_t end) const {
    Py_ssize_t limit = std::min(n_, begin + JUDGED);
    end = std::min(end, limit);
    auto pointers = [](Py_UCS4 c) { return c == '&' || c == '*' || c == '[' || c == ']' || c == '?'; };
    Py_ssize_t k = run(begin, end, pointers);
    // A lifetime and qualifiers before the type (&'a str, &mut [u8], []const u8).
    for (int steps = 0; steps < 4; ++steps) {
        Py_ssize_t word = k + (s_[k] == '\''), word_end = run(word, limit, is_word);
        if (word_end == word || !is_blank(s_[word_end]) ||
            (word == k && !one_of(word, word_end, "mut|const|dyn|impl|readonly|final|volatile|unsigned|signed", true)))
            break;
        k = run(blanks(word_end), limit, pointers);
        end = std::max(end, run(k, limit, [](Py_UCS4 c) { return !is_space(c); }));
    }
    Py_ssize_t word_end = run(k, end, is_word);
    if (word_end == k) return false;
    bool known = false;
    for (const char *name : TYPE_NAMES) known |= equals_ignoring_case(k, word_end, name) && is_lower(s_[k]);
    bool letters_only = run(k, end, [](Py_UCS4 c) { return is_letter(c) || c == '_'; }) == word_end;
    bool capitalized = is_upper(s_[k]) && letters_only && words_alone(k, word_end);
    // Or Capitalized words joined, each read alone (SecretStr, UUIDField).
    for (Py_ssize_t hump = k, e; is_upper(s_[k]) && letters_only && !capitalized && hump < word_end; hump = e) {
        e = s_[hump] == '_' ? hump + 1 : hump_end(s_, hump, word_end);
        if (s_[hump] != '_' && (e - hump < 2 || !words_alone(hump, e))) break;
        capitalized = e >= word_end;
    }
    if (!capitalized && is_upper(s_[k]) && run(k, end, is_alnum) == word_end) {
        // Digits too in a leading acronym and number followed by words
        // (X448PublicKey, PKCS7Types): Capitalized humps of three letters
        // or more that read.
        Py_ssize_t words = run(k, word_end, [](Py_UCS4 c) { return is_upper(c) || is_digit(c); });
        if (words > k && is_lower(s_[words])) --words;  // the first word's capital
        capitalized = words > k && words < word_end && run(k, words, is_digit) < words;
        while (capitalized && words < word_end) {
            Py_ssize_t word = run(words + 1, word_end, is_lower);
            capitalized = is_upper(s_[words]) && word - words >= 3;
            for (Py_ssize_t y = words + 1; capitalized && y < word; ++y) capitalized = common_letter_pair(s_[y - 1], s_[y]);
            words = word;
        }
    }
    if (!known && !capitalized) return false;
    // What may follow a type: its generics, a default, the end.
    Py_UCS4 c = s_[word_end];
    if (is_blank(c)) {
        // A default, a body, a union, or the end of its line; not a word
        // of a sentence (password: Summer and ...).
        // Also an attribute of a schema (String @unique, @map("x"), @db.Text).
        Py_ssize_t next_at = blanks(word_end), attribute_end = run(next_at + 1, is_letter);
        Py_UCS4 next = s_[next_at];
        bool attribute = next == '@' && (s_[attribute_end] == '(' || s_[attribute_end] == '.' ||
                                         one_of(next_at + 1, attribute_end, "id|unique|updatedAt|ignore|deprecated", true));
        // Also a type after which another makes it (string option, int list).
        Py_ssize_t constructor_end = run(next_at, is_lower);
        Py_UCS4 after_constructor = s_[blanks(constructor_end)];
        bool constructor = one_of(next_at, constructor_end, "option|list|array|ref|seq", true) &&
                           (after_constructor == ';' || after_constructor == '\n' || !after_constructor);
        // Also a property whose value a delegate gives (val token: String by lazy { ... }).
        bool delegated = one_of(next_at, constructor_end, "by", true) && is_blank(s_[constructor_end]) &&
                         is_letter(s_[blanks(constructor_end)]);
        return !next || next == '\n' || next == '\r' || next == '=' || next == '{' || next == '|' || next == '#' ||
               next == '/' || next == ')' || next == ',' || next == ';' || next == '}' || next == '`' || attribute ||
               constructor || delegated;
    }
    // Also a type that may not be null (String!), not a word and a mark (Summer!).
    bool schema_scalar = known || one_of(k, word_end, "String|ID|Int|Float|Boolean", true);
    // A member type is named as code too (Data.Text, System.String; not Ekn.2pwc).
    Py_ssize_t member_end = run(word_end + 1, limit, is_word);
    bool member = c == '.' && is_letter(s_[word_end + 1]) && named_as_code(word_end + 1, member_end);
    return word_end >= end || c == '[' || c == '<' || c == '?' || c == '|' || c == ',' || c == ')' || c == ';' ||
           c == '=' || c == '{' || c == '}' || member || c == '`' || (c == '!' && schema_scalar && !is_word(s_[word_end + 1]));
}

// An address that requests are passed to: a URL without a password
// (http://127.0.0.1:8080, grpc://app), a socket (unix:/run/app.sock), a
// host and port, or the name of a group of servers (app_servers).
bool Scanner::address(Py_ssize_t begin, Py_ssize_t end) const {
    if (end <= begin || end - begin > JUDGED) return false;
    Py_ssize_t scheme_end = run(begin, end, [](Py_UCS4 c) { return is_alnum(c) || c == '+' || c == '.' || c == '-'; });
    if (starts_with(scheme_end, "://")) {
        Py_ssize_t authority_end = run(scheme_end + 3, end, [](Py_UCS4 c) { return c != '/' && c != '?' && c != '#'; });
        for (Py_ssize_t k = scheme_end + 3; k < authority_end; ++k)
            if (s_[k] == '@') return false;  // its password is the URL rule's
        return true;  // also a socket's or a file's URL without a host (unix:///tmp/app.sock)
    }
    if (starts_with_ignoring_case(begin, "unix:")) return true;
    auto host_char = [](Py_UCS4 c) { return is_alnum(c) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']'; };
    Py_ssize_t host_end = run(begin, end, host_char);
    // A name of words, a host with dots, an address of numbers and dots.
    bool dotted = run(begin, end, [](Py_UCS4 c) { return c != '.'; }) < end;
    if (host_end == end)
        return is_letter(s_[begin]) ? words_alone(begin, end) || dotted
                                    : dotted && run(begin, end, [](Py_UCS4 c) { return is_digit(c) || c == '.'; }) == end;
    // host:port
    return s_[host_end] == ':' && host_end > begin && run(host_end + 1, end, is_digit) == end && end > host_end + 1;
}

// Whether the label at label_begin opens a statement of code: only
// indentation, a list marker or declaring words stand before it on its line.
bool Scanner::opens_statement(Py_ssize_t label_begin) const {
    Py_ssize_t k = blanks(line_);
    while (k < label_begin) {
        if ((s_[k] == '$' || s_[k] == '@') && k + 1 == label_begin) return true;
        // An assignment that this one's value is given to (userid = passwd = '').
        Py_ssize_t name_end = run(k, is_name), equals = blanks(name_end);
        if (name_end > k && s_[equals] == '=' && s_[equals + 1] != '=' && is_blank(s_[equals + 1])) {
            k = blanks(equals + 1);
            continue;
        }
        Py_ssize_t word_end = run(k, is_letter);
        bool declaring = false;
        for (const char *word : DECLARATION_WORDS) declaring |= equals_ignoring_case(k, word_end, word) && is_lower(s_[k]);
        if (!declaring || !is_blank(s_[word_end])) return false;
        k = blanks(word_end);
    }
    return k == label_begin;
}

// Words and paths without digits (sort_key = name, key: app.kubernetes.io/name).
bool Scanner::plain_words(Py_ssize_t begin, Py_ssize_t end) const {
    if (end - begin < 1) return true;
    return run(begin, end, [](Py_UCS4 c) {
               return c && (Py_UNICODE_ISALPHA(c) || c == '_' || c == '-' || c == '.' || c == '/' || c == ' ');
           }) >= end &&
           readable(begin, end);
}

// Letters of words alone: plainly spelled as words of the languages read
// (adjacent, wachtwoord), or no pair of them rare in words (test,
// your-api-key), as few random letters are, shaped and cased as words.
bool Scanner::words_alone(Py_ssize_t begin, Py_ssize_t end) const {
    if (plainly_a_word(s_, begin, end) && run(begin, end, is_lower) == end) return true;
    for (Py_ssize_t k = begin + 1; k < end; ++k)
        if (is_letter(s_[k - 1]) && is_letter(s_[k]) && !(is_lower(s_[k - 1]) && is_upper(s_[k])) &&
            !common_letter_pair(s_[k - 1], s_[k]))
            return false;
    return word_shaped(s_, begin, end) && cased_as_words(begin, end);
}

// Letters whose capitals open words or make acronyms (yourApiKey, XMLFile),
// or end a name of words as a type variable does (AccessTokenT), not single
// letters here and there (RueRlEIccU, ZfFy).
bool Scanner::cased_as_words(Py_ssize_t begin, Py_ssize_t end) const {
    for (Py_ssize_t k = begin; k < end;) {
        if (!is_letter(s_[k])) {
            ++k;
            continue;
        }
        Py_ssize_t e = hump_end(s_, k, end);
        // A Capitalized word of two letters has a vowel (ConvertTo, GetId; not Rl).
        bool acronym = is_upper(s_[e - 1]);
        bool short_word = e - k == 2 && std::strchr("aeiouy", (int)ascii_lower(s_[k + 1])) != nullptr;
        bool type_variable = e == end && e - k == 1 && k - begin >= 3 && is_lower(s_[k - 1]);
        if ((e - k < 2 && !type_variable) || (!acronym && is_upper(s_[k]) && e - k < 3 && !short_word)) return false;
        k = e;
    }
    return true;
}

// Small words joined by "_", one letter ones among them (secret_a,
// get_x_offset): a name of code.
bool Scanner::snake_case(Py_ssize_t begin, Py_ssize_t end) const {
    return run(begin, end, [](Py_UCS4 c) { return is_lower(c) || c == '_'; }) == end &&
           run(begin, end, is_lower) < end && readable(begin, end) && word_shaped(s_, begin, end);
}

// Small letters spelled as no word of the languages read (ixlzwxuq; not
// wachtwoord, instruction), or, where a value set in code is read as
// English, eight or more with two pairs that English words hardly have or
// five consonants in a row (kinswlbt); eight letters or more cased as no
// word is (fNPaBhFmjVQMY), or cased as words one of which is spelled at
// random (QxvbkzmaToken; not JwtToken).
bool Scanner::random_letters(Py_ssize_t begin, Py_ssize_t end, bool english) const {
    if (run(begin, end, is_lower) == end) {
        if (random_small_letters(s_, begin, end)) return true;
        int rare = 0, consonants = 0;
        for (Py_ssize_t k = begin; k < end; ++k) {
            rare += k > begin && !common_letter_pair(s_[k - 1], s_[k]);
            consonants = std::strchr("aeiouy", (int)s_[k]) ? 0 : consonants + 1;
            if (consonants >= 5) rare = 2;
        }
        return english && end - begin >= 8 && rare >= 2;
    }
    if (end - begin < 8 || run(begin, end, is_letter) != end) return false;
    if (!cased_as_words(begin, end)) return true;
    for (Py_ssize_t k = begin, e; k < end; k = e)
        if (random_small_letters(s_, k, e = hump_end(s_, k, end))) return true;
    return false;
}

// Whether [begin, end) holds three digits or more followed by small letters
// (ZNIR_5567llk): a generated value's turns, which no name of words and
// numbers (gnutls_x509_verify2, sha256) takes.
bool Scanner::digits_then_letters(Py_ssize_t begin, Py_ssize_t end) const {
    for (Py_ssize_t k = begin; k < end;) {
        Py_ssize_t digits_end = run(k, end, is_digit);
        if (digits_end - k >= 3 && digits_end < end && is_lower(s_[digits_end]) && is_lower(s_[digits_end + 1]) &&
            (k == begin || !is_letter(s_[k - 1])))
            return true;
        k = digits_end > k ? digits_end : k + 1;
    }
    return false;
}

// Letters that read as words: few of their pairs are rare in words (a key of
// random letters has about four rare pairs in ten).
bool Scanner::readable(Py_ssize_t begin, Py_ssize_t end) const {
    Py_ssize_t pairs = 0, rare = 0;
    for (Py_ssize_t k = begin + 1; k < end; ++k) {
        // Pairs within a word: not across a separator or a small-to-capital step.
        if (!is_letter(s_[k - 1]) || !is_letter(s_[k]) || (is_lower(s_[k - 1]) && is_upper(s_[k]))) continue;
        ++pairs;
        rare += !common_letter_pair(s_[k - 1], s_[k]);
    }
    return rare < 3 || rare * 10 < pairs * 3;
}

// Whether the value [begin, end) holds no credential. Only its first
// JUDGED characters are read: a placeholder, an expression or a word shows
// there, and no value is read twice however many labels a text repeats.
bool Scanner::harmless(Py_ssize_t begin, Py_ssize_t end, bool quoted, Label label, Context context) const {
    while (end > begin && is_blank(s_[end - 1])) --end;
    if (end <= begin) return true;
    // The label's own word (passwd: password updated).
    if (run(begin, end, is_letter) == end && end - begin <= 12 && label_of(begin, end, false) == Label::Password) return true;
    bool long_value = end - begin > JUDGED;
    if (long_value) end = begin + JUDGED;
    if (placeholder(begin, end) || (quoted && template_string(begin, end))) return true;
    for (const char *word : EMPTY_VALUES)
        if (equals_ignoring_case(begin, end, word)) return true;
    if (public_address(begin, end) || (label != Label::Password && cache_key(begin, end))) return true;
    // Rules of a form's validation (required|string|min:8|confirmed).
    if (quoted && rules(begin, end)) return true;
    // What a build is given as a secret: its id and where it comes from
    // (id=npmrc,src=$HOME/.npmrc).
    if (!quoted && mount_spec(begin, end)) return true;
    // A YAML tag: !vault |, !Ref Name, !secret db_password.
    if (s_[begin] == '!' && is_letter(s_[begin + 1])) {
        Py_ssize_t tag_end = run(begin + 1, is_letter);
        if (is_blank(s_[tag_end]) && words_alone(begin + 1, tag_end)) return true;
    }
    if (s_[begin] == '/' || starts_with(begin, "~/") || starts_with(begin, "./") || starts_with(begin, "../")) {
        // A file's path: names between slashes (a key's file anywhere, a
        // password's from the root).
        bool path = run(begin, end, [](Py_UCS4 c) { return is_alnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~'; }) >= end;
        if (path && (label != Label::Password || s_[begin] == '/')) return true;
    }
    if (!quoted) {
        Py_UCS4 c = s_[begin];
        if (c == '(' || c == '[' || c == '{') return true;  // a tuple, list or mapping: an expression
        if (expression(begin, end, context)) return true;
        Py_ssize_t word_end = run(begin, end, is_word);
        if (context != Context::Prose && word_end >= end && (is_letter(c) || c == '_')) {
            // A bare identifier: a variable when code names it so.
            bool underscore = false, step = false, digit = false, digit_inside = false;
            for (Py_ssize_t k = begin; k < end; ++k) {
                underscore |= s_[k] == '_';
                digit_inside |= k > begin && is_digit(s_[k - 1]) && is_letter(s_[k]);
                digit |= is_digit(s_[k]);
                step |= k > begin && is_upper(s_[k]) && is_lower(s_[k - 1]);
            }
            // An argument named by a variable: a readable name with digits
            // at most at its end (pw2), not a random one (uMe6w_Tk3k).
            if (context == Context::Argument && !digit_inside && readable(begin, end)) return true;
            if ((underscore || step) && !digit && readable(begin, end) && cased_as_words(begin, end)) return true;
        }
    }
    // A prompt asks for the credential ("Password: ", "Token?", "Enter the
    // key for user1:"): words, not a value that ends in the mark (Xk9q7L?).
    Py_ssize_t last = end;
    while (last > begin && is_blank(s_[last - 1])) --last;
    if (quoted && last - begin >= 3 && (s_[last - 1] == ':' || s_[last - 1] == '?') && is_letter(s_[begin]) &&
        (run(begin, last, [](Py_UCS4 c) { return !is_blank(c); }) < last || plain_words(begin, last - 1)))
        return true;
    if (label == Label::Key || label == Label::NamedKey) {
        // Keys hold neither blanks (a sentence, a query) nor nothing but
        // punctuation (', '.join).
        bool blank = false, alnum = false;
        for (Py_ssize_t k = begin; k < end; ++k) {
            blank |= is_blank(s_[k]);
            alnum |= is_alnum(s_[k]);
        }
        if (blank || !alnum || end - begin == 1) return true;  // nor one character (accesskey="p")
        // A count (max_tokens=4096, primary_key: 1), a number in hex
        // (INITIAL_KEY = 0x7F80000000000000) or a dotted one (an OID, a
        // version, an address).
        Py_ssize_t k = begin + (s_[begin] == '-' || s_[begin] == '+');
        Py_ssize_t digits = run(k, is_digit);
        if (digits > k && digits < end && s_[digits] == '.')
            digits = run(digits + 1, [](Py_UCS4 c) { return is_digit(c) || c == '.'; });
        bool dotted = run(k, end, is_digit) < end;
        if (digits == end && (dotted || (end - k <= 12 && (label == Label::Key || end - k < 4)))) return true;
        if (s_[k] == '0' && (s_[k + 1] == 'x' || s_[k + 1] == 'X') && end - k <= 18 && run(k + 2, end, is_hex) == end)
            return true;
        if (!long_value && plain_words(begin, end) && (label == Label::Key || words_alone(begin, end))) return true;
        // A name of words and numbers joined by "_" (_pep_440_key).
        if (!long_value && s_[begin] == '_' && run(begin, end, is_word) == end && readable(begin, end) &&
            (label == Label::Key || words_alone(begin, end)))
            return true;
        // Under a key that counts or names (rsa key: gnutls_x509_verify2), an
        // identifier of words and numbers.
        if (!long_value && label == Label::Key && run(begin, end, is_word) == end && run(begin, end, is_lower) < end &&
            opening_words_end(begin, end) >= end && !digits_then_letters(begin, end))
            return true;
    }
    return false;
}

// The fallback literal of an expression at v (a || "x", a ?? 'x', a or "x"),
// outside its strings and brackets, on its line, when it holds a value
// (else an empty span); what it falls back from ends at `operand_end`.
Span Scanner::fallback_literal(Py_ssize_t v, Label label, Py_ssize_t &operand_end) {
    Py_ssize_t limit = std::min(end_of_line(v), v + JUDGED);
    int depth = 0;
    for (Py_ssize_t k = v; k < limit; ++k) {
        Py_UCS4 c = s_[k];
        if (is_quote(c)) {
            k = quoted_end(k) - 1;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        if ((c == ')' || c == ']' || c == '}') && --depth < 0) return {};
        if (c == ';' || c == '#') return {};
        bool operator_at = depth == 0 && ((c == '|' && s_[k + 1] == '|') || (c == '?' && s_[k + 1] == '?') ||
                                          (c == 'o' && s_[k + 1] == 'r' && is_blank(s_[k - 1]) && is_blank(s_[k + 2])));
        if (!operator_at || k == v) continue;
        Py_ssize_t w = blanks(k + 2);
        if (!is_quote(s_[w])) return {};
        Py_ssize_t w_end = quoted_end(w), inner_end = s_[w_end - 1] == s_[w] && w_end > w + 1 ? w_end - 1 : w_end;
        if (inner_end <= w + 1 || harmless(w + 1, inner_end, true, label)) return {};
        operand_end = k;
        while (operand_end > v && is_blank(s_[operand_end - 1])) --operand_end;
        return {w, w_end};
    }
    return {};
}

// Rules of a form's field joined by "|" (required|string|min:8|confirmed):
// words, each perhaps with its arguments after ":".
bool Scanner::rules(Py_ssize_t begin, Py_ssize_t end) const {
    for (Py_ssize_t k = begin, count = 1;; ++k, ++count) {
        Py_ssize_t word_end = run(k, end, [](Py_UCS4 c) { return is_lower(c) || c == '_'; });
        if (word_end - k < 2 || !words_alone(k, word_end)) return false;
        k = word_end;
        if (s_[k] == ':') k = run(k + 1, end, [](Py_UCS4 c) { return is_alnum(c) || c == ',' || c == '.' || c == '_'; });
        if (k == end) return count >= 2;
        if (s_[k] != '|') return false;
    }
}

// A secret's mount given to a build or a container: its fields
// (id=npmrc,src=$HOME/.npmrc; type=secret,id=aws,target=/root/.aws).
bool Scanner::mount_spec(Py_ssize_t begin, Py_ssize_t end) const {
    bool id = false;
    int fields = 0;
    for (Py_ssize_t k = begin; k < end; ++fields) {
        Py_ssize_t name_end = run(k, end, is_lower);
        if (s_[name_end] != '=' || !one_of(k, name_end, "id|src|source|env|type|target|dst|destination|required|mode|uid|gid"))
            return false;
        id |= one_of(k, name_end, "id");
        // Each field names a thing or a place: words, a path, a variable.
        Py_ssize_t value = name_end + 1;
        k = run(value, end, [](Py_UCS4 c) { return c != ','; });
        bool place = s_[value] == '$' || s_[value] == '/' || s_[value] == '~' || s_[value] == '.';
        if (k > value && !place && !plain_words(value, k)) return false;
        if (k < end) ++k;
    }
    return id && fields >= 2;
}

// A "name", "key" or "variable" field naming a credential (name: DB_PASSWORD,
// key="ApiKey"): the "value" field that follows holds it, or the element's
// text when the field ends its start tag (<entry key="db.password">x</entry>).
// Returns the end of that text when it was redacted, else -1.
Py_ssize_t Scanner::name_field(Py_ssize_t name_begin, Py_ssize_t name_end, Py_ssize_t value, Py_ssize_t value_end) {
    Py_ssize_t field_end = value_end;
    Py_ssize_t last = name_end;
    while (last > name_begin && is_letter(s_[last - 1]) && !(is_upper(s_[last - 1]) && last - 1 > name_begin && is_lower(s_[last - 2])))
        --last;
    if (last > name_begin && is_upper(s_[last - 1])) --last;
    if (!one_of(last, name_end, "name|key|variable|var|param|parameter|setting")) return -1;
    while (value < value_end && is_quote(s_[value])) ++value;
    while (value_end > value && (is_quote(s_[value_end - 1]) || s_[value_end - 1] == ',')) --value_end;
    // Also the last part of a parameter's path (/prod/db_password).
    if (value_end <= value || run(value, [](Py_UCS4 c) { return is_name(c) || c == '/'; }) != value_end) return -1;
    for (Py_ssize_t k = value; k < value_end; ++k)
        if (s_[k] == '/') value = k + 1;
    if (value_end <= value) return -1;
    Label label = label_of(value, value_end, false);
    if (label == Label::None) return -1;
    named_value_ = held_label(label, value_end);
    named_value_until_ = value_end + 256;
    return s_[field_end] == '>' ? element_value(field_end, label) : -1;
}

// A class named with its module or namespace (django.contrib.auth.hashers.
// InvalidPassword, java.lang.IllegalArgumentException, Auth::BadToken): an
// exception's name before its message, not a label.
bool Scanner::qualified_class(Py_ssize_t begin, Py_ssize_t end) const {
    Py_ssize_t last = end;
    while (last > begin && is_word(s_[last - 1])) --last;
    Py_ssize_t separator = last - (last - 2 >= begin && s_[last - 1] == ':' && s_[last - 2] == ':' ? 2 : 1);
    if (last == end || separator <= begin || !(s_[last - 1] == '.' || s_[last - 1] == '\\' || s_[last - 1] == ':'))
        return false;
    // Its own name cased as words (InvalidPassword), the path before it of names.
    Py_ssize_t humps = 0;
    for (Py_ssize_t k = last, e; k < end; k = e, ++humps) {
        e = hump_end(s_, k, end);
        if (e <= k || !is_letter(s_[k])) return false;
    }
    // Also opened by an acronym (LDAPInvalidCredentialsResult), not capitals alone.
    bool small = run(last, end, [](Py_UCS4 c) { return !is_lower(c); }) < end;
    if (!is_upper(s_[last]) || !small || humps < 2 || !cased_as_words(last, end)) return false;
    for (Py_ssize_t k = begin; k < separator; ++k)
        if (!is_word(s_[k]) && s_[k] != '.' && s_[k] != '\\' && s_[k] != ':') return false;
    return is_letter(s_[begin]) && readable(begin, separator);
}

// The keys under which a block named as a credential holds it (default =
// "...", value: ..., initialValue, current_value).
bool Scanner::value_key(Py_ssize_t begin, Py_ssize_t end) const {
    if (end - begin > 16) return false;
    char folded[17];
    int size = 0;
    for (Py_ssize_t k = begin; k < end; ++k) {
        if (s_[k] == '_' || s_[k] == '-') continue;
        if (!is_letter(s_[k])) return false;
        folded[size++] = (char)ascii_lower(s_[k]);
    }
    folded[size] = 0;
    for (const char *key : VALUE_KEYS)
        if (std::strcmp(folded, key) == 0) return true;
    return false;
}

// How a name labels the value it names (a block's, a "name" field's): one
// key or token is named for what it opens (vault_token); several
// (max_tokens) may be a count.
Label Scanner::held_label(Label label, Py_ssize_t name_end) const {
    if (label != Label::Key) return label;
    return ascii_lower(s_[name_end - 1]) == 's' ? Label::Key : Label::NamedKey;
}

// A block named as a credential opens: at `brace` (its braces decide where
// it ends), as a section (up to the next header) or by indentation (up to
// the next line indented no more than the name's).
void Scanner::open_named_block(Label label, Py_ssize_t name_end, Py_ssize_t brace, bool section) {
    block_label_ = held_label(label, name_end);
    block_brace_ = brace;
    block_depth_ = 0;
    block_section_ = section;
    block_indent_ = indentation_of_line(line_);
    block_line_ = line_number_;
}

// A new line: whether the block goes on.
void Scanner::named_block_line() {
    if (block_brace_ >= 0) return;  // its braces decide
    Py_ssize_t body = blanks(line_);
    if (body >= n_ || s_[body] == '\n' || s_[body] == '\r') return;  // a blank line
    bool ends = block_section_ ? s_[body] == '[' : body - line_ <= block_indent_;
    if (ends) block_label_ = Label::None;
}

void Scanner::named_block_brace(Py_UCS4 c) {
    if (c == '{') {
        ++block_depth_;
    } else if (c == '}' && --block_depth_ <= 0) {
        block_brace_ = -1;
        block_label_ = Label::None;
    }
}

Py_ssize_t Scanner::labelled(Py_ssize_t i) {
    Py_ssize_t name_end = run(i, is_name);
    // A leader of dots ends the name (password.........x).
    for (Py_ssize_t k = i; k + LEADER_DOTS <= name_end; ++k)
        if (run(k, k + LEADER_DOTS, [](Py_UCS4 x) { return x == '.'; }) == k + LEADER_DOTS) {
            name_end = k + LEADER_DOTS;
            break;
        }
    Py_ssize_t label = run(i, [](Py_UCS4 c) { return c == '-'; });
    Py_ssize_t dashes = label - i;
    Py_ssize_t end = name_end;
    while (end > label && (s_[end - 1] == '.' || s_[end - 1] == '-')) --end;
    if (end <= label || dashes > 2) return -1;
    // user:password@ of a URL is the URL rule's; the last part of a path
    // (/etc/security/passwd: Permission denied) is a file's name.
    // A tool called by its path (/usr/bin/mysql, ./mysql) is still that tool.
    if (i > 1 && s_[i - 1] == '/' && (is_name(s_[i - 2]) || s_[i - 2] == '/')) {
        note_command(i, end);
        return -1;
    }
    bool flag = dashes > 0 && (i == 0 || is_space(s_[i - 1]) || s_[i - 1] == '=' || is_quote(s_[i - 1]));
    if (dashes > 0 && !flag) return -1;
    // A resource's name in an ARN (arn:aws:secretsmanager:...:secret:prod/db).
    Py_ssize_t token = i;
    while (token > line_ && i - token < 256 && !is_space(s_[token - 1]) && !is_quote(s_[token - 1])) --token;
    if (i > token && starts_with(token, "arn:")) return -1;

    if (!flag) {
        // netrc's keywords, each followed by its value.
        bool keyword_value = is_blank(s_[end]) && is_word(s_[blanks(end)]);
        // "login" alone opens a netrc entry at a line start or in a netrc file
        // (not "Login no more sends ..." in prose).
        bool machine = equals_ignoring_case(label, end, "machine") && is_lower(s_[label]);
        bool login = starts_with(label, "login") && end == label + 5 && (netrc_file_ || starts_line(i));
        if (keyword_value && (machine || login)) {
            netrc_line_ = line_number_;
            if (machine && starts_line(i)) netrc_file_ = true;
        }
        note_command(i, end);
    }
    Label kind = label_of(label, end, flag);
    // A wireless network's key as its profile is printed, a field of its
    // own line (    Key Content            : x).
    if (!flag && kind == Label::None && equals_ignoring_case(label, end, "content") && i >= 4 && s_[i - 1] == ' ' &&
        blanks(line_) == i - 4 && equals_ignoring_case(i - 4, i - 1, "key"))
        kind = Label::Password;
    // An exception's qualified name before its message of words.
    Py_ssize_t path = label;  // the module or namespace before it (Auth::BadToken)
    while (path > line_ && label - path < 128 &&
           (is_word(s_[path - 1]) || s_[path - 1] == ':' || s_[path - 1] == '\\' || s_[path - 1] == '.'))
        --path;
    if (!flag && s_[end] == ':' && is_blank(s_[end + 1]) && qualified_class(path, end)) {
        Py_ssize_t message = blanks(end + 1), line_end = end_of_line(message);
        Py_ssize_t first_end = run(message, line_end, [](Py_UCS4 c) { return !is_blank(c); });
        if (blanks(first_end) < line_end) kind = Label::None;
    }
    // A call that creates a user given its name and password
    // (dbms.security.createUser('app', 'x', false), add_user("app", "x")).
    if (s_[end] == '(' && !flag) {
        Py_ssize_t noun = last_word_of(s_, label, end);
        Py_ssize_t verb_end = noun - (noun > label && (s_[noun - 1] == '_' || s_[noun - 1] == '.'));
        if (one_of(noun, end, "user") && one_of(last_word_of(s_, label, verb_end), verb_end, "create|add"))
            return credential_pair(end, true);
    }
    if (end == label + 4 && test_report(label)) return -1;
    if (authorization_name(label, end) || cookie_name(label, end)) kind = Label::Key;
    // Named for what it opens by the word before it (API key, access token),
    // or as public (public key: age1...).
    if (kind == Label::Key && !flag && is_blank(s_[i - 1])) {
        Py_ssize_t previous_end = i - 1, previous = previous_end;
        while (previous > line_ && is_letter(s_[previous - 1])) --previous;
        if (equals_ignoring_case(previous, previous_end, "public") && equals_ignoring_case(label, end, "key")) return -1;
        if (previous == line_ || !is_name(s_[previous - 1]))
            for (const char *kind_word : KEY_KINDS)
                if (equals_ignoring_case(previous, previous_end, kind_word)) kind = Label::NamedKey;
        for (const char *kind_word : TOKEN_KINDS)
            if (equals_ignoring_case(previous, previous_end, kind_word) && ends_ignoring_case(label, end, U"token"))
                kind = Label::NamedKey;
    }
    if (kind == Label::None && named_value_ != Label::None && i <= named_value_until_) {
        Py_ssize_t v = std::max(label, end - 5);
        if ((equals_ignoring_case(v, end, "value") && (v == label || !is_lower(s_[v - 1]) || is_upper(s_[v]))) ||
            value_key(label, end))
            kind = named_value_;
    }
    bool in_block = block_brace_ >= 0 ? i > block_brace_ : line_number_ > block_line_;
    if (kind == Label::None && block_label_ != Label::None && !flag && in_block && value_key(label, end))
        kind = block_label_;
    // A section named as a credential ([secrets.db_password]) holds it in its keys.
    if (kind != Label::None && !flag && s_[end] == ']' && i > line_ && s_[i - 1] == '[') {
        Py_ssize_t open = i - 1 - (s_[i - 2] == '[');
        Py_ssize_t after = blanks(end + 1 + (s_[end + 1] == ']'));
        if (open == blanks(line_) && (after >= n_ || s_[after] == '\n' || s_[after] == '\r' || s_[after] == '#')) {
            open_named_block(kind, end, -1, true);
            return -1;
        }
    }
    // ${NAME}, ${NAME:?message}: a reference; ${NAME:-default}: the default.
    if (i >= 2 && s_[i - 1] == '{' && s_[i - 2] == '$') return parameter_default(end, kind);
    // An operand (if token != x:, elif password:) or a flag that a sentence
    // mentions (the --password option) sets nothing.
    Py_ssize_t before = i;
    while (before > line_ && i - before < 64 && is_blank(s_[before - 1])) --before;
    Py_UCS4 b1 = before > line_ ? s_[before - 1] : 0, b2 = before - 1 > line_ ? s_[before - 2] : 0;
    if (!flag && before < i && ((b1 == '=' && (b2 == '=' || b2 == '!')) || b1 == '<' || b1 == '>' ||
                                (b1 == '&' && b2 == '&') || (b1 == '|' && b2 == '|')))
        return -1;
    Py_ssize_t word = before;
    while (word > line_ && before - word < 8 && is_lower(s_[word - 1])) --word;
    if (before < i && word < before && (word == line_ || !is_word(s_[word - 1]))) {
        const char *const condition_words[] = {"if", "elif", "while", "unless", "until", "return", "not"};
        const char *const prose_words[] = {"the", "and", "or", "via", "with", "using", "use", "of"};
        for (const char *w : condition_words)
            if (!flag && equals_ignoring_case(word, before, w)) return -1;
        for (const char *w : prose_words)
            if (flag && equals_ignoring_case(word, before, w)) return -1;
    }
    if (kind == Label::None) {
        // Only a name field is of interest here: read its value briefly.
        Py_ssize_t k = end;
        if (is_quote(s_[k])) ++k;
        k = blanks(k);
        if (s_[k] == ':' || s_[k] == '=') {
            Py_ssize_t v = blanks(k + 1);
            Py_ssize_t v_end = is_quote(s_[v]) ? quoted_end(v) : end_of_word(v);
            if (v_end - v < 80) return name_field(label, end, v, v_end);
        }
        return -1;
    }
    return labelled_value(i, end, kind, flag, !flag && starts_line(i));
}

// The value after the label [start, name_end) and its separator; records
// label and value when the value is a credential.
Py_ssize_t Scanner::labelled_value(Py_ssize_t start, Py_ssize_t name_end, Label label, bool flag, bool at_line_start) {
    Py_ssize_t label_begin = run(start, [](Py_UCS4 c) { return c == '-'; });
    // A quoted name ("password": ..., 'token' => ..., \"key\": ...) is
    // replaced with its quotes; a name inside a string ("Password: ") has
    // its value end with that string.
    Py_UCS4 quote = start > 0 && is_quote(s_[start - 1]) ? s_[start - 1] : 0;
    bool name_quoted = quote && (s_[name_end] == quote || (s_[name_end] == '\\' && s_[name_end + 1] == quote));
    Py_ssize_t span_start = start;
    if (name_quoted) {
        span_start = start - 1;
        if (span_start > 0 && s_[span_start - 1] == '\\') --span_start;
    }
    Py_ssize_t k = name_end;
    if (name_quoted) k += s_[k] == '\\' ? 2 : 1;
    if (name_quoted && s_[k] == ']') ++k;       // an index: env["DB_PASSWORD"] = ...
    if (s_[k] == '[' && s_[run(k + 1, std::min(n_, k + 8), is_digit)] == ']')  // an array's size: key[32] = {...}
        k = run(k + 1, is_digit) + 1;
    if (s_[k] == '?' && s_[k + 1] == ':') ++k;  // an optional member (token?: string)
    // Markdown's emphasis around the label (**Password**: x, **API token:** x):
    // one or two stars that close it.
    auto closing_stars = [&](Py_ssize_t at) {
        Py_ssize_t stars = run(at, [](Py_UCS4 x) { return x == '*'; });
        return stars - at <= 2 ? stars : at;
    };
    if (s_[closing_stars(k)] == ':') k = closing_stars(k);
    Py_ssize_t before_separator = k;
    k = blanks(k);
    // Dots that lead from a name to its value in a printed listing
    // (password.........x, DB Password ........ x).
    Py_ssize_t leader_end = run(k, [](Py_UCS4 x) { return x == '.'; });
    bool leader = !flag && !name_quoted && leader_end - k >= LEADER_DOTS;
    if (leader) k = blanks(leader_end);
    Py_UCS4 c = s_[k];
    if (c == 0xFF1A) c = ':';  // the full-width colon and equals sign of CJK text
    else if (c == 0xFF1D) c = '=';
    char separator = 0;
    // A name and its value as a call's two arguments: define('DB_PASSWORD', '...').
    bool pair_call = false;
    if (name_quoted && c == ',') {
        Py_ssize_t b = span_start - 1;
        while (b >= 0 && is_blank(s_[b])) --b;
        pair_call = b > 0 && s_[b] == '(' && is_word(s_[b - 1]);
        Py_ssize_t v = blanks(k + 1);
        if (!pair_call || !is_quote(s_[v])) return -1;
    }
    if (pair_call) {
        separator = ',';
        ++k;
    } else if (c == ':' && s_[k + 1] == '=') {
        separator = '=';
        k += 2;
    } else if (c == ':') {
        if (s_[k + 1] == ':') return -1;
        // A bind variable (PASSWORD :'pw', password = :pw) is written " :name".
        if (!name_quoted && k > before_separator && !is_space(s_[k + 1]) && k + 1 < n_) return -1;
        separator = ':';
        ++k;
    } else if (c == '?' && s_[k + 1] == '=') {  // make's assignment if unset
        separator = '=';
        k += 2;
    } else if (c == '=') {
        if (s_[k + 1] == '=' || s_[k + 1] == '~') return -1;  // a comparison
        separator = '=';
        k += s_[k + 1] == '>' ? 2 : 1;                            // => of a hash
    } else if (c == '>' && start > 0 && s_[start - 1] == '<' && k == name_end) {
        // An element of its own: its child elements that hold a value hold it.
        Py_ssize_t after = blanks(k + 1);
        if (after >= n_ || s_[after] == '\n' || s_[after] == '\r') open_named_block(label, name_end, -1, false);
        return element_value(name_end, label);
    }
    if (leader && !separator) separator = ':';
    if (separator == ':' && is_blank(s_[closing_stars(k)])) k = closing_stars(k);
    bool spaced = separator && (is_blank(s_[before_separator]) || is_blank(s_[k]));
    Py_ssize_t v = blanks(k);
    // Or after the separator (Admin password: ....... x).
    if (Py_ssize_t dots = run(v, [](Py_UCS4 x) { return x == '.'; }); separator && !flag && dots - v >= LEADER_DOTS && is_blank(s_[dots]))
        v = blanks(dots);
    // A type whose alternatives mark one literal as the default (string |
    // *"x" of a schema language): that literal is the value.
    if (separator == ':' && !flag && is_letter(s_[v])) {
        Py_ssize_t line_end = std::min(end_of_line(v), v + 256);
        for (Py_ssize_t x = v; x + 2 < line_end; ++x) {
            if (s_[x] != '|' || s_[blanks(x + 1)] != '*' || !is_quote(s_[blanks(x + 1) + 1])) continue;
            Py_ssize_t open = blanks(x + 1) + 1, close = quoted_end(open);
            if (close <= open + 2 || harmless(open + 1, close - 1, true, label)) return -1;
            record({open, close});
            return close;
        }
    }
    // NAME= and a blank sets nothing, as in a shell: what follows is prose
    // (SMTP_PASSWORD= is left empty, --passphrase= can be empty), unless
    // it is shaped as no word is.
    bool spaced_setting = command_line_ == line_number_ && sets_spaced_values(command_);
    if (separator == '=' && s_[k - 1] == '=' && k - 1 == before_separator && is_blank(s_[k]) && !name_quoted &&
        !spaced_setting) {
        Py_ssize_t word_end = run(v, [](Py_UCS4 x) { return !is_space(x) && x != ',' && x != '.'; });
        if (word_end == v || (plain_words(v, word_end) && !random_letters(v, word_end, true))) return -1;
    }
    // Where a TLS tool's passphrase comes from (-passin pass:x, env:NAME,
    // file:path, fd:3, stdin): only after pass: is it given.
    if (flag && label == Label::Password) {
        Py_ssize_t source = v + (is_quote(s_[v]) && s_[v + 1] != s_[v]);
        if (starts_with(source, "pass:")) {
            if (source == v) v += 5;
        } else if (starts_with(source, "env:") || starts_with(source, "file:") || starts_with(source, "fd:") ||
                   (starts_with(source, "stdin") && !is_name(s_[source + 5]))) {
            return -1;
        }
    }
    // A block named as the credential (variable "db_password" {, "api_token":
    // {, db_password {): its value keys hold it. Not a template's braces.
    if (!flag && s_[v] == '{' && s_[v + 1] != '{' && s_[v + 1] != '%' && (separator == ':' || separator == '=' || (!separator && (name_quoted || at_line_start)))) {
        open_named_block(label, name_end, v, false);
        if (!separator) return -1;
    }
    bool value_only = flag;  // the label stays: a flag, a tool's argument
    // Key material written as bytes rather than text.
    if (Py_ssize_t bytes_end = byte_list(v); !flag && separator && bytes_end > v) {
        record({v, bytes_end});
        return bytes_end;
    }
    // A user and a password as a pair (auth=('admin', 'x'), HTTPBasicAuth('admin', 'x')).
    if ((s_[v] == '(' || s_[v] == '[') && !flag && (separator == '=' || separator == ':' || (!separator && k == before_separator))) {
        Py_ssize_t last = last_word_of(s_, label_begin, name_end);
        if (equals_ignoring_case(last, name_end, "auth") || equals_ignoring_case(last, name_end, "creds") ||
            equals_ignoring_case(last, name_end, "credential") || equals_ignoring_case(last, name_end, "credentials"))
            return credential_pair(v, false);
    }
    if (!separator) {
        // Bytes after the name in a sentence (the key is 5B:FF:...).
        Py_ssize_t said = starts_with(v, "is ") ? blanks(v + 3) : v;
        if (Py_ssize_t bytes_end = byte_list(said); !flag && !quote && label != Label::None && bytes_end > said) {
            record({said, bytes_end});
            return bytes_end;
        }
        // A literal as a setter's only argument (set_password('x'), not
        // keyring.set_password('service', user, password)).
        bool call = s_[k] == '(' && is_quote(s_[k + 1]) && s_[blanks(quoted_end(k + 1))] == ')';
        // A user and a password given to a setter (db.changeUserPassword("app", "x")).
        Py_ssize_t segment = name_end;
        while (segment > label_begin && s_[segment - 1] != '.') --segment;
        bool setter_call = starts_with_ignoring_case(segment, "change") || starts_with_ignoring_case(segment, "set") ||
                           starts_with_ignoring_case(segment, "update") || starts_with_ignoring_case(segment, "reset");
        if (s_[k] == '(' && k == before_separator && label == Label::Password && !flag && setter_call)
            if (Py_ssize_t pair_end = credential_pair(k, false); pair_end > k) return pair_end;
        // A column's type in a table (password VARCHAR(255) NOT NULL, api_key TEXT,).
        Py_ssize_t column_type_end = run(v, is_letter);
        Py_UCS4 after_type = s_[column_type_end];
        if (one_of(v, column_type_end, "text|varchar|char|character|nvarchar|nchar|varbinary|binary|bytea|blob|tinytext|"
                                       "mediumtext|longtext|clob|citext|uuid|json|jsonb") &&
            (after_type == '(' || after_type == ',' || after_type == ')' || after_type == ';' || is_space(after_type) ||
             column_type_end >= n_))
            return -1;
        // An element named as the credential holds it in its value attribute
        // (<db_password value="x"/>).
        if (start > 0 && s_[start - 1] == '<' && !flag) {
            named_value_ = held_label(label, name_end);
            named_value_until_ = v + 256;
            return -1;
        }
        // A variable's value used ($PASSWD db, "$TOKEN" passed on) labels nothing.
        // A web server's set $name value; gives one.
        Py_ssize_t first = blanks(line_);
        bool server_set = s_[label_begin - 1] == '$' && label_begin == first + 5 && starts_with(first, "set $") &&
                          s_[v + is_quote(s_[v])] != '$';
        if ((k == before_separator && !call) || s_[v] == '\n' || v >= n_ || (s_[label_begin - 1] == '$' && !server_set))
            return -1;
        // What closes an expression is no value (login({ user, password }: T)).
        if (s_[v] == ')' || s_[v] == ']' || s_[v] == '}' || s_[v] == ',' || s_[v] == ';' || s_[v] == ':') return -1;
        bool password_word = equals_ignoring_case(label_begin, name_end, "password") ||
                             equals_ignoring_case(label_begin, name_end, "passwd");
        bool netrc = label == Label::Password && !quote && password_word &&
                     (netrc_line_ == line_number_ || (netrc_file_ && at_line_start));
        // SQL: PASSWORD 'x'; a literal passed to a setter: set_password('x').
        bool sql = label == Label::Password && !quote && !flag &&
                   ((is_quote(s_[v + (is_upper(s_[v]) && is_quote(s_[v + 1]))]) &&
                     equals_ignoring_case(label_begin, name_end, "password")) ||
                    call);
        if (sql && s_[v] == '(') ++v;
        // An argument of a tool that sets a password (mysqladmin password x).
        bool argument = label == Label::Password && !quote && !flag && password_word && command_line_ == line_number_ &&
                        takes_password_argument(command_);
        // ENV NAME value of a container build file.
        bool build_env = !flag && !quote && line_ + 4 == label_begin && starts_with(line_, "ENV ");
        // SQL: SET PASSWORD FOR user = 'x'.
        if (label == Label::Password && !quote && !flag && password_word && starts_with_ignoring_case(v, "for") &&
            is_blank(s_[v + 3])) {
            Py_ssize_t limit = std::min(end_of_line(v), v + JUDGED), equals = v + 3;
            while (equals < limit && s_[equals] != '=') ++equals;
            Py_ssize_t w = blanks(equals + 1);
            if (equals >= limit || !is_quote(s_[w])) return -1;
            Py_ssize_t w_end = quoted_end(w);
            if (harmless(w + 1, s_[w_end - 1] == s_[w] ? w_end - 1 : w_end, true, label)) return -1;
            record({w, w_end});
            return w_end;
        }
        // A directive of a server's configuration, its one word ending the
        // line (AuthLDAPBindPassword x, jdbc.password x). A command that
        // changes passwords names a user (passwd dev); prose goes on in words
        // (Password reset).
        // The same for the variable that set or setx gives a value
        // (set -x API_TOKEN x of fish, setx API_TOKEN x of Windows, SetEnv
        // API_TOKEN x of a web server, option key x of a router's
        // configuration).
        Py_ssize_t command = blanks(line_), command_end = run(command, is_letter), set_name = blanks(command_end);
        bool setter = command_end > command && set_name > command_end &&
                      (equals_ignoring_case(command, command_end, "set") || equals_ignoring_case(command, command_end, "setx") ||
                       equals_ignoring_case(command, command_end, "setenv") || one_of(command, command_end, "option", true));
        while (setter && set_name < label_begin && (s_[set_name] == '-' || s_[set_name] == '/'))
            set_name = blanks(run(set_name + 1, is_letter));
        setter &= set_name == label_begin || (set_name + 1 == label_begin && s_[set_name] == '$');
        // A router's configuration names a wireless network's password its key.
        if (setter && label == Label::Key && one_of(command, command_end, "option", true)) label = Label::Password;
        bool directive = false;
        bool names_command = ends_ignoring_case(label_begin, name_end, U"passwd");  // passwd dev, smbpasswd -a dev
        // A value key (value x; of a block named as a key) is such a directive too.
        bool directive_label = (label == Label::Password && !names_command) || value_key(label_begin, name_end);
        if ((setter || (directive_label && at_line_start)) &&
            !quote && !flag && k > before_separator) {
            Py_ssize_t w_end = is_quote(s_[v]) ? quoted_end(v) : end_of_word(v);
            Py_ssize_t after = blanks(w_end + (s_[w_end] == ';'));
            Py_ssize_t words_end = w_end;  // a question or a sentence ends in its mark
            while (words_end > v && (s_[words_end - 1] == '?' || s_[words_end - 1] == '!' || s_[words_end - 1] == '.'))
                --words_end;
            directive = w_end > v && (after >= n_ || s_[after] == '\n' || s_[after] == '\r') && !plain_words(v, words_end);
        }
        if (!flag && !netrc && !sql && !argument && !build_env && !directive) {
            // In a sentence (deploy with password Zq8v-Lr2m, the password is
            // hunter2!, set the password to x9-Kq7Lm): one word after the label, or after "is", that no
            // sentence has: letters with digits or symbols. Short forms (pass
            // a value) are verbs too.
            Py_ssize_t last = last_word_of(s_, label_begin, name_end);
            bool short_form = false;
            for (const char *word : PASSWORD_WORDS) short_form |= equals_ignoring_case(last, name_end, word);
            bool arrow = starts_with(v, "->") || s_[v] == 0x2192;  // pwd -> x: a short form said to be a value
            if (quote || flag || ((short_form || names_command) && !arrow) || k == before_separator) return -1;
            return secret_word_in_prose(v, label);
        }
        value_only |= argument;
        if (flag && s_[v] == '-') return -1;  // the next flag: this one took no value
    }
    if ((separator == ':' || (separator == '=' && is_quote(s_[v]))) && authorization_name(label_begin, name_end))
        return authorization(span_start, v + is_quote(s_[v]));
    if (separator == ':' && (at_line_start || (quote && !name_quoted)) && cookie_name(label_begin, name_end))
        return cookies(v, quote);

    // A here-document (password = <<EOT of HCL, default = <<-EOT in a block
    // named as the credential): its lines.
    if ((separator == '=' || separator == ':') && !flag && s_[v] == '<') {
        Py_ssize_t body, body_end = heredoc_body(v, body);
        if (body_end > 0) record({body, body_end});
        if (body >= 0) return body_end;  // a reference (${var.x}) when nothing was recorded
    }
    // A YAML tag of a scalar's type before it (api_token: !!str x, key: !!binary |).
    if (separator == ':' && s_[v] == '!' && s_[v + 1] == '!') {
        Py_ssize_t tag_end = run(v + 2, is_letter);
        if (tag_end > v + 2 && is_blank(s_[tag_end]) && !is_space(s_[blanks(tag_end)])) v = blanks(tag_end);
    }
    // YAML: a block scalar (password: |) or a value on the next lines.
    if (separator == ':' && at_line_start && !quote) {
        Py_ssize_t after = v;
        if ((s_[v] == '|' || s_[v] == '>'))
            after = blanks(run(v + 1, [](Py_UCS4 x) { return x == '-' || x == '+' || is_digit(x); }));
        if ((after == v && (s_[v] == '\n' || s_[v] == '\r' || v >= n_)) ||
            (after > v && (s_[after] == '\n' || s_[after] == '\r' || s_[after] == '#' || after >= n_)))
            return block_value(span_start, name_end, after, after > v, label);
        // An anchor or a tag before what the next lines hold (db_password: &pw).
        Py_ssize_t mark_end = blanks(run(v + 1, [](Py_UCS4 x) { return is_name(x) || x == '!'; }));
        if ((s_[v] == '&' || (s_[v] == '!' && s_[v + 1] == '!')) && mark_end > v + 1 &&
            (s_[mark_end] == '\n' || s_[mark_end] == '\r' || mark_end >= n_))
            return block_value(span_start, name_end, mark_end, false, label);
    }

    // A quoted value on the next line ("password":\n  "x"), also after a line continuation.
    Py_ssize_t line_break = v + (s_[v] == '\\');
    if (separator && (s_[line_break] == '\n' || s_[line_break] == '\r')) {
        Py_ssize_t body = blanks(line_break + (s_[line_break] == '\r' && s_[line_break + 1] == '\n' ? 2 : 1));
        if (is_quote(s_[body])) v = body;
    }

    // The value and where it ends.
    Py_ssize_t before_label = span_start - 1;
    while (before_label >= 0 && is_blank(s_[before_label])) --before_label;
    // Also the first member of an initializer (new Creds { Password = pw }).
    bool in_list = before_label >= 0 && (s_[before_label] == '(' || s_[before_label] == ',' ||
                                         (s_[before_label] == '{' && separator == '='));
    Py_ssize_t open = v;
    while (is_lower(s_[open]) && open - v < 2) ++open;  // f"...", b'...', rb"..."
    if (open == v && is_upper(s_[v]) && is_quote(s_[v + 1])) ++open;  // N'...', E'...' of SQL
    bool quoted = false;
    Py_ssize_t value = v, value_end, inner_begin = v, inner_end;
    if (is_quote(s_[open]) && open == v && !name_quoted) {
        // A quote that closes the string the label stands in ("token=" +
        // repr(raw), "Enter password: " VAR): nothing given.
        Py_ssize_t after = blanks(open + 1);
        Py_UCS4 joint = s_[after];
        if (joint == ')' || joint == ',' || joint == ';' || joint == '\n' || after >= n_ || after > open + 1) return -1;
    }
    if (is_quote(s_[open]) || (s_[open] == '\\' && is_quote(s_[open + 1]))) {
        bool escaped = s_[open] == '\\';
        Py_ssize_t q = escaped ? open + 1 : open;
        quoted = true;
        value_end = quoted_end(q);
        inner_begin = q + 1;
        inner_end = value_end > inner_begin && s_[value_end - 1] == s_[q] ? value_end - 1 : value_end;
        if (s_[q + 1] == s_[q] && s_[q + 2] == s_[q] && !escaped) {
            // A triple-quoted string ("""...""" of TOML or Python), to its close.
            Py_ssize_t close = q + 3, limit = std::min(n_, q + 3 + JUDGED * 16);
            while (close < limit && !(s_[close] == s_[q] && s_[close + 1] == s_[q] && s_[close + 2] == s_[q])) ++close;
            inner_begin = q + 3;
            inner_end = close;
            value_end = close < limit ? close + 3 : close;
        }
        if (escaped && inner_end > inner_begin && s_[inner_end - 1] == '\\') --inner_end;
        // Quoted pieces that a shell glues to one word ('ab'"'"'cd') go on with the value.
        for (int piece = 0; piece < 8 && !escaped && value_end > q + 1 && is_quote(s_[value_end - 1]) &&
                            is_quote(s_[value_end]) && s_[value_end + 1] != s_[value_end];
             ++piece)
            value_end = quoted_end(value_end);
        // The quote that closes the string the label stands in: nothing given.
        if (quote && !name_quoted && s_[q] == quote) return -1;
        // A command's output in a shell (PASSWD=`cat /run/secret`): a
        // command's name and its arguments, not what echo writes.
        Py_ssize_t command_end = run(inner_begin, inner_end, [](Py_UCS4 x) { return is_lower(x) || x == '-' || x == '_'; });
        if (s_[q] == '`' && separator == '=' && !spaced && command_end > inner_begin && is_blank(s_[command_end]) &&
            !one_of(inner_begin, command_end, "echo|printf", true))
            return -1;
    } else if (at_line_start && !flag && ((separator == ':' && is_blank(s_[k])) || (separator == '=' && spaced))) {
        // INI, YAML, headers: the rest of the line, less a comment.
        value_end = end_of_line(v);
        Py_ssize_t comment = v;
        while (comment < value_end && !(s_[comment] == '#' && is_blank(s_[comment - 1]))) ++comment;
        value_end = comment;
        // The "," or ";" that ends a line of code or of a mapping.
        while (value_end > v && (is_blank(s_[value_end - 1]) || s_[value_end - 1] == ',' || s_[value_end - 1] == ';'))
            --value_end;
        // A remark in brackets after the value ends the line: the remark
        // stays (kwiatek2024 (nie mów nikomu), x [rotated monthly]).
        value_end = before_remark(v, value_end);
        // A key holds no blank: what follows its first word is prose
        // (API_KEY = Xk9... for staging).
        if (label != Label::Password) {
            value_end = std::min(value_end, run(v, value_end, [](Py_UCS4 x) { return !is_blank(x); }));
            while (value_end > v && (s_[value_end - 1] == ',' || s_[value_end - 1] == ';' || s_[value_end - 1] == ':'))
                --value_end;
        }
        inner_end = value_end;
    } else {
        value_end = end_of_word(v);  // also at "&", the next parameter of a URL query
        // An argument of a call or a member of a mapping ends at its "," or
        // ")" (f(a, key=None):, {user: app, password: x}).
        Py_ssize_t item_end = run(v, std::min(value_end, v + JUDGED), [](Py_UCS4 x) { return x != ',' && x != ')'; });
        if (in_list && (s_[item_end] == ',' || s_[item_end] == ')')) value_end = item_end;
        while (value_end > v && (s_[value_end - 1] == ',' || s_[value_end - 1] == ')' || s_[value_end - 1] == ']' ||
                                 s_[value_end - 1] == '}'))
            --value_end;
        inner_end = value_end;
    }
    if (value_end <= v) return -1;
    if (!quoted) inner_begin = v;

    // A type annotation, perhaps with a default: token: Optional[str] = None.
    if (separator == ':' && !quoted && type_name(inner_begin, inner_end)) {
        Py_ssize_t line_end = std::min(end_of_line(v), v + JUDGED);
        Py_ssize_t k2 = v;
        while (k2 < line_end && s_[k2] != '=' && s_[k2] != ';' && s_[k2] != ',' && s_[k2] != ')' && s_[k2] != '{') ++k2;
        if (k2 < line_end && s_[k2] == '=' && s_[k2 + 1] != '=' && s_[k2 + 1] != '>') {
            Py_ssize_t d = blanks(k2 + 1);
            Py_ssize_t d_end = is_quote(s_[d]) ? quoted_end(d) : end_of_word(d);
            while (d_end > d && (s_[d_end - 1] == ',' || s_[d_end - 1] == ')' || s_[d_end - 1] == ';')) --d_end;
            bool d_quoted = is_quote(s_[d]);
            Py_ssize_t di = d_quoted ? d + 1 : d, de = d_quoted && d_end > di && s_[d_end - 1] == s_[d] ? d_end - 1 : d_end;
            if (d_end > d && !harmless(di, de, d_quoted, label)) {
                record({span_start, d_end});
                return d_end;
            }
        }
        // No other rule reads an array's type as a value (password: [u8; 32]);
        // a name in capitals may name a field's credential (key: DB_PASSWORD).
        return s_[inner_begin] == '[' ? inner_end : name_field(label_begin, name_end, value, value_end);
    }
    // A variable given to a call, to a tuple (user, password = auth) or to
    // a member of the object itself (self.password = password).
    bool receiver = starts_with_ignoring_case(label_begin, "self.") || starts_with_ignoring_case(label_begin, "this.") ||
                    s_[label_begin] == '@';
    Context context = Context::Prose;
    // An argument ends where the call's next one or its end comes, or goes
    // on as an expression (f(password = pw or default)).
    if (!quoted && (in_list || receiver) && statement_tail(value_end))
        context = Context::Argument;
    else if (!quoted && ((in_fence_ && !flag) || opens_statement(label_begin)))
        context = Context::Statement;
    Py_ssize_t last_word = last_word_of(s_, label_begin, name_end);
    bool judged = inner_end - inner_begin <= JUDGED;
    // Short forms ("pass", "pwd", "psk") are words of prose too ("pass:
    // each item", "pass :data:"): they label only what follows them at once.
    bool short_form = false;
    for (const char *word : PASSWORD_WORDS) short_form |= equals_ignoring_case(last_word, name_end, word);
    if (short_form && separator == ':' && is_blank(s_[before_separator])) return -1;
    // A secret's name (--secret=api-key, client_secret="my-client-secret"):
    // small words joined by "-".
    bool kebab = judged && run(inner_begin, inner_end, [](Py_UCS4 x) { return is_lower(x) || x == '-'; }) == inner_end &&
                 run(inner_begin, inner_end, is_lower) < inner_end && s_[inner_begin] != '-' && s_[inner_end - 1] != '-';
    if (kebab && label == Label::Password && ends_ignoring_case(label_begin, name_end, U"secret") &&
        readable(inner_begin, inner_end))
        return -1;
    // After a short form a word is a sentence (pwd: expected bytes, got);
    // after any label, a word that only opens a phrase (password: the one
    // in the vault) is.
    Py_ssize_t word_end = inner_end;
    while (word_end > inner_begin && (s_[word_end - 1] == ',' || s_[word_end - 1] == '.' || s_[word_end - 1] == ':')) --word_end;
    bool word = !quoted && judged && word_end > inner_begin && run(inner_begin, word_end, is_lower) == word_end &&
                readable(inner_begin, word_end);
    Py_ssize_t first_end = run(inner_begin, inner_end, [](Py_UCS4 x) { return is_letter(x) || x == '\''; });
    bool phrase = false;
    for (const char *common : COMMON_WORDS) phrase |= equals_ignoring_case(inner_begin, first_end, common);
    phrase &= !quoted && (first_end == inner_end || is_blank(s_[first_end]));
    // A short form, a flag or a label without a separator names a thing in
    // a sentence when words go on after a word (--password option is
    // deprecated, pwd: Jim Meyering); so does the adjective "secret"
    // (ext master secret: extension is marked as mandatory).
    bool more_words = !quoted && run(inner_begin, inner_end, [](Py_UCS4 x) { return !is_blank(x); }) < inner_end;
    Py_ssize_t after_value = blanks(inner_end);
    more_words |= !quoted && after_value > inner_end && is_letter(s_[after_value]);
    bool adjective = equals_ignoring_case(label_begin, name_end, "secret") && separator == ':';
    bool naming = short_form || ((flag || !separator || adjective) && !at_line_start);
    Py_ssize_t first_word_end = run(inner_begin, word_end, [](Py_UCS4 x) { return !is_blank(x); });
    bool name_of_words = !quoted && first_word_end > inner_begin && plain_words(inner_begin, first_word_end) &&
                         word_shaped(s_, inner_begin, first_word_end);
    bool tiny = !quoted && word_end - inner_begin <= 2;  // pass=6: a count
    // Given to a short form or to "secret" by "=" or a colon joined to it
    // (pwd = x, pass:x, secret: x) a value is a setting whatever words
    // follow: random letters there are a secret, a name (pwd: Jim
    // Meyering) is not, nor a word that opens a change log's entry (pass:
    // each item); after "=" a word in small letters is set, not said.
    bool set_at_once = (short_form || adjective) &&
                       (separator == '=' || (separator == ':' && !is_blank(s_[before_separator])));
    bool naming_word = !set_at_once || (is_upper(s_[inner_begin]) ? plain_words(inner_begin, first_word_end) &&
                                                                         cased_as_words(inner_begin, first_word_end)
                                                                   : separator == ':' && is_blank(s_[k]) &&
                                                                         words_alone(inner_begin, first_word_end));
    if ((word && naming && more_words && naming_word) ||
        (short_form && (tiny || (name_of_words && more_words && naming_word))) || phrase)
        return name_field(label_begin, name_end, value, value_end);
    // A field's number in a schema (string password = 1;, bytes api_key = 2 [...]).
    Py_ssize_t type_end = span_start;
    while (type_end > line_ && is_blank(s_[type_end - 1])) --type_end;
    Py_ssize_t type = type_end;
    while (type > line_ && is_word(s_[type - 1])) --type;
    Py_UCS4 after_number = s_[blanks(inner_end)];
    if (separator == '=' && !quoted && inner_end - inner_begin <= 3 && s_[inner_begin] != '0' &&
        run(inner_begin, inner_end, is_digit) == inner_end &&
        type < type_end && type_end < span_start && (after_number == ';' || after_number == '[') &&
        (one_of(type, type_end, "string|bytes", true) || (is_upper(s_[type]) && words_alone(type, type_end))))
        return -1;
    // A variable named as the label (password = password, key=key).
    // Also named as the whole label (hashed_password: hashed_password).
    auto named_as = [&](Py_ssize_t name, Py_ssize_t end) {
        bool same = !quoted && end - inner_begin == name_end - name;
        for (Py_ssize_t x = 0; same && x < end - inner_begin; ++x)
            same = ascii_lower(s_[inner_begin + x]) == ascii_lower(s_[name + x]);
        return same;
    };
    bool same_name = named_as(last_word, inner_end) || named_as(label_begin, inner_end);
    // A server's directive that passes requests on (proxy_pass, fastcgi_pass,
    // uwsgi_pass) is given an address, not a password.
    bool passes_on = false;
    for (const char *module : PASSING_MODULES)
        passes_on |= equals_ignoring_case(label_begin, name_end, module) && equals_ignoring_case(last_word, name_end, "pass");
    if (passes_on && address(inner_begin, inner_end)) return -1;
    // A placeholder before words of its own; one of words is read no further
    // (<insert pass here>).
    Py_ssize_t placeholder_end = quoted ? -1 : leading_placeholder(inner_begin);
    if (!quoted && !flag) {
        // A literal given as the fallback of a lookup (process.env.X || '...',
        // os.environ.get("X") or "...", env.X ?? "..."): the credential itself.
        // What it falls back from is judged as a value of its own, so a
        // credential before it (KEY=x9Lq... or "dev") goes too.
        Py_ssize_t operand_end = inner_begin;
        if (Span literal = fallback_literal(inner_begin, label, operand_end); literal.end > literal.start) {
            bool lookup = named_as(last_word, operand_end) || named_as(label_begin, operand_end) ||
                          harmless(inner_begin, operand_end, false, label, context);
            if (!lookup) record({value_only ? value : span_start, operand_end});
            record(literal);
            return literal.end;
        }
    }
    if (same_name || harmless(inner_begin, inner_end, quoted, label, context) || placeholder_end > 0) {
        Py_ssize_t field = name_field(label_begin, name_end, value, value_end);
        bool of_words = placeholder_end > 0 && run(inner_begin, placeholder_end, [](Py_UCS4 x) { return !is_blank(x); }) < placeholder_end;
        return field < 0 && of_words ? placeholder_end : field;
    }
    // Credentials given as a pair (Credentials: deploy / x): the password
    // goes with its user.
    bool pair_label = ends_ignoring_case(last_word, name_end, U"credentials") ||
                      ends_ignoring_case(last_word, name_end, U"credential") || equals_ignoring_case(last_word, name_end, "creds");
    if (Py_ssize_t pair_end = pair_label && !quoted ? credential_pair_in_prose(value, value_end) : -1; pair_end > 0)
        return pair_end;
    record({value_only ? value : span_start, value_end});
    return value_end;
}

// Where the value [v, end) ends when a remark in brackets, apart from it
// by a blank, closes it; else end.
Py_ssize_t Scanner::before_remark(Py_ssize_t v, Py_ssize_t end) const {
    Py_ssize_t close = end;
    while (close > v && (s_[close - 1] == '.' || s_[close - 1] == '!' || s_[close - 1] == '?')) --close;
    Py_UCS4 closing = s_[close - 1], opening = closing == ')' ? '(' : closing == ']' ? '[' : 0;
    if (!opening || end - v > JUDGED) return end;
    int depth = 0;
    for (Py_ssize_t k = close - 1; k > v; --k) {
        depth += s_[k] == closing ? 1 : s_[k] == opening ? -1 : 0;
        if (depth == 0) {
            Py_ssize_t value_end = k;
            while (value_end > v && is_blank(s_[value_end - 1])) --value_end;
            return value_end < k && value_end > v ? value_end : end;
        }
    }
    return end;
}

// The default of ${NAME:-default} (or :=, -, =) when NAME labels a
// credential; nothing for ${NAME} and ${NAME:?message}.
Py_ssize_t Scanner::parameter_default(Py_ssize_t name_end, Label label) {
    Py_ssize_t k = name_end + (s_[name_end] == ':');
    if (label == Label::None || (s_[k] != '-' && s_[k] != '=')) return -1;
    Py_ssize_t value = k + 1, close = value, limit = std::min(n_, value + JUDGED);
    while (close < limit && s_[close] != '}' && s_[close] != '\n') ++close;
    if (s_[close] != '}' || harmless(value, close, false, label)) return -1;
    record({value, close});
    return close;
}

// password: | (a block, or >) or password: and a value on the lines more
// indented than the label's.
Py_ssize_t Scanner::block_value(Py_ssize_t start, Py_ssize_t name_end, Py_ssize_t after_separator, bool block, Label label) {
    Py_ssize_t indent = indentation_of_line(line_);
    Py_ssize_t end = end_of_line(after_separator);
    Py_ssize_t value_end = -1;
    bool first = true;
    while (end < n_) {
        Py_ssize_t next = end + (s_[end] == '\r' && s_[end + 1] == '\n' ? 2 : 1);
        Py_ssize_t body = blanks(next);
        Py_ssize_t next_end = end_of_line(body);
        if (next_end == body) {  // a blank line belongs to a block
            if (!block) break;
            end = next_end;
            continue;
        }
        if (body - next <= indent) break;
        if (first) {
            // A mapping or a list under the label is no value of it.
            Py_ssize_t key_end = run(body, is_name);
            bool mapping = key_end > body && s_[key_end] == ':' && (is_blank(s_[key_end + 1]) || key_end + 1 == next_end);
            if (!block && mapping) open_named_block(label, name_end, -1, false);
            if (!block && (mapping || s_[body] == '-' || s_[body] == '{' || s_[body] == '[')) return -1;
            if (!block && harmless(body, next_end, false, label)) return -1;
            first = false;
        }
        value_end = next_end;
        end = next_end;
    }
    if (value_end < 0) return -1;
    record({start, value_end});
    return value_end;
}

// The word at v, or after "is", "was set to", "->" (and their kin in other
// languages) at v, when it is shaped like a secret and nothing else: its
// end, or -1. A key or a token is said to be a value (the api key is ...,
// my token -> ...); a generic key only when a copula or an arrow joins them.
Py_ssize_t Scanner::secret_word_in_prose(Py_ssize_t v, Label label) {
    bool arrow = starts_with(v, "->") || s_[v] == 0x2192, joined = arrow;
    if (arrow) v = blanks(v + (s_[v] == '-' ? 2 : 1));
    for (int words = 0; words < 3 && !arrow; ++words) {
        Py_ssize_t connector = run(v, is_word);
        bool copula = false;
        for (const char *word : {"is", "was", "are", "were", "to", "equals", "ist", "war", "est", "es", "era", "je", "jest"})
            copula |= equals_ignoring_case(v, connector, word);
        // What a copula may lead with (is now, was set to, is still).
        for (const char *word : {"now", "still", "set", "changed", "also", "to"})
            copula |= joined && equals_ignoring_case(v, connector, word);
        if (!copula || !is_blank(s_[connector])) break;
        v = blanks(connector);
        joined = true;
    }
    if (label == Label::Key && !joined) return -1;
    Py_ssize_t end = v;
    while (end < n_ && end - v < JUDGED && !is_space(s_[end]) && !is_quote(s_[end]) && s_[end] != ',' && s_[end] != ';')
        ++end;
    // A sentence's closing mark stays.
    while (end > v && (s_[end - 1] == '.' || s_[end - 1] == ')' || s_[end - 1] == ':') && !is_alnum(s_[end])) --end;
    // Judged without a mark that may end the sentence (wiyDKOQrkLk!), taken with it.
    Py_ssize_t judged = end;
    while (judged > v + 1 && (s_[judged - 1] == '!' || s_[judged - 1] == '?')) --judged;
    bool taken = (label == Label::Password && password_said(v, end)) || key_said(v, judged);
    if (!taken) return -1;
    record({v, end});
    return end;
}

// A password said in a sentence: letters with digits or symbols that no
// word or name has.
bool Scanner::password_said(Py_ssize_t v, Py_ssize_t end) const {
    bool letter = false, digit_or_symbol = false;
    for (Py_ssize_t k = v; k < end; ++k) {
        letter |= is_letter(s_[k]);
        digit_or_symbol |= is_digit(s_[k]) || (s_[k] < 128 && std::strchr("!@#$%^&*_+=~-", (int)s_[k]) && s_[k]);
    }
    if (run(v, end, is_lower) == end && random_small_letters(s_, v, end)) return !harmless(v, end, false, Label::Password);
    if (end - v < 6) return false;
    if (!letter) return run(v, end, is_digit) == end && value_shape(v, end) == Shape::Secret;
    // An acronym and its number (SHA256, AES128) names an algorithm.
    Py_ssize_t acronym = run(v, end, is_upper);
    if ((acronym > v && run(acronym, end, is_digit) == end) || algorithm(v, end)) return false;
    return digit_or_symbol && s_[v] != '-' && !plain_words(v, end) && !compound_adjective(v, end) &&
           !harmless(v, end, false, Label::Password);
}

// The name of a hash, a cipher or a curve and its number (sha256,
// ed25519, secp256k1, x25519): what a key is, not the key.
bool Scanner::algorithm(Py_ssize_t v, Py_ssize_t end) const {
    Py_ssize_t family = run(v, end, is_letter), number = run(family, end, is_digit);
    return number > family && end - number <= 2 && run(number, end, is_alnum) == end &&
           one_of(v, family, "sha|md|ed|x|rsa|dsa|aes|des|hs|rs|es|ps|p|secp|prime|brainpoolp|curve|utf|base|hmac|"
                             "blake|argon|pbkdf|crc|rc|chacha|poly|sm|gost|rfc|iso|tls|ssl|fips|pkcs");
}

// Words and a number joined by "-" that end in a word of small letters
// (base64-encoded, HS256-signed): how a value is made, not the value.
bool Scanner::compound_adjective(Py_ssize_t v, Py_ssize_t end) const {
    Py_ssize_t last = end;
    while (last > v && s_[last - 1] != '-') --last;
    return last > v + 1 && end - last >= 4 && run(last, end, is_lower) == end && words_alone(last, end) &&
           run(v, last - 1, [](Py_UCS4 c) { return is_alnum(c) || c == '-'; }) == last - 1;
}

// A key or a token said in a sentence: random characters; letters and two
// digits or more (1JFRhxnv, hunter76138); six digits or more that count
// nothing (the token is 4096 characters long); small letters that make no
// word.
bool Scanner::key_said(Py_ssize_t v, Py_ssize_t end) const {
    if (run(v, end, is_lower) == end && random_small_letters(s_, v, end)) return !harmless(v, end, false, Label::NamedKey);
    if (end - v < 6 || harmless(v, end, false, Label::NamedKey) || algorithm(v, end)) return false;
    // Sizes (1920x1080, 3x4x5).
    if (run(v, end, [](Py_UCS4 c) { return is_digit(c) || c == 'x'; }) == end && run(v, end, is_digit) < end &&
        is_digit(s_[end - 1]))
        return false;
    Shape shape = value_shape(v, end);
    if (shape == Shape::Random) return true;
    Py_ssize_t digits = 0;
    bool joined_words = false;
    for (Py_ssize_t k = v; k < end; ++k) {
        digits += is_digit(s_[k]);
        joined_words |= s_[k] == '-' || s_[k] == '.' || s_[k] == '_';
    }
    // Words and a number (base64-encoded, HS256-signed).
    if (joined_words && digits < end - v && readable(v, end) && cased_as_words(v, end) && !digits_then_letters(v, end))
        return false;
    if (shape == Shape::Secret) {
        // A digit ending a word cased as a name names a version of it
        // (OAuth2, IPv6); small letters hold a password's (kbolt9, hunter2).
        bool numbered_name = digits == 1 && is_digit(s_[end - 1]) && run(v, end - 1, is_lower) < end - 1 &&
                             word_shaped(s_, v, end - 1) && words_alone(v + 1, end - 1);
        return !numbered_name;
    }
    // A number and letters that count nothing (0seeekmw, 14iiga, 692423sxr;
    // not 24h, 2FA, 64bit, 14days, 86400000ms).
    Py_ssize_t number = run(v, end, is_digit);
    if (number > v) {
        bool unit = one_of(number, end, "ms|us|ns|sec|secs|kb|mb|gb|tb|kib|mib|gib|px|hz|khz|mhz|ghz|rpm|rps|qps|"
                                        "ops|dpi|fps|mah|kbps|mbps|gbps") ||
                    (words_alone(number, end) && (end - number <= 3 || ascii_lower(s_[end - 1]) == 's'));
        // Numbers apart by letters (491pm5).
        Py_ssize_t letters_end = run(number, end, is_letter);
        return letters_end < end ? run(letters_end, end, is_alnum) == end : !unit;
    }
    if (digits > 0) return false;
    return random_letters(v, end, false);
}

// A call that logs in with a user and a password given as literals
// (client.login('admin', 'x'), session.authenticate("app", "x", realm),
// api.sign_in(...)): the password, or -1.
Py_ssize_t Scanner::login_call(Py_ssize_t i) {
    Py_ssize_t name_end = run(i, std::min(n_, i + 64), is_name);
    if (s_[name_end] != '(' || !is_quote(s_[blanks(name_end + 1)])) return -1;
    Py_ssize_t member = name_end;
    while (member > i && s_[member - 1] != '.') --member;
    char folded[16];
    int size = 0;
    for (Py_ssize_t k = member; k < name_end; ++k) {
        if (s_[k] == '_') continue;
        if (!is_letter(s_[k]) || size == 15) return -1;
        folded[size++] = (char)ascii_lower(s_[k]);
    }
    folded[size] = 0;
    static const char *const VERBS[] = {"login", "logon", "signin", "authenticate", "loginuser", "authenticateuser"};
    bool verb = false;
    for (const char *word : VERBS) verb |= std::strcmp(folded, word) == 0;
    return verb ? credential_pair(name_end, true) : -1;
}

// The pair of literals at `open` ("(" or "["), user first: the password,
// its quotes included, when it is one; with `more`, other arguments may
// follow them. Each literal is read JUDGED characters at most.
Py_ssize_t Scanner::credential_pair(Py_ssize_t open, bool more) {
    auto literal_end = [&](Py_ssize_t q) -> Py_ssize_t {
        if (!is_quote(s_[q])) return -1;
        for (Py_ssize_t k = q + 1, limit = std::min(n_, q + 1 + JUDGED); k < limit && s_[k] != '\n'; ++k) {
            if (s_[k] == '\\') ++k;
            else if (s_[k] == s_[q]) return k + 1;
        }
        return -1;
    };
    Py_ssize_t user = blanks(open + 1), user_end = literal_end(user);
    if (user_end < 0 || s_[blanks(user_end)] != ',') return -1;
    Py_ssize_t password = blanks(blanks(user_end) + 1), password_end = literal_end(password);
    Py_UCS4 close = s_[blanks(password_end)];
    if (password_end < 0 || (close != (s_[open] == '(' ? ')' : ']') && !(more && close == ','))) return -1;
    if (harmless(password + 1, password_end - 1, true, Label::Password)) return -1;
    record({password, password_end});
    return password_end;
}

// <password>value</password>
Py_ssize_t Scanner::element_value(Py_ssize_t name_end, Label label) {
    Py_ssize_t v = name_end + 1, close;
    if (v >= element_text_from_ && v <= element_text_end_) {
        close = element_text_end_;  // read for an earlier start tag on this text
    } else {
        close = v;
        while (close < n_ && s_[close] != '<' && s_[close] != '\n') ++close;
        element_text_from_ = v;
        element_text_end_ = close;
    }
    if (s_[close] != '<' || s_[close + 1] != '/') return -1;
    Py_ssize_t begin = v, end = close;
    while (begin < end && is_blank(s_[begin])) ++begin;
    while (end > begin && is_blank(s_[end - 1])) --end;
    if (harmless(begin, end, true, label)) return -1;
    record({v, close});
    return close;
}

// Authorization: <scheme> <credentials>; a value without a known scheme is
// judged as a key.
Py_ssize_t Scanner::authorization(Py_ssize_t start, Py_ssize_t value) {
    Py_ssize_t scheme_end = run(value, [](Py_UCS4 c) { return is_alnum(c) || c == '-'; });
    bool scheme = false;
    if (scheme_end - value <= 16 && is_blank(s_[scheme_end]))
        for (const char *name : AUTH_SCHEMES) scheme |= equals_ignoring_case(value, scheme_end, name);
    Py_ssize_t credential = scheme ? blanks(scheme_end) : value;
    Py_ssize_t end = end_of_word(credential);
    if (end == credential) return -1;
    if (!scheme && harmless(credential, end, false, Label::Key)) {
        // A scheme of its own (Splunk <token>, Klaviyo-API-Key <key>): what
        // follows it, unless that reads as a sentence's next word.
        bool scheme_shaped = is_letter(s_[value]) && scheme_end - value <= 32 && scheme_end == end && is_blank(s_[end]);
        credential = blanks(end);
        end = end_of_word(credential);
        if (!scheme_shaped || end == credential || harmless(credential, end, false, Label::Key)) return -1;
    } else if (scheme && placeholder(credential, end)) {
        return -1;
    }
    record({start, end});
    return end;
}

// Bearer <token>, wherever it stands.
Py_ssize_t Scanner::bearer(Py_ssize_t i) {
    if (!equals_ignoring_case(i, i + 6, "bearer") || is_name(s_[i + 6]) || !is_blank(s_[i + 6])) return -1;
    Py_ssize_t from = blanks(i + 6);
    if (starts_with(from, "eyJ")) return -1;  // a JSON Web Token: its own rule
    Py_ssize_t end = end_of_word(from);
    while (end > from && (s_[end - 1] == ',' || s_[end - 1] == '.' || s_[end - 1] == ')')) --end;
    // A word that labels what follows (bearer token: ...) is no token.
    if (s_[end - 1] == ':' && run(from, end - 1, is_letter) == end - 1) return -1;
    if (end == from || s_[from] == '{' || placeholder(from, end)) return -1;  // f"Bearer {...}"
    // A word of prose (Bearer tokens expire) is no token.
    bool digit = false;
    for (Py_ssize_t k = from; k < end && k < from + 16; ++k) digit |= is_digit(s_[k]);
    if (!digit && end - from < 16 && plain_words(from, end)) return -1;
    record({from, end});
    return end;
}

// Cookie: a=1; b=2 and Set-Cookie: id=x; Path=/: each cookie's value that
// is no setting.
Py_ssize_t Scanner::cookies(Py_ssize_t value, Py_UCS4 quote) {
    // A header quoted in a command ends at its quote.
    Py_ssize_t line_end = quote ? run(value, end_of_line(value), [quote](Py_UCS4 c) { return c != quote; }) : end_of_line(value);
    Py_ssize_t k = value, last = -1;
    while (k < line_end) {
        k = run(k, [](Py_UCS4 c) { return is_blank(c) || c == ';'; });
        Py_ssize_t name_end = k;
        while (name_end < line_end && s_[name_end] != '=' && s_[name_end] != ';') ++name_end;
        // An escape ends a header written in a string (\r\n).
        Py_ssize_t v_end = name_end;
        while (v_end < line_end && s_[v_end] != ';' && !(s_[v_end] == '\\' && quote)) ++v_end;
        if (name_end < line_end && s_[name_end] == '=') {
            bool attribute = false;
            for (const char *name : COOKIE_ATTRIBUTES) attribute |= equals_ignoring_case(k, name_end, name);
            Py_ssize_t v_trimmed = v_end;
            while (v_trimmed > name_end + 1 && is_blank(s_[v_trimmed - 1])) --v_trimmed;
            if (!attribute && v_end > name_end + 1 && !setting_cookie(k, name_end, name_end + 1, v_trimmed)) {
                record({name_end + 1, v_end});
                last = v_end;
            }
        }
        if (quote && s_[v_end] == '\\') break;
        k = v_end;
    }
    return last;
}

// A cookie that keeps a setting, not a session or a credential: its name
// names none (theme, lang, consent), and its value is words, a small
// number or a date (dark, pt-BR, Europe%2FBerlin, 1, 2024-05-01).
bool Scanner::setting_cookie(Py_ssize_t name, Py_ssize_t name_end, Py_ssize_t value, Py_ssize_t end) const {
    if (end - value >= 2 && s_[value] == '"' && s_[end - 1] == '"') {  // a quoted value
        ++value;
        --end;
    }
    for (const char *word : EMPTY_VALUES)
        if (equals_ignoring_case(value, end, word)) return true;
    if (end - value > 40 || label_of(name, name_end, false) != Label::None) return false;
    // Named for a session or a user (PHPSESSID, connect.sid, user_id; not sidebar).
    for (Py_ssize_t k = name; k + 3 <= name_end; ++k) {
        for (const char *part : {"sess", "auth", "csrf", "xsrf", "remember", "jwt", "login", "user"})
            if (starts_with_ignoring_case(k, part)) return false;
        if (starts_with_ignoring_case(k, "sid") && !is_lower(s_[k + 3])) return false;
    }
    // A date and time (2024-05-14T10:02:11.482Z).
    auto time_char = [](Py_UCS4 c) { return is_digit(c) || c == '-' || c == ':' || c == '.' || c == 'T' || c == 'Z' || c == '+'; };
    if (end - value >= 10 && s_[value + 4] == '-' && run(value, value + 4, is_digit) == value + 4 &&
        run(value, end, time_char) == end)
        return true;
    for (Py_ssize_t k = value; k < end;) {
        if (s_[k] == '%' && is_hex(s_[k + 1]) && is_hex(s_[k + 2])) {  // an escaped mark (%2F)
            k += 3;
            continue;
        }
        if (s_[k] == '-' || s_[k] == '_' || s_[k] == '.' || s_[k] == ':' || s_[k] == ',') {
            ++k;
            continue;
        }
        Py_ssize_t piece_end = run(k, end, is_alnum);
        if (piece_end == k) return false;
        Py_ssize_t digits = run(k, piece_end, is_digit);
        bool number = digits == piece_end && piece_end - k <= 10;
        bool capitals = run(k, piece_end, is_upper) == piece_end;
        bool word = digits == k && run(k, piece_end, is_letter) == piece_end && piece_end - k <= 12 &&
                    (capitals || cased_as_words(k, piece_end) || piece_end - k == 1) && !random_letters(k, piece_end, false);
        // Also a word and a number of one to three digits (GA1, v2).
        Py_ssize_t letters_end = run(k, piece_end, is_letter);
        bool numbered = !word && letters_end > k && letters_end - k <= 12 && piece_end - letters_end <= 3 &&
                        run(letters_end, piece_end, is_digit) == piece_end &&
                        (run(k, letters_end, is_upper) == letters_end || cased_as_words(k, letters_end) ||
                         letters_end - k == 1) &&
                        !random_letters(k, letters_end, false);
        if (!number && !word && !numbered) return false;
        k = piece_end;
    }
    return true;
}

// IDENTIFIED BY 'password' (also IDENTIFIED WITH plugin BY ...).
Py_ssize_t Scanner::sql_identified_by(Py_ssize_t i) {
    if (!starts_with_ignoring_case(i, "identified") || is_word(s_[i + 10])) return -1;
    Py_ssize_t k = blanks(i + 10);
    if (starts_with_ignoring_case(k, "with") && is_blank(s_[k + 4])) {
        k = blanks(k + 4);
        Py_ssize_t plugin_end = run(k, is_word);
        if (plugin_end - k > 64) return -1;
        k = blanks(plugin_end);
    }
    if (!starts_with_ignoring_case(k, "by") || !is_blank(s_[k + 2])) return -1;
    Py_ssize_t v = blanks(k + 2);
    Py_ssize_t end = is_quote(s_[v]) ? quoted_end(v) : end_of_word(v);
    // Unquoted, the statement shows it is one: capitals, or the value ends
    // it (prose says "identified by the name").
    bool ends_line = s_[blanks(end)] == '\n' || s_[blanks(end)] == '\r' || blanks(end) >= n_;
    bool statement = starts_with(i, "IDENTIFIED") || s_[end - 1] == ';' ||
                     (ends_line && s_[end - 1] != '.' && s_[end - 1] != ',');
    while (end > v && (s_[end - 1] == ';' || s_[end - 1] == ',')) --end;
    if (!statement || end == v || placeholder(is_quote(s_[v]) ? v + 1 : v, is_quote(s_[v]) ? end - 1 : end)) return -1;
    record({v, end});
    return end;
}

// The literal an INSERT gives a credential's column (INSERT INTO users (id,
// email, password) VALUES (1, 'a@b.c', 'x'), (2, ...)), in each row; in a
// call (crypt('x', gen_salt('bf'))), its first literal. Where the pass goes
// on, or -1.
Py_ssize_t Scanner::sql_insert(Py_ssize_t i) {
    if (i < insert_to_ || !starts_with_ignoring_case(i, "insert") || !is_space(s_[i + 6])) return -1;
    Py_ssize_t limit = std::min(n_, i + 4096);
    auto spaces = [&](Py_ssize_t k) { return run(k, limit, is_space); };
    Py_ssize_t k = i + 6;
    while (k < limit && (is_name(s_[k]) || is_space(s_[k]) || is_quote(s_[k]) || s_[k] == '[' || s_[k] == ']')) ++k;
    if (s_[k] != '(') return -1;
    int column = 0, target = -1;
    for (k = spaces(k + 1); k < limit && s_[k] != ')'; k = spaces(k + 1)) {
        Py_ssize_t name = k + (is_quote(s_[k]) || s_[k] == '[');
        Py_ssize_t name_end = run(name, limit, is_word);
        if (name_end == name) return -1;
        if (target < 0 && label_of(name, name_end, false) == Label::Password) target = column;
        k = spaces(name_end + (is_quote(s_[name_end]) || s_[name_end] == ']'));
        if (s_[k] != ',') break;
        ++column;
    }
    insert_to_ = k;  // an INSERT inside what this one read is not read again
    if (target < 0 || s_[k] != ')') return -1;
    Py_ssize_t v = spaces(k + 1);
    if (!starts_with_ignoring_case(v, "values") || is_word(s_[v + 6])) return -1;
    Py_ssize_t last = -1;
    for (v = spaces(v + 6); s_[v] == '(';) {
        Py_ssize_t x = spaces(v + 1);
        for (int index = 0; x < limit && s_[x] != ')'; ++index) {
            Py_ssize_t item = x, depth = 0;
            while (x < limit && (depth > 0 || (s_[x] != ',' && s_[x] != ')')) && s_[x] != ';') {
                if (is_quote(s_[x])) {
                    x = quoted_end(x);
                    continue;
                }
                depth += s_[x] == '(' ? 1 : s_[x] == ')' ? -1 : 0;
                ++x;
            }
            if (index == target) {
                Py_ssize_t literal = item;
                while (literal < x && !is_quote(s_[literal])) ++literal;
                Py_ssize_t literal_end = literal < x ? quoted_end(literal) : x;
                if (literal < x && literal_end > literal + 2 && !harmless(literal + 1, literal_end - 1, true, Label::Password)) {
                    record({literal, literal_end});
                    last = literal_end;
                }
            }
            if (s_[x] != ',') break;
            x = spaces(x + 1);
        }
        insert_to_ = x;
        if (s_[x] != ')') break;
        v = spaces(x + 1);
        if (s_[v] != ',') break;
        v = spaces(v + 1);
    }
    return last;
}

// The user:password literal that code encodes into Basic credentials
// (btoa('app:x'), base64.b64encode(b"app:x"), Buffer.from('app:x'),
// Convert.ToBase64String(...GetBytes("app:x"))): the password, or -1.
Py_ssize_t Scanner::encoded_basic(Py_ssize_t open) {
    // The call is looked for first: this runs at every quote, and finding
    // where a quote closes may take the rest of the line.
    Py_ssize_t call = open - (open > line_ && (s_[open - 1] == 'b' || s_[open - 1] == 'B'));
    if (call <= line_ || s_[call - 1] != '(') return -1;
    Py_ssize_t window = std::max(line_, call - 64);
    bool encodes = false;
    for (Py_ssize_t k = window; k < call && !encodes; ++k)
        encodes = starts_with_ignoring_case(k, "base64") || starts_with_ignoring_case(k, "btoa(") ||
                  starts_with_ignoring_case(k, "b64encode(") || starts_with_ignoring_case(k, "encode64(") ||
                  starts_with_ignoring_case(k, "buffer.from(");
    if (!encodes) return -1;
    Py_ssize_t close = quoted_end(open);
    if (close <= open + 3 || s_[close - 1] != s_[open]) return -1;
    Py_ssize_t colon = run(open + 1, close - 1, [](Py_UCS4 c) { return is_word(c) || c == '.' || c == '-' || c == '@'; });
    if (colon == open + 1 || s_[colon] != ':' || colon + 1 >= close - 1) return -1;
    if (run(colon + 1, close - 1, [](Py_UCS4 c) { return !is_space(c); }) < close - 1 || !is_letter(s_[open + 1]) ||
        harmless(colon + 1, close - 1, true, Label::Password) ||
        s_[colon + 1] == '$' || s_[colon + 1] == '{')
        return -1;
    record({colon + 1, close - 1});
    return close - 1;
}

// A .pgpass line: host:port:database:user:password.
Py_ssize_t Scanner::pgpass_line(Py_ssize_t i) {
    Py_ssize_t line_end = end_of_line(i);
    Py_ssize_t field = i, fields[5];
    int count = 0;
    for (Py_ssize_t k = i; k <= line_end && count < 5; ++k) {
        if (k < line_end && s_[k] == '\\') {
            ++k;
            continue;
        }
        if (k == line_end || (s_[k] == ':' && count < 4)) {
            fields[count++] = field;
            field = k + 1;
            if (k == line_end) break;
        } else if (is_space(s_[k])) {
            return -1;
        }
    }
    if (count != 5) return -1;
    Py_ssize_t port = fields[1], port_end = fields[2] - 1;
    bool port_ok = (port_end - port == 1 && s_[port] == '*') || (port_end > port && run(port, is_digit) == port_end);
    if (!port_ok || fields[3] - 1 == fields[2] || fields[4] - 1 == fields[3] || fields[4] >= line_end) return -1;
    record({fields[4], line_end});
    return line_end;
}

}  // namespace kvl::hooks::redaction
