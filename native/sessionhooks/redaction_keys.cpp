// Private keys in the forms they are pasted in: PEM blocks, PuTTY key files,
// PEM blocks in Base64 (kubeconfig's client-key-data), the private members
// of a JSON Web Key, and key material that is no text after a name that
// says what it is: bytes written as numbers, a wallet's mnemonic phrase,
// the Base32 seed of one-time passwords.
// The whole key goes, to the end of the text when it was cut. (age secret
// keys are token-shaped and go with the token rule.) The PEM blocks of
// certificates and public keys are public and stay.
#include "sessionhooks/redaction.hpp"

#include <algorithm>
#include <cstring>

namespace kvl::hooks::redaction {

namespace {

bool is_base64(Py_UCS4 c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }
bool is_base64url(Py_UCS4 c) { return is_alnum(c) || c == '-' || c == '_'; }

// "-----BEGIN" written in Base64: an encoded PEM block starts so.
constexpr const char *ENCODED_BEGIN = "LS0tLS1CRUdJTi";
// "-----BEGIN CERTIFICAT" and "-----BEGIN PUBLIC KEY" in Base64.
constexpr const char *ENCODED_CERTIFICATE = "LS0tLS1CRUdJTiBDRVJUSUZJQ0FU";
constexpr const char *ENCODED_PUBLIC_KEY = "LS0tLS1CRUdJTiBQVUJMSUMgS0VZ";
// The header fields of a PuTTY key file.
// What names a wallet's mnemonic phrase (the last word of a name).
const char *const PHRASE_NAMES[] = {"mnemonic", "phrase", "words"};
// Words before "phrase" or "words" that make them a mnemonic's names.
const char *const PHRASE_KINDS[] = {"seed", "recovery", "secret", "backup", "wallet", "mnemonic"};
// Names of files that hold a private key or a wallet's key as they are
// (id_ed25519, solana's id.json, validator-keypair.json, secret.key).
const char *const KEY_FILE_NAMES[] = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_ecdsa_sk", "id_ed25519_sk",
                                      "identity", "id.json"};
const char *const KEY_FILE_ENDINGS[] = {"keypair.json", ".key", "privatekey", "private_key", "private.key", "secret.bin",
                                        "seed.bin", "key.bin", "key.hex", "wallet.json", ".keystore"};
// What is read after a key file's name for its contents.
constexpr Py_ssize_t KEY_FILE_REACH = 4096;
// Bytes of a key written with no name: as many as an Ed25519 seed or
// secret key has.
constexpr int SEED_BYTES = 32, SECRET_KEY_BYTES = 64;
// The words of wallets' mnemonic phrases, sorted.
const char *const MNEMONIC_WORDS[] = {
#include "mnemonic_words.inc"
};
// A phrase of them with no name: 12 words or more, in a run. Their longest
// word has 11 characters (decomposed hangul).
constexpr Py_ssize_t MNEMONIC_WORD_CHARS = 11;
constexpr int UNNAMED_PHRASE_WORDS = 12;
// How far after a JSON Web Key's "kty" its members are read.
constexpr Py_ssize_t JWK_REACH = 4096;
// Bech32 addresses of public keys: an age recipient, a Nostr public key,
// a Bitcoin address (its witness program: a key's hash or a key), with the
// lengths of their data.
struct PublicAddress {
    const char *prefix;
    Py_ssize_t shortest, longest;
};
constexpr PublicAddress PUBLIC_ADDRESSES[] = {{"age1", 58, 58}, {"npub1", 58, 58}, {"bc1q", 38, 58}, {"bc1p", 58, 58},
                                              {"tb1q", 38, 58}, {"tb1p", 58, 58}};
// Bytes of a key: 16 or more.
constexpr int KEY_BYTES = 16;
// A mnemonic phrase: 12 words or more.
constexpr int PHRASE_WORDS = 12;
// What names the shared seed of one-time passwords: a kind (TOTP, 2FA,
// authenticator), then what of it (secret, seed, key); or "seed" alone.
const char *const OTP_KINDS[] = {"totp", "hotp", "otp", "2fa", "mfa", "authenticator", "two-factor", "2-factor", "setup"};
const char *const OTP_PARTS[] = {"secret", "seed", "key"};
// Its seed: 16 Base32 characters or more (80 bits), in one run or in groups
// of four; no more than 128 (read no further).
constexpr Py_ssize_t SEED_CHARS = 16, MAX_SEED_CHARS = 128;
bool is_base32_upper(Py_UCS4 c) { return is_upper(c) || (c >= '2' && c <= '7'); }
bool is_base32_lower(Py_UCS4 c) { return is_lower(c) || (c >= '2' && c <= '7'); }
const char *const PUTTY_FIELDS[] = {"encryption",     "comment",       "public-lines",       "private-lines",
                                    "private-mac",    "private-hash",  "key-derivation",     "argon2-memory",
                                    "argon2-passes",  "argon2-parallelism", "argon2-salt"};

}  // namespace

