#pragma once
// Whole-file writes that never leave a partial file behind.
#include <nanobind/nanobind.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kvl {

// Writes `data` to a temporary file in the folder of `path`, flushes it to
// disk and renames it over `path`. An existing file keeps its permission
// bits; a new one gets `new_file_mode` (less the umask). On failure the
// temporary file is removed, any previous file at `path` is untouched and
// OSError (naming `path`) is raised. `path` is in the file-system encoding. The GIL is released during the I/O.
void write_file_atomically(const std::string &path, std::string_view data, mode_t new_file_mode = 0666);

// The same, for content given as consecutive pieces (written with one
// gathering call per batch of pieces instead of being joined first).
void write_file_atomically(const std::string &path, const std::vector<std::string_view> &pieces,
                           mode_t new_file_mode = 0666);

}  // namespace kvl
