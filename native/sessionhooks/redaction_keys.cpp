// Private keys in the forms they are pasted in: PEM blocks, PuTTY key files,
// PEM blocks in Base64 (kubeconfig's client-key-data) and the private members
// of a JSON Web Key. The whole key goes, to the end of the text when it was
// cut. (age secret keys are token-shaped and go with the token rule.) The
// PEM blocks of certificates and public keys are public and stay.
#include "sessionhooks/redaction.hpp"

#include <cstring>

namespace kvl::hooks::redaction {

namespace {

bool is_base64(Py_UCS4 c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }
bool is_base64url(Py_UCS4 c) { return is_alnum(c) || c == '-' || c == '_'; }

// "-----BEGIN" written in Base64: an encoded PEM block starts so.
constexpr const char *ENCODED_BEGIN = "LS0tLS1CRUdJTi";
// The header fields of a PuTTY key file.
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

// A PEM block in Base64, with the lines it was wrapped onto.
Py_ssize_t Scanner::encoded_pem_block(Py_ssize_t i) {
    if (!starts_with(i, ENCODED_BEGIN)) return -1;
    Py_ssize_t end = run(i, is_base64);
    while (end < n_ && (s_[end] == '\n' || s_[end] == '\r')) {
        Py_ssize_t line = run(end, [](Py_UCS4 c) { return c == '\n' || c == '\r'; });
        Py_ssize_t body = blanks(line);
        Py_ssize_t line_end = run(body, is_base64);
        // A continuation is Base64 alone on its line.
        if (line_end - body < 16 || (line_end < n_ && !is_space(s_[line_end]))) break;
        end = line_end;
    }
    record({i, end});
    return end;
}

// The private members of a JSON Web Key ("d", "p", "q", "dp", "dq", "qi" of
// RSA and EC keys, "k" of a symmetric key): their Base64url values.
Py_ssize_t Scanner::jwk_private_member(Py_ssize_t i) {
    Py_ssize_t name = i + 1, name_end = run(name, is_lower);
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
    record({open + 1, close});
    return close;
}

}  // namespace kvl::hooks::redaction
