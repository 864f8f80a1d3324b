// korvel.utils.encryption: the encrypted file envelope (MAGIC_HEADER followed
// by one Fernet token of the file's UTF-8 text) and FileEncryptor.
#include "fernet.hpp"
#include "common/pyimport.hpp"
#include "utf8.hpp"

#include "common/args.hpp"
#include "common/gil_release.hpp"
#include "common/module_init.hpp"
#include "common/pyvalue.hpp"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nb = nanobind;
using kvl::fernet::Cipher;
using kvl::fernet::PlaintextPieces;

namespace {

constexpr char kMagicHeader[] = "KVL_ENC_V1\n";
constexpr size_t kMagicLength = sizeof kMagicHeader - 1;

// Below this size the GIL is kept: releasing it costs more than the work.
constexpr size_t kReleaseGilFrom = 64 * 1024;

constexpr const char *kMissingKeyMessage =
    "Encryption key required. Pass 'key' argument or set the KORVEL_ENCRYPTION_KEY environment variable. "
    "Generate one with: python -c \"from korvel.utils.encryption import FileEncryptor; "
    "print(FileEncryptor.generate_key())\"";
constexpr const char *kBadKeyMessage = "Fernet key must be 32 url-safe base64-encoded bytes.";

PyObject *invalid_token_type = nullptr;

[[noreturn]] void raise_invalid_token() {
    PyErr_SetNone(invalid_token_type);
    throw nb::python_error();
}

struct MaybeReleaseGil {
    explicit MaybeReleaseGil(size_t work) {
        if (work >= kReleaseGilFrom) release.emplace();
    }
    std::optional<kvl::GilRelease> release;
};

bool has_magic_header(nb::handle data) {
    return PyBytes_GET_SIZE(data.ptr()) >= (Py_ssize_t)kMagicLength &&
           std::memcmp(PyBytes_AS_STRING(data.ptr()), kMagicHeader, kMagicLength) == 0;
}

// The UTF-8 of a text, encoded a piece at a time as the cipher asks for it.
class Utf8Pieces final : public PlaintextPieces {
  public:
    // utf8_len: the text's whole encoded length, which also bounds a piece.
    Utf8Pieces(kvl::utf8::Characters text, size_t utf8_len)
        : text_(text), per_piece_(kMaxPiece / kvl::utf8::max_bytes_per_char(text.width)),
          buffer_(new uint8_t[std::min(kMaxPiece, utf8_len)]) {}

    std::pair<const uint8_t *, size_t> next() override {
        size_t count = std::min(per_piece_, text_.length - done_);
        size_t n = kvl::utf8::encode(text_, done_, count, buffer_.get());
        done_ += count;
        return {buffer_.get(), n};
    }

  private:
    kvl::utf8::Characters text_;
    size_t per_piece_;
    size_t done_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
};

// The token of `len` bytes, as a whole envelope or bare.
nb::bytes encrypt_pieces(const Cipher &cipher, PlaintextPieces &plaintext, size_t len, bool envelope) {
    const size_t header_len = envelope ? kMagicLength : 0;
    const size_t token_len = kvl::fernet::token_length(len);
    PyObject *out = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)(header_len + token_len));
    if (!out) throw nb::python_error();
    nb::bytes result = nb::steal<nb::bytes>(out);
    char *dest = PyBytes_AS_STRING(out);
    std::memcpy(dest, kMagicHeader, header_len);
    {
        // `out` is not shared yet and the caller keeps the input alive.
        MaybeReleaseGil unlocked(len);
        cipher.encrypt(plaintext, len, dest + header_len);
    }
    return result;
}

nb::bytes encrypt_bytes(const Cipher &cipher, const char *data, size_t len, bool envelope) {
    kvl::fernet::ContiguousPlaintext plaintext(reinterpret_cast<const uint8_t *>(data), len);
    return encrypt_pieces(cipher, plaintext, len, envelope);
}

kvl::fernet::Plaintext decrypt_bytes(const Cipher &cipher, const char *token, size_t len) {
    std::optional<kvl::fernet::Plaintext> plain;
    {
        MaybeReleaseGil unlocked(len);
        plain = cipher.decrypt(token, len);
    }
    if (!plain) raise_invalid_token();
    return std::move(*plain);
}

// The Fernet cipher of one key. The key lives only in native memory, wiped
// when the object goes away, and is never shown.
struct FernetObject {
    explicit FernetObject(Cipher c) : cipher(std::move(c)) {}
    Cipher cipher;

