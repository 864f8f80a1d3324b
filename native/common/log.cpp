#include "common/log.hpp"

namespace kvl {

nb::object Logger::logger() const {
    // logging.getLogger caches loggers by name, so this is a dict lookup.
    return nb::module_::import_("logging").attr("getLogger")(name_);
}

}  // namespace kvl
