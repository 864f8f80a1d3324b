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
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// rename() that fails with EEXIST instead of replacing the target.
int rename_no_replace(const char *from, const char *to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link refuses to replace too.
    if (::link(from, to) != 0) return errno;
    return ::unlink(from) == 0 ? 0 : errno;
}

}  // namespace

std::string set_aside(const std::string &path, const char *label) {
    std::string suffix = std::string(".") + label + "-" + utc_stamp(), target;
    int err = 0;
    {
        GilRelease release;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
        target = sibling_path(path, "", suffix);
        for (int n = 1; (err = rename_no_replace(path.c_str(), target.c_str())) == EEXIST; ++n)
            target = sibling_path(path, "", suffix + "-" + std::to_string(n));
    }
    if (err == ENOENT) return std::string();
    if (err) raise_os_error(err, path);
    sync_parent_directory(path);
    return target;
}

}  // namespace kvl
