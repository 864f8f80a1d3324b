/*
 * Serializes Python values to JSON text in a std::string, matching json.dumps output.
 * Writer::value dispatches on type, and array and object recurse with an indentation level. For
 * the whole time a container is being written, an Open guard keeps it on a list of open
 * containers, so a container that contains itself is refused. Strings are escaped by
 * append_string, floats take repr's text from append_float, and ints beyond long long use int's
 * repr. write appends UTF-8 to a caller's buffer; dumps writes with lone surrogates passed through
 * and decodes the result into a str.
 */
#include "common/json_write.hpp"
#include "common/pyfloat.hpp"
#include "common/pyseq.hpp"
#include "common/pyvalue.hpp"

#include <charconv>
#include <stdexcept>
#include <cmath>
#include <cstring>
#include <vector>

namespace kvl::json {

namespace {

const char HEX[] = "0123456789abcdef";

// Writes lowercase hex of the low 16 bits only, so callers split characters above 0xFFFF into
// surrogate pairs first.
void append_u_escape(std::string &out, unsigned cp) {
    char buf[6] = {'\\', 'u', HEX[(cp >> 12) & 15], HEX[(cp >> 8) & 15], HEX[(cp >> 4) & 15], HEX[cp & 15]};
    out.append(buf, 6);
}

// The escape json uses for the characters it always escapes; 0 when none.
inline char short_escape(unsigned c) {
    switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\b': return 'b';
    case '\f': return 'f';
    default: return 0;
    }
}

inline void append_escaped_ascii(std::string &out, unsigned c, bool ensure_ascii) {
    if (char e = short_escape(c)) {
        out.push_back('\\');
        out.push_back(e);
    } else if (c < 0x20 || (c == 0x7f && ensure_ascii)) {
        append_u_escape(out, c);
    } else {
        out.push_back((char)c);
    }
}

// With ensure_ascii json also escapes DEL, as everything outside ' '..'~'.
inline bool needs_escape(unsigned char c, bool ensure_ascii) {
    // Matches exactly the bytes that append_escaped_ascii changes, so append_ascii can copy each
    // run between them with one append.
    return c < 0x20 || c == '"' || c == '\\' || (ensure_ascii && c == 0x7f);
}

class Writer {
  public:
    Writer(std::string &out, const WriteOptions &opts) : out_(out), opts_(opts) {}

    // Exact float and str are tested first as the common cases. The singletons come before
    // PyLong_Check because bool subclasses int, and True would otherwise be written as 1.
    void value(PyObject *o, int level) {
        PyTypeObject *tp = Py_TYPE(o);
        if (tp == &PyFloat_Type) return number(PyFloat_AS_DOUBLE(o));
        if (tp == &PyUnicode_Type) return append_string(out_, o, opts_.ensure_ascii, opts_.surrogates);
        if (o == Py_None) return (void)out_.append("null", 4);
        if (o == Py_True) return (void)out_.append("true", 4);
        if (o == Py_False) return (void)out_.append("false", 5);
        if (PyUnicode_Check(o)) return append_string(out_, o, opts_.ensure_ascii, opts_.surrogates);
        if (PyLong_Check(o)) return append_int(out_, o);
        if (PyFloat_Check(o)) return number(PyFloat_AS_DOUBLE(o));
        // Tuples are written as arrays; the Fast size and item macros work for both lists and
        // tuples.
        if (PyList_Check(o) || PyTuple_Check(o)) return array(o, level);
        if (PyDict_Check(o)) return object(o, level);
        PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", _PyType_Name(tp));
        throw nb::python_error();
    }

  private:
    std::string &out_;
    const WriteOptions &opts_;

    void number(double x) {
        // With allow_nan off, NaN and the infinities raise ValueError naming the value's repr.
        if (!opts_.allow_nan && !std::isfinite(x)) {
            PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %s",
                         float_repr(x).c_str());
            throw nb::python_error();
        }
        append_float(out_, x);
    }
    std::vector<PyObject *> open_;  // containers being written, for the cycle check
    // Marks a container as open for its whole write; unwinds on errors too.
    struct Open {
        std::vector<PyObject *> &open;
        RecursionGuard depth;
        // refuse_cycle runs in the initializer and the push runs in the body, after the depth
        // guard is built. A failure in either leaves nothing pushed, and the destructor runs only
        // once the push has happened.
        Open(std::vector<PyObject *> &o, PyObject *c)
            : open(refuse_cycle(o, c)), depth(" while encoding a JSON object") {
            open.push_back(c);
        }
        ~Open() { open.pop_back(); }

        static std::vector<PyObject *> &refuse_cycle(std::vector<PyObject *> &open, PyObject *c) {
            for (PyObject *p : open)
                if (p == c) {
                    PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                    throw nb::python_error();
                }
            return open;
        }
    };