// -----BEGIN ... PRIVATE KEY----- (PKCS#1, PKCS#8, OpenSSH, PGP blocks) to
// its END line, or to the end of the text when the block was cut.
Py_ssize_t Scanner::pem_block(Py_ssize_t i) {
    if (!starts_with(i, "-----BEGIN ")) return -1;
    Py_ssize_t header = i + 11, header_end = header;
    while (header_end < n_ && s_[header_end] != '\n' && !starts_with(header_end, "-----")) ++header_end;
    if (header_end >= n_ || s_[header_end] == '\n') return -1;
    auto header_has = [&](const char *word) {
        for (Py_ssize_t k = header; k + (Py_ssize_t)std::strlen(word) <= header_end; ++k)
            if (starts_with(k, word)) return true;
        return false;
    };
    if (!header_has("PRIVATE KEY")) {
        // A certificate, a public key, a signature: public, and its body
        // (Base64 lines, also in JSON's "\n") is passed over whole.
        bool public_block = false;
        for (const char *kind : {"CERTIFICATE", "PUBLIC KEY", "SIGNATURE", "X509 CRL", "PKCS7"})
            public_block |= header_has(kind);
        if (!public_block || header_has("SECRET")) return -1;
        Py_ssize_t end = header_end + 5;
        for (;;) {
            Py_ssize_t line = end;
            while (line < n_ && (s_[line] == '\n' || s_[line] == '\r' || (s_[line] == '\\' && (s_[line + 1] == 'n' || s_[line + 1] == 'r'))))
                line += s_[line] == '\\' ? 2 : 1;
            Py_ssize_t body_end = run(blanks(line), is_base64);
            if (body_end == blanks(line)) break;
            end = body_end;
        }
        return end;
    }
    // Code that names the header ("-----BEGIN PRIVATE KEY-----" in a string)
    // holds no key: a body (or the end of a cut text) follows a key's header.
    Py_ssize_t body = header_end + 5;
    while (body < n_ && (is_space(s_[body]) || (s_[body] == '\\' && (s_[body + 1] == 'n' || s_[body + 1] == 'r'))))
        body += s_[body] == '\\' ? 2 : 1;
    if (body < n_ && !is_base64(s_[body]) && s_[body] != '-') return -1;
    Py_ssize_t end = n_;
    for (Py_ssize_t k = header_end + 5; k < n_; ++k) {
        if (s_[k] != '-' || !starts_with(k, "-----END ")) continue;
        Py_ssize_t close = k + 9;
        while (close < n_ && s_[close] != '\n' && !starts_with(close, "-----")) ++close;
        end = close < n_ && s_[close] != '\n' ? close + 5 : close;
        break;
    }
    record({i, end});
    return end;
}

// A PuTTY key file, from its "PuTTY-User-Key-File-N:" line through the
// "Private-MAC:" line: header lines ("Name: value") and Base64 lines.
Py_ssize_t Scanner::putty_key_file(Py_ssize_t i) {
    if (!starts_with(i, "PuTTY-User-Key-File-")) return -1;
    Py_ssize_t k = run(i + 20, is_digit);
    if (k == i + 20 || s_[k] != ':') return -1;
    Py_ssize_t end = end_of_line(k);
    bool fields = false;  // a mention of the format in prose has none
    while (end < n_) {
        Py_ssize_t line = end + (s_[end] == '\r' && s_[end + 1] == '\n' ? 2 : 1);
        Py_ssize_t body = blanks(line);
        Py_ssize_t name_end = run(body, [](Py_UCS4 c) { return is_alnum(c) || c == '-'; });
        bool header = false;
        if (s_[name_end] == ':')
            for (const char *field : PUTTY_FIELDS) header |= equals_ignoring_case(body, name_end, field);
        Py_ssize_t line_end = header ? end_of_line(name_end) : run(body, is_base64);
        if (!header && (line_end == body || (line_end < n_ && s_[line_end] != '\n' && s_[line_end] != '\r'))) break;
        end = line_end;
        fields |= header;
        if (header && (equals_ignoring_case(body, name_end, "private-mac") ||
                       equals_ignoring_case(body, name_end, "private-hash")))
            break;
    }
    if (!fields) return -1;
    record({i, end});
    return end;
}

