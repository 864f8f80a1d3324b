#include "common/log.hpp"
#include "common/pyimport.hpp"

namespace kvl {

nb::object Logger::logger() const {
    // logging.getLogger caches loggers by name, so this is a dict lookup.
    return kvl::import_module("logging").attr("getLogger")(name_);
}

}  // namespace kvl
