/*
 * Parses JSON text by recursive descent over a UTF-8 byte buffer, building Python objects through
 * the C API and raising json.JSONDecodeError with a character position, as json.loads does.
 * Parser::run calls value(), which dispatches to string, number, array and object. Array and
 * object push finished items onto a shared stack_ and build their list or dict from that slice at
 * the closing bracket, so the destructor can release whatever an error leaves behind. Object keys
 * pass through a memo dict so equal keys share one str, and floats pass through a small cache
 * keyed by bit pattern. When given a record_arrays vector, the parser also reports arrays at
 * record-member depth whose text matches the indented writer layout, with their byte range.
 */
#include "common/json_read.hpp"
#include "common/pyimport.hpp"
#include "common/json_write.hpp"
#include "common/pyseq.hpp"
#include "common/pyvalue.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kvl::json {

namespace {

// A new reference from the C API, or the pending error raised.
inline PyObject *checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return o;
}

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a number token is certainly repr's text of its value without
// formatting the value: positional (no exponent), within repr's positional
// range, at most 15 significant digits (two different decimals that short
// are always different doubles, so repr's shortest digits are these) and no
// trailing zero in the fraction, except the ".0" of a whole number.
bool surely_repr(const char *token, const char *end) {
    // Skips the sign. For "-12.5", whole points at "12", the fraction is "5", and 2 + 1 digits
    // passes the 15-digit test below.
    const char *whole = token + (*token == '-');
    const char *dot = whole;
    while (dot < end && *dot >= '0' && *dot <= '9') ++dot;
    // No dot means an integer or an exponent-only token such as "1e5"; false sends the caller to
    // format the value and compare.
    if (dot == end || *dot != '.') return false;
    const char *fraction = dot + 1;
    for (const char *c = fraction; c < end; ++c)
        if (*c < '0' || *c > '9') return false;  // an exponent
    size_t whole_digits = (size_t)(dot - whole), fraction_digits = (size_t)(end - fraction);
    if (fraction_digits == 0) return false;
    bool whole_zero = whole_digits == 1 && *whole == '0';
    // A whole number such as "1200.0": the trailing zeros of the whole part are not significant
    // ("12", 2 digits), and at most 16 whole digits keeps the value below 1e16, where repr
    // switches to an exponent.
    if (fraction_digits == 1 && *fraction == '0') {
        if (whole_zero) return true;
        const char *significant_end = dot;
        while (significant_end > whole && significant_end[-1] == '0') --significant_end;
        return whole_digits <= 16 && significant_end - whole <= 15;
    }
    // A trailing zero such as "1.50" is never repr's spelling, which would be "1.5".
    if (end[-1] == '0') return false;
    if (!whole_zero) return whole_digits + fraction_digits <= 15;
    // For "0.000123", zeros is 3 and 3 significant digits remain, so the result is true.
    // "0.0000123" has 4 zeros, and that value is below 1e-4, where repr writes an exponent. The
    // loop stops because the last byte is not '0'.
    size_t zeros = 0;
    while (fraction[zeros] == '0') ++zeros;
    return zeros <= 3 && fraction_digits - zeros <= 15;  // repr goes positional from 1e-4
}

// The indented layout the arrays of records are checked against.
constexpr size_t RECORD_INDENT = 2;
constexpr int RECORD_ARRAY_DEPTH = 3;  // top-level array, record, array

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One Parser reads one document; p_ moves forward through [begin_, end_), and every step either
// advances it or fails.
class Parser {
  public:
    // doc is the str the bytes came from, or null to decode them on an error.
    Parser(PyObject *doc, const char *buf, size_t len, bool surrogates,
           std::vector<RecordArray> *record_arrays = nullptr)
        : doc_(doc), begin_(buf), p_(buf), end_(buf + len), errors_(surrogates ? "surrogatepass" : "strict"),
          record_arrays_(record_arrays) {}

    // On success stack_ is empty; after an error it still owns the items of every container that
    // was open, and those are released here along with the memo and each cached float.
    ~Parser() {
        for (PyObject *o : stack_) Py_DECREF(o);
        Py_XDECREF(memo_);
        for (PyObject *o : floats_) Py_XDECREF(o);
    }

    // The whole text must be one value with only white space around it; "1 2" fails with "Extra
    // data" at the '2'.
    nb::object run() {
        skip_ws();
        PyObject *v = value();
        skip_ws();
        if (p_ != end_) {
            Py_DECREF(v);
            fail("Extra data", p_);
        }
        return nb::steal(v);
    }