bool Scanner::encoded_public_block(Py_ssize_t i) const {
    return starts_with(i, ENCODED_CERTIFICATE) || starts_with(i, ENCODED_PUBLIC_KEY);
}

// A PEM block in Base64, with the lines it was wrapped onto.
Py_ssize_t Scanner::encoded_pem_block(Py_ssize_t i) {
    if (!starts_with(i, ENCODED_BEGIN)) return -1;
    // A certificate or a public key is public (ca.crt: of a secret holds
    // one beside the pair's key): no token starts inside it either.
    bool public_block = encoded_public_block(i);
    Py_ssize_t end = run(i, is_base64);
    while (end < n_ && (s_[end] == '\n' || s_[end] == '\r')) {
        Py_ssize_t line = run(end, [](Py_UCS4 c) { return c == '\n' || c == '\r'; });
        Py_ssize_t body = blanks(line);
        Py_ssize_t line_end = run(body, is_base64);
        // A continuation is Base64 alone on its line.
        if (line_end - body < 16 || (line_end < n_ && !is_space(s_[line_end]))) break;
        end = line_end;
    }
    if (public_block) {
        public_to_ = end;
        return -1;
    }
    record({i, end});
    return end;
}

// The private members of a JSON Web Key ("d", "p", "q", "dp", "dq", "qi" of
// RSA and EC keys, "k" of a symmetric key): their Base64url values. Where
// its "kty" stands is noted, for its public members.
Py_ssize_t Scanner::jwk_private_member(Py_ssize_t i) {
    Py_ssize_t name = i + 1, name_end = run(name, is_lower);
    if (equals_ignoring_case(name, name_end, "kty") && s_[name_end] == '"') key_type_at_ = i;
    if (name_end - name > 2 || s_[name_end] != '"') return -1;
    bool private_member = false;
    for (const char *member : {"d", "p", "q", "dp", "dq", "qi", "k"})
        private_member |= equals_ignoring_case(name, name_end, member) && s_[name] == (Py_UCS4)member[0];
    if (!private_member) return -1;
    Py_ssize_t k = blanks(name_end + 1);
    if (s_[k] != ':') return -1;
    Py_ssize_t open = blanks(k + 1);
    if (s_[open] != '"') return -1;
    Py_ssize_t close = run(open + 1, is_base64url);
    if (s_[close] != '"' || close - open - 1 < 20) return -1;
    key_private_at_ = i;
    record({open + 1, close});
    return close;
}

// The value at i of a JSON Web Key's public member ("n", "e" of RSA, "x",
// "y" of EC and OKP keys, thumbprints), in the key whose "kty" was read
// shortly before: public, random as it is. A private key's go with it.
bool Scanner::public_jwk_member(Py_ssize_t i) const {
    if (key_type_at_ < 0 || i - key_type_at_ > JWK_REACH || key_private_at_ > key_type_at_ || s_[i - 1] != '"')
        return false;
    Py_ssize_t k = i - 2;
    while (k > 0 && is_blank(s_[k])) --k;
    if (s_[k] != ':') return false;
    --k;
    while (k > 0 && is_blank(s_[k])) --k;
    if (s_[k] != '"') return false;
    Py_ssize_t name_end = k, name = k;
    while (name > 0 && (is_alnum(s_[name - 1]) || s_[name - 1] == '#')) --name;
    if (s_[name - 1] != '"') return false;
    for (const char *member : {"n", "e", "x", "y", "x5t", "x5t#s256", "kid"})
        if (equals_ignoring_case(name, name_end, member) && (name_end - name > 1 || is_lower(s_[name]))) return true;
    return false;
}

// A public key or address in Bech32 (age1..., npub1..., bc1q...).
bool Scanner::public_address(Py_ssize_t i, Py_ssize_t end) const {
    auto bech32 = [](Py_UCS4 c) { return (is_lower(c) || is_digit(c)) && c != '1' && c != 'b' && c != 'i' && c != 'o'; };
    for (const PublicAddress &address : PUBLIC_ADDRESSES) {
        Py_ssize_t data = i + (Py_ssize_t)std::strlen(address.prefix);
        if (starts_with(i, address.prefix) && end - data >= address.shortest && end - data <= address.longest &&
            run(data, end, bech32) == end)
            return true;
    }
    return false;
}

