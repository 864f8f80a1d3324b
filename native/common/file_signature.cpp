#include "common/file_signature.hpp"
#include "common/gil_release.hpp"

#include <nanobind/nanobind.h>

namespace kvl {
namespace nb = nanobind;

FileSignature signature_of(const struct stat &st) {
    return {0, st.st_dev, st.st_ino, st.st_size, (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
}

FileSignature signature_of_path(const std::string &path) {
    struct stat st;
    int err = 0;
    {
        GilRelease release;
        if (::stat(path.c_str(), &st) != 0) err = errno;
    }
    return err ? FileSignature{err} : signature_of(st);
}

}  // namespace kvl
