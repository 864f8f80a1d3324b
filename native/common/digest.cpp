/*
 * Wraps OpenSSL's SHA-256, SHA-1 and HMAC-SHA256 in RAII objects that turn every OpenSSL failure
 * into a C++ exception. The algorithm handles are fetched once into function-local statics and
 * shared by all objects. A digest object takes updates, then one finish call. HmacSha256Key keeps
 * a context keyed once, and start() copies it for each message, so the key is set up only once.
 */
#include "common/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <new>
#include <stdexcept>

namespace kvl {

// Fetched once: implicit fetches on every init cost a provider lookup each.
static const EVP_MD *sha256_md() {
    // The static is initialised once. A failed fetch stays null, so every later call throws again.
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) throw std::runtime_error("SHA-256 is not available from OpenSSL");
    return md;
}

static const EVP_MD *sha1_md() {
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (!md) throw std::runtime_error("SHA-1 is not available from OpenSSL");
    return md;
}

static EVP_MAC *hmac_mac() {
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) throw std::runtime_error("HMAC is not available from OpenSSL");
    return mac;
}

MessageDigest::MessageDigest(const EVP_MD *md) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    // The constructor frees the context itself before throwing, because the destructor will not
    // run for an object whose construction failed.
    if (!EVP_DigestInit_ex(ctx_, md, nullptr)) {
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error("message digest initialisation failed");
    }
}

MessageDigest::~MessageDigest() { EVP_MD_CTX_free(ctx_); }

void MessageDigest::update(const void *data, size_t len) {
    // Empty input skips the OpenSSL call, so `data` may be null when `len` is 0.
    if (len && !EVP_DigestUpdate(ctx_, data, len)) throw std::runtime_error("message digest update failed");
}

// Once EVP_DigestFinal_ex has run, the context takes no further updates, so finish, hexdigest or
// digest may be called only once per object. `n` is 32 for SHA-256 and 20 for SHA-1.
size_t MessageDigest::finish(uint8_t *out) {
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(ctx_, out, &n)) throw std::runtime_error("message digest failed");
    return n;
}

std::string MessageDigest::hexdigest() {
    uint8_t out[EVP_MAX_MD_SIZE];
    size_t n = finish(out);
    return to_hex(out, n);
}

Sha256::Sha256() : MessageDigest(sha256_md()) {}

Sha256Digest Sha256::digest() {
    Sha256Digest out;
    finish(out.data());
    return out;
}

Sha1::Sha1() : MessageDigest(sha1_md()) {}

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hexdigest();
}

static EVP_MAC_CTX *keyed_hmac(const uint8_t *key, size_t key_len) {
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(hmac_mac());
    if (!ctx) throw std::bad_alloc();
    // The array is writable because the parameter constructor takes a non-const pointer. Length 0
    // makes OpenSSL measure the string.
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                           OSSL_PARAM_construct_end()};
    if (!EVP_MAC_init(ctx, key, key_len, params)) {
        EVP_MAC_CTX_free(ctx);
        throw std::runtime_error("HMAC-SHA256 initialisation failed");
    }
    return ctx;
}

HmacSha256::HmacSha256(const uint8_t *key, size_t key_len) : ctx_(keyed_hmac(key, key_len)) {}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(ctx_); }

void HmacSha256::update(const void *data, size_t len) {
    if (len && !EVP_MAC_update(ctx_, static_cast<const unsigned char *>(data), len))
        throw std::runtime_error("HMAC-SHA256 update failed");
}

Sha256Digest HmacSha256::digest() {
    Sha256Digest out;
    size_t n = 0;
    // Anything but exactly out.size() bytes counts as a failure.
    if (!EVP_MAC_final(ctx_, out.data(), &n, out.size()) || n != out.size())
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

HmacSha256Key::HmacSha256Key(const uint8_t *key, size_t key_len) : ctx_(keyed_hmac(key, key_len)) {}

HmacSha256Key::~HmacSha256Key() { EVP_MAC_CTX_free(ctx_); }

HmacSha256 HmacSha256Key::start() const {
    // The copy already holds the applied key, so this object stays untouched for the next message.
    EVP_MAC_CTX *copy = EVP_MAC_CTX_dup(ctx_);
    if (!copy) throw std::bad_alloc();
    return HmacSha256(copy);
}

// CRYPTO_memcmp takes a time that depends on `len`, not on where the bytes differ.
bool constant_time_equal(const void *a, const void *b, size_t len) { return CRYPTO_memcmp(a, b, len) == 0; }

std::string to_hex(const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    // Each byte gives two lowercase digits, high nibble first: 0x3a becomes "3a".
    std::string out(2 * len, '\0');
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0xF];
    }
    return out;
}

}  // namespace kvl
