// Term normalisation with the interpreter's own Unicode rules: str.strip()
// white space, str.lower(), the re module's \w, unicodedata NFD and the "Mn"
// category. Pure-ASCII text (nearly every tag and query word) never leaves C++;
// other text borrows str.lower() and unicodedata for the parts where only the
// interpreter's tables give the exact answer.
#include "utils/text/text.hpp"
#include "common/pyimport.hpp"
#include "common/pyvalue.hpp"
#include "common/args.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace kvl::text {

namespace {

// ---- vocabulary ---------------------------------------------------------

constexpr Irregular kIrregularPlurals[] = {
    {"carros", "carro"}, {"automoveis", "automovel"}, {"veiculos", "veiculo"}};

// Portuguese then English; "a" and "do" appear in both halves.
constexpr std::string_view kStopWordEntries[] = {
    "o", "a", "os", "as", "um", "uma", "de", "da", "do", "em", "na", "no", "para", "com", "por",
    "sobre", "como", "que", "quando", "onde", "porque", "e", "ou", "mas", "se", "j\xc3\xa1", "mais",
    "menos", "muito", "pouco",
    "the", "a", "an", "and", "or", "but", "in", "on", "at", "to", "for", "of", "with", "by", "from",
    "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do", "does", "did",
    "will", "would", "could", "should", "may", "might", "must", "shall", "can", "this", "that"};

bool is_stop_word_utf8(std::string_view word) {
    for (std::string_view w : kStopWordEntries)
        if (w == word) return true;
    return false;
}

// ---- character classes --------------------------------------------------

// str.strip()/str.split() white space for ASCII: \t \n \v \f \r, \x1c-\x1f, space.
inline bool ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20); }
inline bool ascii_word(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
// The re module's \w for str patterns.
inline bool is_word(Py_UCS4 c) { return c < 128 ? ascii_word((unsigned char)c) : Py_UNICODE_ISALNUM(c); }

// Whether a code point's general category is "Mn", asked of unicodedata once
// per code point and remembered (0 unknown, 1 no, 2 yes). Only written with
// the GIL held.
bool is_nonspacing_mark(Py_UCS4 c) {
    static unsigned char known[0x110000];
    static KeptImport category("unicodedata", "category");
    if (c < 128) return false;
    if (!known[c]) {
        PyObject *ch = PyUnicode_FromOrdinal((int)c);
        if (!ch) throw nb::python_error();
        PyObject *cat = PyObject_CallOneArg(category.get().ptr(), ch);
        Py_DECREF(ch);
        if (!cat) throw nb::python_error();
        known[c] = PyUnicode_CompareWithASCIIString(cat, "Mn") == 0 ? 2 : 1;
        Py_DECREF(cat);
    }
    return known[c] == 2;
}

nb::object nfd(nb::handle s) {
    static KeptImport normalize("unicodedata", "normalize");
    static PyObject *form = PyUnicode_InternFromString("NFD");
    PyObject *args[] = {form, s.ptr()};
    PyObject *r = PyObject_Vectorcall(normalize.get().ptr(), args, 2, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// str.lower(): the full mapping, final sigma included.
nb::object lower(nb::handle s) {
    static PyObject *name = PyUnicode_InternFromString("lower");
    PyObject *r = PyObject_CallMethodNoArgs(s.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// ---- plural rules, shared by the byte and the code-point paths -----------

template <typename Str> bool ends_with(const Str &s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    size_t off = s.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i)
        if ((Py_UCS4)s[off + i] != (Py_UCS4)(unsigned char)suffix[i]) return false;
    return true;
}

template <typename Str> bool equals(const Str &s, std::string_view ascii) {
    return s.size() == ascii.size() && ends_with(s, ascii);
}

template <typename Str> void replace_suffix(Str &s, size_t drop, std::string_view add) {
    s.resize(s.size() - drop);
    for (char c : add) s.push_back((typename Str::value_type)c);
}

template <typename Str> void singularize(Str &s) {
    for (const Irregular &irr : kIrregularPlurals) {
        if (equals(s, irr.first)) {
            s.clear();
            replace_suffix(s, 0, irr.second);
            return;
        }
    }
    if (ends_with(s, "oes")) replace_suffix(s, 3, "ao");
    else if (ends_with(s, "as") || ends_with(s, "os")) s.pop_back();
    else if (ends_with(s, "ns")) replace_suffix(s, 2, "m");
}

// ---- ASCII path -----------------------------------------------------------

// The whole rule for ASCII input: strip, lower, trim edge punctuation and the
// plural rules (NFD changes nothing in ASCII).
void normalize_ascii(const char *p, size_t n, std::string &out) {
    size_t b = 0, e = n;
    while (b < e && ascii_space((unsigned char)p[b])) ++b;
    while (e > b && ascii_space((unsigned char)p[e - 1])) --e;
    while (b < e && !ascii_word((unsigned char)p[b])) ++b;
    while (e > b && !ascii_word((unsigned char)p[e - 1])) --e;
    out.resize(e - b);
    for (size_t i = b; i < e; ++i) out[i - b] = ascii_lower(p[i]);
    singularize(out);
}

nb::str ascii_str(std::string_view s) {
    PyObject *r = PyUnicode_New((Py_ssize_t)s.size(), 127);
    if (!r) throw nb::python_error();
    std::memcpy(PyUnicode_1BYTE_DATA(r), s.data(), s.size());
    return nb::steal<nb::str>(r);
}

// ---- general path -----------------------------------------------------------

void read_codepoints(PyObject *s, std::u32string &out) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    out.resize((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) out[(size_t)i] = (char32_t)PyUnicode_READ(kind, data, i);
}

nb::str codepoints_str(const std::u32string &s) {
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), (Py_ssize_t)s.size());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

nb::str normalize_unicode(PyObject *term) {
    // Step 1: strip, then the interpreter's full lower-case mapping (final
    // sigma and multi-character mappings included).
    Py_ssize_t n = PyUnicode_GET_LENGTH(term);
    int kind = PyUnicode_KIND(term);
    const void *data = PyUnicode_DATA(term);
    Py_ssize_t b = 0, e = n;
    while (b < e && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, b))) ++b;
    while (e > b && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, e - 1))) --e;
    nb::object stripped = nb::steal(PyUnicode_Substring(term, b, e));
    if (!stripped.is_valid()) throw nb::python_error();
    nb::object lowered = lower(stripped);

    // Step 2: drop the leading and trailing runs of non-word characters.
    std::u32string cps;
    read_codepoints(lowered.ptr(), cps);
    size_t lb = 0, le = cps.size();
    while (lb < le && !is_word(cps[lb])) ++lb;
    while (le > lb && !is_word(cps[le - 1])) --le;
    cps.erase(le);
    cps.erase(0, lb);

    // Step 3: canonical decomposition without the nonspacing marks.
    bool ascii = true;
    for (char32_t c : cps)
        if (c >= 128) { ascii = false; break; }
    if (!ascii) {
        nb::object decomposed = nfd(codepoints_str(cps));
        read_codepoints(decomposed.ptr(), cps);
        size_t w = 0;
        for (char32_t c : cps)
            if (!is_nonspacing_mark(c)) cps[w++] = c;
        cps.resize(w);
    }
    singularize(cps);
    return codepoints_str(cps);
}