    // Only ever grows, so each newline appends a prefix of it; an indent of 2 at level 3 appends
    // "\n" plus 6 spaces.
    std::string breaks_ = "\n";  // a line feed and the deepest indentation seen so far

    void newline(int level) {
        size_t width = 1 + (size_t)opts_.indent * (size_t)level;
        if (breaks_.size() < width) breaks_.resize(width, ' ');
        out_.append(breaks_.data(), width);
    }

    // Separator before element i of a container at `level`.
    void separator(size_t i, int level) {
        // A negative indent means one line with ", " between items; otherwise each item gets a
        // bare comma and starts on a new line one level deeper.
        if (opts_.indent < 0) {
            if (i) out_.append(", ", 2);
        } else {
            if (i) out_.push_back(',');
            newline(level + 1);
        }
    }

    void array(PyObject *o, int level) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        // An empty container is written as "[]" even with indentation and skips the cycle check.
        if (n == 0) return (void)out_.append("[]", 2);
        Open guard(open_, o);
        out_.push_back('[');
        // Re-read the size each step: a nested write cannot shrink the list
        // (no Python code runs), but stay safe against it anyway.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            separator((size_t)i, level);
            PyObject *item = PySequence_Fast_GET_ITEM(o, i);
            if (Py_TYPE(item) == &PyFloat_Type) number(PyFloat_AS_DOUBLE(item));
            else value(item, level + 1);
        }
        // With indentation, the closing bracket goes on its own line at the container's level.
        if (opts_.indent >= 0) newline(level);
        out_.push_back(']');
    }

    void object(PyObject *o, int level) {
        if (PyDict_GET_SIZE(o) == 0) return (void)out_.append("{}", 2);
        Open guard(open_, o);
        out_.push_back('{');
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        size_t i = 0;
        // PyDict_Next walks the dict in insertion order; each key goes through append_key, so
        // non-str keys are quoted.
        while (PyDict_Next(o, &pos, &k, &v)) {
            separator(i++, level);
            append_key(out_, k, opts_.ensure_ascii, opts_.surrogates);
            out_.append(": ", 2);
            value(v, level + 1);
        }
        if (opts_.indent >= 0) newline(level);
        out_.push_back('}');
    }
};

}  // namespace

void append_int(std::string &out, PyObject *o) {
    int overflow = 0;
    // A value that fits a long long is formatted with to_chars, and the overflow flag sends larger
    // values to int's repr. The -1 test separates a real error from the value -1.
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, (size_t)(r.ptr - buf));
        return;
    }
    // int.__repr__, so subclasses and the digit limit behave as in json.
    nb::object s = nb::steal(PyLong_Type.tp_repr(o));
    if (!s.is_valid()) throw nb::python_error();
    out.append(TextBytes(s, TextBytes::Form::utf8).view());
}

void append_float(std::string &out, double x) {
    if (!std::isfinite(x)) {
        if (std::isnan(x)) out.append("NaN", 3);
        else if (x > 0) out.append("Infinity", 8);
        else out.append("-Infinity", 9);
        return;
    }
    // repr is positional for decimal exponents -4..15: there the shortest
    // round-trip fixed text is repr, less a ".0" for whole numbers.
    double magnitude = std::fabs(x);
    // Fixed-format to_chars without a precision gives the shortest text that round-trips. For
    // example, 0.1 gives "0.1", and 100.0 gives "100", to which ".0" is then added.
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        char fixed[48];
        auto r = std::to_chars(fixed, fixed + sizeof fixed, x, std::chars_format::fixed);
        size_t n = (size_t)(r.ptr - fixed);
        out.append(fixed, n);
        if (!std::memchr(fixed, '.', n)) out.append(".0", 2);
        return;
    }
    // Elsewhere: the shortest digits laid out as d.ddde+XX (zero included,
    // which the positional layout below handles).
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    const char *p = sci, *end = r.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[24];
    int nd = 0;
    // Collects the mantissa digits without the dot: "1.5e-07" gives digits "15" and exponent -7.
    while (p < end && *p != 'e') {
        if (*p != '.') digits[nd++] = *p;
        ++p;
    }
    int exp = 0;
    // The '+' is skipped because from_chars does not accept a leading plus.
    std::from_chars(p + 1 + (p[1] == '+'), end, exp);
    // Zero reaches this branch: 0.0 formats as "0e+00", and with nd 1 and exponent 0 it becomes
    // "0.0", or "-0.0" for negative zero.
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            int int_digits = exp + 1;
            if (nd <= int_digits) {
                out.append(digits, (size_t)nd);
                out.append((size_t)(int_digits - nd), '0');
                out.append(".0", 2);
            } else {
                out.append(digits, (size_t)int_digits);
                out.push_back('.');
                out.append(digits + int_digits, (size_t)(nd - int_digits));
            }
        } else {
            out.append("0.", 2);
            out.append((size_t)(-exp - 1), '0');
            out.append(digits, (size_t)nd);
        }
        return;
    }
    // For example, 1.5e+16 gives "1.5e+16". Exponents under 10 get a leading zero, as in "e-05".
    out.push_back(digits[0]);
    if (nd > 1) {
        out.push_back('.');
        out.append(digits + 1, (size_t)(nd - 1));
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, a);
    out.append(eb, (size_t)(er.ptr - eb));
}