    nb::bytes encrypt(nb::handle data) const {
        kvl::require_bytes(data, "data");
        return encrypt_bytes(cipher, PyBytes_AS_STRING(data.ptr()), (size_t)PyBytes_GET_SIZE(data.ptr()), false);
    }

    nb::bytes decrypt(nb::handle token) const {
        kvl::require_bytes(token, "token");
        auto plain = decrypt_bytes(cipher, PyBytes_AS_STRING(token.ptr()), (size_t)PyBytes_GET_SIZE(token.ptr()));
        return nb::bytes(plain.data, plain.size);
    }
};

// `variable`: the setting the key was read from, named by the error.
nb::object cipher_from_key_text(nb::handle key_text, const char *variable = nullptr) {
    // Escaped, a key with a lone surrogate is no key either: the key error
    // says enough, where the encoding error would quote the key.
    std::optional<Cipher> cipher = Cipher::from_key(kvl::TextBytes(key_text, kvl::TextBytes::Form::escaped).view());
    if (!cipher && variable) throw nb::value_error((std::string(variable) + " holds no usable key: " + kBadKeyMessage).c_str());
    if (!cipher) throw nb::value_error(kBadKeyMessage);
    return nb::cast(FernetObject(std::move(*cipher)));
}

class FileEncryptor {
  public:
    explicit FileEncryptor(nb::object fernet)
        : fernet_(std::move(fernet)), engine_(&nb::cast<FernetObject &>(fernet_)) {}

    nb::object fernet() const { return fernet_; }
    nb::bytes encrypt(nb::handle data) const { return engine_->encrypt(data); }
    nb::bytes decrypt(nb::handle token) const { return engine_->decrypt(token); }

    nb::bytes encrypt_text(nb::handle text) const {
        kvl::require_str(text, "text");
        PyObject *str = text.ptr();
        if (PyUnicode_IS_ASCII(str)) {
            // ASCII text is its own UTF-8.
            return encrypt_bytes(engine_->cipher, (const char *)PyUnicode_DATA(str), (size_t)PyUnicode_GET_LENGTH(str),
                                 true);
        }
        // Other text is encoded as the cipher goes, from the string's own
        // storage (immutable, and kept alive by the caller).
        kvl::utf8::Characters chars{PyUnicode_DATA(str), (size_t)PyUnicode_GET_LENGTH(str), (int)PyUnicode_KIND(str)};
        std::optional<size_t> utf8_len;
        {
            MaybeReleaseGil unlocked(chars.length * (size_t)chars.width);
            utf8_len = kvl::utf8::encoded_length(chars);
        }
        if (!utf8_len) {
            kvl::TextBytes(text, kvl::TextBytes::Form::utf8);  // a lone surrogate: the interpreter's own error
            throw std::logic_error("a surrogate passed the UTF-8 encoder");
        }
        Utf8Pieces plaintext(chars, *utf8_len);
        return encrypt_pieces(engine_->cipher, plaintext, *utf8_len, true);
    }

    nb::str decrypt_text(nb::handle data) const {
        kvl::require_bytes(data, "data");
        size_t skip = has_magic_header(data) ? kMagicLength : 0;
        auto plain = decrypt_bytes(engine_->cipher, PyBytes_AS_STRING(data.ptr()) + skip,
                                   (size_t)PyBytes_GET_SIZE(data.ptr()) - skip);
        PyObject *text = PyUnicode_DecodeUTF8((const char *)plain.data, (Py_ssize_t)plain.size, "strict");
        if (!text) throw nb::python_error();
        return nb::steal<nb::str>(text);
    }

  private:
    nb::object fernet_;  // the _Fernet object; keeps *engine_ alive
    const FernetObject *engine_;
};

// A derived class may redefine encrypt and decrypt, and then the text forms
// go through its methods. The class itself takes the native path, which gives
// the same bytes without a round trip through Python objects.
bool of_derived_class(nb::handle self) { return !self.type().is(nb::type<FileEncryptor>()); }

nb::object encrypt_text(nb::pointer_and_handle<FileEncryptor> self, nb::handle text) {
    if (!of_derived_class(self.h)) return self.p->encrypt_text(text);
    kvl::require_str(text, "text");
    kvl::TextBytes utf8(text, kvl::TextBytes::Form::utf8);
    nb::object token = self.h.attr("encrypt")(nb::bytes(utf8.data(), utf8.size()));
    nb::object envelope = nb::steal(PyNumber_Add(nb::bytes(kMagicHeader, kMagicLength).ptr(), token.ptr()));
    if (!envelope.is_valid()) throw nb::python_error();
    return envelope;
}

