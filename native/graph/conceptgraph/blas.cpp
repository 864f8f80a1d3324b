#include "graph/conceptgraph/blas.hpp"

#include <cstdlib>
#include <initializer_list>
#include <dlfcn.h>

namespace kvl::graph {

namespace {

// OpenBLAS picks its kernels from the CPU model number and falls back to its
// slowest generic ones on models it does not know (common under
// virtualisation): name a core type from the CPU's features instead.
const char *core_type_for_this_cpu() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
        return "SkylakeX";
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return "Haswell";
    return nullptr;
}

// Sets an environment variable for the library's start-up unless the user
// set it; restores the environment afterwards.
struct StartupSetting {
    const char *name;
    bool applied = false;
    StartupSetting(const char *n, const char *value) : name(n) {
        if (value && !std::getenv(name)) applied = setenv(name, value, 0) == 0;
    }
    ~StartupSetting() {
        if (applied) unsetenv(name);
    }
};

SgemmFn load() {
    StartupSetting core("OPENBLAS_CORETYPE", core_type_for_this_cpu());
    // One thread: the products come in blocks between stretches of work on
    // Python objects, and a pool spinning between blocks only slows that work.
    StartupSetting threads("OPENBLAS_NUM_THREADS", "1");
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
