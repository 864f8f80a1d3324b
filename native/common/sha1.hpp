#pragma once
// Streaming SHA-1 on OpenSSL, for content fingerprints (cache keys, change
// detection); not for anything that needs collision resistance.
#include <cstddef>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kvl {

class Sha1 {
  public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1 &) = delete;
    Sha1 &operator=(const Sha1 &) = delete;

    void update(const void *data, size_t len);
    void update(std::string_view s) { update(s.data(), s.size()); }
    // Finishes the digest: 40 lower-case hexadecimal digits.
    std::string hexdigest();

  private:
    EVP_MD_CTX *ctx_;
};

}  // namespace kvl
