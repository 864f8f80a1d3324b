#include "common/file_lock.hpp"

#include "common/file_io.hpp"
#include "common/gil_release.hpp"

#include <nanobind/nanobind.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kvl {
namespace nb = nanobind;

FileLock::FileLock(const std::string &path) : path_(path) {
    GilRelease release;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // flock needs no write access: another user's lock file still serves.
    if (fd_ < 0 && (errno == EACCES || errno == EROFS)) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

FileLock::~FileLock() {
    if (fd_ < 0) return;
    unlock();
    ::close(fd_);
}

void FileLock::lock(bool exclusive) {
    if (fd_ < 0) return;
    while (true) {
        int err = 0;
        {
            GilRelease release;
            if (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) err = errno;
        }
        if (!err) break;
        if (err != EINTR) raise_os_error(err, path_);
        if (PyErr_CheckSignals() < 0) throw nb::python_error();  // Ctrl-C ends the wait
    }
    held_ = true;
    owner_ = (int)::getpid();
}

void FileLock::unlock() {
    // Explicitly: a child made by fork shares the descriptor, and closing
    // would leave the lock held while the child keeps it open. A child's copy
    // is only closed: the lock is still its parent's.
    if (fd_ >= 0 && held_ && owner_ == (int)::getpid()) ::flock(fd_, LOCK_UN);
    held_ = false;
}

}  // namespace kvl