nb::object decrypt_text(nb::pointer_and_handle<FileEncryptor> self, nb::handle data) {
    if (!of_derived_class(self.h)) return self.p->decrypt_text(data);
    kvl::require_bytes(data, "data");
    nb::object token = has_magic_header(data)
                           ? nb::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(data.ptr()) + kMagicLength,
                                                                 PyBytes_GET_SIZE(data.ptr()) - (Py_ssize_t)kMagicLength))
                           : nb::borrow(data);
    if (!token.is_valid()) throw nb::python_error();
    return self.h.attr("decrypt")(token).attr("decode")("utf-8");
}

nb::object build_fernet(nb::handle key) {
    kvl::require_str(key, "key", /*allow_none=*/true);
    nb::object chosen = nb::borrow(key);
    bool from_environment = key.is_none() || PyUnicode_GET_LENGTH(key.ptr()) == 0;
    if (from_environment) chosen = kvl::import_module("os").attr("environ").attr("get")("KORVEL_ENCRYPTION_KEY");
    if (chosen.is_none() || !PyUnicode_Check(chosen.ptr()) || PyUnicode_GET_LENGTH(chosen.ptr()) == 0)
        throw nb::value_error(kMissingKeyMessage);
    return cipher_from_key_text(chosen, from_environment ? "KORVEL_ENCRYPTION_KEY" : nullptr);
}

}  // namespace

#define PyInit_encryption kvl_nanobind_PyInit_encryption
NB_MODULE(encryption, m) {
    kvl::leave_live_threads_out_of_leak_report();
    m.doc() = "Encrypted file envelope: MAGIC_HEADER followed by one Fernet token of the file's UTF-8 text.";

    invalid_token_type = PyErr_NewExceptionWithDoc(
        "korvel.utils.encryption.InvalidToken",
        "A Fernet token that does not verify under the key: another key, damaged, cut or not a token at all.",
        PyExc_Exception, nullptr);
    if (!invalid_token_type) throw nb::python_error();
    m.attr("InvalidToken") = nb::handle(invalid_token_type);  // the module holds the reference
    m.attr("MAGIC_HEADER") = nb::bytes(kMagicHeader, kMagicLength);
    // OpenSSL is linked into the module, so the cipher is always there.
    m.attr("ENCRYPTION_AVAILABLE") = true;

    nb::class_<FernetObject>(m, "_Fernet")
        .def("encrypt", &FernetObject::encrypt, nb::arg("data").none(),
             nb::sig("def encrypt(self, data: bytes) -> bytes"))
        .def("decrypt", &FernetObject::decrypt, nb::arg("token").none(),
             nb::sig("def decrypt(self, token: bytes) -> bytes"));

    nb::class_<FileEncryptor>(m, "FileEncryptor",
                              "Wraps a file's text in the encrypted envelope and back, with one Fernet key "
                              "(the 'key' argument, else KORVEL_ENCRYPTION_KEY).")
        .def(
            "__init__",
            [](FileEncryptor *self, nb::handle key) { new (self) FileEncryptor(build_fernet(key)); },
            nb::arg("key").none() = nb::none(), nb::sig("def __init__(self, key: str | None = None) -> None"))
        .def_prop_ro("_fernet", &FileEncryptor::fernet)
        .def("encrypt", &FileEncryptor::encrypt, nb::arg("data").none(),
             nb::sig("def encrypt(self, data: bytes) -> bytes"))
        .def("decrypt", &FileEncryptor::decrypt, nb::arg("token").none(),
             nb::sig("def decrypt(self, token: bytes) -> bytes"))
        .def("encrypt_text", &encrypt_text, nb::arg("text").none(), nb::sig("def encrypt_text(self, text: str) -> bytes"))
        .def("decrypt_text", &decrypt_text, nb::arg("data").none(), nb::sig("def decrypt_text(self, data: bytes) -> str"))
        .def_static(
            "generate_key", []() { return nb::str(kvl::fernet::generate_key().c_str()); },
            "A new key: 32 random bytes as URL-safe base64 text.")
        .def_static(
            "is_encrypted",
            [](nb::handle data) {
                kvl::require_bytes(data, "data");
                return has_magic_header(data);
            },
            nb::arg("data").none(), nb::sig("def is_encrypted(data: bytes) -> bool"));
}
#undef PyInit_encryption
KVL_LOAD_WHOLE(encryption)
