#pragma once
// Fernet tokens (version 0x80, 64-bit timestamp, 128-bit IV, AES-128-CBC
// ciphertext, HMAC-SHA256 over all of it, then URL-safe base64) on OpenSSL.
// Pure C++: nothing here touches Python, so large inputs run without the GIL.
#include "common/digest.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kvl::fernet {

// Version byte, timestamp and IV in front of the ciphertext, tag after it.
constexpr size_t kPrefixBytes = 1 + 8 + 16;
constexpr size_t kTagBytes = 32;
constexpr size_t kKeyBytes = 32;

// Base64 length of the token for a plaintext of `len` bytes: PKCS#7 always
// adds 1 to 16 bytes.
size_t token_length(size_t plaintext_len);

// A fresh key: kKeyBytes random bytes in URL-safe base64 (44 characters).
std::string generate_key();

// Hands out a plaintext in order, one piece per call, so that it can be
// produced (converted, say) as the cipher goes.
class PlaintextPieces {
  public:
    static constexpr size_t kMaxPiece = 48 * 1024;
    virtual ~PlaintextPieces() = default;
    // The next 1 to kMaxPiece bytes; called only while bytes remain.
    virtual std::pair<const uint8_t *, size_t> next() = 0;
};

// A plaintext already whole in memory.
class ContiguousPlaintext final : public PlaintextPieces {
  public:
    ContiguousPlaintext(const uint8_t *data, size_t len) : data_(data), left_(len) {}
    std::pair<const uint8_t *, size_t> next() override {
        size_t n = left_ < kMaxPiece ? left_ : kMaxPiece;
        const uint8_t *piece = data_;
        data_ += n;
        left_ -= n;
        return {piece, n};
    }

  private:
    const uint8_t *data_;
    size_t left_;
};

// Plaintext of a verified token, held in the buffer it was decoded into.
struct Plaintext {
    std::unique_ptr<uint8_t[]> buffer;
    const uint8_t *data = nullptr;
    size_t size = 0;
};

class Cipher {
  public:
    // nullopt when the text is not the base64 of exactly 32 bytes.
    static std::optional<Cipher> from_key(std::string_view key_text);

    Cipher(const Cipher &) = delete;
    Cipher &operator=(const Cipher &) = delete;
    Cipher(Cipher &&other) noexcept;
    ~Cipher();

    // Writes exactly token_length(len) characters to out, stamped with the
    // current time and a fresh random IV; the pieces must add up to len.
    void encrypt(PlaintextPieces &plaintext, size_t len, char *out) const;

    // Verifies the tag before anything is returned; nullopt for any token
    // that does not verify or is malformed. The timestamp is not checked
    // against the clock.
    std::optional<Plaintext> decrypt(const char *token, size_t len) const;

  private:
    explicit Cipher(const uint8_t *raw_key);
    HmacSha256Key signing_key_;  // first half of the key
    uint8_t encryption_key_[16];  // second half
};

}  // namespace kvl::fernet
