// The default identifier pattern read in one pass. Each shape of the pattern
// is a function that answers, for a start position, where the engine's match
// of that shape would end (or that it would not match there), as the engine
// decides it: the first shape that matches at the leftmost position wins,
// and the next match is looked for from its end. What the engine finds by
// walking a run and backing off from its end is read here from arrays filled
// from the right beforehand (where a run of a character class ends, the last
// character of a run that may close a match), so no run is walked twice.
//
// No match holds white space and every shape looks at most one character
// before or after itself, which white space never satisfies, so the text is
// read run by run of characters other than white space, and the arrays span
// one such run at a time.
#include "memory/repository/identifier_scan.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace kvl::repository {

namespace {

constexpr int32_t NONE = -1;

// Character classes of the pattern. ASCII letters and digits are the
// pattern's own [A-Za-z0-9]; word characters, digits and white space are the
// engine's Unicode \w, \d and \s.
bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }
bool is_word(Py_UCS4 c) { return c == '_' || Py_UNICODE_ISALNUM(c); }
bool is_decimal(Py_UCS4 c) { return c < 128 ? (c >= '0' && c <= '9') : Py_UNICODE_ISDECIMAL(c); }
bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
bool is_upper(Py_UCS4 c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(Py_UCS4 c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(Py_UCS4 c) { return is_upper(c) || is_lower(c); }
bool is_alnum(Py_UCS4 c) { return is_alpha(c) || is_digit(c); }
bool is_hex_lower(Py_UCS4 c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_hex(Py_UCS4 c) { return is_hex_lower(c) || (c >= 'A' && c <= 'F'); }
bool one_of(Py_UCS4 c, const char *set) { return c != 0 && c < 128 && std::strchr(set, (int)c) != nullptr; }
bool name_start(Py_UCS4 c) { return is_alpha(c) || c == '_'; }
// [A-Za-z0-9+.-]: a URL's scheme.
bool scheme_char(Py_UCS4 c) { return is_alnum(c) || one_of(c, "+.-"); }
// A URL's body, and the characters it may end with.
bool url_char(Py_UCS4 c) { return !is_space(c) && !one_of(c, "<>\"'`()[]{}"); }
bool url_last(Py_UCS4 c) { return url_char(c) && !one_of(c, ".,;:!?"); }
// [\w.-]: directories, a setting's key, a reference's repository.
bool dotted_char(Py_UCS4 c) { return is_word(c) || c == '.' || c == '-'; }
// [\w-]: a file name's stem, a part of a dotted name.
bool hyphened_char(Py_UCS4 c) { return is_word(c) || c == '-'; }
// A setting's value, and the characters it may end with.
bool value_char(Py_UCS4 c) { return !is_space(c) && !one_of(c, ",;'\"`()[]{}<>"); }
bool value_last(Py_UCS4 c) { return value_char(c) && !one_of(c, ".:!?"); }
// [0-9A-Za-z-]: a part of a version's pre-release or build label.
bool label_char(Py_UCS4 c) { return is_alnum(c) || c == '-'; }

class Scanner {
  public:
    explicit Scanner(nb::handle text)
        : text_(text), kind_(PyUnicode_KIND(text.ptr())), data_(PyUnicode_DATA(text.ptr())),
          length_(PyUnicode_GET_LENGTH(text.ptr())) {}

    nb::list matches() {
        nb::list found;
        for (Py_ssize_t i = 0; i < length_;) {
            while (i < length_ && is_space(read(i))) ++i;
            Py_ssize_t start = i;
            while (i < length_ && !is_space(read(i))) ++i;
            if (i > start) scan_run(start, i - start, found);
        }
        return found;
    }

  private:
    Py_UCS4 read(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
    // A character of the current run; outside it, white space.
    Py_UCS4 c(int32_t i) const { return i >= 0 && i < n_ ? read(base_ + i) : ' '; }
    bool boundary(int32_t i) const { return is_word(c(i - 1)) != is_word(c(i)); }

    void scan_run(Py_ssize_t start, Py_ssize_t length, nb::list &found) {
        if (length >= std::numeric_limits<int32_t>::max() - 4) {
            PyErr_SetString(PyExc_MemoryError, "a run of text without white space is too long to read identifiers from");
            throw nb::python_error();
        }
        base_ = start;
        n_ = (int32_t)length;
        fill_from_right();
        fill_version_cuts();
        for (int32_t i = 0; i < n_;) {
            int32_t end = match_at(i);
            if (end == NONE) {
                ++i;
                continue;
            }
            PyObject *token = PyUnicode_Substring(text_.ptr(), base_ + i, base_ + end);
            if (!token || PyList_Append(found.ptr(), token) < 0) {
                Py_XDECREF(token);
                throw nb::python_error();
            }
            Py_DECREF(token);
            i = end;
        }
    }

    // The shapes in the pattern's order: at one position the first wins.
    int32_t match_at(int32_t p) const {
        for (int32_t (Scanner::*shape)(int32_t) const :
             {&Scanner::url, &Scanner::path, &Scanner::setting, &Scanner::uuid, &Scanner::ipv4, &Scanner::version,
              &Scanner::ticket, &Scanner::hash, &Scanner::reference, &Scanner::dotted_name, &Scanner::constant,
              &Scanner::snake_name, &Scanner::camel_name, &Scanner::pascal_name}) {
            int32_t end = (this->*shape)(p);
            if (end != NONE) return end;
        }
        return NONE;
    }

    void fill_from_right() {
        size_t size = (size_t)n_ + 1;
        for (std::vector<int32_t> *array : {&scheme_end_, &dotted_end_, &hyphened_end_, &decimal_end_, &url_last_,
                                            &value_last_, &label_chain_end_, &path_end_})
            array->assign(size, NONE);
        scheme_end_[n_] = dotted_end_[n_] = hyphened_end_[n_] = decimal_end_[n_] = label_chain_end_[n_] = n_;
        int32_t label_end = n_;
        for (int32_t i = n_ - 1; i >= 0; --i) {
            Py_UCS4 ch = c(i), next = c(i + 1);
            scheme_end_[i] = scheme_char(ch) ? scheme_end_[i + 1] : i;
            dotted_end_[i] = dotted_char(ch) ? dotted_end_[i + 1] : i;
            hyphened_end_[i] = hyphened_char(ch) ? hyphened_end_[i + 1] : i;
            decimal_end_[i] = is_decimal(ch) ? decimal_end_[i + 1] : i;
            // The last character that may end a URL (a setting's value) in
            // the run of URL (value) characters from i.
            if (url_char(ch))
                url_last_[i] = url_char(next) && url_last_[i + 1] != NONE ? url_last_[i + 1] : url_last(ch) ? i : NONE;
            if (value_char(ch))
                value_last_[i] = value_char(next) && value_last_[i + 1] != NONE ? value_last_[i + 1]
                                 : value_last(ch)                               ? i
                                                                                : NONE;
            // A label's parts joined by dots, from i: where the last part ends.
            label_end = label_char(ch) ? label_end : i;
            bool joined = label_end > i && c(label_end) == '.' && label_char(c(label_end + 1));
            label_chain_end_[i] = joined ? label_chain_end_[label_end + 1] : label_end;
            fill_path_end(i);
        }
    }

    // Where a path whose directories start at q ends: at the file name after
    // the most directories that leave one. Every position of a run of
    // directory characters shares the run's answer.
    void fill_path_end(int32_t q) {
        int32_t e = dotted_end_[q];
        if (e == q || c(e) != '/') return;
        if (q + 1 < e) {
            path_end_[q] = path_end_[q + 1];
            return;
        }
        int32_t next = e + 1;
        path_end_[q] = path_end_[next] != NONE ? path_end_[next] : file_name_end(next);
    }

    // [\w-]+\.[A-Za-z0-9]+\b from n.
    int32_t file_name_end(int32_t n) const {
        int32_t dot = hyphened_end_[n];
        if (dot == n || c(dot) != '.') return NONE;
        int32_t end = dot + 1;
        while (is_alnum(c(end))) ++end;
        return end == dot + 1 || is_word(c(end)) ? NONE : end;
    }

    // The positions inside a version label where it may end at a word
    // boundary (a letter or digit next to a hyphen, or before a dot):
    // version_cut_[i] is the last one at or before i.
    void fill_version_cuts() {
        version_cut_.assign((size_t)n_ + 1, NONE);
        for (int32_t x = 1; x <= n_; ++x) {
            Py_UCS4 before = c(x - 1), at = c(x);
            bool cut = label_char(before) &&
                       ((label_char(at) && is_alnum(before) != is_alnum(at)) || (at == '.' && is_alnum(before)));
            version_cut_[x] = cut ? x : version_cut_[x - 1];
        }
    }

    // \b[A-Za-z][A-Za-z0-9+.-]*://[^\s<>"'`()\[\]{}]*[^\s<>"'`()\[\]{}.,;:!?]
    int32_t url(int32_t p) const {
        if (!is_alpha(c(p)) || !boundary(p)) return NONE;
        int32_t e = scheme_end_[p + 1];
        if (c(e) != ':' || c(e + 1) != '/' || c(e + 2) != '/') return NONE;
        int32_t last = url_last_[e + 3];
        return last == NONE ? NONE : last + 1;
    }

    // (?<![\w/.-])(?:\.{1,2}/|/)?(?:[\w.-]+/)+[\w-]+\.[A-Za-z0-9]+\b
    int32_t path(int32_t p) const {
        Py_UCS4 before = c(p - 1);
        if (dotted_char(before) || before == '/') return NONE;
        if (c(p) == '.' && c(p + 1) == '.' && c(p + 2) == '/' && path_end_[p + 3] != NONE) return path_end_[p + 3];
        if (c(p) == '.' && c(p + 1) == '/' && path_end_[p + 2] != NONE) return path_end_[p + 2];
        if (c(p) == '/' && path_end_[p + 1] != NONE) return path_end_[p + 1];
        return path_end_[p];
    }

    // \b[A-Za-z_][\w.-]*=[^\s,;'"`()\[\]{}<>]*[^\s,;'"`()\[\]{}<>.:!?]
    int32_t setting(int32_t p) const {
        if (!name_start(c(p)) || !boundary(p)) return NONE;
        int32_t e = dotted_end_[p + 1];
        if (c(e) != '=') return NONE;
        int32_t last = value_last_[e + 1];
        return last == NONE ? NONE : last + 1;
    }

    // \b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\b
    int32_t uuid(int32_t p) const {
        if (!is_hex(c(p)) || !boundary(p)) return NONE;
        int32_t i = p;
        for (int32_t group : {8, 4, 4, 4, 12}) {
            if (i > p && c(i++) != '-') return NONE;
            for (int32_t k = 0; k < group; ++k)
                if (!is_hex(c(i++))) return NONE;
        }
        return is_word(c(i)) ? NONE : i;
    }

    // The end of \d+ at i when it is at most `most` digits and a word boundary
    // follows, else NONE.
    int32_t short_number_end(int32_t i, int32_t most) const {
        int32_t end = decimal_end_[i];
        return end > i && end - i <= most && !is_word(c(end)) ? end : NONE;
    }

    // \b\d{1,3}(?:\.\d{1,3}){3}(?:/\d{1,2}|:\d{1,5})?\b
    int32_t ipv4(int32_t p) const {
        if (!is_decimal(c(p)) || !boundary(p)) return NONE;
        int32_t i = p;
        for (int group = 0; group < 4; ++group) {
            if (group > 0 && c(i++) != '.') return NONE;
            int32_t end = decimal_end_[i];
            if (end == i || end - i > 3) return NONE;
            i = end;
        }
        if (c(i) == '/' || c(i) == ':') {
            int32_t suffix = short_number_end(i + 1, c(i) == '/' ? 2 : 5);
            return suffix != NONE ? suffix : i;  // without the suffix, a boundary before the sign
        }
        return is_word(c(i)) ? NONE : i;
    }

    // The end of a label of dotted parts whose first part starts at `first`
    // (after its hyphen or plus sign): where the engine, backing off from the
    // label's end, first meets a word boundary; NONE when it never does
    // before the first part's first character.
    int32_t label_end_at_boundary(int32_t first) const {
        int32_t end = label_chain_end_[first];
        if (boundary(end)) return end;
        int32_t cut = version_cut_[end - 1];
        return cut > first ? cut : NONE;
    }

    // (?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?\b after a version ending at `at`.
    int32_t build_end(int32_t at) const {
        if (c(at) != '+' || !label_char(c(at + 1))) return NONE;
        return label_end_at_boundary(at + 1);
    }

    // \bv?\d+\.\d+\.\d+(?:-LABEL)?(?:\+LABEL)?\b, LABEL being
    // [0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*
    int32_t version(int32_t p) const {
        Py_UCS4 first = c(p);
        if (!(first == 'v' || is_decimal(first)) || !boundary(p)) return NONE;
        int32_t i = p + (first == 'v');
        for (int part = 0; part < 3; ++part) {
            if (part > 0 && c(i++) != '.') return NONE;
            int32_t end = decimal_end_[i];
            if (end == i) return NONE;
            i = end;
        }
        if (c(i) == '-' && label_char(c(i + 1))) {
            int32_t end = build_end(label_chain_end_[i + 1]);
            if (end == NONE) end = label_end_at_boundary(i + 1);
            return end != NONE ? end : i;  // without a label: the hyphen is a boundary
        }
        int32_t end = build_end(i);
        if (end != NONE) return end;
        return boundary(i) ? i : NONE;
    }

    // \b[A-Z][A-Z0-9]+-\d+\b
    int32_t ticket(int32_t p) const {
        if (!is_upper(c(p)) || !boundary(p)) return NONE;
        int32_t i = p + 1;
        while (is_upper(c(i)) || is_digit(c(i))) ++i;
        if (i == p + 1 || c(i) != '-') return NONE;
        return number_end(i + 1);
    }

    // \d+\b from i.
    int32_t number_end(int32_t i) const {
        int32_t end = decimal_end_[i];
        return end > i && !is_word(c(end)) ? end : NONE;
    }

    // \b(?=[0-9a-f]*[0-9])(?=[0-9a-f]*[a-f])[0-9a-f]{7,64}\b
    int32_t hash(int32_t p) const {
        if (!is_hex_lower(c(p)) || !boundary(p)) return NONE;
        bool digit = false, letter = false;
        int32_t i = p;
        for (; is_hex_lower(c(i)); ++i) (is_digit(c(i)) ? digit : letter) = true;
        return i - p >= 7 && i - p <= 64 && !is_word(c(i)) && digit && letter ? i : NONE;
    }

    // (?:\b[\w.-]+/[\w.-]+|(?<![\w#]))#\d+\b
    int32_t reference(int32_t p) const {
        Py_UCS4 ch = c(p);
        if (dotted_char(ch) && boundary(p)) {
            int32_t slash = dotted_end_[p];
            if (c(slash) == '/') {
                int32_t sign = dotted_end_[slash + 1];
                if (sign > slash + 1 && c(sign) == '#') {
                    int32_t end = number_end(sign + 1);
                    if (end != NONE) return end;
                }
            }
        }
        Py_UCS4 before = c(p - 1);
        if (ch == '#' && !is_word(before) && before != '#') return number_end(p + 1);
        return NONE;
    }

    // \b[A-Za-z_][\w-]*\w(?:\.[A-Za-z_](?:[\w-]*\w)?)+\b
    int32_t dotted_name(int32_t p) const {
        if (!name_start(c(p)) || !boundary(p)) return NONE;
        int32_t e = hyphened_end_[p];
        if (e - p < 2 || !is_word(c(e - 1)) || c(e) != '.' || !name_start(c(e + 1))) return NONE;
        // Every part that ends in a word character and is followed by a dot
        // and a name's first character is taken; the match then ends in the
        // last part, after its last word character.
        int32_t part = e + 1;
        while (true) {
            e = hyphened_end_[part];
            if (!(is_word(c(e - 1)) && c(e) == '.' && name_start(c(e + 1)))) break;
            part = e + 1;
        }
        while (!is_word(c(e - 1))) --e;
        return e;
    }

    // The end of the word from i when it is made only of characters `allowed`.
    template <class Allowed> int32_t word_end_if(int32_t i, Allowed allowed) const {
        while (allowed(c(i))) ++i;
        return is_word(c(i)) ? NONE : i;
    }

    // \b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b
    int32_t constant(int32_t p) const {
        if (!is_upper(c(p)) || !boundary(p)) return NONE;
        return separated_word_end(p, [](Py_UCS4 ch) { return is_upper(ch) || is_digit(ch); });
    }

    // A word of one or more runs of `part` characters joined by single
    // underscores, at least two runs, from p (the first run begun).
    template <class Part> int32_t separated_word_end(int32_t p, Part part) const {
        int32_t i = p;
        while (part(c(i))) ++i;
        int joins = 0;
        while (c(i) == '_') {
            int32_t start = ++i;
            while (part(c(i))) ++i;
            if (i == start) return NONE;
            ++joins;
        }
        return joins > 0 && !is_word(c(i)) ? i : NONE;
    }

    // \b(?=\w*[a-z])_*[a-z0-9]+(?:_[a-z0-9]+)+\b
    int32_t snake_name(int32_t p) const {
        Py_UCS4 ch = c(p);
        if (!(ch == '_' || is_lower(ch) || is_digit(ch)) || !boundary(p)) return NONE;
        int32_t i = p;
        while (c(i) == '_') ++i;
        auto part = [](Py_UCS4 x) { return is_lower(x) || is_digit(x); };
        if (!part(c(i))) return NONE;
        int32_t end = separated_word_end(i, part);
        if (end == NONE) return NONE;
        for (int32_t k = i; k < end; ++k)
            if (is_lower(c(k))) return end;
        return NONE;
    }

    // \b[a-z]+[0-9]*(?:[A-Z][a-z0-9]*)+\b
    int32_t camel_name(int32_t p) const {
        if (!is_lower(c(p)) || !boundary(p)) return NONE;
        int32_t i = p;
        while (is_lower(c(i))) ++i;
        while (is_digit(c(i))) ++i;
        return is_upper(c(i)) ? word_end_if(i, is_alnum) : NONE;
    }

    // \b[A-Z][a-z0-9]+(?:[A-Z][a-z0-9]*)+\b
    int32_t pascal_name(int32_t p) const {
        if (!is_upper(c(p)) || !boundary(p)) return NONE;
        int32_t i = p + 1;
        while (is_lower(c(i)) || is_digit(c(i))) ++i;
        return i > p + 1 && is_upper(c(i)) ? word_end_if(i, is_alnum) : NONE;
    }

    nb::handle text_;
    int kind_;
    const void *data_;
    Py_ssize_t length_;
    Py_ssize_t base_ = 0;  // the current run's start in the text
    int32_t n_ = 0;        // and its length
    // For each position of the run (and its end): where the run of scheme,
    // [\w.-], [\w-] and decimal characters from there ends; the last
    // character in the run of URL (value) characters from there that may end
    // a URL (value); where a version label from there ends; where a path
    // whose directories start there ends. NONE: no such position.
    std::vector<int32_t> scheme_end_, dotted_end_, hyphened_end_, decimal_end_, url_last_, value_last_,
        label_chain_end_, path_end_, version_cut_;
};

}  // namespace

bool is_default_identifier_pattern(nb::handle pattern) {
    static KeptImport default_regex("korvel.core.config", "DEFAULT_IDENTIFIER_REGEX");
    static KeptImport pattern_type("re", "Pattern");
    if (!PyObject_TypeCheck(pattern.ptr(), (PyTypeObject *)pattern_type.get().ptr())) return false;
    nb::object source = pattern.attr("pattern");
    // Compiled from a str without flags: the engine adds only its Unicode flag.
    static KeptImport unicode_flag("re", "UNICODE");
    return source.equal(default_regex.get()) && pattern.attr("flags").equal(unicode_flag.get());
}

nb::list find_default_identifiers(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw nb::type_error("identifier text must be a str");
    return Scanner(text).matches();
}

}  // namespace kvl::repository
