#pragma once
// The default identifier pattern (DEFAULT_IDENTIFIER_REGEX of korvel.core.config)
// read by a scanner instead of the regular-expression engine. The engine
// tries each shape at each position and walks a run of hyphens, dots or
// slashes to its end before it gives up, so a long run costs the square of
// its length; a summary, a query or a transcript is user text. The scanner
// gives the matches the engine's find-all gives, in order, and costs the
// length of the text: the end of every run a shape walks is worked out once,
// from the right.
#include "common/pyimport.hpp"

namespace kvl::repository {
namespace nb = nanobind;

// Whether `pattern` is the default pattern compiled without flags.
bool is_default_identifier_pattern(nb::handle pattern);

// The matches of the default pattern in `text` (a str), as find-all gives them.
nb::list find_default_identifiers(nb::handle text);

}  // namespace kvl::repository