  private:
    PyObject *doc_;
    const char *begin_, *p_, *end_;
    const char *errors_;
    // Each entry is an owned reference; array() moves its entries into the list, and object()
    // hands them to the dict and then drops them.
    std::vector<PyObject *> stack_;  // finished items of the open arrays and objects
    PyObject *memo_ = nullptr;       // one str object per distinct key, as json does
    std::u32string wide_;
    // Recently made floats by bit pattern: repeated values (the zeros of a
    // sparse embedding, the few levels of a hashed one) share one object, as
    // immutable floats may; distinct values cost one compare more.
    static constexpr int FLOAT_SLOTS_LOG2 = 8;
    // Each of the 256 slots owns one reference, or is null.
    PyObject *floats_[1 << FLOAT_SLOTS_LOG2] = {};

    PyObject *make_float(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        // The bits are multiplied by the constant and the top 8 bits pick the slot. A collision
        // overwrites the slot. Comparing bit patterns rather than values keeps 0.0 and -0.0, which
        // compare equal, as separate objects.
        PyObject *&slot = floats_[(bits * 0x9E3779B97F4A7C15ull) >> (64 - FLOAT_SLOTS_LOG2)];
        if (slot) {
            double held = PyFloat_AS_DOUBLE(slot);
            if (std::memcmp(&held, &bits, sizeof bits) == 0) return Py_NewRef(slot);
        }
        PyObject *f = checked(PyFloat_FromDouble(d));
        // The slot keeps its own reference; the caller receives f's.
        Py_XSETREF(slot, Py_NewRef(f));
        return f;
    }

    std::vector<RecordArray> *record_arrays_;
    // Only the first three levels are recorded, while depth_ counts every level, so deeper
    // containers leave open_kinds_ unchanged.
    char open_kinds_[RECORD_ARRAY_DEPTH] = {};  // '[' or '{' for the outermost open containers
    int depth_ = 0;
    std::string spelled_;

    // Counts an open container; an error ends the whole parse, so no unwinding.
    struct Nesting {
        Parser &parser;
        Nesting(Parser &p, char kind) : parser(p) {
            if (p.depth_ < RECORD_ARRAY_DEPTH) p.open_kinds_[p.depth_] = kind;
            ++p.depth_;
        }
        ~Nesting() { --parser.depth_; }
    };

    bool in_record_member() const {
        // Called after the array's own Nesting has been counted, so a depth_ of 3 means the array
        // is the third open container. Together with '[' then '{' beneath it, this makes it a
        // member value of a record in the top-level array. Deeper arrays fail the depth test.
        return record_arrays_ && depth_ == RECORD_ARRAY_DEPTH && open_kinds_[0] == '[' && open_kinds_[1] == '{';
    }

    // The white space [from, p_) is a line break and `indent` spaces.
    template <size_t indent>
    bool is_break(const char *from) const {
        // Built at compile time: a line feed followed by indent spaces, so an indent of 6 gives 7
        // bytes.
        static constexpr auto expected = [] {
            std::array<char, indent + 1> text{};
            text.fill(' ');
            text[0] = '\n';
            return text;
        }();
        // The white space must match exactly, so "\r\n", tabs or extra spaces make the array count
        // as not written by the writer.
        return (size_t)(p_ - from) == expected.size() && std::memcmp(from, expected.data(), expected.size()) == 0;
    }

    // The token [token, p_) is the text json.dumps writes for item.
    bool spelled_as_written(PyObject *item, const char *token) {
        // An int token cannot have leading zeros, a fraction or an exponent, so only "-0" differs
        // from int's repr. bool fails the exact check, and strings and other values give false.
        if (PyLong_CheckExact(item)) return !(token[0] == '-' && token[1] == '0');  // "-0" is written "0"
        if (!PyFloat_CheckExact(item)) return false;
        if (surely_repr(token, p_)) return true;
        // Otherwise the float is formatted and compared byte by byte; for example, "1e-05"
        // matches, but "1.0E-5" does not.
        spelled_.clear();
        append_float(spelled_, PyFloat_AS_DOUBLE(item));
        return spelled_.size() == (size_t)(p_ - token) && std::memcmp(spelled_.data(), token, spelled_.size()) == 0;
    }

