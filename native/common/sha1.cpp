/*
 * Implements Sha1 over an OpenSSL EVP digest context, which the constructor creates and
 * initialises and the destructor frees.
 */
#include "common/sha1.hpp"

#include "common/digest.hpp"

#include <new>
#include <openssl/evp.h>

namespace kvl {

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1) throw std::bad_alloc();
}

Sha1::~Sha1() { EVP_MD_CTX_free(ctx_); }

void Sha1::update(const void *data, size_t len) { EVP_DigestUpdate(ctx_, data, len); }

std::string Sha1::hexdigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Finalising ends the context's use; the SHA-1 digest's 20 bytes become the 40 hexadecimal
    // digits returned.
    EVP_DigestFinal_ex(ctx_, digest, &size);
    return to_hex(digest, size);
}

}  // namespace kvl