// A path at i (a word of the text) whose file holds a key: what follows it
// for a while is that file's contents (cat ~/.config/solana/id.json).
void Scanner::note_key_file(Py_ssize_t i) {
    Py_ssize_t end = run(i, std::min(n_, i + 256), [](Py_UCS4 c) { return c && !is_space(c) && !is_quote(c) && c != ')'; });
    while (end > i && (s_[end - 1] == '.' || s_[end - 1] == ',' || s_[end - 1] == ':' || s_[end - 1] == '`')) --end;
    Py_ssize_t name = end;
    while (name > i && s_[name - 1] != '/') --name;
    bool key_file = false;
    // A key file's name, also with an ending of its own (id_ed25519.raw), but
    // not the public half beside it (id_ed25519.pub).
    bool public_half = end - name > 4 && equals_ignoring_case(end - 4, end, ".pub");
    for (const char *file : KEY_FILE_NAMES) {
        Py_ssize_t size = (Py_ssize_t)std::strlen(file);
        key_file |= equals_ignoring_case(name, end, file) ||
                    (!public_half && end - name > size + 1 && s_[name + size] == '.' &&
                     equals_ignoring_case(name, name + size, file));
    }
    for (const char *ending : KEY_FILE_ENDINGS) {
        Py_ssize_t size = (Py_ssize_t)std::strlen(ending);
        key_file |= end - name >= size && equals_ignoring_case(end - size, end, ending);
    }
    if (key_file) key_file_until_ = end + KEY_FILE_REACH;
}

// A key's bytes at i, named by nothing but where they stand: after a key
// file's name, a list of 16 numbers or more (the file's JSON) or a line of
// hexadecimal pairs (a dump of it); anywhere, a list of as many numbers
// 0-255 as an Ed25519 key has, falling as random bytes do. Its end, or -1.
Py_ssize_t Scanner::key_bytes(Py_ssize_t i) {
    bool in_file = i < key_file_until_;
    if (s_[i] != '[' && s_[i] != '{') {
        if (!in_file || !is_hex(s_[i]) || !word_starts(i)) return -1;
        Py_ssize_t end = byte_list(i);
        if (end < 0 && i == blanks(line_)) end = hex_lines(i);
        if (end > i) record({i, end});
        return end;
    }
    if (in_file) {
        Py_ssize_t end = byte_list(i);
        if (end > i) record({i, end});
        return end;
    }
    int count = 0, high = 0;
    bool ascending = true;
    int last = -1;
    Py_ssize_t k = run(i + 1, is_space);
    for (; count <= SECRET_KEY_BYTES; ++count) {
        int value = 0;
        Py_ssize_t end = byte_number(k, false, &value);
        if (end < 0) return -1;
        high += value > 127;
        ascending &= value >= last;
        last = value;
        k = blanks(end);
        if (s_[k] != ',') {
            ++count;
            break;
        }
        k = run(k + 1, is_space);
    }
    Py_UCS4 closer = s_[i] == '[' ? ']' : '}';
    if ((count != SEED_BYTES && count != SECRET_KEY_BYTES) || s_[k] != closer || ascending || high * 5 < count)
        return -1;
    record({i, k + 1});
    return k + 1;
}

// Lines of nothing but hexadecimal digits from i (a line's start) on, as a
// plain dump of a key file writes them (xxd -p: 60 a line, the last one
// shorter), 32 digits or more in all. Their end, or -1.
Py_ssize_t Scanner::hex_lines(Py_ssize_t i) const {
    Py_ssize_t k = i, end = -1, digits = 0;
    for (;;) {
        Py_ssize_t line_end = run(k, std::min(n_, k + 256), is_hex);
        if (line_end - k < 2 || (line_end < n_ && s_[line_end] != '\n' && s_[line_end] != '\r')) break;
        digits += line_end - k;
        end = line_end;
        k = line_end + (s_[line_end] == '\r' && s_[line_end + 1] == '\n' ? 2 : 1);
        if (line_end >= n_) break;
    }
    return digits >= 32 ? end : -1;
}

// A byte written as a number at k: 0 to 255, or 0x and one or two
// hexadecimal digits when `hex` (0x8f), perhaps with a type's suffix (7u8,
// 0x8f_u8, 12U). Its end and value, or -1.
Py_ssize_t Scanner::byte_number(Py_ssize_t k, bool hex, int *value) const {
    Py_ssize_t end;
    int number = 0;
    if (hex && s_[k] == '0' && (s_[k + 1] == 'x' || s_[k + 1] == 'X')) {
        end = run(k + 2, std::min(n_, k + 5), is_hex);
        if (end == k + 2 || end > k + 4) return -1;
    } else {
        end = run(k, std::min(n_, k + 4), is_digit);
        if (end == k || end > k + 3) return -1;
        for (Py_ssize_t x = k; x < end; ++x) number = number * 10 + (int)(s_[x] - '0');
        if (number > 255) return -1;
    }
    Py_ssize_t suffix = s_[end] == '_' ? end + 1 : end;
    if ((s_[suffix] == 'u' || s_[suffix] == 'i') && s_[suffix + 1] == '8') end = suffix + 2;
    else if (s_[end] == 'u' || s_[end] == 'U') end += 1;
    if (is_word(s_[end])) return -1;
    if (value) *value = number;
    return end;
}