    [[noreturn]] void fail(const char *msg, const char *at) {
        // The position json reports is in characters, not UTF-8 bytes.
        Py_ssize_t pos = 0;
        // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each character
        // counts once. After "é" (2 bytes), the byte at offset 2 is position 1.
        for (const char *c = begin_; c < at; ++c)
            if (((unsigned char)*c & 0xC0) != 0x80) ++pos;
        // With no source str, as in loads_utf8, the whole buffer is decoded only here, for the
        // error's doc.
        nb::object doc = doc_ ? nb::borrow(doc_)
                              : nb::steal(PyUnicode_DecodeUTF8(begin_, end_ - begin_, errors_));
        if (!doc.is_valid()) throw nb::python_error();
        nb::object err = kvl::import_module("json").attr("JSONDecodeError");
        PyErr_SetObject(err.ptr(), nb::make_tuple(msg, doc, pos).ptr());
        throw nb::python_error();
    }

    void skip_ws() {
        while (p_ < end_ && is_ws((unsigned char)*p_)) ++p_;
    }

    // Compares only n bytes, so "nullx" passes here and the 'x' is rejected later by the caller.
    bool literal(const char *word, size_t n) {
        if ((size_t)(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    // Expects p_ at the first byte of a value, with white space already skipped by the caller.
    PyObject *value() {
        if (p_ >= end_) fail("Expecting value", p_);
        switch (*p_) {
        case '"': return string();
        case '{': return object();
        case '[': return array();
        case 'n':
            if (literal("null", 4)) Py_RETURN_NONE;
            break;
        case 't':
            if (literal("true", 4)) Py_RETURN_TRUE;
            break;
        case 'f':
            if (literal("false", 5)) Py_RETURN_FALSE;
            break;
        case 'N':
            // The special values bypass the float cache.
            if (literal("NaN", 3)) return checked(PyFloat_FromDouble(NAN));
            break;
        case 'I':
            if (literal("Infinity", 8)) return checked(PyFloat_FromDouble(INFINITY));
            break;
        case '-':
            if (literal("-Infinity", 9)) return checked(PyFloat_FromDouble(-INFINITY));
            return number();
        default:
            if (*p_ >= '0' && *p_ <= '9') return number();
        }
        // Reached for an unknown first byte or an incomplete literal such as "tru".
        fail("Expecting value", p_);
    }

    PyObject *number() {
        const char *start = p_, *c = p_;
        if (*c == '-') ++c;
        if (c >= end_ || *c < '0' || *c > '9') fail("Expecting value", start);
        // A leading zero takes no more digits, so "01" reads as 0 and the caller then fails at the
        // '1'.
        if (*c == '0') ++c;
        else
            while (c < end_ && *c >= '0' && *c <= '9') ++c;
        bool is_float = false;
        // A fraction or exponent is taken only if a digit follows it. Otherwise those bytes are
        // left for the caller to reject: "1." reads as 1, and the '.' then gives "Extra data".
        if (c + 1 < end_ && *c == '.' && c[1] >= '0' && c[1] <= '9') {
            is_float = true;
            c += 2;
            while (c < end_ && *c >= '0' && *c <= '9') ++c;
        }
        if (c < end_ && (*c == 'e' || *c == 'E')) {
            const char *e = c + 1;
            if (e < end_ && (*e == '+' || *e == '-')) ++e;
            if (e < end_ && *e >= '0' && *e <= '9') {
                is_float = true;
                while (e < end_ && *e >= '0' && *e <= '9') ++e;
                c = e;
            }
        }
        p_ = c;
        size_t n = (size_t)(c - start);
        if (is_float) {
            double d;
            auto r = std::from_chars(start, c, d);
            if (r.ec == std::errc()) return make_float(d);
            // Out of range: float() gives the infinity or the zero.
            std::string text(start, n);
            // With a null overflow exception, overflow yields a signed infinity instead of an
            // error.
            d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
            return make_float(d);
        }
        // Up to 18 characters, sign included, is at most 18 digits, below 10^18, so the value fits
        // a long long and from_chars cannot fail.
        if (n <= 18) {
            long long v = 0;
            std::from_chars(start, c, v);
            return checked(PyLong_FromLongLong(v));
        }
        // Longer tokens go through Python's own parser, and any error it raises propagates.
        std::string text(start, n);
        PyObject *v = PyLong_FromString(text.c_str(), nullptr, 10);
        if (!v) throw nb::python_error();
        return v;
    }

    // Expects well-formed UTF-8, checking neither bounds nor continuation bytes; the lead byte
    // alone decides the length.
    static inline const char *decode_utf8(const char *c, Py_UCS4 &cp) {
        unsigned char b = (unsigned char)*c;
        if (b < 0x80) { cp = b; return c + 1; }
        if (b < 0xE0) { cp = ((b & 0x1F) << 6) | (c[1] & 0x3F); return c + 2; }
        if (b < 0xF0) { cp = ((b & 0x0F) << 12) | ((c[1] & 0x3F) << 6) | (c[2] & 0x3F); return c + 3; }
        cp = ((b & 0x07) << 18) | ((c[1] & 0x3F) << 12) | ((c[2] & 0x3F) << 6) | (c[3] & 0x3F);
        return c + 4;
    }

    unsigned read_hex4(const char *at) {
        // json wants the text to go on after the four digits: an escape that
        // ends the text is an invalid escape, not an unterminated string.
        if (end_ - at <= 4) fail("Invalid \\uXXXX escape", at - 1);
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value((unsigned char)at[i]);
            if (h < 0) fail("Invalid \\uXXXX escape", at - 1);
            v = (v << 4) | (unsigned)h;
        }
        return v;
    }

    PyObject *string() {
        const char *quote = p_;
        const char *c = ++p_;
        // Plain run: no escapes, so the UTF-8 slice is the text.
        while (c < end_) {
            unsigned char b = (unsigned char)*c;
            if (b == '"') {
                PyObject *s = PyUnicode_DecodeUTF8(p_, c - p_, errors_);
                if (!s) throw nb::python_error();
                p_ = c + 1;
                return s;
            }
            if (b == '\\') break;
            if (b < 0x20) fail("Invalid control character at", c);
            ++c;
        }
        if (c >= end_) fail("Unterminated string starting at", quote);
        // At the first backslash, the plain prefix is decoded into code points, and the rest is
        // read one character at a time.
        wide_.clear();
        for (const char *r = p_; r < c;) {
            Py_UCS4 cp;
            r = decode_utf8(r, cp);
            wide_.push_back(cp);
        }
        while (true) {
            if (c >= end_) fail("Unterminated string starting at", quote);
            unsigned char b = (unsigned char)*c;
            if (b == '"') break;
            if (b < 0x20) fail("Invalid control character at", c);
            if (b != '\\') {
                Py_UCS4 cp;
                c = decode_utf8(c, cp);
                wide_.push_back(cp);
                continue;
            }
            // A backslash as the last byte counts as unterminated.
            if (c + 1 >= end_) fail("Unterminated string starting at", quote);
            char e = c[1];
            c += 2;
            switch (e) {
            case '"': wide_.push_back('"'); break;
            case '\\': wide_.push_back('\\'); break;
            case '/': wide_.push_back('/'); break;
            case 'b': wide_.push_back('\b'); break;
            case 'f': wide_.push_back('\f'); break;
            case 'n': wide_.push_back('\n'); break;
            case 'r': wide_.push_back('\r'); break;
            case 't': wide_.push_back('\t'); break;
            case 'u': {
                unsigned u = read_hex4(c);
                c += 4;
                // A high surrogate escape followed by a low one is one character;
                // lone surrogates are kept, as json.loads keeps them.
                if (u >= 0xD800 && u <= 0xDBFF && end_ - c >= 6 && c[0] == '\\' && c[1] == 'u') {
                    unsigned lo = read_hex4(c + 2);
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        u = 0x10000 + (((u - 0xD800) << 10) | (lo - 0xDC00));
                        c += 6;
                    }
                }
                wide_.push_back(u);
                break;
            }
            // The error points at the backslash.
            default: fail("Invalid \\escape", c - 2);
            }
        }
        p_ = c + 1;
        PyObject *s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, wide_.data(), (Py_ssize_t)wide_.size());
        if (!s) throw nb::python_error();
        return s;
    }

