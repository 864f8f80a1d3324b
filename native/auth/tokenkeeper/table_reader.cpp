/*
 * Reads the tokens file straight into a dict of Token records with a hand-written
 * recursive-descent parser, for files in the keeper's own shape. TableReader walks a byte range
 * through p_, and each helper either advances past what it read or throws Declined.
 * read_table_directly turns Declined into an empty optional, so the caller falls back to the
 * general path. Values inside a token come from value(), which reads plain strings, literals and
 * small integers itself and hands other arrays and objects to json::loads_utf8. Each record is
 * built by make_token from field slots filled as members are read.
 */
#include "auth/tokenkeeper/table_reader.hpp"
#include "auth/tokenkeeper/token.hpp"

#include "common/json_read.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace kvl::tokenkeeper {

namespace {

// Eighteen decimal digits stay below 10^18, under LLONG_MAX (about 9.22e18), so the accumulation
// in small_int cannot overflow; longer numbers are declined.
constexpr int kMaxPlainDigits = 18;  // fits a long long whatever the digits

// Thrown (and caught below) when the text is not of the shape read here.
struct Declined {};

class TableReader {
  public:
    TableReader(const char *data, size_t size) : p_(data), end_(data + size) {}

    nb::object table() {
        skip_ws();
        expect('{');
        nb::dict table;
        skip_ws();
        if (!take('}')) {
            do {
                skip_ws();
                std::string_view id_text;
                // The id's raw text is kept so that token() can reuse this str object when the
                // token_id member has the same text.
                nb::object id = plain_string(&id_text);
                skip_ws();
                expect(':');
                skip_ws();
                nb::object record = token(id, id_text);
                // An id written twice: the general path tells which entry a reader keeps.
                if (PyDict_Contains(table.ptr(), id.ptr()) != 0) throw Declined{};
                if (PyDict_SetItem(table.ptr(), id.ptr(), record.ptr()) < 0) throw nb::python_error();
                skip_ws();
            } while (take(','));
            expect('}');
        }
        skip_ws();
        // Any text after the closing brace other than whitespace declines the whole file.
        if (p_ != end_) throw Declined{};
        return table;
    }

  private:
    const char *p_, *end_;

