#include "common/atomic_file.hpp"

#include "common/file_io.hpp"
#include "common/gil_release.hpp"
#include "common/signal_wait.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kvl {
namespace nb = nanobind;

namespace {

constexpr size_t NAME_LIMIT = 255;  // bytes in one file name (NAME_MAX)
constexpr std::string_view TEMP_MARK = ".tmp-";

constexpr std::string_view WIDEST_TAG = "4194304-00000000";  // the largest process id Linux hands out

// What every temporary name of `path` starts with: ".<name>.tmp-", the name
// cut so the widest owner tag still fits.
std::string temporary_prefix(const std::string &path) {
    std::string name = sibling_path(path, ".", std::string(TEMP_MARK) + std::string(WIDEST_TAG));
    name.resize(name.size() - WIDEST_TAG.size());
    return name;
}

// "<prefix><pid>-<8 hex digits>": the owner's process id tells a running
// writer's file from one a killed writer left.
std::string temporary_name_beside(const std::string &path) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    char tag[32];
    snprintf(tag, sizeof tag, "%d-%08x", (int)getpid(), (unsigned)rng());
    return temporary_prefix(path) + tag;
}

bool process_is_gone(long pid) { return pid > 0 && ::kill((pid_t)pid, 0) != 0 && errno == ESRCH; }

// Writeback of what was written is started every this many bytes, so the
// disk works while the rest is copied and the final fsync waits for less.
constexpr size_t WRITEBACK_STEP = 8u << 20;

// Writes every piece, in order; 0 or the errno of the failed call.
int write_all(int fd, const std::vector<std::string_view> &pieces) {
    std::vector<iovec> iov;  // no entry longer than WRITEBACK_STEP
    iov.reserve(pieces.size());
    for (std::string_view piece : pieces)
        for (size_t at = 0; at < piece.size(); at += WRITEBACK_STEP)
            iov.push_back({const_cast<char *>(piece.data() + at), std::min(WRITEBACK_STEP, piece.size() - at)});
    size_t next = 0;
    off_t written = 0;
    while (next < iov.size()) {
        int count = 0;
        for (size_t step = 0; next + count < iov.size() && count < IOV_MAX && step < WRITEBACK_STEP; ++count)
            step += iov[next + count].iov_len;
        ssize_t n = writev(fd, iov.data() + next, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        sync_file_range(fd, written, n, SYNC_FILE_RANGE_WRITE);  // only a hint: fsync still follows
        written += n;
        // Skip what was written; a partial write leaves the rest of a piece.
        for (size_t done = (size_t)n; done > 0;) {
            iovec &v = iov[next];
            size_t used = std::min(done, v.iov_len);
            v.iov_base = (char *)v.iov_base + used;
            v.iov_len -= used;
            done -= used;
            if (v.iov_len == 0) ++next;
        }
        while (next < iov.size() && iov[next].iov_len == 0) ++next;
    }
    return 0;
}

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Returns 0 on success, else the errno of the step that failed.
int sync_folder_fd(int fd) {
    return fsync(fd) != 0 && errno != EINVAL ? errno : 0;  // EINVAL: a file system without folder syncs
}

int sync_folder(const std::string &path) {
    std::string dir = folder_of(path);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = sync_folder_fd(fd);
    close(fd);
    return err;
}

// Moves the file's modification time past `after_ns` when the clock has not.
int advance_mtime(int fd, int64_t after_ns) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    int64_t now = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    if (now > after_ns) return 0;
    int64_t wanted = after_ns + 1;
    struct timespec times[2] = {{0, UTIME_OMIT}, {(time_t)(wanted / 1000000000), (long)(wanted % 1000000000)}};
    return futimens(fd, times) == 0 ? 0 : errno;
}

// What may_replace said, when it refused.
constexpr int REFUSED = -1;

// The folder of `path`, locked for a rename that may_replace allows; -1 when
// the folder cannot be opened or locked (a file system without flock on
// folders): the check and the rename then go without it. Signal handlers get
// their turn while it waits (the lock is held for a check and a rename only).
int lock_folder(const std::string &path) {
    int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    try {
        if (interruptible_call("the folder of a file being saved", [&] { return ::flock(fd, LOCK_EX); }) == 0)
            return fd;
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return -1;
}

// Writes the temporary file beside `path`; 0 on success, else the errno of
// the step that failed. `in_folder` tells a failure to create the file there.
int write_temporary(const std::string &tmp, const std::string &path, const std::vector<std::string_view> &pieces,
                    const AtomicWriteOptions &options, bool &in_folder) {
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.new_file_mode);
    in_folder = fd < 0;
    if (fd < 0) return errno;
    int err = 0;
    struct stat existing;
    if (!options.keep_existing_mode) {
        if (fchmod(fd, options.new_file_mode) != 0) err = errno;
    } else if (stat(path.c_str(), &existing) == 0 && fchmod(fd, existing.st_mode & 07777) != 0) {
        err = errno;
    }
    if (!err) err = write_all(fd, pieces);
    if (!err && options.mtime_after_ns > 0) err = advance_mtime(fd, options.mtime_after_ns);
    if (!err && fsync(fd) != 0) err = errno;
    if (!err && options.written && fstat(fd, options.written) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    return err;
}

// Renames the temporary file into place (when may_replace allows); 0, REFUSED
// or the errno of the rename. `in_folder` tells a failure the folder refused.
int rename_into_place(const std::string &tmp, const std::string &path, const AtomicWriteOptions &options,
                      bool &in_folder) {
    if (options.may_replace && !options.may_replace()) return REFUSED;
    if (rename(tmp.c_str(), path.c_str()) == 0) return 0;
    int err = errno;
    in_folder = err == EACCES || err == EPERM || err == EROFS;  // else the target is at fault
    return err;
}

}  // namespace