    // Takes ownership of k and returns a new reference to the first equal key seen. SetDefault
    // returns a borrowed reference, hence the INCREF before k is dropped. The memo is created at
    // the first key.
    PyObject *memo_key(PyObject *k) {
        if (!memo_ && !(memo_ = PyDict_New())) {
            Py_DECREF(k);
            throw nb::python_error();
        }
        PyObject *kept = PyDict_SetDefault(memo_, k, k);
        if (!kept) {
            Py_DECREF(k);
            throw nb::python_error();
        }
        Py_INCREF(kept);
        Py_DECREF(k);
        return kept;
    }

    PyObject *array() {
        RecursionGuard depth(" while decoding a JSON document");
        Nesting nesting(*this, '[');
        const char *open = p_++;
        // as_written starts true only for a record-member array and turns false at the first
        // mismatch. Each item must follow a line break and 6 spaces and be spelled as repr spells
        // it, each comma must come right after its item, and the closing bracket must follow a
        // break and 4 spaces. Empty arrays are never reported.
        bool as_written = in_record_member();
        size_t base = stack_.size();
        // space marks where the white space before the next item begins.
        const char *space = p_;
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            as_written = false;
        } else {
            while (true) {
                as_written = as_written && is_break<RECORD_INDENT * RECORD_ARRAY_DEPTH>(space);
                const char *token = p_;
                stack_.push_back(value());
                as_written = as_written && spelled_as_written(stack_.back(), token);
                const char *after = p_;
                skip_ws();
                if (p_ < end_ && *p_ == ']') {
                    as_written = as_written && is_break<RECORD_INDENT * (RECORD_ARRAY_DEPTH - 1)>(after);
                    ++p_;
                    break;
                }
                if (p_ >= end_ || *p_ != ',') fail("Expecting ',' delimiter", p_);
                // p_ == after means no white space came before the comma.
                as_written = as_written && p_ == after;
                const char *comma = p_++;
                space = p_;
                skip_ws();
                if (p_ < end_ && *p_ == ']') fail("Illegal trailing comma before end of array", comma);
            }
        }
        size_t n = stack_.size() - base;
        // The references move straight from stack_ into the new list's item slots, so resizing
        // stack_ drops pointers the list now owns, without a decref.
        PyObject *list = PyList_New((Py_ssize_t)n);
        if (!list) throw nb::python_error();
        if (n) std::memcpy(((PyListObject *)list)->ob_item, stack_.data() + base, n * sizeof(PyObject *));
        stack_.resize(base);
        // The list is borrowed from the result, and the range runs from '[' to one past ']'.
        if (as_written) record_arrays_->push_back({list, (size_t)(open - begin_), (size_t)(p_ - begin_)});
        return list;
    }

    PyObject *object() {
        RecursionGuard depth(" while decoding a JSON document");
        Nesting nesting(*this, '{');
        ++p_;
        size_t base = stack_.size();
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
        } else {
            while (true) {
                if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
                // Keys and values alternate on the stack, so the pairs sit at even and odd offsets
                // from base.
                stack_.push_back(memo_key(string()));
                skip_ws();
                if (p_ >= end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
                ++p_;
                skip_ws();
                stack_.push_back(value());
                skip_ws();
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                    break;
                }
                if (p_ >= end_ || *p_ != ',') fail("Expecting ',' delimiter", p_);
                const char *comma = p_++;
                skip_ws();
                if (p_ < end_ && *p_ == '}') fail("Illegal trailing comma before end of object", comma);
            }
        }
        PyObject *dict = PyDict_New();
        if (!dict) throw nb::python_error();
        // Inserting in text order lets a later duplicate key replace the earlier value. On failure
        // the stack still owns every pair, and the destructor frees them.
        for (size_t i = base; i < stack_.size(); i += 2) {
            if (PyDict_SetItem(dict, stack_[i], stack_[i + 1]) < 0) {
                Py_DECREF(dict);
                throw nb::python_error();
            }
        }
        // PyDict_SetItem took its own references, so the stack's references are dropped here.
        for (size_t i = base; i < stack_.size(); ++i) Py_DECREF(stack_[i]);
        stack_.resize(base);
        return dict;
    }
};

}  // namespace