    // Only JSON's four whitespace characters are skipped.
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool take(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) throw Declined{};
    }
    bool literal(std::string_view word) {
        // The bounds are checked first, so memcmp never reads past end_. Only the word itself is
        // matched: "nullx" matches "null" and leaves "x", which the caller's next expect declines.
        if ((size_t)(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
        p_ += word.size();
        return true;
    }

    // A string without escapes; its raw text goes to `raw` when asked.
    nb::object plain_string(std::string_view *raw = nullptr) {
        expect('"');
        const char *start = p_;
        bool ascii = true;
        while (p_ < end_ && *p_ != '"') {
            unsigned char c = (unsigned char)*p_;
            // Escapes and raw control characters decline; the general reader then decodes or
            // rejects them.
            if (c == '\\' || c < 0x20) throw Declined{};
            ascii &= c < 0x80;
            ++p_;
        }
        if (p_ == end_) throw Declined{};
        // The length excludes the quotes; p_ then steps past the closing one.
        size_t n = (size_t)(p_++ - start);
        if (raw) *raw = std::string_view(start, n);
        PyObject *s;
        if (ascii) {
            // An all-ASCII string is made by copying bytes into a new compact str with a maximum
            // character of 127, which skips UTF-8 decoding. Other text is decoded strictly.
            s = PyUnicode_New((Py_ssize_t)n, 127);
            if (s) std::memcpy(PyUnicode_DATA(s), start, n);
        } else {
            s = PyUnicode_DecodeUTF8(start, (Py_ssize_t)n, "strict");
        }
        if (!s) throw nb::python_error();
        return nb::steal(s);
    }

    nb::object small_int() {
        bool negative = take('-');
        const char *digits = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        size_t n = (size_t)(p_ - digits);
        // Leading zeros such as "01" are invalid JSON and decline, while a lone "0" is allowed. A
        // bare "-" gives n = 0 and declines.
        if (n == 0 || n > kMaxPlainDigits || (n > 1 && *digits == '0')) throw Declined{};
        // A fraction or exponent makes the number a float, so the general reader takes it.
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) throw Declined{};
        long long v = 0;
        for (const char *c = digits; c < p_; ++c) v = v * 10 + (*c - '0');
        PyObject *o = PyLong_FromLongLong(negative ? -v : v);
        if (!o) throw nb::python_error();
        return nb::steal(o);
    }

    // A list of plain strings, or any other array or object through the
    // general reader (its extent found by matching brackets outside strings).
    nb::object nested() {
        // value() has already checked p_ < end_, so *p_ is readable here.
        if (*p_ == '[') {
            const char *start = p_;
            try {
                ++p_;
                nb::list items;
                skip_ws();
                if (!take(']')) {
                    do {
                        skip_ws();
                        items.append(plain_string());
                        skip_ws();
                    } while (take(','));
                    expect(']');
                }
                return items;
            } catch (Declined &) {
                // A list holding anything but plain strings (numbers, nested lists, escapes) is
                // rewound and reread by the bracket scan below.
                p_ = start;
            }
        } else if (p_ + 1 < end_ && p_[1] == '}') {
            p_ += 2;
            return nb::dict();
        }
        const char *start = p_;
        int depth = 0;
        for (; p_ < end_; ++p_) {
            char c = *p_;
            if (c == '"') {
                // Inside a string, a backslash skips the next character, so an escaped quote does
                // not end it and brackets in strings are not counted.
                for (++p_; p_ < end_ && *p_ != '"'; ++p_)
                    if (*p_ == '\\') ++p_;
                if (p_ >= end_) throw Declined{};
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                // Depth returns to zero at the bracket matching the opening one. The kinds are not
                // paired here (e.g. "[}"); loads_utf8 rejects a mismatch.
                if (--depth == 0) break;
            }
        }
        if (p_ >= end_) throw Declined{};
        ++p_;
        try {
            return json::loads_utf8(start, (size_t)(p_ - start));
        } catch (nb::python_error &e) {
            // Only MemoryError passes up. A malformed slice declines, so the whole file is reread
            // by the general path, which raises the matching error.
            if (e.matches(PyExc_MemoryError)) throw;
            throw Declined{};  // malformed: the general reader reports it
        }
    }

    nb::object value() {
        if (p_ >= end_) throw Declined{};
        switch (*p_) {
        case '"': return plain_string();
        case 'n':
            if (literal("null")) return nb::none();
            break;
        case 't':
            if (literal("true")) return nb::bool_(true);
            break;
        case 'f':
            if (literal("false")) return nb::bool_(false);
            break;
        case '[':
        case '{': return nested();
        default:
            if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return small_int();
        }
        throw Declined{};
    }

    // Only the stored fields are recognised as member names; _request_timestamps lies past
    // kStoredFields, so a file holding it declines.
    static int stored_field(std::string_view name) {
        // Built once on first call, from the C strings of kFieldNames.
        static const auto names = [] {
            std::array<std::string_view, kStoredFields> views;
            for (int i = 0; i < kStoredFields; ++i) views[i] = kFieldNames[i];
            return views;
        }();
        for (int i = 0; i < kStoredFields; ++i)
            if (name == names[i]) return i;
        return -1;
    }

    nb::object token(const nb::object &id, std::string_view id_text) {
        expect('{');
        nb::object values[kFieldCount];
        skip_ws();
        if (!take('}')) {
            do {
                skip_ws();
                std::string_view name;
                expect('"');
                const char *start = p_;
                while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
                if (p_ == end_ || *p_ != '"') throw Declined{};
                name = std::string_view(start, (size_t)(p_++ - start));
                int field = stored_field(name);
                // Unknown members, stray instants and a field written twice: the general path.
                if (field < 0 || values[field].is_valid()) throw Declined{};
                skip_ws();
                expect(':');
                skip_ws();
                // The id is usually its own member name: share the text.
                std::string_view raw;
                if (field == kTokenId && p_ < end_ && *p_ == '"') {
                    nb::object text = plain_string(&raw);
                    // When the member text equals the key text, the key's str object is reused, so
                    // both refer to one object.
                    values[field] = raw == id_text ? id : text;
                } else {
                    values[field] = value();
                }
                skip_ws();
            } while (take(','));
            expect('}');
        }
        // The four required fields must all be present; otherwise the file declines and the
        // general path gives its error.
        for (int i = 0; i <= kCreatedAt; ++i)
            if (!values[i].is_valid()) throw Declined{};
        // make_token fills the remaining defaults and records which fields took them.
        return make_token(values);
    }
};

}  // namespace

// A Python error raised while reading is not Declined, so it propagates to the caller.
std::optional<nb::object> read_table_directly(const char *data, size_t size) {
    try {
        return TableReader(data, size).table();
    } catch (Declined &) {
        return std::nullopt;
    }
}

}  // namespace kvl::tokenkeeper
