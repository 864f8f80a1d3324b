#pragma once
// Small conversions of Python values every module needs: a truth test that
// passes errors on, text comparisons and slices, UTF-8 and file system bytes.
#include <nanobind/nanobind.h>
#include <string>
#include <string_view>

namespace kvl {
namespace nb = nanobind;

// bool(value); an exception raised by __bool__ or __len__ propagates.
bool truthy(nb::handle value);

// obj.method() from a destructor: an exception under way stays the one
// raised, and one the call raises is reported as unraisable.
void call_in_cleanup(nb::handle obj, const char *method);

// record.get(key, fallback) for a stored record: a direct lookup in a dict,
// the `get` method of another mapping. Anything may have been put where
// records are kept: a value without `get` is no record and raises TypeError
// "stored record must be a mapping, not <type>".
nb::object record_value(nb::handle record, PyObject *key, nb::handle fallback);
// The same for a mapping inside a stored record (its "source"): `what` names
// it in the TypeError, "<what> must be a mapping, not <type>".
nb::object mapping_value(nb::handle mapping, PyObject *key, nb::handle fallback, const char *what);

// True when value is a str (or subclass) equal to the ASCII text.
bool text_equals(nb::handle value, const char *ascii);

// True when the str holds nothing but white space, as str.isspace() or an
// empty str would say.
bool is_blank_text(nb::handle text);

// text[start:end] for a str.
nb::object substring(nb::handle text, Py_ssize_t start, Py_ssize_t end);

// The bytes of a str for native code: never null, valid while the str
// lives. Every conversion of Python text to C text goes through here.
// - Form::utf8, for text that must be UTF-8 (a file's text, a key to hash):
//   a str holding a lone surrogate, which has no UTF-8 form, raises
//   UnicodeEncodeError.
// - Form::escaped, where any text may come (names, keys, fingerprints): such
//   a str gives its "surrogatepass" bytes, each lone surrogate as its own
//   three bytes, so distinct texts stay distinct.
class TextBytes {
  public:
    enum class Form { utf8, escaped };
    TextBytes(nb::handle text, Form form);
    const char *data() const { return data_; }
    size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }
    // True when lone surrogates were escaped: the bytes are no UTF-8.
    bool escaped() const { return escaped_.is_valid(); }

  private:
    nb::object escaped_;  // holds the escaped bytes
    const char *data_;
    size_t size_;
};

// The str's UTF-8 bytes as a string; raises for lone surrogates.
std::string utf8_of(nb::handle text);
// False when the str has no UTF-8 form (it holds a lone surrogate).
bool has_utf8_form(nb::handle text);

// A path (str, bytes or os.PathLike) as the file system's bytes, as
// os.fsencode(os.fspath(path)) gives them; ValueError "embedded null byte"
// where the bytes could not name a file.
std::string fs_path(nb::handle path);

// time.monotonic(), to the same bit.
double monotonic_seconds();

}  // namespace kvl