nb::object loads(nb::handle text) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s)) {
        PyErr_Format(PyExc_TypeError, "the JSON object must be str, not %.200s", Py_TYPE(s)->tp_name);
        throw nb::python_error();
    }
    // A leading U+FEFF is refused with position 0 before any parsing.
    if (PyUnicode_GET_LENGTH(s) > 0 && PyUnicode_READ_CHAR(s, 0) == 0xFEFF) {
        nb::object err = kvl::import_module("json").attr("JSONDecodeError");
        PyErr_SetObject(err.ptr(), nb::make_tuple("Unexpected UTF-8 BOM (decode using utf-8-sig)", text, 0).ptr());
        throw nb::python_error();
    }
    // Text holding lone surrogates is read in its escaped form.
    TextBytes bytes(text, TextBytes::Form::escaped);
    // The source str becomes the error's doc, so an error needs no decoding.
    return Parser(s, bytes.data(), bytes.size(), bytes.escaped()).run();
}

nb::object loads_utf8(const char *data, size_t size, std::vector<RecordArray> *record_arrays) {
    // A UTF-8 byte-order mark is handed to loads only to raise its error; record_arrays stays
    // untouched.
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        nb::object text = nb::steal(PyUnicode_DecodeUTF8(data, (Py_ssize_t)size, "strict"));
        if (!text.is_valid()) throw nb::python_error();
        return loads(text);  // reports the byte-order mark as json.loads does
    }
    return Parser(nullptr, data, size, false, record_arrays).run();
}

}  // namespace kvl::json
