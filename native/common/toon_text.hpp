#pragma once
// TOON text holding lone surrogates. TOON has no form for a lone surrogate:
// the format library refuses to write one and refuses the \uXXXX escape of
// a surrogate (another program's JSON-style writer emits such escapes). The
// store reads those escapes in quoted strings as JSON does (a lone one as
// the lone surrogate, a high and low pair as their character) and writes a
// lone surrogate back as the same escape in a quoted string, so a record
// another program stored comes back as it was read.
#include <nanobind/nanobind.h>

namespace kvl::toon_text {
namespace nb = nanobind;

// What `decoder` (the library's decode) gives for `text`, a str, surrogate
// escapes taken as above; text without them is decoded as it is.
nb::object decode(nb::handle decoder, nb::handle text);

// What `encoder` (the library's encode) writes for `value`, each lone
// surrogate of its texts (keys included) written as its escape; a value
// without one is encoded as it is.
nb::object encode(nb::handle encoder, nb::handle value);

}  // namespace kvl::toon_text
