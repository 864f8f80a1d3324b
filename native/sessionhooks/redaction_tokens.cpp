// Token-shaped credentials: keys and tokens of any provider, known or not,
// told by their make-up rather than by a list of prefixes. A run of token
// characters whose body is random (short humps of letters and digits, letter
// pairs no word has) is a credential wherever it stands, and goes whole, its
// prefix and tail included. Words joined by "_-.", identifiers, versions,
// paths and UUIDs are made of words and numbers and stay; so do ids (ULIDs),
// public keys and the media of data: URIs, random as they are. Password
// hashes in the modular crypt format go.
#include "sessionhooks/redaction.hpp"
#include "common/base64.hpp"

#include <string>

namespace kvl::hooks::redaction {

namespace {

// Row a, bit b: the letter pair (a, b) is common in English words and in the
// words of identifiers (the pairs that make up 99.5% of those in a large body
// of prose and code). Random text has about four rare pairs in ten.
constexpr uint32_t COMMON_PAIRS[26] = {
    0x1febd7e, 0x11ecb1f, 0x13efdbd, 0x19e697f, 0x1fffdff, 0x11ee97d, 0x01e79d1, 0x11e5911, 0x2aefd7f,
    0x0104010, 0x0562951, 0x17ef93f, 0x11cf93b, 0x13efd7f, 0x0fefd7f, 0x13ec9bd, 0x0100000, 0x17efd7f,
    0x15ffdfd, 0x3fefdbf, 0x00ef97f, 0x0004111, 0x0466999, 0x188993f, 0x04ef916, 0x0004111,
};

constexpr Py_ssize_t MIN_RUN = 20;   // shorter runs are never judged
constexpr Py_ssize_t MIN_BODY = 16;  // the random part after the words that open a run
constexpr Py_ssize_t MAX_WORD_HUMP = 8;
// Random runs of every kind of character are judged from this length on,
// and up to this one (longer runs are text, not a key).
constexpr Py_ssize_t MIN_RANDOM_RUN = 20;
constexpr Py_ssize_t MAX_RANDOM_RUN = 160;
// Brackets of a random run followed to this depth.
constexpr int MAX_NESTING = 16;  // letters before digits in a word piece (amd64, python3)
// Base64 secrets with "/" in them are judged by their parts from this length
// on (a cloud secret key has 40 characters).
constexpr Py_ssize_t MIN_BASE64_SECRET = 30;

bool is_separator(Py_UCS4 c) { return c == '_' || c == '-' || c == '.' || c == '+' || c == '~' || c == '/' || c == '='; }

}  // namespace

bool common_letter_pair(Py_UCS4 a, Py_UCS4 b) {
    a = ascii_lower(a) - 'a';
    b = ascii_lower(b) - 'a';
    return a < 26 && b < 26 && (COMMON_PAIRS[a] >> b & 1);
}

// 32 or more hexadecimal digits of one case forming a whole word, also
// after "0x": a key or a hash by its length, in whichever case it is
// printed.
Py_ssize_t Scanner::long_hex(Py_ssize_t i) {
    Py_ssize_t digits = i + (s_[i] == '0' && (s_[i + 1] == 'x' || s_[i + 1] == 'X') ? 2 : 0);
    Py_ssize_t end = std::max(run(digits, is_lower_hex), run(digits, [](Py_UCS4 c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }));
    if (end - digits < 32 || is_word(s_[end])) return -1;
    if (digits == i && (named_content(i, end) || named_public(i))) return -1;
    // The digest that ends a cache's key (node-cache-Linux-x64-npm-<hex>).
    Py_ssize_t key = i;
    while (key > line_ && i - key < 128 && (is_alnum(s_[key - 1]) || s_[key - 1] == '-' || s_[key - 1] == '_' || s_[key - 1] == '.'))
        --key;
    if (key < i && cache_key(key, end)) return -1;
    record({i, end});
    return end;
}

namespace {

// Names of what a digest or an id of content is: a commit, a checksum, a
// build. The hex they name is content's, not a key.
const char *const CONTENT_NAMES =
    "commit|revision|rev|checksum|hash|digest|sum|md5sum|sha1sum|sha256sum|sha512sum|md5|sha1|sha256|sha384|sha512|"
    "sha224|sha3|sha3-224|sha3-256|sha3-384|sha3-512|b2sum|b3sum|blake2b|blake2s|blake3|xxh64|xxh128|"
    "etag|checkout|cherry-pick|revert|show|blame";
// Archives a lockfile pins by the digest after "#" (x-1.0.0.tgz#<sha1>).
const char32_t *const PINNED_ARCHIVES[] = {U".tgz", U".tar.gz", U".zip", U".whl", U".gem", U".crate", U".git"};
// Owners of an id that names content or a run of work, not a session.
const char *const CONTENT_IDS =
    "build|container|image|trace|span|request|correlation|object|blob|tree|commit|run|job|node|instance|event|message|"
    "transaction|parent|layer|snapshot|volume|task|pipeline|deployment|release";

}  // namespace

// Hex at i named as content by what stands before it on its line: a
// digest named by its algorithm (sha256:..., image@sha256:...), a commit
// (commit 3f78..., git checkout 3f78...), a checksum (checksum = "...",
// Digest: ..., ETag: "...", build id: ..., trace_id=...), a checksum
// tool's line (<hex>  file.tar.gz, SHA256 (file) = <hex>).
bool Scanner::named_content(Py_ssize_t i, Py_ssize_t end) const {
    Py_ssize_t line = i;
    while (line > 0 && s_[line - 1] != '\n' && i - line < 256) --line;
    Py_ssize_t body = blanks(line);
    // A checksum tool's line: the hex, two blanks (or " *") and a file.
    if (i == body && (starts_with(end, "  ") || starts_with(end, " *")) && !is_space(s_[end + 2])) return true;
    // A key's fingerprint alone on its line under the key (pub ed25519 ...),
    // or the object a git command that names objects printed (git rev-parse
    // HEAD; not git config, which may print a token).
    if (i == body && (s_[end] == '\n' || end >= n_) && line >= 2) {
        Py_ssize_t previous = line - 1;
        while (previous > 0 && s_[previous - 1] != '\n' && line - previous < 256) --previous;
        Py_ssize_t kind = blanks(previous);
        kind += starts_with(kind, "$ ") ? 2 : 0;
        Py_ssize_t kind_end = run(kind, is_lower), verb = blanks(kind_end);
        if (one_of(kind, kind_end, "pub|sec|sub|ssb") && is_blank(s_[kind_end])) return true;
        if (one_of(kind, kind_end, "git") && verb > kind_end &&
            one_of(verb, run(verb, [](Py_UCS4 c) { return is_lower(c) || c == '-'; }),
                   "rev-parse|rev-list|merge-base|hash-object|write-tree|commit-tree"))
            return true;
    }
    Py_ssize_t name_end = i;
    while (name_end > line && i - name_end < 4 && (is_blank(s_[name_end - 1]) || s_[name_end - 1] == '"' ||
                                                  s_[name_end - 1] == '\'' || s_[name_end - 1] == ':' ||
                                                  s_[name_end - 1] == '=' || s_[name_end - 1] == '@'))
        --name_end;
    // SHA256 (file) = <hex>, SHA3-512 (file) = <hex>
    if (name_end > line && s_[name_end - 1] == ')') {
        Py_ssize_t algorithm_end = run(body, [](Py_UCS4 c) { return is_alnum(c) || c == '-'; });
        return one_of(body, algorithm_end, "md5|sha1|sha224|sha256|sha384|sha512|sha3-224|sha3-256|sha3-384|sha3-512|blake2b|blake3") &&
               s_[algorithm_end] == ' ' && s_[algorithm_end + 1] == '(';
    }
    // A lockfile's pin of an archive: resolved "https://.../x-1.0.0.tgz#<sha1>".
    if (s_[i - 1] == '#') {
        Py_ssize_t url = i - 1;
        for (const char32_t *archive : PINNED_ARCHIVES)
            if (ends_ignoring_case(std::max(line, url - 16), url, archive)) return true;
    }
    if (name_end == i && s_[i - 1] != ' ') return false;
    Py_ssize_t word = name_end;
    while (word > line && (is_alnum(s_[word - 1]) || s_[word - 1] == '-') && name_end - word < 16) --word;
    if (word < name_end && one_of(word, name_end, CONTENT_NAMES)) return true;
    // An id named for what it identifies (build id, trace_id, Container ID).
    if (!one_of(word, name_end, "id") || word == line || !(s_[word - 1] == '_' || s_[word - 1] == ' ')) return false;
    Py_ssize_t owner_end = word - 1, owner = owner_end;
    while (owner > line && is_letter(s_[owner - 1]) && owner_end - owner < 16) --owner;
    return owner < owner_end && one_of(owner, owner_end, CONTENT_IDS);
}

// A run at i given as a public key: after a name that says so (PublicKey =
// ..., "public_key": "...", public key: ...), or on the line after a
// signing tool's comment that says so (untrusted comment: minisign public key).
bool Scanner::named_public(Py_ssize_t i) const {
    Py_ssize_t line = i;
    while (line > 0 && s_[line - 1] != '\n' && i - line < 256) --line;
    if (line == blanks(line) && i == blanks(line) && line >= 2) {
        Py_ssize_t previous = line - 1;
        while (previous > 0 && s_[previous - 1] != '\n' && line - previous < 256) --previous;
        Py_ssize_t said = previous;
        if (starts_with(previous, "untrusted comment: ")) {
            for (; said + 10 <= line; ++said)
                if (starts_with(said, "public key")) return true;
        }
    }
    Py_ssize_t name_end = i;
    while (name_end > line && i - name_end < 6 &&
           (is_blank(s_[name_end - 1]) || is_quote(s_[name_end - 1]) || s_[name_end - 1] == ':' || s_[name_end - 1] == '='))
        --name_end;
    if (name_end == i) return false;
    // A remark on its encoding between the name and its value (Public key (hex): ...).
    if (s_[name_end - 1] == ')') {
        Py_ssize_t open = name_end - 1;
        while (open > line && name_end - open < 12 && is_letter(s_[open - 1])) --open;
        if (s_[open - 1] != '(') return false;
        name_end = open - 1;
        while (name_end > line && is_blank(s_[name_end - 1])) --name_end;
    }
    Py_ssize_t key = name_end;
    while (key > line && is_letter(s_[key - 1]) && name_end - key < 3) --key;
    if (!one_of(key, name_end, "key")) return false;
    Py_ssize_t public_end = key - (key > line && (s_[key - 1] == '_' || s_[key - 1] == '-' || s_[key - 1] == ' '));
    Py_ssize_t public_begin = public_end;
    while (public_begin > line && is_letter(s_[public_begin - 1]) && public_end - public_begin < 6) --public_begin;
    return one_of(public_begin, public_end, "public");
}

// Whether [begin, end) is a cache's key: words (a tool, a platform, a
// version) and the digest of what it caches, on a line that names a cache
// or under one (restore_cache:, Cache restored from key: ...).
bool Scanner::cache_key(Py_ssize_t begin, Py_ssize_t end) const {
    Py_ssize_t hex = end;
    while (hex > begin && is_lower_hex(s_[hex - 1])) --hex;
    if (end - hex < 16 || hex - begin < 4 || (s_[hex - 1] != '-' && s_[hex - 1] != '_' && s_[hex - 1] != '.')) return false;
    int words = 0;
    for (Py_ssize_t k = begin; k < hex - 1;) {
        Py_ssize_t piece_end = run(k, hex - 1, is_alnum);
        if (piece_end == k || !is_letter(s_[k]) || piece_end - k > 16) return false;
        ++words;
        k = piece_end + 1;
    }
    if (words < 2) return false;
    Py_ssize_t from = begin;
    for (int lines = 0; from > 0 && begin - from < 256 && lines < 3; --from) lines += s_[from - 1] == '\n';
    for (Py_ssize_t k = from; k + 5 <= begin; ++k)
        if (starts_with_ignoring_case(k, "cache")) return true;
    return false;
}

// Base64 at i named as a digest by its algorithm (SHA256:uNiV..., the
// fingerprint of a key; h1:... of a module's sum; sha512-... of a
// resource's integrity).
bool Scanner::named_digest(Py_ssize_t i) const {
    for (const char *algorithm : {"sha1-", "sha256-", "sha384-", "sha512-"})
        if (starts_with_ignoring_case(i, algorithm)) return true;
    if (i == 0 || s_[i - 1] != ':') return false;
    Py_ssize_t name = i - 1;
    while (name > 0 && is_alnum(s_[name - 1]) && i - 1 - name < 8) --name;
    return one_of(name, i - 1, "md5|sha1|sha256|sha384|sha512|h1");
}

// A run of random characters of every kind, punctuation among them
// (q7#Vx!2mK$9pL&wZ4^tR): judged whole, since the token rule, which reads
// letters, digits and "_-.+/~=%" only, sees but pieces of it. It holds
// several marks that no name, path or version is made of ("!#$&*^|<>..."),
// and its letters and digits, read as an identifier's humps (a word, a
// Capitalized word, capitals, digits), fall into humps of one or two
// characters; code and markup, whose brackets pair up, and text are made of
// longer ones.
Py_ssize_t Scanner::random_run(Py_ssize_t i) {
    auto in_run = [](Py_UCS4 c) { return c && !is_space(c) && !is_quote(c); };
    Py_ssize_t end = run(i, std::min(n_, i + MAX_RANDOM_RUN + 1), in_run);
    random_to_ = end;
    if (end - i > MAX_RANDOM_RUN) {
        random_to_ = run(end, in_run);
        return -1;
    }
    // A MIME encoded word (=?UTF-8?q?...?=) is text; a template's
    // parameter (${NAME:-default}) the labels'.
    if (end - i < MIN_RANDOM_RUN || starts_with(i, "=?") || starts_with(i, "${")) return -1;
    Py_ssize_t marks = 0, letters = 0, word_letters = 0, alnum = 0, humps = 0, ranges = 0, pairs = 0, rare = 0;
    Py_ssize_t brackets = 0;  // among the marks
    bool seen[128] = {};  // which marks occur
    int kinds = 0;
    // Brackets that pair up, each with its own kind, as code's and markup's
    // do; a closer of what opened before the run is passed over. Deeper
    // than MAX_NESTING is no code's: only so many openers are kept.
    char open[MAX_NESTING];
    int depth = 0, bracket_pairs = 0;
    bool nested = true;
    auto innermost = [&]() { return depth > 0 && depth <= MAX_NESTING ? open[depth - 1] : 0; };
    // A closer of nothing with more letters or digits after it: code's
    // closers of what opened before the run come at its end.
    bool closer_of_nothing = false, stray = false;
    for (Py_ssize_t k = i; k < end;) {
        Py_UCS4 c = s_[k];
        // Text, a URL, a path, an escape, markup's end tag, a terminal's
        // colour, the media of a data: URI.
        if (c >= 128 || c < 32 || (c == ':' && starts_with(k + 1, "//")) || c == '\\' ||
            (c == '<' && s_[k + 1] == '/' && is_letter(s_[k + 2])) ||
            (c == '[' && is_digit(s_[k + 1]) && s_[run(k + 1, is_digit)] == 'm') || (c == ',' && media_data(k + 1)))
            return -1;
        if (is_alnum(c)) {
            Py_ssize_t e = hump_end(s_, k, end);
            ++humps;
            stray |= closer_of_nothing;
            for (Py_ssize_t y = k + 1; y < e && is_letter(c); ++y) {
                ++pairs;
                rare += !common_letter_pair(s_[y - 1], s_[y]);
            }
            alnum += e - k;
            if (is_letter(c)) {
                letters += e - k;
                // A word: small, Capitalized, or capitals of four letters or more (PASSWORD).
                bool reads = (e - k >= 3 && is_lower(s_[e - 1])) || (e - k >= 4 && is_upper(s_[k]) && is_upper(s_[e - 1]));
                reads &= word_shaped(s_, k, e);
                for (Py_ssize_t y = k + 1; y < e && reads; ++y) reads = common_letter_pair(s_[y - 1], s_[y]);
                word_letters += reads ? e - k : 0;
            }
            // A range of a character class (A-Z, 0-9) of a pattern.
            ranges += e == k + 1 && s_[e] == '-' && is_alnum(s_[e + 1]) && !is_alnum(s_[k - 1]);
            k = e;
            continue;
        }
        bool tag = c == '<' && is_letter(s_[k + 1]);
        if (c == '(' || c == '[' || c == '{' || tag) {
            if (depth < MAX_NESTING) open[depth] = (char)c;
            nested &= ++depth <= MAX_NESTING;
        } else if ((c == ')' || c == ']' || c == '}' || (c == '>' && innermost() == '<')) && depth > 0) {
            char opener = c == ')' ? '(' : c == ']' ? '[' : c == '}' ? '{' : '<';
            nested &= innermost() == opener;
            --depth;
            ++bracket_pairs;
        } else if (c == ')' || c == ']' || c == '}') {
            closer_of_nothing = true;
        }
        if (!is_separator(c) && c != ':' && c != ',') {
            ++marks;
            brackets += c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '<' || c == '>';
            kinds += c < 128 && !seen[c];
            if (c < 128) seen[c] = true;
        }
        ++k;
    }
    // Letters in pairs no word has, as random ones fall (about four in
    // ten; a third at least), or in humps shorter still: random however
    // long its humps, with two marks already (not brackets, which may
    // enclose a token: [key]), and neither code nor text whatever its brackets.
    bool gibberish = rare >= 3 && rare * 3 >= pairs, short_humps = alnum * 10 <= humps * 15;
    bool marked = marks >= 3 || ((gibberish || short_humps) && marks - brackets >= 2);
    if (!marked || kinds < 2 || letters < 8 || humps < (marks >= 6 ? 5 : 8) ||
        (alnum * 10 > humps * 19 && !gibberish))
        return -1;
    bool code = nested && !stray && !gibberish && (bracket_pairs >= 2 || (bracket_pairs > 0 && word_letters * 5 >= letters));
    if (code || ranges >= 2 || (word_letters * 5 >= letters * 2 && !gibberish)) return -1;
    while (end > i && (s_[end - 1] == '.' || s_[end - 1] == ',' || s_[end - 1] == ')')) --end;
    record({i, end});
    return end;
}

// A password hash in the modular crypt format ($6$salt$hash, $2b$12$...,
// $argon2id$v=19$m=65536,t=3,p=4$salt$hash): its fields after the scheme's
// id, which stays. Each run of such fields is read once.
Py_ssize_t Scanner::crypt_hash(Py_ssize_t i) {
    if (i < crypt_to_) return -1;
    Py_ssize_t id = i + 1, id_end = run(id, [](Py_UCS4 c) { return is_lower(c) || is_digit(c) || c == '-'; });
    if (id_end == id || id_end - id > 20 || s_[id_end] != '$') return -1;
    auto crypt_char = [](Py_UCS4 c) { return is_alnum(c) || c == '.' || c == '/' || c == '+' || c == '=' || c == ',' || c == '-'; };
    Py_ssize_t end = id_end, last = end;
    while (s_[end] == '$' && crypt_char(s_[end + 1])) {
        last = end + 1;
        end = run(last, crypt_char);
    }
    crypt_to_ = end;
    bool digit = false, lower = false, upper = false;
    for (Py_ssize_t k = last; k < end; ++k) {
        digit |= is_digit(s_[k]);
        lower |= is_lower(s_[k]);
        upper |= is_upper(s_[k]);
    }
    if (end - last < 16 || (int)digit + (int)lower + (int)upper < 2 || is_word(s_[end])) return -1;
    record({id_end + 1, end});
    return end;
}

// A JSON Web Token: "eyJ" (a JSON header in Base64) and 30 or more
// characters of its alphabet, wherever it stands.
Py_ssize_t Scanner::json_web_token(Py_ssize_t i) {
    if (!starts_with(i, "eyJ") || i < public_to_) return -1;
    Py_ssize_t end = run(i + 3, [](Py_UCS4 c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; });
    if (end - i - 3 < 30) return -1;
    record({i, end});
    return end;
}

bool Scanner::uuid(Py_ssize_t begin, Py_ssize_t end) const {
    if (end - begin != 36) return false;
    for (Py_ssize_t k = 0; k < 36; ++k) {
        bool dash = k == 8 || k == 13 || k == 18 || k == 23;
        if (dash ? s_[begin + k] != '-' : !is_hex(s_[begin + k])) return false;
    }
    return true;
}

// A ULID (01HN4Z8K2M3P5Q7R9S1T3V5W7X): 26 characters of Crockford's Base32
// whose first ten are a time of this century in milliseconds. An id, as a
// UUID is.
bool Scanner::ulid(Py_ssize_t begin, Py_ssize_t end) const {
    if (end - begin != 26 || s_[begin] != '0' || (s_[begin + 1] != '1' && s_[begin + 1] != '2')) return false;
    for (Py_ssize_t k = begin; k < end; ++k) {
        Py_UCS4 c = s_[k];
        if (!(is_digit(c) || is_upper(c)) || c == 'I' || c == 'L' || c == 'O' || c == 'U') return false;
    }
    return true;
}

namespace {

// Letters whose pairs read as words: few of them are rare in words. The
// longer the run, the fewer rare pairs a word can have (random letters have
// about four in ten).
bool pairs_read(Py_ssize_t pairs, Py_ssize_t rare) {
    if (pairs < 11) return true;
    return rare * 10 < pairs * (pairs >= 15 ? 2 : 3);
}

// A file's extension at the end of [begin, end) (".png", ".json"): its start,
// or end.
template <typename At> Py_ssize_t extension_start(const At &s, Py_ssize_t begin, Py_ssize_t end) {
    Py_ssize_t k = end;
    while (k > begin && end - k <= 4 && (is_lower(s[k - 1]) || is_digit(s[k - 1]))) --k;
    return k < end && k - 1 > begin && s[k - 1] == '.' && is_lower(s[k]) ? k - 1 : end;
}

}  // namespace

// Where the body of [begin, end) starts: past the words and numbers that
// open it (a provider's prefix, a project's name); end when it is all words.
Py_ssize_t Scanner::opening_words_end(Py_ssize_t begin, Py_ssize_t end) const {
    Py_ssize_t k = begin;
    while (k < end) {
        while (k < end && (is_separator(s_[k]) || s_[k] == '%')) k += s_[k] == '%' ? 3 : 1;
        Py_ssize_t piece_end = std::min(run(k, is_alnum), end);
        if (piece_end <= k) return std::min(k, end);
        int humps = 0, letter_humps = 0, short_letter_humps = 0;
        Py_ssize_t pairs = 0, rare = 0;
        bool digits = false;
        Py_ssize_t letters_before_digits = 0;
        for (Py_ssize_t x = k; x < piece_end; ++humps) {
            Py_ssize_t e = hump_end(s_, x, piece_end);
            if (is_digit(s_[x])) {
                digits = true;
            } else {
                ++letter_humps;
                if (e - x < 3) ++short_letter_humps;
                if (!digits) letters_before_digits = e - x;
                for (Py_ssize_t y = x + 1; y < e; ++y, ++pairs) rare += !common_letter_pair(s_[y - 1], s_[y]);
            }
            x = e;
        }
        // One word (a long one reads like one), a word and a number (amd64,
        // 2fa), or words (AppData).
        bool readable = pairs_read(pairs, rare);
        bool word = (humps == 1 && readable) ||
                    (humps == 2 && letter_humps == 1 && letters_before_digits <= MAX_WORD_HUMP) ||
                    (!digits && short_letter_humps == 0 && readable);
        if (!word) return k;
        k = piece_end;
    }
    return end;
}

// Four or more groups of letters and digits of one size, half of them mixed
// at random, joined by one separator: a key written in groups
// (K7QX2-9ULAW-...), whose groups may each pass for a word and a number.
bool Scanner::key_groups(Py_ssize_t begin, Py_ssize_t end) const {
    Py_ssize_t size = 0, count = 0, mixed = 0;
    Py_UCS4 separator = 0;
    for (Py_ssize_t k = begin; k < end;) {
        Py_ssize_t piece_end = std::min(run(k, is_alnum), end);
        Py_ssize_t piece = piece_end - k;
        if (count > 0 && piece == size && (count == 1 || s_[k - 1] == separator)) {
            separator = s_[k - 1];
            ++count;
        } else {
            size = piece;
            count = piece >= 4 && piece <= 8 ? 1 : 0;
            mixed = 0;
        }
        // A letter after a digit: no word and number (cp311, x86) is so
        // written. Hexadecimal digits in groups are ids (UUIDs): the
        // long-hex rule's.
        bool digit = false, letter_after_digit = false, lower_hex = true;
        for (Py_ssize_t x = k; x < piece_end; ++x) {
            letter_after_digit |= digit && is_letter(s_[x]);
            digit |= is_digit(s_[x]);
            lower_hex &= is_lower_hex(s_[x]);
        }
        mixed += letter_after_digit && !lower_hex;
        if (count >= 4 && mixed * 2 >= count) return true;
        if (piece_end >= end || !is_separator(s_[piece_end])) break;
        k = piece_end + 1;
    }
    return false;
}

// Whether [begin, end) (token characters, no "/" unless it is one Base64
// blob) is a credential.
bool Scanner::token_shaped(Py_ssize_t begin, Py_ssize_t end) const {
    end = extension_start(s_, begin, end);
    if (end - begin < MIN_RUN || uuid(begin, end)) return false;
    // Hexadecimal alone is a hash or a key by its length: the long-hex rule's.
    Py_ssize_t hex = begin + (s_[begin] == '0' && (s_[begin + 1] == 'x' || s_[begin + 1] == 'X') ? 2 : 0);
    if (run(hex, is_hex) >= end) return false;
    if (key_groups(begin, end)) return true;
    Py_ssize_t body = opening_words_end(begin, end);
    if (end - body < MIN_BODY || ulid(body, end)) return false;
    // Groups of hexadecimal digits (ids written as UUIDs are) are the
    // long-hex rule's too.
    Py_ssize_t hex_groups = run(body, end, [](Py_UCS4 c) { return is_lower_hex(c) || c == '-'; });
    if (hex_groups >= end && run(body, end, is_lower_hex) < end) return false;

    Py_ssize_t alnum = 0, humps = 0, pairs = 0, rare = 0, letters = 0, word_letters = 0, steps = 0;
    uint64_t seen = 0;  // which letters and digits occur
    bool lower = false, upper = false, digit = false, key_id = false;
    for (Py_ssize_t k = body; k < end;) {
        if (s_[k] == '%') {
            k += 3;
            continue;
        }
        if (!is_alnum(s_[k])) {
            ++k;
            continue;
        }
        Py_ssize_t piece_end = std::min(run(k, is_alnum), end);
        // Capitals and digits alone, 16 or more: a key id.
        bool caps_and_digits = piece_end - k >= 16;
        bool piece_digit = false, piece_upper = false;
        Py_ssize_t piece_pairs = 0, piece_rare = 0;
        Py_ssize_t hex_tail = piece_end;
        while (hex_tail > k && is_hex(s_[hex_tail - 1])) --hex_tail;
        bool hex_digit = false, hex_letter = false;
        for (Py_ssize_t x = hex_tail; x < piece_end; ++x) (is_digit(s_[x]) ? hex_digit : hex_letter) = true;
        // 32 or more lower-case hex digits, which the long-hex rule takes
        // alone, take the words around them along.
        if (hex_tail == k && piece_end - k >= 32 && run(k, piece_end, is_lower_hex) == piece_end) return true;
        // A few letters and 24 or more random hexadecimal digits: a key in hex.
        if (piece_end - hex_tail >= 24 && hex_tail - k <= 6 && hex_digit && hex_letter) {
            Py_ssize_t hex_humps = 0;
            for (Py_ssize_t x = hex_tail; x < piece_end; ++hex_humps) x = hump_end(s_, x, piece_end);
            if ((piece_end - hex_tail) * 2 <= hex_humps * 9) return true;
        }
        for (Py_ssize_t x = k; x < piece_end;) {
            Py_ssize_t e = hump_end(s_, x, piece_end);
            ++humps;
            Py_ssize_t hump_rare = 0;
            for (Py_ssize_t y = x; y < e; ++y) {
                Py_UCS4 c = s_[y];
                lower |= is_lower(c);
                upper |= is_upper(c);
                digit |= is_digit(c);
                piece_digit |= is_digit(c);
                piece_upper |= is_upper(c);
                seen |= uint64_t(1) << (is_digit(c) ? c - '0' : is_upper(c) ? c - 'A' + 10 : c - 'a' + 36);
                if (y > k && s_[y] == s_[y - 1] + 1) ++steps;
                if (is_lower(c)) caps_and_digits = false;
                if (y > x && is_letter(c)) {
                    ++pairs;
                    ++piece_pairs;
                    bool common = common_letter_pair(s_[y - 1], c);
                    rare += !common;
                    piece_rare += !common;
                    hump_rare += !common;
                }
            }
            // A word of three letters or more (a lower-case or Capitalized
            // hump whose pairs are all common) inside an identifier.
            if (is_letter(s_[x])) {
                letters += e - x;
                if (e - x >= 3 && is_lower(s_[e - 1]) && hump_rare == 0) word_letters += e - x;
            }
            x = e;
        }
        // A key id's capitals are random, and so are its digits: one or two
        // at a time between capitals (AKIAKA4INAV66ATHB...). A constant's name reads,
        // its numbers are sizes and versions (TLS13AES128GCMSHA256).
        Py_ssize_t lone_digits = 0;
        for (Py_ssize_t x = k + 1; x + 1 < piece_end; ++x) {
            Py_ssize_t digits_end = run(x, std::min(piece_end, x + 3), is_digit);
            lone_digits += is_upper(s_[x - 1]) && digits_end > x && digits_end - x <= 2 && is_upper(s_[digits_end]);
        }
        key_id |= caps_and_digits && piece_digit && piece_upper && (!pairs_read(piece_pairs, piece_rare) || lone_digits >= 2);
        alnum += piece_end - k;
        k = piece_end;
    }
    if (humps == 0) return false;
    // Few distinct characters (MVMVMV, xxxx) or an alphabet written out
    // (abcdef..., 0123...) are no key.
    if (__builtin_popcountll(seen) < 8 || steps * 2 >= alnum) return false;
    if (key_id) return true;
    // Mostly words of three letters or more: an identifier (writeBigUInt64BE,
    // XkbAX_IndicatorFBMask).
    if (word_letters * 5 >= letters * 3 && letters > 0) return false;
    Py_ssize_t length = end - body;
    bool gibberish = rare >= 3 && rare * 5 >= pairs;
    if (lower && upper && digit) return alnum * 10 <= humps * 27 || gibberish;
    if (lower && upper) return length >= 20 && (alnum * 10 < humps * 26 || gibberish);
    if (digit) return length >= 24 && (alnum * 2 <= humps * 7 || gibberish);
    return rare >= 5 && !pairs_read(pairs, rare);
}

// The Base64 after ";base64," of a data: URI whose media is an image, a
// sound, a video or a font: content, not a credential.
bool Scanner::media_data(Py_ssize_t i) const {
    if (i < 8 || !equals_ignoring_case(i - 8, i, ";base64,")) return false;
    Py_ssize_t type = i - 8, limit = std::max<Py_ssize_t>(0, i - 8 - 128);
    while (type > limit && s_[type - 1] != ':' && !is_space(s_[type - 1])) --type;
    if (type < 5 || s_[type - 1] != ':' || !equals_ignoring_case(type - 5, type - 1, "data")) return false;
    for (const char *media : {"image/", "audio/", "video/", "font/"})
        if (starts_with_ignoring_case(type, media)) return true;
    return false;
}

// An OpenSSH public key's blob after its type (ssh-ed25519 AAAAC3Nz...,
// ecdsa-sha2-nistp256 AAAAE2Vj...): the blob opens with that type's name,
// length first, so it is told from a secret by encoding the name. Without
// its type before it (a public key file's lines between its BEGIN and END),
// the name it opens with is read from it.
bool Scanner::public_key_blob(Py_ssize_t i, Py_ssize_t end) const {
    if (!starts_with(i, "AAAA")) return false;
    if (end - i >= 16) {
        char chars[40];
        Py_ssize_t size = std::min<Py_ssize_t>(40, (end - i) / 4 * 4);
        for (Py_ssize_t k = 0; k < size; ++k) {
            Py_UCS4 c = s_[i + k];
            chars[k] = c == '+' ? '-' : c == '/' ? '_' : c < 128 ? (char)c : '!';
        }
        uint8_t bytes[kvl::b64_decoded_capacity(40)];
        if (std::optional<size_t> got = kvl::b64url_decode(chars, (size_t)size, bytes); got && *got > 8) {
            size_t length = (size_t)bytes[2] << 8 | bytes[3];
            std::string type(reinterpret_cast<const char *>(bytes + 4), std::min(*got - 4, length));
            if (bytes[0] == 0 && bytes[1] == 0 && length >= 7 && length <= 64 &&
                (type.starts_with("ssh-") || type.starts_with("ecdsa-sha2-") || type.starts_with("sk-")))
                return true;
        }
    }
    if (!is_blank(s_[i - 1])) return false;
    Py_ssize_t name = i - 1, limit = std::max<Py_ssize_t>(0, i - 1 - 64);
    while (name > limit && (is_alnum(s_[name - 1]) || s_[name - 1] == '-' || s_[name - 1] == '.' || s_[name - 1] == '@'))
        --name;
    Py_ssize_t size = i - 1 - name;
    if (size < 3 || (name > 0 && !is_space(s_[name - 1]) && !is_quote(s_[name - 1]) && s_[name - 1] != ',')) return false;
    std::string blob = {0, 0, 0, (char)size};
    for (Py_ssize_t k = name; k < i - 1; ++k) blob += (char)s_[k];
    std::string encoded(kvl::b64_encoded_length(blob.size()), '\0');
    kvl::b64url_encode(reinterpret_cast<const uint8_t *>(blob.data()), blob.size(), encoded.data());
    Py_ssize_t whole = (Py_ssize_t)blob.size() / 3 * 4;  // characters the name decides alone
    if (end - i < whole) return false;
    for (Py_ssize_t k = 0; k < whole; ++k) {
        char c = encoded[k] == '-' ? '+' : encoded[k] == '_' ? '/' : encoded[k];
        if (s_[i + k] != (Py_UCS4)(unsigned char)c) return false;
    }
    return true;
}

namespace {

// Base64 material between the "/" of a run: a part that is not made of
// words, or a short piece of it (4JY) after one.
bool is_base64_part_char(Py_UCS4 c) { return is_alnum(c) || c == '+' || c == '='; }

}  // namespace

// Judges the run of token characters that begins at i once, and pends the
// spans of what in it is a credential.
// Base64 of a secret's length that a "/" makes look like a path (its
// caller has seen letters of both cases): no part between the slashes reads
// as a word or a word and a number, as a path's parts do (Users/Dev2/Docs).
// Parts of three characters or fewer say nothing either way.
bool Scanner::base64_not_path(Py_ssize_t begin, Py_ssize_t end) const {
    if (end - begin < MIN_BASE64_SECRET || run(begin, end, [](Py_UCS4 c) { return is_alnum(c) || c == '+' || c == '/'; }) != end)
        return false;
    for (Py_ssize_t a = begin; a < end;) {
        Py_ssize_t b = run(a, end, [](Py_UCS4 c) { return c != '/'; });
        Py_ssize_t piece = run(a, b, is_alnum);
        if (b - a > 3 && opening_words_end(a, piece) >= piece) return false;
        a = b + 1;
    }
    return true;
}

void Scanner::judge_token_run(Py_ssize_t i) {
    Py_ssize_t end = i, first_dot = -1;
    bool slash = false, lower = false, upper = false;
    while (end < n_) {
        Py_UCS4 c = s_[end];
        if (c == '=') {
            // "=" closes Base64 at the end of a run; anywhere else it separates.
            Py_ssize_t pad = run(end, [](Py_UCS4 x) { return x == '='; });
            if (!is_token_char(s_[pad])) end = pad;
            break;
        }
        if (c == '%') {
            if (!is_hex(s_[end + 1]) || !is_hex(s_[end + 2])) break;
            end += 3;
            continue;
        }
        if (!is_token_char(c)) break;
        slash |= c == '/';
        if (c == '.' && first_dot < 0) first_dot = end;
        lower |= is_lower(c);
        upper |= is_upper(c);
        ++end;
    }
    judged_to_ = end;
    if (public_jwk_member(i) || named_public(i)) public_to_ = end;  // no token starts inside it either
    if (media_data(i) || public_key_blob(i, end) || i < public_to_ || public_address(i, end) || named_digest(i) ||
        cache_key(i, end) || encoded_public_block(i))
        return;
    Py_ssize_t last = end;
    while (last > i && s_[last - 1] == '.') --last;  // a sentence's full stop
    if (last - i < MIN_RUN) return;
    bool dot = first_dot >= 0 && first_dot < last;
    std::vector<Span> found;
    Py_ssize_t from = run(i, [](Py_UCS4 c) { return c == '/'; });
    if (slash && !dot && lower && upper && (token_shaped(from, last) || base64_not_path(from, last))) {
        // Base64 with "/" in it, as one.
        found.push_back({from, last});
    } else if (slash) {
        // Paths and URLs, part by part; parts of Base64 material next to
        // each other (after a dotted prefix: svc.Ab3/x+Y9/...) as one.
        std::vector<Span> group;
        auto close_group = [&]() {
            if (group.size() >= 2 && token_shaped(group.front().start, group.back().end)) {
                found.push_back({group.front().start, group.back().end});
            } else {
                for (const Span &part : group)
                    if (token_shaped(part.start, part.end)) found.push_back(part);
            }
            group.clear();
        };
        for (Py_ssize_t a = from; a < last;) {
            Py_ssize_t b = a;
            while (b < last && s_[b] != '/') ++b;
            Py_ssize_t trimmed = b;
            while (trimmed > a && s_[trimmed - 1] == '.') --trimmed;
            // The part's Base64 material: letters, digits, "+" and "=" to
            // its end, the whole part when it continues a group.
            Py_ssize_t material = trimmed;
            while (material > a && is_base64_part_char(s_[material - 1])) --material;
            bool base64 = material < trimmed && (group.empty() || material == a);
            bool random = base64 && trimmed - material >= 5 && opening_words_end(material, trimmed) < trimmed;
            bool fragment = !group.empty() && base64 && trimmed - a <= 4 &&
                            run(a, trimmed, [](Py_UCS4 c) { return is_lower(c); }) < trimmed;
            if (!random && !fragment) close_group();
            if (random || fragment) group.push_back({a, trimmed});
            else if (token_shaped(a, trimmed)) found.push_back({a, trimmed});
            a = b + 1;
        }
        close_group();
    } else if (token_shaped(i, last)) {
        found.push_back({i, last});
    }
    if (found.empty()) return;
    // A run that a token follows after ":" (an id, a service's prefix:
    // id:secret, svc:Ab3...) goes with it, unless it is a URL's user.
    if (found.front().start == i && s_[i - 1] == ':' && i >= 2 && is_token_char(s_[i - 2]) && s_[i - 2] != '/') {
        auto joined = [](Py_UCS4 c) { return (is_token_char(c) && c != '/') || c == ':'; };
        Py_ssize_t p = i - 1, limit = std::max<Py_ssize_t>(0, i - 1 - 64);
        while (p > limit && joined(s_[p - 1])) --p;
        if (p == 0 || !(joined(s_[p - 1]) || s_[p - 1] == '/')) found.front().start = p;
    }
    auto at = pending_.begin();
    for (const Span &span : found) {
        while (at != pending_.end() && at->start < span.start) ++at;
        at = pending_.insert(at, span) + 1;
    }
}

}  // namespace kvl::hooks::redaction