bool write_file_atomically(const std::string &path, const std::vector<std::string_view> &pieces,
                           const AtomicWriteOptions &options) {
    require_regular_file(path, "");
    std::string tmp = temporary_name_beside(path);
    int err;
    bool in_folder = false;
    {
        GilRelease release;
        err = write_temporary(tmp, path, pieces, options, in_folder);
    }
    if (!err) {
        int folder = -1;
        long writer = (long)getpid();
        try {
            if (options.may_replace) folder = lock_folder(path);
        } catch (...) {
            if ((long)getpid() == writer) unlink(tmp.c_str());  // a child forked by a handler leaves it to its parent
            throw;
        }
        GilRelease release;
        err = rename_into_place(tmp, path, options, in_folder);
        // Explicitly: a child forked meanwhile shares the descriptor, and
        // closing alone would leave the folder locked while it lives.
        if (folder >= 0) flock(folder, LOCK_UN);
        if (err) unlink(tmp.c_str());
        else err = folder >= 0 ? sync_folder_fd(folder) : sync_folder(path);
        if (folder >= 0) close(folder);
    } else if (!in_folder) {
        unlink(tmp.c_str());
    }
    if (err == REFUSED) return false;
    if (err && in_folder) {
        // Even a writable file needs a folder that lets a new file be made
        // and renamed there: say so, naming the folder and the file.
        nb::object name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
        if (!name.is_valid()) throw nb::python_error();
        nb::str reason = nb::str("{} (saving {!r}: a file is saved whole, written as a new file in its folder, then "
                                 "renamed into place)")
                             .format(strerror(err), name);
        raise_os_error(err, folder_of(path), reason);
    }
    if (err) raise_os_error(err, path);
    return true;
}

void write_file_atomically(const std::string &path, const std::vector<std::string_view> &pieces,
                           mode_t new_file_mode) {
    AtomicWriteOptions options;
    options.new_file_mode = new_file_mode;
    write_file_atomically(path, pieces, options);
}

void write_file_atomically(const std::string &path, std::string_view data, mode_t new_file_mode) {
    write_file_atomically(path, std::vector<std::string_view>{data}, new_file_mode);
}

std::string sibling_path(const std::string &path, std::string_view prefix, std::string_view suffix) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = path.substr(start);
    size_t room = NAME_LIMIT > prefix.size() + suffix.size() ? NAME_LIMIT - prefix.size() - suffix.size() : 0;
    if (name.size() > room) {
        size_t cut = room;
        while (cut > 0 && ((unsigned char)name[cut] & 0xC0) == 0x80) --cut;  // keep UTF-8 characters whole
        name.resize(cut);
    }
    return path.substr(0, start) + std::string(prefix) + name + std::string(suffix);
}

int remove_abandoned_temporaries(const std::string &path) {
    std::string marker = temporary_prefix(path);
    size_t slash = marker.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : marker.substr(0, slash + 1);
    std::string start = marker.substr(slash == std::string::npos ? 0 : slash + 1);
    int removed = 0;
    GilRelease release;
    DIR *folder = opendir(dir.c_str());
    if (!folder) return 0;
    while (dirent *entry = readdir(folder)) {
        std::string_view name = entry->d_name;
        if (name.size() <= start.size() || name.substr(0, start.size()) != start) continue;
        std::string tag(name.substr(start.size()));
        char *end = nullptr;
        long pid = strtol(tag.c_str(), &end, 10);
        if (end == tag.c_str() || *end != '-' || strlen(end + 1) != 8 ||
            strspn(end + 1, "0123456789abcdef") != 8)
            continue;
        if (pid == (long)getpid() || !process_is_gone(pid)) continue;
        if (unlinkat(dirfd(folder), entry->d_name, 0) == 0) ++removed;
    }
    closedir(folder);
    return removed;
}

void sync_parent_directory(const std::string &path) {
    int err;
    {
        GilRelease release;
        err = sync_folder(path);
    }
    if (err) raise_os_error(err, path);
}

}  // namespace kvl
