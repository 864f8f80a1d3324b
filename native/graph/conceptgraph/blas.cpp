#include "graph/conceptgraph/blas.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <thread>

#include <dlfcn.h>
#include <pthread.h>

namespace kvl::graph {

namespace {

using SgemmFn = void (*)(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float *a,
                         int lda, const float *b, int ldb, float beta, float *c, int ldc);

// Products under way, and whether the process has begun to exit. The
// library's own exit handler stops its worker threads and waits for them: a
// product that a daemon thread still runs then keeps them busy, and the exit
// never ends. So the exit waits for running products first, and none starts
// after.
std::atomic<int> g_running{0};
std::atomic<bool> g_exiting{false};

void wait_for_running_products() {
    g_exiting.store(true);
    while (g_running.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A child made by fork has only the thread that forked, which was in no
// product: the parent's running ones are not the child's to wait for.
void forget_running_products() { g_running.store(0); }

// The library as installed, with its own CPU detection and thread settings:
// the process environment and the library's global state are left alone.
SgemmFn load() {
    void *lib = nullptr;
    for (const char *name : {"libopenblas.so.0", "libopenblas.so"})
        if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    SgemmFn fn = lib ? (SgemmFn)dlsym(lib, "cblas_sgemm") : nullptr;
    // Registered after the library loaded, so it runs before the library's
    // own exit handler.
    if (fn && (std::atexit(wait_for_running_products) != 0 ||
               pthread_atfork(nullptr, nullptr, forget_running_products) != 0))
        fn = nullptr;
    return fn;
}

SgemmFn sgemm_fn() {
    static const SgemmFn fn = load();
    return fn;
}

}  // namespace

bool blas_available() { return sgemm_fn() != nullptr; }

bool blas_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float *a, int lda,
                const float *b, int ldb, float beta, float *c, int ldc) {
    SgemmFn fn = sgemm_fn();
    if (!fn) return false;
    g_running.fetch_add(1);
    if (g_exiting.load()) {
        g_running.fetch_sub(1);
        return false;
    }
    fn(order, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    g_running.fetch_sub(1);
    return true;
}

}  // namespace kvl::graph
