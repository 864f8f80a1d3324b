#include "common/atomic_file.hpp"

#include "common/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace kvl {
namespace nb = nanobind;

namespace {

std::string temporary_name_beside(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[40];
    snprintf(suffix, sizeof suffix, ".tmp-%d-%016llx", (int)getpid(), (unsigned long long)rng());
    return dir + "." + base + suffix;
}

// Returns 0 on success, else the errno of the step that failed.
int write_and_rename(const std::string &path, std::string_view data, mode_t new_file_mode) {
    std::string tmp = temporary_name_beside(path);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
    if (fd < 0) return errno;
    int err = 0;
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0 && fchmod(fd, existing.st_mode & 07777) != 0) err = errno;
    for (size_t done = 0; !err && done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        done += (size_t)n;
    }
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) unlink(tmp.c_str());
    return err;
}

}  // namespace

void write_file_atomically(const std::string &path, std::string_view data, mode_t new_file_mode) {
    int err;
    {
        nb::gil_scoped_release release;
        err = write_and_rename(path, data, new_file_mode);
    }
    if (err) raise_os_error(err, path);
}

}  // namespace kvl
