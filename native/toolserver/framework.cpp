// Loading the MCP framework. Its validation library loads datetime's C
// interface as its native part loads, and reports any failure of that import
// as a panic of its own: a signal handler's exception (Ctrl-C, a timer's)
// raised while datetime loads would reach the caller as that panic. So
// datetime is loaded first, through an import that raises such an exception
// as itself; once loaded, the library's import of it runs no Python code.
#include "toolserver/toolserver.hpp"

namespace kvl::toolserver {

nb::module_ import_framework(const char *module) {
    kvl::import_module("datetime");
    return kvl::import_module(module);
}

}  // namespace kvl::toolserver