// Bytes written as numbers from v on, after a key's name: a list of 16 or
// more numbers of 0 to 255 ([23, 145, ...], bytes([0x8f, ...]), new
// Uint8Array([...]), {0x12, 0x34, ...} of C), or of two hexadecimal digits
// apart by blanks or colons (4f 2a 9c ..., 4f:2a:9c:...). Its end, or -1.
Py_ssize_t Scanner::byte_list(Py_ssize_t v) {
    // Hexadecimal pairs from v on, or the call or type that makes the bytes
    // (bytes(, new Uint8Array(, []byte) and the bracket that opens them.
    bool hex_pairs = run(v, std::min(n_, v + 3), is_hex) == v + 2 && (s_[v + 2] == ' ' || s_[v + 2] == ':');
    // Or numbers with no bracket, one after a comma (0x8f, 0x12, ...).
    Py_ssize_t first_end = hex_pairs ? -1 : byte_number(v, true, nullptr);
    bool bare = first_end > v && s_[blanks(first_end)] == ',';
    Py_ssize_t open = -1;
    for (Py_ssize_t k = v, limit = std::min(n_, v + 48); !hex_pairs && !bare && open < 0; ++k) {
        if (k >= limit) return -1;
        if ((s_[k] == '[' || s_[k] == '{' || s_[k] == '(') && is_digit(s_[blanks(k + 1)])) open = k;
        else if (!(is_word(s_[k]) || is_blank(s_[k]) || s_[k] == '.' || s_[k] == ':' || s_[k] == '<' || s_[k] == '>' ||
                   s_[k] == '[' || s_[k] == ']' || s_[k] == '(' || s_[k] == '!'))
            return -1;
    }
    Py_ssize_t x = hex_pairs || bare ? v : blanks(open + 1);
    int count = 0;
    Py_ssize_t last_end = -1;
    for (; count < 4096; ++count) {
        Py_ssize_t number = x, number_end;
        if (hex_pairs) {
            number_end = run(number, std::min(n_, number + 3), is_hex);
            if (number_end - number != 2 || is_word(s_[number_end])) break;
        } else if ((number_end = byte_number(number, true, nullptr)) < 0) {
            break;
        }
        last_end = number_end;
        x = number_end;
        if (hex_pairs) {
            Py_UCS4 apart = s_[x];
            if (apart != ' ' && apart != ':') {
                ++count;
                break;
            }
            ++x;
        } else {
            x = blanks(x);
            if (s_[x] != ',') {
                ++count;
                break;
            }
            x = run(x + 1, is_space);
        }
    }
    if (count < KEY_BYTES) return -1;
    if (hex_pairs || bare) return last_end;
    Py_ssize_t close = blanks(x);
    Py_UCS4 closer = s_[open] == '[' ? ']' : s_[open] == '{' ? '}' : ')';
    return s_[close] == closer ? close + 1 : last_end;
}

