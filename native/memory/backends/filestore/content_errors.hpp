#pragma once
// Telling an error about the memory file's own content (it does not decode or
// has no store's shape) from any other error raised while it is read in: a
// signal handler's exception, an interrupt, a lack of memory, a fault of the
// format library. Only the first kind may leave the store empty and set the
// file aside; every other one reaches the caller as itself.
#include <nanobind/nanobind.h>

namespace kvl::filestore {
namespace nb = nanobind;

// The file's content does not decode, or is no list of records: `error`
// says why.
struct UndecodableContent {
    nb::python_error error;
};

// The file could not be read from the file system: `error` is the OSError.
struct UnreadableFile {
    nb::python_error error;
};

// For an error that came out of `function` of the format library: when the
// library turned an exception that came from elsewhere (a signal handler's,
// one of running too deep or out of memory) into its own error, raises that
// exception as itself. Returns when the error is the library's own, or
// came from elsewhere unchanged.
void raise_unwrapped(nb::python_error &error, nb::handle function);

// Whether `error`, which came out of `function` of the format library, is
// the library's verdict of type `verdict`, raised by its own code; raises
// as itself an exception from elsewhere that the library turned into its
// own error (raise_unwrapped).
bool is_library_verdict(nb::python_error &error, nb::handle function, nb::handle verdict);

// Raises the pending Python error as UndecodableContent.
[[noreturn]] void raise_undecodable();

}  // namespace kvl::filestore
