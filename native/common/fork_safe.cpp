#include "common/fork_safe.hpp"

#include <atomic>
#include <pthread.h>

namespace kvl {

namespace {

std::atomic<uint64_t> g_generation{0};

void count_fork_in_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint64_t fork_generation() {
    static const bool hooked = (pthread_atfork(nullptr, nullptr, count_fork_in_child), true);
    (void)hooked;
    return g_generation.load(std::memory_order_relaxed);
}

}  // namespace kvl