// A wallet's mnemonic phrase after the name of one (mnemonic, seed phrase,
// recovery words): 12 or more small words, whatever joins the name to them.
Py_ssize_t Scanner::mnemonic_phrase(Py_ssize_t i) {
    // The name's last word, and the word before it (in the name, or before a blank).
    if (i < phrase_to_) return -1;
    Py_ssize_t name_end = run(i, std::min(n_, i + 48), [](Py_UCS4 c) { return is_letter(c) || c == '_' || c == '-'; });
    phrase_to_ = name_end;
    Py_ssize_t last = last_word_of(s_, i, name_end);
    bool named = false;
    for (const char *name : PHRASE_NAMES) named |= equals_ignoring_case(last, name_end, name);
    if (!named) return -1;
    if (!equals_ignoring_case(last, name_end, "mnemonic")) {
        // "phrase" and "words" name one after a kind (seed phrase, RECOVERY_WORDS).
        Py_ssize_t kind_end = last - 1;
        if (kind_end < 1 || !(is_blank(s_[kind_end]) || s_[kind_end] == '_' || s_[kind_end] == '-')) return -1;
        Py_ssize_t kind = kind_end;
        while (kind > 0 && is_letter(s_[kind - 1])) --kind;
        bool kind_named = false;
        for (const char *word : PHRASE_KINDS) kind_named |= equals_ignoring_case(kind, kind_end, word);
        if (!kind_named) return -1;
    }
    // What joins the name to the words: marks, quotes, "is".
    Py_ssize_t k = name_end, limit = std::min(n_, name_end + 24);
    while (k < limit && !is_lower(s_[k])) {
        if (is_upper(s_[k]) || is_digit(s_[k])) return -1;
        ++k;
    }
    if (starts_with(k, "is ") || starts_with(k, "was ") || starts_with(k, "are ")) k = blanks(run(k, is_lower));
    Py_ssize_t first = k, last_end = -1;
    int words = 0;
    for (; words < 64; ++words) {
        Py_ssize_t word_end = run(k, std::min(n_, k + 9), is_lower);
        if (word_end - k < 3 || word_end - k > 8 || is_word(s_[word_end])) break;
        last_end = word_end;
        k = word_end;
        if (s_[k] == ',') ++k;
        if (!is_space(s_[k])) {
            ++words;
            break;
        }
        k = run(k, is_space);
    }
    if (words < PHRASE_WORDS) return -1;
    record({first, last_end});
    return last_end;
}

