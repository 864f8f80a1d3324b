#include "graph/conceptgraph/blas.hpp"

#include <initializer_list>
#include <dlfcn.h>

namespace kvl::graph {

namespace {

// The library as installed, with its own CPU detection and thread settings:
// the process environment and the library's global state are left alone.
SgemmFn load() {
    void *lib = nullptr;
    for (const char *name : {"libopenblas.so.0", "libopenblas.so"})
        if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    return lib ? (SgemmFn)dlsym(lib, "cblas_sgemm") : nullptr;
}

}  // namespace

SgemmFn blas_sgemm() {
    static const SgemmFn fn = load();
    return fn;
}

}  // namespace kvl::graph
