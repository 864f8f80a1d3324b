#pragma once
// Whole-file reads (atomic_file.hpp does the writes). Failures raise the
// interpreter's OSError subclass for the errno (FileNotFoundError, ...),
// naming the file.
#include <nanobind/nanobind.h>
#include <string>

namespace kvl {
namespace nb = nanobind;

// The file's bytes as a Python bytes object.
nb::object read_file_bytes(const std::string &path);

// Raises the OSError for errno `err` naming `path`.
[[noreturn]] void raise_os_error(int err, const std::string &path);

}  // namespace kvl
