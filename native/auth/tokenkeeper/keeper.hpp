#pragma once
// TokenKeeper and TokenFileReader: the classes over the tokens file.
#include <nanobind/nanobind.h>

namespace kvl::tokenkeeper {
namespace nb = nanobind;

void bind_keeper(nb::module_ &m);  // TokenKeeper
void bind_reader(nb::module_ &m);  // TokenFileReader

}  // namespace kvl::tokenkeeper
