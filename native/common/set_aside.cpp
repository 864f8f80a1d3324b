/*
 * Moves or duplicates a regular file to a sibling name stamped with the UTC time, never replacing
 * an existing file. place_aside does the naming and retry loop with the GIL released; its
 * placement function answers EEXIST to ask for the next name. set_aside places the file by rename,
 * keep_copy by hard link or byte copy. Afterwards the parent folder is synced.
 */
#include "common/set_aside.hpp"

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/gil_release.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nanobind/nanobind.h>

namespace kvl {
namespace nb = nanobind;

namespace {

std::string utc_stamp() {
    char buf[32];
    std::time_t now = std::time(nullptr);
    std::tm tm;
    gmtime_r(&now, &tm);
    // Fifteen characters of the form YYYYMMDDTHHMMSSZ in UTC, well within buf.
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// rename() that fails with EEXIST instead of replacing the target.
int rename_no_replace(const char *from, const char *to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL or ENOSYS means the flag is unsupported here; any other error is final.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link refuses to replace too.
    if (::link(from, to) != 0) return errno;
    // After the link both names exist, so unlinking the source completes the move.
    return ::unlink(from) == 0 ? 0 : errno;
}

// rename_no_replace's naming, for `place` (rename or link) of path.
template <typename Place> std::string place_aside(const std::string &path, const char *label, Place place) {
    std::string suffix = std::string(".") + label + "-" + utc_stamp(), target;
    int err = 0;
    {
        GilRelease release;
        struct stat st;
        // A missing path, or anything but a regular file (lstat does not follow a symlink),
        // returns empty and changes nothing.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
        target = sibling_path(path, "", suffix);
        // Each taken name moves on to the next suffix, ".<label>-<stamp>", then "-1", "-2" and so
        // on; any result other than EEXIST ends the loop.
        for (int n = 1; (err = place(path.c_str(), target.c_str())) == EEXIST; ++n)
            target = sibling_path(path, "", suffix + "-" + std::to_string(n));
    }
    // ENOENT means the file vanished between lstat and placement, which is treated as no file.
    if (err == ENOENT) return std::string();
    if (err) raise_os_error(err, path);
    sync_parent_directory(path);
    return target;
}

// A copy that never replaces a file already at `to`.
int copy_no_replace(const char *from, const char *to) {
    if (::link(from, to) == 0) return 0;
    // EEXIST asks for the next name and ENOENT means the source is gone; any other link failure
    // falls back to copying the bytes.
    if (errno == EEXIST || errno == ENOENT) return errno;
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    // O_EXCL stops the copy from replacing a file created at that name meanwhile; mode 0600 limits
    // the new file to its owner.
    int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                err = errno;
                break;
            }
            done += w;
        }
        if (err) break;
    }
    if (!err && ::fsync(out) != 0) err = errno;
    ::close(in);
    if (::close(out) != 0 && !err) err = errno;
    // A failed copy is removed, so no truncated file is left under the new name.
    if (err) ::unlink(to);
    return err == EEXIST ? EIO : err;  // EEXIST means "try the next name" to the caller
}

}  // namespace

std::string keep_copy(const std::string &path, const char *label) {
    return place_aside(path, label, copy_no_replace);
}

std::string set_aside(const std::string &path, const char *label) {
    return place_aside(path, label, rename_no_replace);
}

}  // namespace kvl
