#pragma once
// Whole-file writes that never leave a partial file behind.
#include <nanobind/nanobind.h>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace kvl {

// Extra wishes of a caller that tracks the file's identity between writes.
struct AtomicWriteOptions {
    mode_t new_file_mode = 0666;
    // False: the file gets exactly `new_file_mode` from its creation on,
    // whatever the file it replaces had and whatever the umask.
    bool keep_existing_mode = true;
    // The new file's modification time is made later than this (nanoseconds
    // since the epoch; 0: no wish), so a reader that compares (inode, size,
    // mtime) sees a change even when the clock has not advanced and the
    // inode number was reused.
    int64_t mtime_after_ns = 0;
    struct stat *written = nullptr;  // receives the new file's status
    // Asked right before the rename, with the folder locked (flock on the
    // folder) against every other writer that asks too: false leaves `path`
    // as it is, and the write is not made. Lets a writer replace the file
    // only while it is the version the new content was made from, whatever
    // became of the writers' own lock. Called without the GIL.
    std::function<bool()> may_replace;
};

// Writes `data` to a temporary file in the folder of `path`, flushes it to
// disk, renames it over `path` and flushes the folder, so the new content
// survives a power loss once this returns. Anything but a regular file at
// `path` (a device, a FIFO, a folder) is refused and left as it is
// (require_regular_file). An existing file keeps its
// permission bits; a new one gets `new_file_mode` (less the umask). On failure
// the temporary file is removed, any previous file at `path` is untouched and
// OSError is raised, naming `path`, or its folder when a file could not be
// created or renamed there (a missing or read-only folder). `path` is in the file-system encoding.
// The GIL is released during the I/O.
void write_file_atomically(const std::string &path, std::string_view data, mode_t new_file_mode = 0666);

// The same, for content given as consecutive pieces (written with one
// gathering call per batch of pieces instead of being joined first).
void write_file_atomically(const std::string &path, const std::vector<std::string_view> &pieces,
                           mode_t new_file_mode = 0666);
// False when options.may_replace refused the rename (nothing was written).
bool write_file_atomically(const std::string &path, const std::vector<std::string_view> &pieces,
                           const AtomicWriteOptions &options);

// A name beside `path`: prefix + the file name + suffix, the file name cut
// (at a character boundary) so the whole stays within the file system's
// limit of 255 bytes.
std::string sibling_path(const std::string &path, std::string_view prefix, std::string_view suffix);

// Removes the temporary files that writers of `path` which are no longer
// running left behind (a writer killed mid-write). Temporary names carry the
// writer's process id; files of running processes are left alone. Returns
// how many were removed. Call it while holding the lock that serialises the
// writers of `path`.
int remove_abandoned_temporaries(const std::string &path);

// Flushes the folder holding `path` (after a rename in it).
void sync_parent_directory(const std::string &path);

}  // namespace kvl
