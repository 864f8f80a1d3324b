#pragma once
// Message digests and HMAC-SHA256 on OpenSSL: SHA-256 for key hashes,
// rate-limit keys and authenticated tokens, SHA-1 for content fingerprints
// (cache keys; nothing that needs collision resistance). All stream: update()
// any number of times, then one finish call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace kvl {

using Sha256Digest = std::array<uint8_t, 32>;

// One OpenSSL message digest computation.
class MessageDigest {
  public:
    explicit MessageDigest(const EVP_MD *md);
    ~MessageDigest();
    MessageDigest(const MessageDigest &) = delete;
    MessageDigest &operator=(const MessageDigest &) = delete;

    void update(const void *data, size_t len);
    void update(std::string_view s) { update(s.data(), s.size()); }
    std::string hexdigest();  // lower-case hexadecimal digits

  protected:
    // Writes the digest to out (room for the algorithm's size); returns its size.
    size_t finish(uint8_t *out);

  private:
    EVP_MD_CTX *ctx_;
};

class Sha256 : public MessageDigest {
  public:
    Sha256();
    Sha256Digest digest();
};

class Sha1 : public MessageDigest {
  public:
    Sha1();
};

// hashlib.sha256(data).hexdigest()
std::string sha256_hex(std::string_view data);

class HmacSha256 {
  public:
    HmacSha256(const uint8_t *key, size_t key_len);
    explicit HmacSha256(EVP_MAC_CTX *keyed) : ctx_(keyed) {}  // takes ownership
    ~HmacSha256();
    HmacSha256(const HmacSha256 &) = delete;
    HmacSha256 &operator=(const HmacSha256 &) = delete;

    void update(const void *data, size_t len);
    Sha256Digest digest();

  private:
    EVP_MAC_CTX *ctx_;
};

// A key prepared once, for many HMAC-SHA256 computations under it: starting
// one copies the keyed state instead of hashing the key again. Safe to start
// from several threads at once.
class HmacSha256Key {
  public:
    HmacSha256Key(const uint8_t *key, size_t key_len);
    ~HmacSha256Key();
    HmacSha256Key(HmacSha256Key &&other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
    HmacSha256Key(const HmacSha256Key &) = delete;
    HmacSha256Key &operator=(const HmacSha256Key &) = delete;

    HmacSha256 start() const;

  private:
    EVP_MAC_CTX *ctx_;
};

// Comparison whose time does not depend on where the inputs differ, for
// checking authentication tags.
bool constant_time_equal(const void *a, const void *b, size_t len);

// Lower-case hexadecimal text of the bytes.
std::string to_hex(const uint8_t *data, size_t len);

}  // namespace kvl
