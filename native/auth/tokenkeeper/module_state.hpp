#pragma once
// The module object and the names it binds by import when it loads
// (validate_file_path, FileEncryptor, datetime, ...), read at each use so
// they can be replaced at run time; and the module logger.
#include <nanobind/nanobind.h>

#include "common/log.hpp"

namespace kvl::tokenkeeper {
namespace nb = nanobind;

nb::object module_attr(const char *name);

// The logger "korvel.auth.tokenkeeper".
const Logger &logger();

}  // namespace kvl::tokenkeeper
