#pragma once
// What identifies one version of a file that is rewritten whole: a rewrite
// renames a new file into place, so the inode changes, and writers keep the
// modification time rising. Comparing signatures tells a process that
// another one wrote the file since it last read or wrote it.
#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace kvl {

struct FileSignature {
    int error = ENOENT;  // the stat's errno (ENOENT: no file), 0 when there is a file
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileSignature &) const = default;
};

FileSignature signature_of(const struct stat &st);

// The signature of the file at `path` now (one stat, run without the GIL).
FileSignature signature_of_path(const std::string &path);
// The same, called where the GIL is not held.
FileSignature signature_of_path_without_gil(const std::string &path);

}  // namespace kvl
