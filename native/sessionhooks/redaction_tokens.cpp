// Token-shaped credentials: keys and tokens of any provider, known or not,
// told by their make-up rather than by a list of prefixes. A run of token
// characters whose body is random (short humps of letters and digits, letter
// pairs no word has) is a credential wherever it stands, and goes whole, its
// prefix and tail included. Words joined by "_-.", identifiers, versions,
// paths and UUIDs are made of words and numbers and stay.
#include "sessionhooks/redaction.hpp"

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
constexpr Py_ssize_t MAX_WORD_HUMP = 8;  // letters before digits in a word piece (amd64, python3)

bool is_separator(Py_UCS4 c) { return c == '_' || c == '-' || c == '.' || c == '+' || c == '~' || c == '/' || c == '='; }

}  // namespace

bool common_letter_pair(Py_UCS4 a, Py_UCS4 b) {
    a = ascii_lower(a) - 'a';
    b = ascii_lower(b) - 'a';
    return a < 26 && b < 26 && (COMMON_PAIRS[a] >> b & 1);
}

// 32 or more lower-case hexadecimal digits forming a whole word.
Py_ssize_t Scanner::long_hex(Py_ssize_t i) {
    Py_ssize_t end = run(i, is_lower_hex);
    if (end - i < 32 || is_word(s_[end])) return -1;
    record({i, end});
    return end;
}

// A JSON Web Token: "eyJ" (a JSON header in Base64) and 30 or more
// characters of its alphabet, wherever it stands.
Py_ssize_t Scanner::json_web_token(Py_ssize_t i) {
    if (!starts_with(i, "eyJ")) return -1;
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

namespace {

// The humps of a piece of letters and digits, as identifiers are read:
// digits, a Capitalized word, a word in lower case, an upper-case run (whose
// last capital opens the next word when small letters follow).
template <typename At> Py_ssize_t hump_end(const At &s, Py_ssize_t x, Py_ssize_t end) {
    Py_UCS4 c = s[x];
    if (is_digit(c)) {
        while (x < end && is_digit(s[x])) ++x;
        return x;
    }
    if (is_lower(c)) {
        while (x < end && is_lower(s[x])) ++x;
        return x;
    }
    Py_ssize_t caps = x;
    while (caps < end && is_upper(s[caps])) ++caps;
    if (caps < end && is_lower(s[caps])) {
        if (caps - x >= 2) return caps - 1;
        while (caps < end && is_lower(s[caps])) ++caps;
    }
    return caps;
}

}  // namespace

// Whether [begin, end) (token characters, no "/" unless it is one Base64
// blob) is a credential.
bool Scanner::token_shaped(Py_ssize_t begin, Py_ssize_t end) const {
    if (end - begin < MIN_RUN || uuid(begin, end)) return false;
    // Hexadecimal alone is a hash or a key by its length: the long-hex rule's.
    Py_ssize_t hex = begin + (s_[begin] == '0' && (s_[begin + 1] == 'x' || s_[begin + 1] == 'X') ? 2 : 0);
    if (run(hex, is_hex) >= end) return false;
    // The words and numbers that open the run (a provider's prefix, a
    // project's name) are not judged; what follows them is the body.
    Py_ssize_t k = begin, body = end;
    while (k < end) {
        while (k < end && (is_separator(s_[k]) || s_[k] == '%')) k += s_[k] == '%' ? 3 : 1;
        Py_ssize_t piece_end = run(k, is_alnum);
        if (piece_end > end) piece_end = end;
        if (piece_end == k) break;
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
        bool readable = pairs < 11 || rare * 10 < pairs * 3;
        bool word = (humps == 1 && readable) ||
                    (humps == 2 && letter_humps == 1 && letters_before_digits <= MAX_WORD_HUMP) ||
                    (!digits && short_letter_humps == 0 && readable);
        if (!word) {
            body = k;
            break;
        }
        k = piece_end;
    }
    if (end - body < MIN_BODY) return false;

    Py_ssize_t alnum = 0, humps = 0, pairs = 0, rare = 0;
    bool lower = false, upper = false, digit = false;
    for (k = body; k < end;) {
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
            for (Py_ssize_t y = x; y < e; ++y) {
                Py_UCS4 c = s_[y];
                lower |= is_lower(c);
                upper |= is_upper(c);
                digit |= is_digit(c);
                piece_digit |= is_digit(c);
                piece_upper |= is_upper(c);
                if (is_lower(c)) caps_and_digits = false;
                if (y > x && is_letter(c)) {
                    ++pairs;
                    if (!common_letter_pair(s_[y - 1], c)) ++rare;
                }
            }
            x = e;
        }
        if (caps_and_digits && piece_digit && piece_upper) return true;
        alnum += piece_end - k;
        k = piece_end;
    }
    if (humps == 0) return false;
    Py_ssize_t length = end - body;
    bool gibberish = rare >= 3 && rare * 5 >= pairs;
    if (lower && upper && digit) return alnum * 10 <= humps * 27 || gibberish;
    if (lower && upper) return length >= 20 && (alnum * 10 < humps * 26 || gibberish);
    if (digit) return length >= 24 && (alnum * 2 <= humps * 7 || gibberish);
    return rare >= 5 && rare * 10 >= pairs * 3;
}

// Judges the run of token characters that begins at i once, and pends the
// spans of what in it is a credential.
void Scanner::judge_token_run(Py_ssize_t i) {
    Py_ssize_t end = i;
    bool slash = false, dot = false, lower = false, upper = false;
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
        dot |= c == '.';
        lower |= is_lower(c);
        upper |= is_upper(c);
        ++end;
    }
    judged_to_ = end;
    Py_ssize_t last = end;
    while (last > i && s_[last - 1] == '.') --last;  // a sentence's full stop
    if (last - i < MIN_RUN) return;
    std::vector<Span> found;
    if (slash && !dot && lower && upper && token_shaped(run(i, [](Py_UCS4 c) { return c == '/'; }), last)) {
        // Base64 with "/" in it, as one.
        found.push_back({run(i, [](Py_UCS4 c) { return c == '/'; }), last});
    } else if (slash) {
        // Paths and URLs, part by part.
        for (Py_ssize_t a = i; a < last;) {
            Py_ssize_t b = a;
            while (b < last && s_[b] != '/') ++b;
            Py_ssize_t trimmed = b;
            while (trimmed > a && s_[trimmed - 1] == '.') --trimmed;
            if (token_shaped(a, trimmed)) found.push_back({a, trimmed});
            a = b + 1;
        }
    } else if (token_shaped(i, last)) {
        found.push_back({i, last});
    }
    for (const Span &span : found) {
        auto at = pending_.begin();
        while (at != pending_.end() && at->start < span.start) ++at;
        pending_.insert(at, span);
    }
}

}  // namespace kvl::hooks::redaction
