// Identifier near misses in hybrid search: the kinds of identifiers, and
// which records name another identifier of a kind the query asks for.
#include "memory/repository/identifier_match.hpp"
#include "memory/repository/query_vectors.hpp"
#include "common/vecmath.hpp"

#include <algorithm>

namespace kvl::repository {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_letter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits, then one or more groups of a dot and digits (a leading "v" and a
// pre-release or build suffix allowed): 7.3.1, v2.0.0-rc.1, 1.4.0+build.5.
bool is_version(std::string_view t) {
    size_t i = (!t.empty() && (t[0] == 'v' || t[0] == 'V')) ? 1 : 0;
    int groups = 0;
    while (true) {
        size_t start = i;
        while (i < t.size() && is_digit(t[i])) ++i;
        if (i == start) return false;
        ++groups;
        if (i == t.size() || t[i] != '.') break;
        ++i;
    }
    return groups >= 2 && (i == t.size() || t[i] == '-' || t[i] == '+');
}

// Seven or more hex digits mixing digits and letters: an abbreviated or full
// commit hash, a digest.
bool is_hash(std::string_view t) {
    if (t.size() < 7) return false;
    bool digit = false, letter = false;
    for (char c : t) {
        if (is_digit(c)) digit = true;
        else if (is_hex_letter(c)) letter = true;
        else return false;
    }
    return digit && letter;
}

// Four numbers of one to three digits joined by dots, then a network
// prefix or a port: 10.20.0.7, 10.20.0.0/16, 127.0.0.1:5432.
bool is_ipv4(std::string_view t) {
    size_t i = 0;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (i == t.size() || t[i] != '.') return false;
            ++i;
        }
        size_t start = i;
        while (i < t.size() && is_digit(t[i]) && i - start < 3) ++i;
        if (i == start) return false;
    }
    if (i == t.size()) return true;
    if (t[i] != '/' && t[i] != ':') return false;
    size_t start = ++i, most = t[start - 1] == '/' ? 2 : 5;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i == t.size() && i > start && i - start <= most;
}

// Hex digits in groups of 8, 4, 4, 4 and 12 joined by hyphens.
bool is_uuid(std::string_view t) {
    static constexpr size_t groups[] = {8, 4, 4, 4, 12};
    size_t i = 0;
    for (size_t group = 0; group < std::size(groups); ++group) {
        if (group > 0) {
            if (i == t.size() || t[i] != '-') return false;
            ++i;
        }
        for (size_t n = 0; n < groups[group]; ++n, ++i)
            if (i == t.size() || !(is_digit(t[i]) || is_hex_letter(t[i]))) return false;
    }
    return i == t.size();
}

// A project key and a number: PAY-1234, GH-42.
bool is_ticket(std::string_view t) {
    size_t dash = t.rfind('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == t.size() || !is_letter(t[0])) return false;
    auto key = t.substr(0, dash), number = t.substr(dash + 1);
    return std::all_of(key.begin(), key.end(), [](char c) { return is_letter(c) || is_digit(c); }) &&
           std::all_of(number.begin(), number.end(), is_digit);
}

bool is_word_char(Py_UCS4 c) { return Py_UNICODE_ISALNUM(c) || c == '_'; }

// `token` occurs in `text` as a whole: no letter, digit or underscore right
// before or after it (PAY-12 is not in "PAY-1234").
bool occurs_whole(nb::handle text, nb::handle token) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr()), size = PyUnicode_GET_LENGTH(token.ptr());
    if (size == 0) return false;
    for (Py_ssize_t at = 0; at + size <= length;) {
        Py_ssize_t found = PyUnicode_Find(text.ptr(), token.ptr(), at, length, 1);
        if (found == -2) throw nb::python_error();
        if (found < 0) return false;
        bool starts = found == 0 || !is_word_char(PyUnicode_READ_CHAR(text.ptr(), found - 1));
        bool ends = found + size == length || !is_word_char(PyUnicode_READ_CHAR(text.ptr(), found + size));
        if (starts && ends) return true;
        at = found + 1;
    }
    return false;
}

// The number of words (runs of letters and digits) in a str.
Py_ssize_t word_count(nb::handle text) {
    Py_ssize_t words = 0, length = PyUnicode_GET_LENGTH(text.ptr());
    bool inside = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        bool word = Py_UNICODE_ISALNUM(PyUnicode_READ_CHAR(text.ptr(), i));
        words += word && !inside;
        inside = word;
    }
    return words;
}

unsigned kind_bit(IdentifierKind kind) { return 1u << static_cast<unsigned>(kind); }

// Letters only, in whatever case: iPhone, GitHub, SaaS, deploy. Such a word
// is a name (a product's, a maker's) rather than one value among many of a
// kind; its bytes past ASCII count as letters (Größe).
bool is_plain_word(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return is_letter(c) || (unsigned char)c >= 0x80; });
}

// Whether two spellings are one name: equal but for the letter case of
// ASCII letters and the _ and - separators, with something left besides.
bool same_spelling(std::string_view a, std::string_view b) {
    auto separator = [](char c) { return c == '_' || c == '-'; };
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    size_t i = 0, j = 0;
    bool compared = false;
    while (true) {
        while (i < a.size() && separator(a[i])) ++i;
        while (j < b.size() && separator(b[j])) ++j;
        if (i == a.size() || j == b.size()) return compared && i == a.size() && j == b.size();
        if (lower(a[i++]) != lower(b[j++])) return false;
        compared = true;
    }
}

