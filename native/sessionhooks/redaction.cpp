// Credential redaction for what the hooks store: every credential shape known
// here becomes "<REDACTED>". One left-to-right scan; each rule is tried only
// where its match could begin, and the runs a rule reads before giving up are
// either short or never read again by that rule, so the cost stays linear in
// the text however hostile it is.
#include "sessionhooks/hooks.hpp"
#include "common/args.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace kvl::hooks {

namespace {

constexpr const char *PLACEHOLDER = "<REDACTED>";
// A labelled value of at most this many digits is a setting (max_tokens=4096),
// not a secret.
constexpr Py_ssize_t PLAIN_NUMBER_DIGITS = 12;

bool is_word(Py_UCS4 c) { return c == '_' || Py_UNICODE_ISALNUM(c); }
bool is_name(Py_UCS4 c) { return c == '-' || is_word(c); }
bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }
bool is_blank(Py_UCS4 c) { return c == ' ' || c == '\t'; }
bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
bool is_upper(Py_UCS4 c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(Py_UCS4 c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(Py_UCS4 c) { return is_digit(c) || is_upper(c) || is_lower(c); }
bool is_lower_hex(Py_UCS4 c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_key_char(Py_UCS4 c) { return is_alnum(c) || c == '_' || c == '-'; }
bool is_jwt_char(Py_UCS4 c) { return is_key_char(c) || c == '.'; }
bool is_base64(Py_UCS4 c) { return is_alnum(c) || c == '/' || c == '+'; }
bool is_scheme_char(Py_UCS4 c) { return is_alnum(c) || c == '+' || c == '.' || c == '-'; }
bool is_opaque_char(Py_UCS4 c) { return is_key_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '='; }
Py_UCS4 ascii_lower(Py_UCS4 c) { return is_upper(c) ? c + 32 : c; }

// Issued keys recognised by their prefix, each followed by a run of its key
// characters at least `min_run` long.
struct KeyPrefix {
    const char *prefix;
    Py_ssize_t min_run;
    bool (*run_char)(Py_UCS4);
};
bool is_slack_char(Py_UCS4 c) { return is_alnum(c) || c == '-'; }
bool is_github_char(Py_UCS4 c) { return is_alnum(c) || c == '_'; }
bool is_not_space(Py_UCS4 c) { return !Py_UNICODE_ISSPACE(c); }
const KeyPrefix WORD_START_KEYS[] = {
    {"kvl_", 40, is_key_char},         // our own API keys
    {"ghp_", 20, is_github_char},      {"gho_", 20, is_github_char}, {"ghu_", 20, is_github_char},
    {"ghs_", 20, is_github_char},      {"ghr_", 20, is_github_char}, {"github_pat_", 20, is_github_char},
    {"sk-", 20, is_key_char},          // model providers, project and admin keys included
    {"xoxa-", 10, is_slack_char},      {"xoxb-", 10, is_slack_char}, {"xoxp-", 10, is_slack_char},
    {"xoxr-", 10, is_slack_char},      {"xoxs-", 10, is_slack_char}, {"xapp-", 10, is_slack_char},
    {"AIza", 30, is_key_char},         // cloud API keys
};
// Kept from the first rules, which matched these anywhere, inside words too.
const KeyPrefix ANYWHERE_KEYS[] = {
    {"eyJ", 30, is_jwt_char},  // JSON Web Tokens
    {"sk_live_", 1, is_not_space}, {"sk_test_", 1, is_not_space},
    {"rk_live_", 1, is_not_space}, {"rk_test_", 1, is_not_space},
    {"sb_secret_", 20, is_key_char},
};
const char *const ACCESS_KEY_ID_PREFIXES[] = {"AKIA", "ASIA", "AGPA", "AIDA", "AROA", "AIPA", "ANPA", "ANVA"};
// The last word of a name that makes it a credential's label.
const char *const LABEL_WORDS[] = {"password", "passwd", "passphrase", "secret", "token", "tokens", "apikey"};
// Words before a final "key" that make it a credential's label (api_key,
// AccountKey, AWS_SECRET_ACCESS_KEY); in an upper-case name any key counts.
const char *const KEY_KINDS[] = {"api",    "access", "secret", "private", "encryption", "account",
                                 "signing", "master", "client", "auth",    "license",    "subscription"};
const char *const AUTH_SCHEMES[] = {"bearer", "basic", "token", "digest", "bot"};
const char *const EMPTY_VALUES[] = {"none", "null", "nil", "true", "false", "undefined"};

template <typename Char> class Redactor {
  public:
    Redactor(const Char *text, Py_ssize_t size) : s_(text), n_(size) {}

    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> scan() {
        Py_ssize_t i = 0;
        while (i < n_) {
            Py_UCS4 c = s_[i];
            bool after_word = i > 0 && is_word(s_[i - 1]);
            Match m;
            if (c == '-') m = private_key_block(i);
            if (!m && !after_word && is_word(c)) m = at_word_start(i);
            if (!m && c == '-' && name_starts(i)) m = labelled(i);
            if (!m && after_word) m = prefixed(i, ANYWHERE_KEYS);
            if (!m) {
                ++i;
                continue;
            }
            matches_.emplace_back(m.start, m.end);
            done_ = i = m.end;
        }
        return std::move(matches_);
    }

  private:
    struct Match {
        Py_ssize_t start = -1, end = -1;
        explicit operator bool() const { return end >= 0; }
    };

    Py_UCS4 at(Py_ssize_t i) const { return i < n_ ? s_[i] : 0; }
    Py_ssize_t run(Py_ssize_t from, bool (*pred)(Py_UCS4)) const {
        while (from < n_ && pred(s_[from])) ++from;
        return from;
    }
    Py_ssize_t blanks(Py_ssize_t from) const { return run(from, is_blank); }
    bool starts_with(Py_ssize_t i, const char *ascii) const {
        for (; *ascii; ++ascii, ++i)
            if (i >= n_ || s_[i] != (Py_UCS4)(unsigned char)*ascii) return false;
        return true;
    }
    bool equals_ignoring_case(Py_ssize_t begin, Py_ssize_t end, const char *word) const {
        for (; begin < end && *word; ++begin, ++word)
            if (ascii_lower(s_[begin]) != (Py_UCS4)(unsigned char)*word) return false;
        return begin == end && !*word;
    }
    template <size_t N> bool is_one_of(Py_ssize_t begin, Py_ssize_t end, const char *const (&words)[N]) const {
        for (const char *word : words)
            if (equals_ignoring_case(begin, end, word)) return true;
        return false;
    }
    // [begin, end) is longer than one of the words and ends with it.
    template <size_t N> bool ends_with_one_of(Py_ssize_t begin, Py_ssize_t end, const char *const (&words)[N]) const {
        for (const char *word : words) {
            Py_ssize_t size = (Py_ssize_t)std::strlen(word);
            if (end - begin > size && equals_ignoring_case(end - size, end, word)) return true;
        }
        return false;
    }
    // A name (a run of word characters and hyphens) begins at i.
    bool name_starts(Py_ssize_t i) const { return i == 0 || !is_name(s_[i - 1]); }

    Match at_word_start(Py_ssize_t i) {
        Match m = long_hex(i);
        if (!m) m = prefixed(i, WORD_START_KEYS);
        if (!m) m = prefixed(i, ANYWHERE_KEYS);
        if (!m) m = access_key_id(i);
        if (!m) m = url_password(i);
        if (!m && name_starts(i)) m = labelled(i);
        if (!m) m = bearer(i);
        if (!m) m = cloud_secret_key(i);
        return m;
    }

    // 32 or more lower-case hex digits forming a whole word.
    Match long_hex(Py_ssize_t i) const {
        Py_ssize_t end = run(i, is_lower_hex);
        if (end - i >= 32 && (end == n_ || !is_word(s_[end]))) return {i, end};
        return {};
    }

    template <size_t N> Match prefixed(Py_ssize_t i, const KeyPrefix (&keys)[N]) const {
        for (const KeyPrefix &key : keys) {
            if (!starts_with(i, key.prefix)) continue;
            Py_ssize_t from = i + (Py_ssize_t)strlen(key.prefix);
            Py_ssize_t end = run(from, key.run_char);
            if (end - from >= key.min_run) return {i, end};
        }
        return {};
    }

    // A cloud access key id: its four-letter kind and 16 capitals or digits.
    Match access_key_id(Py_ssize_t i) const {
        for (const char *prefix : ACCESS_KEY_ID_PREFIXES) {
            if (!starts_with(i, prefix)) continue;
            Py_ssize_t end = i + 4;
            while (end < n_ && end - i < 20 && (is_upper(s_[end]) || is_digit(s_[end]))) ++end;
            if (end - i == 20 && (end == n_ || !is_word(s_[end]))) return {i, end};
        }
        return {};
    }

    // A cloud secret access key standing alone: exactly 40 characters of
    // Base64 mixing capitals, small letters and digits.
    Match cloud_secret_key(Py_ssize_t i) const {
        if (i > 0 && (is_base64(s_[i - 1]) || s_[i - 1] == '=')) return {};
        Py_ssize_t end = i;
        bool upper = false, lower = false, digit = false;
        while (end < n_ && end - i <= 40 && is_base64(s_[end])) {
            upper |= is_upper(s_[end]);
            lower |= is_lower(s_[end]);
            digit |= is_digit(s_[end]);
            ++end;
        }
        if (end - i != 40 || !(upper && lower && digit)) return {};
        if (end < n_ && (s_[end] == '=' || is_word(s_[end]))) return {};
        return {i, end};
    }

    // The password of scheme://user:password@host; the rest of the URL stays.
    Match url_password(Py_ssize_t i) const {
        // Tried where a scheme can begin only, so no scheme is read twice.
        if ((!is_upper(s_[i]) && !is_lower(s_[i])) || (i > 0 && is_scheme_char(s_[i - 1]))) return {};
        Py_ssize_t scheme_end = run(i, is_scheme_char);
        if (!starts_with(scheme_end, "://")) return {};
        Py_ssize_t user_end = scheme_end + 3;
        while (user_end < n_ && !is_space(s_[user_end]) && s_[user_end] != ':' && s_[user_end] != '/' &&
               s_[user_end] != '@')
            ++user_end;
        if (at(user_end) != ':') return {};
        Py_ssize_t end = user_end + 1;
        while (end < n_ && !is_space(s_[end]) && s_[end] != '/' && s_[end] != '@') ++end;
        if (end == user_end + 1 || at(end) != '@') return {};
        return {user_end + 1, end};
    }

    // The opaque token of 16 or more characters, one a digit, after "Bearer".
    Match bearer(Py_ssize_t i) const {
        if (!equals_ignoring_case(i, std::min(i + 6, n_), "bearer") || is_name(at(i + 6))) return {};
        Py_ssize_t from = blanks(i + 6);
        if (from == i + 6) return {};
        Py_ssize_t end = from;
        bool digit = false;
        while (end < n_ && is_opaque_char(s_[end])) digit |= is_digit(s_[end++]);
        if (end - from < 16 || !digit) return {};
        return {from, end};
    }

    // -----BEGIN ... PRIVATE KEY----- to its END line, or to the end of the
    // text when the block was cut.
    Match private_key_block(Py_ssize_t i) const {
        if (!starts_with(i, "-----BEGIN ")) return {};
        Py_ssize_t header = i + 11, header_end = header;
        while (header_end < n_ && s_[header_end] != '\n' && !starts_with(header_end, "-----")) ++header_end;
        if (header_end == n_ || s_[header_end] == '\n') return {};
        bool private_key = false;
        for (Py_ssize_t k = header; k + 11 <= header_end && !private_key; ++k) private_key = starts_with(k, "PRIVATE KEY");
        if (!private_key) return {};
        for (Py_ssize_t k = header_end + 5; k < n_; ++k) {
            if (s_[k] != '-' || !starts_with(k, "-----END ")) continue;
            Py_ssize_t close = k + 9;
            while (close < n_ && s_[close] != '\n' && !starts_with(close, "-----")) ++close;
            return {i, close < n_ && s_[close] != '\n' ? close + 5 : close};
        }
        return {i, n_};
    }

    // Whether the name [begin, end) labels a credential: its last word (words
    // split at "_", "-" and small-to-capital steps) is a label word, or is
    // "key" after a word naming the kind of key.
    bool is_label(Py_ssize_t begin, Py_ssize_t end) const {
        Py_ssize_t last = begin, previous = -1, previous_end = -1;
        bool has_lower = false;
        int words = 1;
        for (Py_ssize_t k = begin; k < end; ++k) {
            Py_UCS4 c = s_[k];
            has_lower |= is_lower(c);
            bool separator = c == '_' || c == '-';
            bool step = k > begin && is_upper(c) &&
                        (is_lower(s_[k - 1]) || is_digit(s_[k - 1]) || (is_upper(s_[k - 1]) && k + 1 < end && is_lower(s_[k + 1])));
            if (separator || step) {
                if (k > last) {
                    previous = last;
                    previous_end = k;
                    ++words;
                }
                last = separator ? k + 1 : k;
            }
        }
        if (last >= end) return false;
        if (is_one_of(last, end, LABEL_WORDS)) return true;
        // An environment variable's name written as one word (PGPASSWORD).
        if (words == 1 && !has_lower && ends_with_one_of(begin, end, LABEL_WORDS)) return true;
        if (!equals_ignoring_case(last, end, "key") && !equals_ignoring_case(last, end, "keys")) return false;
        if (previous >= 0 && is_one_of(previous, previous_end, KEY_KINDS)) return true;
        return words > 1 && !has_lower;  // an environment variable's name
    }

    // A value that holds nothing secret: a plain number, an empty or null
    // literal, possibly closed by punctuation.
    bool is_harmless(Py_ssize_t begin, Py_ssize_t end) const {
        while (end > begin && (s_[end - 1] == ',' || s_[end - 1] == ';' || s_[end - 1] == ')' ||
                               s_[end - 1] == ']' || s_[end - 1] == '}'))
            --end;
        if (end == begin) return true;
        if (is_one_of(begin, end, EMPTY_VALUES)) return true;
        Py_ssize_t k = begin;
        if (s_[k] == '+' || s_[k] == '-') ++k;
        Py_ssize_t digits_end = run(k, is_digit);
        if (digits_end == k) return false;
        if (digits_end < end && s_[digits_end] == '.') digits_end = run(digits_end + 1, is_digit);
        return digits_end == end && end - k <= PLAIN_NUMBER_DIGITS + 1;
    }

    // The end of a quoted value opening at `open` (its closing quote included),
    // or the end of the line when it never closes.
    Py_ssize_t quoted_end(Py_ssize_t open) const {
        Py_UCS4 quote = s_[open];
        for (Py_ssize_t k = open + 1; k < n_; ++k) {
            if (s_[k] == '\\') ++k;
            else if (s_[k] == quote) return k + 1;
            else if (s_[k] == '\n') return k;
        }
        return n_;
    }

    // A labelled credential: `name: value`, `name = value`, `"name": "value"`,
    // `--name value`; the label, its separator and the value are replaced.
    // A comparison (==, =>, ::) or a harmless value is left alone.
    Match labelled(Py_ssize_t i) const {
        Py_ssize_t name_end = run(i, is_name);
        Py_ssize_t label = i;
        while (label < name_end && s_[label] == '-') ++label;
        bool flag = label - i == 2;
        // Authorization, Proxy-Authorization.
        Py_ssize_t last_word = std::max(label, name_end - 13);
        bool authorization = equals_ignoring_case(last_word, name_end, "authorization") &&
                             (last_word == label || s_[last_word - 1] == '-' || s_[last_word - 1] == '_');
        if (label == name_end || !(authorization || is_label(label, name_end))) return {};
        Py_ssize_t k = name_end;
        Py_UCS4 quote = at(k) == '"' || at(k) == '\'' ? s_[k] : 0;
        if (quote) ++k;
        k = blanks(k);
        Py_UCS4 c = at(k);
        if (c == ':' && at(k + 1) == '=') {
            k += 2;
        } else if (c == ':' || c == '=') {
            if (at(k + 1) == '=' || at(k + 1) == '>' || (c == ':' && at(k + 1) == ':')) return {};
            ++k;
        } else if (!(flag && k > name_end)) {
            return {};
        }
        Py_ssize_t value = blanks(k);
        if (value == n_ || is_space(s_[value]) || (flag && c != '=' && s_[value] == '-')) return {};
        Py_ssize_t end;
        bool harmless;
        if (s_[value] == '"' || s_[value] == '\'' || s_[value] == '`') {
            end = quoted_end(value);
            Py_ssize_t inner_end = end > value + 1 && s_[end - 1] == s_[value] ? end - 1 : end;
            harmless = is_harmless(value + 1, inner_end);
        } else {
            end = run(value, is_not_space);
            harmless = is_harmless(value, end);
        }
        if (authorization) {
            // Only a scheme with its credentials: "authorization: required" is prose.
            Py_ssize_t scheme_end = run(value, is_alnum);
            if (!is_one_of(value, scheme_end, AUTH_SCHEMES) || !is_blank(at(scheme_end))) return {};
            Py_ssize_t credential = blanks(scheme_end);
            end = run(credential, is_not_space);
            if (end == credential) return {};
            harmless = false;
        }
        if (harmless) return {};
        Py_ssize_t start = quote && i > done_ && s_[i - 1] == quote ? i - 1 : i;
        return {start, end};
    }

    const Char *s_;
    Py_ssize_t n_;
    Py_ssize_t done_ = 0;  // end of the last match
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> matches_;
};

template <typename Char> std::vector<std::pair<Py_ssize_t, Py_ssize_t>> secret_spans(const void *data, Py_ssize_t n) {
    return Redactor<Char>(static_cast<const Char *>(data), n).scan();
}

}  // namespace

nb::object redact_secrets(nb::handle text) {
    require_str(text, "text");
    PyObject *str = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    const void *data = PyUnicode_DATA(str);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans;
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND: spans = secret_spans<Py_UCS1>(data, n); break;
        case PyUnicode_2BYTE_KIND: spans = secret_spans<Py_UCS2>(data, n); break;
        default: spans = secret_spans<Py_UCS4>(data, n); break;
    }
    if (spans.empty()) return nb::borrow(text);
    nb::list pieces;
    nb::str placeholder(PLACEHOLDER);
    Py_ssize_t kept = 0;
    for (auto [start, end] : spans) {
        pieces.append(substring(text, kept, start));
        pieces.append(placeholder);
        kept = end;
    }
    pieces.append(substring(text, kept, n));
    PyObject *joined = PyUnicode_Join(nb::str("").ptr(), pieces.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

}  // namespace kvl::hooks
