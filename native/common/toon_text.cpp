#include "common/toon_text.hpp"

#include <string>
#include <vector>

namespace kvl::toon_text {

namespace {

// The texts handed to the library carry a private-use character (the
// marker) that the text or the value does not hold otherwise: for reading,
// an escape of a surrogate becomes the escape of the marker followed by the
// surrogate's four digits; for writing, a lone surrogate becomes a control
// character (which the library writes as an escape within a quoted string)
// and the marker with the surrogate's digits.
constexpr Py_UCS4 FIRST_MARKER = 0xE000, LAST_MARKER = 0xF8FF;

struct Text {
    int kind;
    const void *data;
    Py_ssize_t size;
    explicit Text(PyObject *s)
        : kind(PyUnicode_KIND(s)), data(PyUnicode_DATA(s)), size(PyUnicode_GET_LENGTH(s)) {}
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

bool is_surrogate(long c) { return c >= 0xD800 && c <= 0xDFFF; }

// The value of the four hex digits at i, or -1.
long hex4(const Text &t, Py_ssize_t i) {
    if (i < 0 || i + 4 > t.size) return -1;
    long value = 0;
    for (Py_ssize_t k = i; k < i + 4; ++k) {
        Py_UCS4 c = t[k];
        int digit = c >= '0' && c <= '9' ? (int)(c - '0')
                    : c >= 'a' && c <= 'f' ? (int)(c - 'a' + 10)
                    : c >= 'A' && c <= 'F' ? (int)(c - 'A' + 10)
                                           : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

void append_hex4(std::u32string &out, long value) {
    static const char digits[] = "0123456789abcdef";
    for (int shift = 12; shift >= 0; shift -= 4) out += (char32_t)digits[(value >> shift) & 15];
}

nb::object text_of(const std::u32string &chars) {
    PyObject *s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), (Py_ssize_t)chars.size());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

// A text made of another with some of its spans replaced, in order: the
// unchanged spans are taken as slices of the same kind, never widened.
class Pieces {
  public:
    explicit Pieces(nb::handle text) : text_(text) {}
    // Replaces the span [begin, end), which starts at or after the last one's end.
    void replace(Py_ssize_t begin, Py_ssize_t end, const std::u32string &by) {
        keep_until(begin);
        parts_.append(text_of(by));
        from_ = end;
    }
    nb::object joined() {
        keep_until(PyUnicode_GET_LENGTH(text_.ptr()));
        return nb::str("").attr("join")(parts_);
    }

  private:
    void keep_until(Py_ssize_t end) {
        if (end <= from_) return;
        PyObject *part = PyUnicode_Substring(text_.ptr(), from_, end);
        if (!part) throw nb::python_error();
        parts_.append(nb::steal(part));
    }
    nb::handle text_;
    nb::list parts_;
    Py_ssize_t from_ = 0;
};

using Used = std::vector<bool>;  // by marker candidate, from FIRST_MARKER

Py_UCS4 unused(const Used &used) {
    for (size_t i = 0; i < used.size(); ++i)
        if (!used[i]) return FIRST_MARKER + (Py_UCS4)i;
    return 0;
}

void mark_used(Used &used, long c) {
    if (c >= (long)FIRST_MARKER && c <= (long)LAST_MARKER) used[(size_t)(c - FIRST_MARKER)] = true;
}

struct Depth {
    Depth() {
        if (Py_EnterRecursiveCall(" in a TOON value")) throw nb::python_error();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
};

// A copy of `value` with each text mapped by `map` (which answers the text
// itself when it keeps it); containers are copied only where a text changed.
// Mapping runs no Python code, so the containers stay as they are meanwhile.
template <typename Map> nb::object map_texts(nb::handle value, Map &map) {
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) return map(value);
    Depth depth;
    if (PyDict_Check(v)) {
        nb::object copy;  // made at the first member that changes
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(v, &pos, &key, &item)) {
            nb::object k = map_texts(key, map), i = map_texts(item, map);
            if (!copy.is_valid() && (!k.is(key) || !i.is(item))) {
                copy = nb::steal(PyDict_New());
                if (!copy.is_valid()) throw nb::python_error();
                Py_ssize_t p = 0;
                PyObject *before_key, *before_item;
                while (PyDict_Next(v, &p, &before_key, &before_item) && before_key != key)
                    if (PyDict_SetItem(copy.ptr(), before_key, before_item) < 0) throw nb::python_error();
            }
            if (copy.is_valid() && PyDict_SetItem(copy.ptr(), k.ptr(), i.ptr()) < 0) throw nb::python_error();
        }
        return copy.is_valid() ? copy : nb::borrow(value);
    }
    if (PyList_Check(v) || PyTuple_Check(v)) {
        nb::object items;  // a list made at the first item that changes
        Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
        PyObject **held = PySequence_Fast_ITEMS(v);
        for (Py_ssize_t i = 0; i < size; ++i) {
            nb::object mapped = map_texts(held[i], map);
            if (!items.is_valid() && !mapped.is(held[i])) {
                items = nb::steal(PyList_Check(v) ? PyList_GetSlice(v, 0, size) : PySequence_List(v));
                if (!items.is_valid()) throw nb::python_error();
            }
            if (items.is_valid()) PyList_SetItem(items.ptr(), i, mapped.release().ptr());
        }
        if (!items.is_valid()) return nb::borrow(value);
        if (PyList_Check(v)) return items;
        nb::object tuple = nb::steal(PyList_AsTuple(items.ptr()));
        if (!tuple.is_valid()) throw nb::python_error();
        return tuple;
    }
    return nb::borrow(value);
}

// The text of an escape the decoder was given for the marker, read back:
// the marker and four digits (from a quoted string) are the surrogate of
// those digits, a high and low one together their character; the escape's
// own spelling (an unquoted token keeps it as it stands) is the original
// escape's.
nb::object restored(nb::handle text, Py_UCS4 marker, size_t &found) {
    Text t(text.ptr());
    std::u32string out;
    bool changed = false;
    for (Py_ssize_t i = 0; i < t.size; ++i) {
        Py_UCS4 c = t[i];
        long code = c == marker ? hex4(t, i + 1) : -1;
        if (code >= 0) {
            i += 4;
            ++found;
            long low = code <= 0xDBFF && i + 1 < t.size && t[i + 1] == marker ? hex4(t, i + 2) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                i += 5;
                ++found;
            }
            out += (char32_t)code;
            changed = true;
        } else if (c == '\\' && i + 1 < t.size && t[i + 1] == 'u' && hex4(t, i + 2) == (long)marker &&
                   hex4(t, i + 6) >= 0) {
            out += U"\\u";
            for (Py_ssize_t k = i + 6; k < i + 10; ++k) out += (char32_t)t[k];
            i += 9;
            ++found;
            changed = true;
        } else {
            out += (char32_t)c;
        }
    }
    return changed ? text_of(out) : nb::borrow(text);
}

}  // namespace

nb::object decode(nb::handle decoder, nb::handle text) {
    Text t(text.ptr());
    // Escapes are read in pairs: "\\ud800" is an escaped backslash.
    bool any = false;
    for (Py_ssize_t i = 0; i + 1 < t.size && !any; ++i)
        if (t[i] == '\\') any = t[++i] == 'u' && is_surrogate(hex4(t, i + 1));
    if (!any) return decoder(text);
    Used used(LAST_MARKER - FIRST_MARKER + 1);
    for (Py_ssize_t i = 0; i < t.size; ++i) {
        mark_used(used, (long)t[i]);
        mark_used(used, hex4(t, i));  // nor spelled in digits anywhere
    }
    Py_UCS4 marker = unused(used);
    if (!marker) return decoder(text);
    Pieces marked(text);
    std::u32string escape = U"\\u";
    append_hex4(escape, marker);  // the surrogate's own four digits follow as they are
    size_t made = 0;
    for (Py_ssize_t i = 0; i + 1 < t.size; ++i) {
        if (t[i] != '\\') continue;
        if (t[i + 1] == 'u' && is_surrogate(hex4(t, i + 2))) {
            marked.replace(i, i + 2, escape);
            ++made;
        }
        ++i;
    }
    nb::object data = decoder(marked.joined());
    size_t found = 0;
    auto restore = [&](nb::handle s) { return restored(s, marker, found); };
    nb::object read = map_texts(data, restore);
    // Every marker read back where an escape was, or the text is taken as it
    // stands (an escape in a member the decoder drops, say): the decoder's own
    // verdict.
    return found == made ? read : decoder(text);
}

nb::object encode(nb::handle encoder, nb::handle value) {
    Used used(LAST_MARKER - FIRST_MARKER + 1);
    bool lone = false;
    auto look = [&](nb::handle s) {
        Text t(s.ptr());
        if (t.kind != PyUnicode_1BYTE_KIND)
            for (Py_ssize_t i = 0; i < t.size; ++i) {
                Py_UCS4 c = t[i];
                lone = lone || is_surrogate((long)c);
                mark_used(used, (long)c);
            }
        return nb::borrow(s);
    };
    map_texts(value, look);
    Py_UCS4 marker = lone ? unused(used) : 0;
    if (!marker) return encoder(value);
    size_t made = 0;
    auto mark = [&](nb::handle s) {
        Text t(s.ptr());
        if (t.kind == PyUnicode_1BYTE_KIND) return nb::borrow(s);
        std::u32string out;
        bool changed = false;
        for (Py_ssize_t i = 0; i < t.size; ++i) {
            Py_UCS4 c = t[i];
            if (!is_surrogate((long)c)) {
                out += (char32_t)c;
                continue;
            }
            out += U'\x01';
            out += (char32_t)marker;
            append_hex4(out, (long)c);
            ++made;
            changed = true;
        }
        return changed ? text_of(out) : nb::borrow(s);
    };
    nb::object text = encoder(map_texts(value, mark));
    if (!PyUnicode_Check(text.ptr())) return text;
    // Each marker follows the escape of its control character: the two
    // become the escape's "\\u", and the surrogate's digits follow.
    Text t(text.ptr());
    const char32_t control[] = U"\\u0001";
    const Py_ssize_t width = 6;
    Pieces out(text);
    size_t found = 0;
    for (Py_ssize_t i = 0; i < t.size; ++i) {
        if (t[i] != marker) continue;
        bool escaped = i >= width && hex4(t, i + 1) >= 0;
        for (Py_ssize_t k = 0; escaped && k < width; ++k) escaped = t[i - width + k] == control[k];
        if (!escaped) return encoder(value);  // written otherwise: the library's own refusal
        out.replace(i - width, i + 1, U"\\u");
        ++found;
    }
    return found == made ? out.joined() : encoder(value);
}

}  // namespace kvl::toon_text
