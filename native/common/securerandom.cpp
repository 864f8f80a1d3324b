/*
 * Wraps OpenSSL's RAND_bytes for filling buffers and OPENSSL_cleanse for wiping them.
 */
#include "common/securerandom.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace kvl {

void secure_random(uint8_t *out, size_t len) {
    while (len) {
        // RAND_bytes takes an int length, so larger requests are filled in chunks of at most
        // INT_MAX bytes.
        int step = len > (size_t)INT_MAX ? INT_MAX : (int)len;
        if (RAND_bytes(out, step) != 1) throw std::runtime_error("the secure random generator failed");
        out += step;
        len -= (size_t)step;
    }
}

void secure_wipe(void *data, size_t len) { OPENSSL_cleanse(data, len); }

}  // namespace kvl
