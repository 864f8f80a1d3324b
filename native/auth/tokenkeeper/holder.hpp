#pragma once
// What the keeper and the reader share: their native state beside the
// ordinary attributes `tokens_file`, `tokens` and `_encryptor`, their
// construction, and the lock that serialises their operations in-process.
#include "auth/tokenkeeper/keys.hpp"
#include "auth/tokenkeeper/tokens_file.hpp"

#include "common/fork_safe.hpp"
#include "common/pylock.hpp"

#include <mutex>

namespace kvl::tokenkeeper {

struct Holder {
    TokensFile file;
    DigestIndex index;
    // Re-entrant: Python code run by an operation (a comparison, a clock
    // stood in by a test) may call the same object again. It is held across
    // file reads and lock waits with the GIL released, so a fork can find
    // it held: a child takes its own.
    ProcessMutex<std::recursive_mutex> mutex;
};

// Holds a holder's mutex for one operation; the GIL is given up while waiting.
using HolderGuard = GilSafeLock<std::recursive_mutex>;

// The constructor's steps: argument checks, the resolved path (refusing ".."
// components), an empty table, the encryptor for a non-empty key, the load.
// With `keep_links`, the path is made absolute but its symbolic links are
// left in it, so each read follows them as they are then.
void init_holder(nb::handle self, Holder &holder, nb::handle tokens_file, nb::handle encryption_key,
                 bool keep_links = false);

// The class attribute TOKEN_PREFIX of both classes. It is read from the
// object at each use, so a derived class or an instance may set another.
constexpr const char *kTokenPrefix = "kvl_";

}  // namespace kvl::tokenkeeper
