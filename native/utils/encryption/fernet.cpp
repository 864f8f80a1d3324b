#include "fernet.hpp"

#include "common/base64.hpp"
#include "common/securerandom.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>

namespace kvl::fernet {

namespace {

constexpr uint8_t kVersion = 0x80;
constexpr size_t kBlock = 16;
// Work unit of the cipher/tag/base64 pipeline: small enough to stay in cache
// between the passes, a multiple of the AES block and of the 3-byte base64
// group.
constexpr size_t kChunk = PlaintextPieces::kMaxPiece;

const EVP_CIPHER *aes_128_cbc() {
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    if (!cipher) throw std::runtime_error("AES-128-CBC is not available from OpenSSL");
    return cipher;
}

class AesCbc {
  public:
    AesCbc(const uint8_t *key, const uint8_t *iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
        if (!ctx_) throw std::bad_alloc();
        if (!EVP_CipherInit_ex(ctx_, aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0)) {
            EVP_CIPHER_CTX_free(ctx_);
            throw std::runtime_error("AES initialisation failed");
        }
    }
    ~AesCbc() { EVP_CIPHER_CTX_free(ctx_); }
    AesCbc(const AesCbc &) = delete;
    AesCbc &operator=(const AesCbc &) = delete;

    // Padding is checked by hand after the tag verifies, which also lets
    // decryption run in place.
    void disable_padding() { EVP_CIPHER_CTX_set_padding(ctx_, 0); }

    size_t update(uint8_t *out, const uint8_t *in, size_t len) {
        int n = 0;
        if (!EVP_CipherUpdate(ctx_, out, &n, in, (int)len)) throw std::runtime_error("AES failed");
        return (size_t)n;
    }
    size_t finish(uint8_t *out) {
        int n = 0;
        if (!EVP_CipherFinal_ex(ctx_, out, &n)) throw std::runtime_error("AES failed");
        return (size_t)n;
    }

  private:
    EVP_CIPHER_CTX *ctx_;
};

}  // namespace

size_t token_length(size_t plaintext_len) {
    return b64_encoded_length(kPrefixBytes + (plaintext_len / kBlock + 1) * kBlock + kTagBytes);
}

std::string generate_key() {
    uint8_t key[kKeyBytes];
    secure_random(key, sizeof key);
    std::string text(b64_encoded_length(sizeof key), '\0');
    b64url_encode(key, sizeof key, text.data());
    secure_wipe(key, sizeof key);
    return text;
}

std::optional<Cipher> Cipher::from_key(std::string_view key_text) {
    std::unique_ptr<uint8_t[]> raw(new uint8_t[b64_decoded_capacity(key_text.size())]);
    std::optional<size_t> n = b64url_decode(key_text.data(), key_text.size(), raw.get());
    std::optional<Cipher> cipher;
    if (n && *n == kKeyBytes) cipher.emplace(Cipher(raw.get()));
    if (n) secure_wipe(raw.get(), *n);
    return cipher;
}

Cipher::Cipher(const uint8_t *raw_key) : signing_key_(raw_key, 16) {
    std::memcpy(encryption_key_, raw_key + 16, sizeof encryption_key_);
}

Cipher::Cipher(Cipher &&other) noexcept : signing_key_(std::move(other.signing_key_)) {
    std::memcpy(encryption_key_, other.encryption_key_, sizeof encryption_key_);
    secure_wipe(other.encryption_key_, sizeof encryption_key_);
}

Cipher::~Cipher() { secure_wipe(encryption_key_, sizeof encryption_key_); }

void Cipher::encrypt(PlaintextPieces &plaintext, size_t len, char *out) const {
    uint8_t prefix[kPrefixBytes];
    prefix[0] = kVersion;
    uint64_t now = (uint64_t)std::time(nullptr);
    for (int i = 0; i < 8; ++i) prefix[1 + i] = (uint8_t)(now >> (56 - 8 * i));
    secure_random(prefix + 9, kBlock);

    AesCbc aes(encryption_key_, prefix + 9, true);
    HmacSha256 mac = signing_key_.start();
    mac.update(prefix, sizeof prefix);

    // The raw token streams through `stage`: each chunk is encrypted into it,
    // tagged, and every whole 3-byte group is base64-encoded straight into
    // `out`; the 0-2 bytes left over move to the front for the next round.
    // Room for the prefix (or the carried bytes), one piece with the block
    // the cipher held back from the piece before, and at the end the tag.
    const size_t chunk = std::min(kChunk, len);
    std::unique_ptr<uint8_t[]> stage(new uint8_t[kPrefixBytes + chunk + kBlock + kTagBytes]);
    std::memcpy(stage.get(), prefix, sizeof prefix);
    size_t filled = sizeof prefix;
    auto emit = [&](bool last) {
        size_t n = last ? filled : filled / 3 * 3;
        b64url_encode(stage.get(), n, out);
        out += b64_encoded_length(n);
        std::memmove(stage.get(), stage.get() + n, filled - n);
        filled -= n;
    };
    for (size_t done = 0; done < len;) {
        auto [piece, piece_len] = plaintext.next();
        // `out` and `stage` are sized from len: a source that strays would overrun them.
        if (piece_len == 0 || piece_len > chunk || piece_len > len - done)
            throw std::logic_error("plaintext pieces do not add up");
        done += piece_len;
        size_t n = aes.update(stage.get() + filled, piece, piece_len);
        mac.update(stage.get() + filled, n);
        filled += n;
        emit(false);
    }
    size_t n = aes.finish(stage.get() + filled);
    mac.update(stage.get() + filled, n);
    filled += n;
    Sha256Digest tag = mac.digest();
    std::memcpy(stage.get() + filled, tag.data(), tag.size());
    filled += tag.size();
    emit(true);
}

std::optional<Plaintext> Cipher::decrypt(const char *token, size_t len) const {
    Plaintext result;
    result.buffer.reset(new uint8_t[b64_decoded_capacity(len)]);
    uint8_t *raw = result.buffer.get();
    std::optional<size_t> decoded = b64url_decode(token, len, raw);
    if (!decoded) return std::nullopt;
    const size_t raw_len = *decoded;
    if (raw_len < kPrefixBytes + kBlock + kTagBytes || (raw_len - kPrefixBytes - kTagBytes) % kBlock ||
        raw[0] != kVersion)
        return std::nullopt;

    uint8_t *ciphertext = raw + kPrefixBytes;
    const size_t cipher_len = raw_len - kPrefixBytes - kTagBytes;
    HmacSha256 mac = signing_key_.start();
    mac.update(raw, kPrefixBytes);
    AesCbc aes(encryption_key_, raw + 9, false);
    aes.disable_padding();
    // Tag and decrypt chunk by chunk while the chunk is in cache; nothing
    // decrypted leaves this function unless the tag matches.
    for (size_t off = 0; off < cipher_len; off += kChunk) {
        size_t n = std::min(kChunk, cipher_len - off);
        mac.update(ciphertext + off, n);
        aes.update(ciphertext + off, ciphertext + off, n);
    }
    Sha256Digest tag = mac.digest();
    if (!constant_time_equal(tag.data(), raw + kPrefixBytes + cipher_len, kTagBytes)) return std::nullopt;

    const uint8_t pad = ciphertext[cipher_len - 1];
    if (pad == 0 || pad > kBlock) return std::nullopt;
    for (size_t k = 1; k <= pad; ++k)
        if (ciphertext[cipher_len - k] != pad) return std::nullopt;
    result.data = ciphertext;
    result.size = cipher_len - pad;
    return result;
}

}  // namespace kvl::fernet
