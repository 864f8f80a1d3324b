#include "common/atomic_file.hpp"

#include "common/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/uio.h>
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

// Returns 0 on success, else the errno of the step that failed.
int write_and_rename(const std::string &path, const std::vector<std::string_view> &pieces, mode_t new_file_mode) {
    std::string tmp = temporary_name_beside(path);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
    if (fd < 0) return errno;
    int err = 0;
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0 && fchmod(fd, existing.st_mode & 07777) != 0) err = errno;
    if (!err) err = write_all(fd, pieces);
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) unlink(tmp.c_str());
    return err;
}

}  // namespace

void write_file_atomically(const std::string &path, const std::vector<std::string_view> &pieces,
                           mode_t new_file_mode) {
    int err;
    {
        nb::gil_scoped_release release;
        err = write_and_rename(path, pieces, new_file_mode);
    }
    if (err) raise_os_error(err, path);
}

void write_file_atomically(const std::string &path, std::string_view data, mode_t new_file_mode) {
    write_file_atomically(path, std::vector<std::string_view>{data}, new_file_mode);
}

}  // namespace kvl
