/*
 * Turns one stat of a path, or its errno on failure, into a FileSignature, with the GIL released.
 */
#include "common/file_signature.hpp"
#include "common/gil_release.hpp"

#include <nanobind/nanobind.h>

namespace kvl {
namespace nb = nanobind;

FileSignature signature_of(const struct stat &st) {
    // Seconds and nanoseconds join into one count: 2 s plus 5 ns gives 2000000005.
    return {0, st.st_dev, st.st_ino, st.st_size, (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
}

FileSignature signature_of_path_without_gil(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 ? FileSignature{errno} : signature_of(st);
}

FileSignature signature_of_path(const std::string &path) {
    GilRelease release;
    return signature_of_path_without_gil(path);
}

}  // namespace kvl
