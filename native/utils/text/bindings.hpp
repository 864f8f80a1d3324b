#pragma once
// The parts of korvel.utils.text that live in their own files.
#include <nanobind/nanobind.h>

namespace kvl::text {
namespace nb = nanobind;

void bind_paths(nb::module_ &m);   // validate_file_path
void bind_tokens(nb::module_ &m);  // count_tokens, count_messages_tokens and the counter flag

}  // namespace kvl::text
