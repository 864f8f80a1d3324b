#pragma once
// A report that must take one line (a command's failure, a hook's
// diagnostic, an error quoting another program's report): its lines
// trimmed, runs of blanks made one, empty lines dropped, and the rest joined
// with "; ". An indented line that begins in lower case goes on with the
// sentence of the line before and is joined to it with a blank: that is how
// libpq and others wrap a long sentence. Every break a reader of the text
// would take for a new line counts (\n, \r, \v, \f, the information
// separators, NEL, U+2028 and U+2029).
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace kvl {
namespace nb = nanobind;

std::string one_line(std::string_view text);
// The same for Python text (lone surrogates kept).
nb::str one_line(nb::handle text);

}  // namespace kvl