// The forms of a str token, read from its bytes (which must outlive them);
// one that has no UTF-8 form (a lone surrogate) is a name with no structure.
IdentifierForms forms_of(const TextBytes &bytes) {
    if (!bytes.escaped()) return identifier_forms(bytes.view());
    IdentifierForms forms;
    forms.kinds = kind_bit(IdentifierKind::name);
    forms.named = bytes.view();
    return forms;
}

}  // namespace

IdentifierKind identifier_kind(std::string_view t) {
    auto has = [t](std::string_view part) { return t.find(part) != std::string_view::npos; };
    // The outermost structure first: a URL may hold a path and a query, a
    // setting a path as its value, a reference its repository's path.
    if (has("://")) return IdentifierKind::url;
    if (has("=")) return IdentifierKind::setting;
    if (has("#")) return IdentifierKind::reference;
    if (is_ipv4(t)) return IdentifierKind::ip;  // a network prefix is no directory
    if (has("/") || has("\\")) return IdentifierKind::path;
    if (has("@")) return IdentifierKind::address;
    if (is_uuid(t)) return IdentifierKind::uuid;
    if (is_version(t)) return IdentifierKind::version;
    if (is_hash(t)) return IdentifierKind::hash;
    if (is_ticket(t)) return IdentifierKind::ticket;
    if (has(".")) return IdentifierKind::dotted;
    return IdentifierKind::name;
}

IdentifierForms identifier_forms(std::string_view t) {
    IdentifierForms forms;
    IdentifierKind kind = identifier_kind(t);
    forms.kinds = is_plain_word(t) ? 0 : kind_bit(kind);
    forms.named = t;
    if (kind == IdentifierKind::setting) {
        std::string_view key = t.substr(0, t.find('='));
        if (!key.empty()) {
            forms.kinds |= kind_bit(identifier_kind(key));
            forms.named = key;
        }
    }
    if (kind == IdentifierKind::path) forms.file = t.substr(t.find_last_of("/\\") + 1);
    return forms;
}

bool IdentifierForms::same_as(const IdentifierForms &other) const {
    return same_spelling(named, other.named) || same_spelling(named, other.file) || same_spelling(file, other.named);
}

IdentifierGate::IdentifierGate(nb::handle self, nb::handle query) : self_(self), query_(nb::borrow<nb::str>(query)) {
    nb::dict probe;
    probe["summary"] = query;
    nb::object found = self.attr("_extract_identifiers")(probe);
    for (nb::handle token : found) {
        if (!PyUnicode_Check(token.ptr()) || PyUnicode_GET_LENGTH(token.ptr()) == 0) continue;
        // A name of no kind (iPhone) judges nothing and stays in the rest of the query.
        if (forms_of(TextBytes(token, TextBytes::Form::escaped)).kinds == 0) continue;
        tokens_.append(token);
        summary_probes_.append(token);
        token_bytes_.emplace_back(token, TextBytes::Form::escaped);
    }
    // The bytes stay where they are from here on: the forms view them.
    for (const TextBytes &bytes : token_bytes_) {
        forms_.push_back(forms_of(bytes));
        kinds_ |= forms_.back().kinds;
    }
    for (size_t i = 0; i < forms_.size(); ++i) {
        if (!(forms_[i].kinds & kind_bit(IdentifierKind::setting))) continue;
        nb::handle token = tokens_[i];
        Py_ssize_t at = PyUnicode_FindChar(token.ptr(), '=', 0, PyUnicode_GET_LENGTH(token.ptr()), 1);
        if (at == -2) throw nb::python_error();
        if (at > 0) summary_probes_.append(nb::steal(PyUnicode_Substring(token.ptr(), 0, at)));
    }
}

bool IdentifierGate::summary_names_query_identifier(nb::handle record) {
    nb::object summary = record_field(record, Field::summary);
    if (!PyUnicode_Check(summary.ptr())) return false;
    for (nb::handle probe : summary_probes_)
        if (occurs_whole(summary, probe)) return true;
    return false;
}

bool IdentifierGate::misses(nb::handle record) {
    nb::object identifiers = record_field(record, Field::identifiers);
    if (!PyList_Check(identifiers.ptr()) || PyList_GET_SIZE(identifiers.ptr()) == 0) return false;
    bool same_kind = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(identifiers.ptr()); ++i) {
        nb::object held = nb::borrow(PyList_GET_ITEM(identifiers.ptr(), i));
        if (!PyUnicode_Check(held.ptr())) continue;
        TextBytes bytes(held, TextBytes::Form::escaped);
        IdentifierForms forms = forms_of(bytes);
        for (const IdentifierForms &asked : forms_)
            if (asked.same_as(forms)) return false;
        same_kind = same_kind || (forms.kinds & kinds_) != 0;
    }
    return same_kind && !summary_names_query_identifier(record);
}

double IdentifierGate::rest_share() {
    if (!rest_.is_valid()) {
        rest_ = query_;
        for (nb::handle token : tokens_) rest_ = rest_.attr("replace")(token, " ");
        double rest_words = (double)word_count(rest_);
        rest_share_ = rest_words / (rest_words + (double)PyList_GET_SIZE(tokens_.ptr()));
    }
    return rest_share_;
}

const std::vector<double> &IdentifierGate::rest_vector(bool between_reads) {
    if (rest_embedded_) return rest_vector_;
    rest_embedded_ = true;
    if (rest_share() == 0.0 || is_blank_text(rest_)) return rest_vector_;
    nb::object vector = query_vector(self_, QueryVector::strict, rest_, between_reads);
    if (truthy(vector)) {
        read_vector(vector, rest_vector_);
        require_finite(rest_vector_, "query_embedding");
        rest_norm_ = norm(rest_vector_.data(), rest_vector_.size());
    }
    return rest_vector_;
}

}  // namespace kvl::repository
