#include "common/file_lock.hpp"

#include "common/file_io.hpp"
#include "common/gil_release.hpp"
#include "common/signal_wait.hpp"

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
    fd_ = -1;  // a descriptor closed before a new look is no longer this lock's
    unusable_ = 0;
    unusable_kind_ = nullptr;
    struct stat named, opened;
    // Only a regular file serves: a link, a folder, a device, a FIFO or a
    // socket in its place is never opened (opening a device may act on it).
    if (::lstat(path_.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        unusable_ = S_ISDIR(named.st_mode) ? EISDIR : S_ISLNK(named.st_mode) ? ELOOP : EINVAL;
        unusable_kind_ = file_kind(named.st_mode);
        return;
    }
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | flags, 0600);
    // flock needs no write access: another user's lock file still serves.
    if (fd_ < 0 && (errno == EACCES || errno == EROFS)) fd_ = ::open(path_.c_str(), O_RDONLY | flags);
    if (fd_ >= 0 && ::fstat(fd_, &opened) == 0 && !S_ISREG(opened.st_mode)) {  // put there since the look
        ::close(fd_);
        fd_ = -1;
        unusable_ = EINVAL;
        unusable_kind_ = file_kind(opened.st_mode);
        return;
    }
    if (fd_ >= 0) return;
    int err = errno;
    // A lock file that is there but cannot be opened (its mode changed) is
    // one others may hold: not inert.
    if (::lstat(path_.c_str(), &named) == 0) unusable_ = err;
}

bool FileLock::still_at_path() const {
    if (fd_ < 0) return true;
    struct stat held, named;
    return ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

bool FileLock::held_by_this_process() const { return held_ && owner_ == (int)::getpid(); }

FileLock::~FileLock() {
    if (fd_ < 0) return;
    unlock();
    ::close(fd_);
}

void FileLock::lock(bool exclusive) {
    // Inside a signal handler that a wait of this thread runs while it holds
    // locks, the lock file is taken only when free at once (signal_wait.hpp).
    bool held_by_waiter = false;
    bool at_once = lock_must_not_wait(this, &held_by_waiter);
    if (at_once && held_by_waiter) {
        set_lock_refused();
        throw nb::python_error();
    }
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (at_once ? LOCK_NB : 0);
    while (fd_ >= 0) {
        if (interruptible_call("a lock file", [&] { return ::flock(fd_, operation); }) != 0) {
            int err = errno;
            if (at_once && err == EWOULDBLOCK) {
                set_lock_refused();
                throw nb::python_error();
            }
            raise_os_error(err, path_);
        }
        // A lock file removed or replaced while this one waited for it is
        // locked by nobody who comes later: lock the one the path names.
        if (still_at_path()) break;
        ::close(fd_);
        open_file();
    }
    if (fd_ < 0) {
        if (unusable_) {
            nb::object why = unusable_kind_ ? nb::str("{}, not a regular file").format(unusable_kind_)
                                            : nb::str(std::strerror(unusable_));
            raise_os_error(unusable_, path_,
                           nb::str("{}; the lock file cannot be opened, so this write would not be held off from "
                                   "other writers")
                               .format(why));
        }
        return;
    }
    if (!held_) note_lock_taken(this);
    held_ = true;
    owner_ = (int)::getpid();
}

void FileLock::unlock() {
    // Explicitly: a child made by fork shares the descriptor, and closing
    // would leave the lock held while the child keeps it open. A child's copy
    // is only closed: the lock is still its parent's.
    if (fd_ >= 0 && held_ && owner_ == (int)::getpid()) ::flock(fd_, LOCK_UN);
    if (held_) note_lock_released(this);
    held_ = false;
}

}  // namespace kvl
