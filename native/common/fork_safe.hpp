#pragma once
// State that must not cross into a child made by fork. Only the forking
// thread lives on in the child: a mutex that another thread of the parent
// held at the fork stays held there for good.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <thread>

namespace kvl {
namespace nb = nanobind;

// threading.RLock() for an object's operations that a child made by fork
// finds free: the threads that held it at the fork do not live on there and
// would never let it go. One held by the thread that forked, the child's
// one thread, stays held. What it guards may be half changed in the child,
// which goes on from there rather than waiting for ever.
nb::object fork_safe_rlock();

// Changes in each child made by fork.
uint64_t fork_generation();

// In a child made by fork, the thread that forked: the one thread of the
// parent that lives on there. A mark naming any other thread of the parent
// names nobody (a thread the child starts may even get the same id).
std::thread::id forking_thread();

// A mutex of one process: a child made by fork takes a new one at its first
// use, and leaves the old one alone (a held mutex must not be destroyed). Use
// it with the GIL held, which makes the test and the replacement atomic.
template <class Mutex> class ProcessMutex {
  public:
    // The mutex of this process; `renewed`, when given, tells whether this
    // call replaced the one inherited through fork.
    Mutex &get(bool *renewed = nullptr) {
        uint64_t now = fork_generation();
        bool fresh = now != generation_;
        if (fresh) {
            (void)mutex_.release();
            mutex_ = std::make_unique<Mutex>();
            generation_ = now;
        }
        if (renewed) *renewed = fresh;
        return *mutex_;
    }

  private:
    std::unique_ptr<Mutex> mutex_ = std::make_unique<Mutex>();
    uint64_t generation_ = fork_generation();
};

}  // namespace kvl