// Whether the word [begin, end) is a word of mnemonic phrases, in any
// language's list: small letters (accented ones too, composed or not), kana,
// hangul, a Chinese character. Words of Latin letters have 3 or more.
bool Scanner::mnemonic_word(Py_ssize_t begin, Py_ssize_t end) const {
    if (end - begin < 1 || end - begin > MNEMONIC_WORD_CHARS || (end - begin < 3 && s_[begin] < 0x2E80)) return false;
    char word[4 * MNEMONIC_WORD_CHARS + 1] = {};
    int size = 0;
    for (Py_ssize_t k = begin; k < end; ++k) {
        Py_UCS4 c = s_[k];
        if (c < 0x80) {
            word[size++] = (char)c;
        } else if (c < 0x800) {
            word[size++] = (char)(0xC0 | (c >> 6));
            word[size++] = (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            word[size++] = (char)(0xE0 | (c >> 12));
            word[size++] = (char)(0x80 | ((c >> 6) & 0x3F));
            word[size++] = (char)(0x80 | (c & 0x3F));
        } else {
            return false;
        }
    }
    return std::binary_search(std::begin(MNEMONIC_WORDS), std::end(MNEMONIC_WORDS), word,
                              [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
}

// Where a word of a mnemonic phrase ends: small letters of any script and
// the marks written inside them (accents, the voicing marks of kana).
Py_ssize_t Scanner::mnemonic_word_end(Py_ssize_t k) const {
    auto inside = [](Py_UCS4 c) {
        return c == 0x3099 || c == 0x309A || (c >= 0x300 && is_mark(c)) ||
               (is_word(c) && c != '_' && !is_digit(c) && !is_upper(c) && !(c >= 0x80 && Py_UNICODE_ISUPPER(c)));
    };
    return run(k, std::min(n_, k + MNEMONIC_WORD_CHARS + 1), inside);
}

// What stands between the words of a phrase: blanks, line breaks, commas,
// a table's bars, and each word's number (12. or 3) or | 3 |).
Py_ssize_t Scanner::mnemonic_gap(Py_ssize_t k) const {
    auto apart = [](Py_UCS4 c) { return is_space(c) || c == ',' || c == '|' || c == 0x3001 || c == 0xFF0C; };
    Py_ssize_t limit = std::min(n_, k + 16);
    k = run(k, limit, apart);
    Py_ssize_t number_end = run(k, std::min(n_, k + 3), is_digit);
    if (number_end > k && (s_[number_end] == '.' || s_[number_end] == ')' || s_[number_end] == ':' || apart(s_[number_end])))
        k = run(number_end + (apart(s_[number_end]) ? 0 : 1), limit, apart);
    return k;
}

// A mnemonic phrase named by nothing but its words: twelve or more words
// of a list in a run, apart by white space or commas, each perhaps after
// its number (1. abandon 2. ability, one a line, a table's rows). Each run
// is read once.
Py_ssize_t Scanner::mnemonic_run(Py_ssize_t i) {
    if (i < mnemonic_to_) return -1;
    Py_ssize_t k = i, first = -1, last_word = -1, last_end = -1;
    int words = 0, repeats = 0;
    for (;;) {
        Py_ssize_t word = first < 0 ? mnemonic_gap(k) : k;
        Py_ssize_t word_end = mnemonic_word_end(word);
        if (is_word(s_[word_end]) || !mnemonic_word(word, word_end)) break;
        // A word said again and again (long long long) is no phrase's; a
        // phrase may hold a word twice in a row.
        bool again = first >= 0 && word_end - word == last_end - last_word;
        for (Py_ssize_t x = 0; again && x < word_end - word; ++x) again = s_[word + x] == s_[last_word + x];
        repeats = again ? repeats + 1 : 0;
        if (repeats > 1) break;
        last_word = word;
        if (first < 0) first = word;
        last_end = word_end;
        ++words;
        k = mnemonic_gap(word_end);
        if (k == word_end) break;
    }
    mnemonic_to_ = std::max(k, i + 1);
    if (words < UNNAMED_PHRASE_WORDS) return -1;
    record({first, last_end});
    return last_end;
}

// The seed of one-time passwords after a name of one (TOTP secret, 2FA
// seed, authenticator key, setup key), a few words on (my 2fa seed for
// GitHub is ...): a Base32 run, or its groups of four as apps print them.
Py_ssize_t Scanner::otp_seed(Py_ssize_t i) {
    auto name_part = [](Py_UCS4 c) { return is_alnum(c) || c == '-'; };
    Py_ssize_t word_end = run(i, std::min(n_, i + 16), name_part), name_end = word_end;
    bool kind = false;
    for (const char *word : OTP_KINDS) kind |= equals_ignoring_case(i, word_end, word);
    if (!kind && !equals_ignoring_case(i, word_end, "seed")) return -1;
    if (kind) {
        Py_ssize_t part = s_[word_end] == '_' || s_[word_end] == '-' ? word_end + 1 : blanks(word_end);
        Py_ssize_t part_end = run(part, std::min(n_, part + 8), is_letter);
        bool named = false;
        for (const char *word : OTP_PARTS) named |= equals_ignoring_case(part, part_end, word);
        if (named) name_end = part_end;
        else if (equals_ignoring_case(i, word_end, "setup")) return -1;
    }
    // Up to four words (is, for the mail is) and marks to the seed, on the line.
    int words = 0;
    for (Py_ssize_t k = name_end, limit = std::min(n_, name_end + 48); k < limit;) {
        Py_UCS4 c = s_[k];
        if (c == '\n' || c == '\r') return -1;
        if (!is_alnum(c)) {
            ++k;
            continue;
        }
        Py_ssize_t end = base32_seed(k);
        if (end > k) {
            record({k, end});
            return end;
        }
        Py_ssize_t next = run(k, is_word);
        if (next - k > 12 || ++words > 4) return -1;
        k = next;
    }
    return -1;
}

// A seed with no name, as apps print it for manual entry: 16 Base32
// characters or more of one case in groups of one size (four to eight),
// apart by single blanks (the last group may be shorter), some holding
// digits as random ones do (one group in capitals, two in small letters),
// or none when their letters fall as no words' do. Each run is read once.
Py_ssize_t Scanner::grouped_seed(Py_ssize_t i) {
    if (i < seed_to_) return -1;
    bool upper = is_upper(s_[i]) || (is_digit(s_[i]) && is_upper(s_[run(i, is_digit)]));
    auto in_seed = [upper](Py_UCS4 c) { return upper ? is_base32_upper(c) : is_base32_lower(c); };
    // One run of it, of a seed's length, with digits of Base32 alone.
    Py_ssize_t whole = run(i, std::min(n_, i + MAX_SEED_CHARS + 1), in_seed);
    if (whole - i >= SEED_CHARS && whole - i <= MAX_SEED_CHARS && !is_word(s_[whole])) {
        seed_to_ = whole;
        // Not a host's name (....onion) nor an alphabet or a number.
        if (s_[whole] == '.' && is_letter(s_[whole + 1])) return -1;
        if (!random_base32(i, whole, true)) return -1;
        record({i, whole});
        return whole;
    }
    Py_ssize_t k = i, end = i, size = run(i, std::min(n_, i + 9), in_seed) - i;
    if (size < 4 || size > 8) return -1;
    int groups = 0, with_digits = 0;
    for (; groups < MAX_SEED_CHARS / 4; ++groups) {
        Py_ssize_t group_end = run(k, std::min(n_, k + size + 1), in_seed);
        if (group_end == k || group_end - k > size || is_word(s_[group_end])) break;
        bool digit = false, same = k > i && group_end - k == size;
        for (Py_ssize_t x = k; x < group_end; ++x) {
            digit |= is_digit(s_[x]);
            same = same && s_[x] == s_[x - size - 1];
        }
        if (same) break;  // YHYH YHYH: a pattern, not a seed
        with_digits += digit;
        end = group_end;
        if (group_end - k < size) {
            ++groups;
            break;
        }
        if (s_[group_end] != ' ' || !in_seed(s_[group_end + 1])) {
            ++groups;
            break;
        }
        k = group_end + 1;
    }
    Py_ssize_t letters = end - i - (groups - 1);
    bool seed = with_digits == 0 ? letter_seed(i, end, groups)
                                 : (with_digits >= (upper ? 1 : 2) || random_letters_between(i, end)) &&
                                       random_base32(i, end, false);
    if (letters < SEED_CHARS || groups < 2 || !seed) {
        // The seed may begin at the next group (enter abcd 2efg ...): read
        // again from there, at most a run's groups each time.
        seed_to_ = i + size;
        return -1;
    }
    seed_to_ = end;
    record({i, end});
    return end;
}

// Whether the Base32 characters [begin, end) (blanks apart) fall as a
// random seed's do: letters the most of them but digits too, varied, in no
// alphabet's order (ABCD, 4567), and for one run letters in pairs no word has.
// Groups of letters alone as a seed with no digit prints them: six groups or
// more (capitals in groups read as acronyms: HTTP JSON YAML), a third of
// their letter pairs rare in words, as random letters' are.
bool Scanner::letter_seed(Py_ssize_t begin, Py_ssize_t end, int groups) const {
    if (groups < 6) return false;
    int pairs = 0, rare = 0, distinct = 0;
    bool seen[128] = {};
    for (Py_ssize_t k = begin; k < end; ++k) {
        Py_UCS4 c = s_[k];
        if (c < 128 && !seen[c] && is_letter(c)) {
            seen[c] = true;
            ++distinct;
        }
        if (!is_letter(s_[k - 1]) || !is_letter(c) || k == begin) continue;
        ++pairs;
        rare += !common_letter_pair(s_[k - 1], c);
    }
    return distinct >= 12 && rare * 10 >= pairs * 3;
}

bool Scanner::random_base32(Py_ssize_t begin, Py_ssize_t end, bool one_run) const {
    int letters = 0, chars = 0, ascending = 0;
    bool seen[128] = {};
    int distinct = 0;
    for (Py_ssize_t k = begin; k < end; ++k) {
        Py_UCS4 c = s_[k];
        if (c == ' ') continue;
        ++chars;
        letters += is_letter(c);
        if (c < 128) {
            distinct += !seen[c];
            seen[c] = true;
        }
        ascending = k > begin && c == s_[k - 1] + 1 ? ascending + 1 : 0;
        if (ascending >= 3) return false;
    }
    if (letters * 2 < chars || letters == chars || distinct < 8) return false;
    return !one_run || random_letters_between(begin, end);
}

// Whether the letters in [begin, end) fall in pairs no word has, as random
// ones do (a quarter of them at least).
bool Scanner::random_letters_between(Py_ssize_t begin, Py_ssize_t end) const {
    int pairs = 0, rare = 0;
    for (Py_ssize_t k = begin + 1; k < end; ++k) {
        if (!is_letter(s_[k - 1]) || !is_letter(s_[k])) continue;
        ++pairs;
        rare += !common_letter_pair(s_[k - 1], s_[k]);
    }
    return rare >= 2 && rare * 4 >= pairs;
}

// A seed at k: one run of Base32 characters of one case, or groups of four
// apart by single blanks; random (a digit, or letters no word is made of).
// Its end, or -1.
Py_ssize_t Scanner::base32_seed(Py_ssize_t k) const {
    bool upper = is_upper(s_[k]) || (is_digit(s_[k]) && is_upper(s_[run(k, is_digit)]));
    auto in_seed = [upper](Py_UCS4 c) { return upper ? is_base32_upper(c) : is_base32_lower(c); };
    Py_ssize_t end = run(k, std::min(n_, k + MAX_SEED_CHARS + 1), in_seed), chars = end - k;
    if (end - k == 4)
        while (chars < MAX_SEED_CHARS && s_[end] == ' ' && run(end + 1, end + 6, in_seed) == end + 5 &&
               !is_word(s_[end + 5])) {
            end += 5;
            chars += 4;
        }
    if (chars < SEED_CHARS || chars > MAX_SEED_CHARS || is_word(s_[end])) return -1;
    bool digit = false;
    for (Py_ssize_t x = k; x < end && !digit; ++x) digit = is_digit(s_[x]);
    if (!digit && (!upper || word_shaped(s_, k, end))) return -1;
    return end;
}

}  // namespace kvl::hooks::redaction
