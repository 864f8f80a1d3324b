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
// GIL (a FIFO or a hung mount blocks only the caller).
nb::object read_file_bytes(const std::string &path, struct stat *status = nullptr);

// The same read into a string, for text that native code keeps.
std::string read_file_string(const std::string &path, struct stat *status = nullptr);

// Raises the OSError for errno `err` naming `path`.
[[noreturn]] void raise_os_error(int err, const std::string &path);

}  // namespace kvl