// Text with a lone surrogate, escaped, is no stop word.
bool is_stop_word(nb::handle term) { return is_stop_word_utf8(TextBytes(term, TextBytes::Form::escaped).view()); }

}  // namespace

nb::str normalize_term(nb::handle term) {
    PyObject *s = term.ptr();
    if (PyUnicode_IS_ASCII(s)) {
        std::string out;
        normalize_ascii((const char *)PyUnicode_1BYTE_DATA(s), (size_t)PyUnicode_GET_LENGTH(s), out);
        return ascii_str(out);
    }
    return normalize_unicode(s);
}

nb::set normalize_items(nb::handle items) {
    nb::set result;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        if (!PyUnicode_Check(item.ptr())) continue;
        // Blank text is skipped; any other text goes through normalize_term
        // unchanged, which refuses str subclasses by the name `term`.
        Py_ssize_t n = PyUnicode_GET_LENGTH(item.ptr());
        int kind = PyUnicode_KIND(item.ptr());
        const void *data = PyUnicode_DATA(item.ptr());
        Py_ssize_t k = 0;
        while (k < n && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, k))) ++k;
        if (k == n) continue;
        require_str(item, "term");
        nb::str term = normalize_term(item);
        if (PyUnicode_GET_LENGTH(term.ptr()) > 0) result.add(term);
    }
    return result;
}

nb::list extract_concepts(nb::handle query, Py_ssize_t min_length) {
    // Lower-case and split at str.split() white space; ASCII words are
    // normalised straight from the buffer and only kept terms become Python
    // objects. Other words go through normalize_term as substrings.
    nb::object lowered = PyUnicode_IS_ASCII(query.ptr()) ? nb::borrow(query) : lower(query);
    PyObject *q = lowered.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(q), i = 0;
    int kind = PyUnicode_KIND(q);
    const void *data = PyUnicode_DATA(q);
    nb::list result;
    std::string ascii_term, ascii_word_bytes;
    while (i < n) {
        while (i < n && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) ++i;
        Py_ssize_t start = i;
        bool ascii = true;
        for (; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (Py_UNICODE_ISSPACE(c)) break;
            ascii = ascii && c < 128;
        }
        if (start == i) break;
        if (ascii) {
            const char *bytes = (const char *)PyUnicode_1BYTE_DATA(q) + start;
            if (kind != PyUnicode_1BYTE_KIND) {
                ascii_word_bytes.resize((size_t)(i - start));
                for (Py_ssize_t k = start; k < i; ++k) ascii_word_bytes[(size_t)(k - start)] = (char)PyUnicode_READ(kind, data, k);
                bytes = ascii_word_bytes.data();
            }
            normalize_ascii(bytes, (size_t)(i - start), ascii_term);
            if ((Py_ssize_t)ascii_term.size() > min_length && !is_stop_word_utf8(ascii_term))
                result.append(ascii_str(ascii_term));
            continue;
        }
        nb::object word = nb::steal(PyUnicode_Substring(q, start, i));
        if (!word.is_valid()) throw nb::python_error();
        nb::str term = normalize_unicode(word.ptr());
        if (PyUnicode_GET_LENGTH(term.ptr()) > min_length && !is_stop_word(term)) result.append(term);
    }
    return result;
}

std::span<const std::string_view> stop_word_entries() { return kStopWordEntries; }
std::span<const Irregular> irregular_plurals() { return kIrregularPlurals; }

}  // namespace kvl::text
