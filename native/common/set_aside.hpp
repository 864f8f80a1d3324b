#pragma once
// Keeping a file that could not be read: it is moved aside under a name that
// says what it is, instead of being overwritten by the next write.
#include <string>

namespace kvl {

// Renames the regular file at `path` to "<path>.<label>-<UTC time>" (adding
// "-1", "-2", ... while that name is taken), never replacing an existing
// file, and flushes the folder. Returns the new path, or an empty text when
// no regular file is at `path` (a folder in its place stays, and the write
// that follows fails on it). OSError for any other failure. The GIL is
// released during the file system calls.
std::string set_aside(const std::string &path, const char *label);

// Keeps the regular file at `path` as it is now under that name too, as a
// second link (a copy where the file system has no links), so that a write
// that replaces `path` leaves it there. Returns the new path, or an empty
// text when no regular file is at `path`.
std::string keep_copy(const std::string &path, const char *label);

}  // namespace kvl
