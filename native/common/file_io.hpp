#pragma once
// Whole-file reads (atomic_file.hpp does the writes). Failures raise the
// interpreter's OSError subclass for the errno (FileNotFoundError, ...),
// naming the file.
#include <nanobind/nanobind.h>
#include <string>
#include <sys/stat.h>

namespace kvl {
namespace nb = nanobind;

// The file's bytes as a Python bytes object; `status`, when given, receives
// the status of the file that was read. Opening and reading run without the
// GIL (a FIFO or a hung mount blocks only the caller). With `regular_only`,
// nothing else is read: a folder is IsADirectoryError, a FIFO or a device an
// OSError (EINVAL, "Not a regular file"), at once.
nb::object read_file_bytes(const std::string &path, struct stat *status = nullptr, bool regular_only = false);

// The same read into a string, for text that native code keeps.
std::string read_file_string(const std::string &path, struct stat *status = nullptr, bool regular_only = false);

// Files that are read and written whole must be regular files: a device, a
// FIFO, a socket or a folder at the path is never read as one (a FIFO would
// hang the reader) nor replaced (as root, a rename would put a file in place
// of /dev/null). When `path` names such a thing (symbolic links followed),
// or a part of its path is a file, or the path cannot be followed at all (a
// loop of symbolic links), this raises IsADirectoryError (a folder),
// NotADirectoryError or OSError, one line: "<role> <path> is a character
// device, not a regular file; it is left as it is" (`role` may be empty). A
// missing file is fine.
void require_regular_file(const std::string &path, const char *role);
// What a file of mode `mode` is, in words: "a folder", "a FIFO", "a character device" ...
const char *file_kind(mode_t mode);

// Raises, from the OSError `error` met reading the file at `path` (no
// permission, an input/output error), one line of the same type: "<role>
// <path> cannot be read (<reason>); it is left as it is".
[[noreturn]] void raise_unreadable(nb::python_error &error, const char *role, const std::string &path);

// Makes the folder that is to hold `path` (a str or path-like), parents
// included. A failure is told as the problem of `role` `path`, which it is,
// in one line: NotADirectoryError "<role> <path> cannot be used: a part of
// its path is a file, not a folder", or the OSError of its kind "<role>
// <path>: its folder <folder> cannot be made: <reason>".
void make_parent_folder(nb::handle path, const char *role);

// Raises the OSError for errno `err` naming `path`, with the system's text
// for the errno or the given `reason`.
[[noreturn]] void raise_os_error(int err, const std::string &path);
[[noreturn]] void raise_os_error(int err, const std::string &path, const char *reason);
[[noreturn]] void raise_os_error(int err, const std::string &path, nb::handle reason);

}  // namespace kvl
