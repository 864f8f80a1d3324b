#include "common/fork_safe.hpp"

#include <atomic>
#include <pthread.h>

namespace kvl {

namespace {

std::atomic<uint64_t> g_generation{0};
std::thread::id g_forking_thread;  // written in a child while it has one thread

void count_fork_in_child() {
    g_forking_thread = std::this_thread::get_id();
    g_generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

uint64_t fork_generation() {
    static const bool hooked = (pthread_atfork(nullptr, nullptr, count_fork_in_child), true);
    (void)hooked;
    return g_generation.load(std::memory_order_relaxed);
}

std::thread::id forking_thread() {
    (void)fork_generation();
    return g_forking_thread;
}

}  // namespace kvl