// Escapes and copies one run of ASCII bytes.
void append_ascii(std::string &out, const char *text, size_t n, bool ensure_ascii) {
    const char *run = text, *e = text + n;
    for (const char *c = text; c < e; ++c) {
        if (!needs_escape((unsigned char)*c, ensure_ascii)) continue;
        out.append(run, (size_t)(c - run));
        append_escaped_ascii(out, (unsigned char)*c, ensure_ascii);
        run = c + 1;
    }
    out.append(run, (size_t)(e - run));
}

// Callers pass only code points of 0x80 and above; a surrogate passed through is encoded in the
// 3-byte form.
void append_utf8(std::string &out, Py_UCS4 c) {
    if (c < 0x800) {
        out.push_back((char)(0xC0 | (c >> 6)));
    } else if (c < 0x10000) {
        out.push_back((char)(0xE0 | (c >> 12)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
    } else {
        out.push_back((char)(0xF0 | (c >> 18)));
        out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
    }
    out.push_back((char)(0x80 | (c & 0x3F)));
}

void append_string(std::string &out, PyObject *s, bool ensure_ascii, LoneSurrogates surrogates) {
    out.push_back('"');
    // ASCII strings are escaped directly from their byte storage.
    if (PyUnicode_IS_ASCII(s)) {
        append_ascii(out, (const char *)PyUnicode_DATA(s), (size_t)PyUnicode_GET_LENGTH(s), ensure_ascii);
        out.push_back('"');
        return;
    }
    // Encoded here rather than through the str's cached UTF-8 form, which
    // would stay attached to every string written.
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c <= 0x7f) {
            append_escaped_ascii(out, c, ensure_ascii);
        } else if (ensure_ascii) {
            if (c >= 0x10000) {
                c -= 0x10000;
                append_u_escape(out, 0xd800 | (c >> 10));
                append_u_escape(out, 0xdc00 | (c & 0x3ff));
            } else {
                append_u_escape(out, c);
            }
        } else if (c >= 0xD800 && c <= 0xDFFF && surrogates != LoneSurrogates::pass) {
            if (surrogates == LoneSurrogates::escape) {
                append_u_escape(out, c);
                continue;
            }
            TextBytes(s, TextBytes::Form::utf8);  // the codec's own error
            throw std::logic_error("a lone surrogate passed the UTF-8 encoder");
        } else {
            append_utf8(out, c);
        }
    }
    out.push_back('"');
}

void append_key(std::string &out, PyObject *k, bool ensure_ascii, LoneSurrogates surrogates) {
    if (PyUnicode_Check(k)) return append_string(out, k, ensure_ascii, surrogates);
    out.push_back('"');
    // Non-str keys are written inside quotes: 1.5 gives "1.5" and True gives "true". PyLong is
    // tested after the bools because bool subclasses int.
    if (PyFloat_Check(k)) append_float(out, PyFloat_AS_DOUBLE(k));
    else if (k == Py_True) out.append("true", 4);
    else if (k == Py_False) out.append("false", 5);
    else if (k == Py_None) out.append("null", 4);
    else if (PyLong_Check(k)) append_int(out, k);
    else {
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %s", _PyType_Name(Py_TYPE(k)));
        throw nb::python_error();
    }
    out.push_back('"');
}

void write(std::string &out, nb::handle value, const WriteOptions &opts, int level) {
    // Each call uses a new Writer, so the open-container list and the line-break cache start
    // empty; level sets the starting depth for nested output.
    Writer(out, opts).value(value.ptr(), level);
}

nb::object dumps(nb::handle value, const WriteOptions &opts) {
    std::string out;
    WriteOptions text_opts = opts;
    // Surrogates are written as their 3-byte form and restored by the surrogatepass decode below.
    text_opts.surrogates = LoneSurrogates::pass;  // a str holds them as json.dumps leaves them
    write(out, value, text_opts);
    PyObject *s = PyUnicode_DecodeUTF8(out.data(), (Py_ssize_t)out.size(), "surrogatepass");
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

}  // namespace kvl::json
