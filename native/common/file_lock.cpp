#include "common/file_lock.hpp"

#include "common/file_io.hpp"
#include "common/gil_release.hpp"

#include <nanobind/nanobind.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvl {
namespace nb = nanobind;

FileLock::FileLock(const std::string &path) : path_(path) { open_file(); }

void FileLock::open_file() {
    GilRelease release;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // flock needs no write access: another user's lock file still serves.
    if (fd_ < 0 && (errno == EACCES || errno == EROFS)) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    unusable_ = 0;
    if (fd_ >= 0) return;
    int err = errno;
    struct stat named;
    // A lock file that is there but cannot be opened (its mode changed, a
    // folder or a link in its place) is one others may hold: not inert.
    if (::lstat(path_.c_str(), &named) == 0) unusable_ = err;
}

bool FileLock::still_at_path() const {
    if (fd_ < 0) return true;
    struct stat held, named;
    return ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

FileLock::~FileLock() {
    if (fd_ < 0) return;
    unlock();
    ::close(fd_);
}

void FileLock::lock(bool exclusive) {
    while (fd_ >= 0) {
        int err = 0;
        {
            GilRelease release;
            if (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) err = errno;
        }
        if (err == EINTR) {
            if (PyErr_CheckSignals() < 0) throw nb::python_error();  // Ctrl-C ends the wait
            continue;
        }
        if (err) raise_os_error(err, path_);
        // A lock file removed or replaced while this one waited for it is
        // locked by nobody who comes later: lock the one the path names.
        if (still_at_path()) break;
        ::close(fd_);
        open_file();
    }
    if (fd_ < 0) {
        if (unusable_)
            raise_os_error(unusable_, path_,
                           nb::str("{}; the lock file cannot be opened, so this write would not be held off from "
                                   "other writers")
                               .format(std::strerror(unusable_)));
        return;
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
