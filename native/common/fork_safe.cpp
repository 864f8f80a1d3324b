/*
 * Tracks forks for native state and keeps RLocks usable in a child: an atfork hook records the
 * forking thread and bumps a counter, and each lock from fork_safe_rlock joins one weak set whose
 * after-fork callback reinitialises the locks the surviving thread does not own.
 */
#include "common/fork_safe.hpp"

#include "common/pyimport.hpp"
#include "common/pyvalue.hpp"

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
    // The hook is installed once, on first use; forks before that are not counted.
    static const bool hooked = (pthread_atfork(nullptr, nullptr, count_fork_in_child), true);
    (void)hooked;
    return g_generation.load(std::memory_order_relaxed);
}

nb::object fork_safe_rlock() {
    static KeptObject live_locks;
    nb::handle locks = live_locks.get([] {
        nb::object made = kvl::import_module("weakref").attr("WeakSet")();
        kvl::import_module("os").attr("register_at_fork")(
            nb::arg("after_in_child") = nb::cpp_function([held = made]() {
                for (nb::handle lock : nb::list(held))
                    if (!truthy(lock.attr("_is_owned")())) lock.attr("_at_fork_reinit")();
            }));
        return made;
    });
    nb::object lock = kvl::import_module("threading").attr("RLock")();
    locks.attr("add")(lock);
    return lock;
}

std::thread::id forking_thread() {
    (void)fork_generation();
    return g_forking_thread;
}

}  // namespace kvl
