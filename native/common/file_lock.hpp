#pragma once
// An advisory lock (flock) on a lock file, shared by every process that works
// on the same data file. The lock file is created when missing and never
// removed: removing it would let two processes lock different files.
#include <string>

namespace kvl {

class FileLock {
  public:
    // Opens (creating it owner-only) the lock file `path`, in the file-system
    // encoding. Nothing is locked yet. A lock file that cannot be opened
    // (read-only or missing folder) leaves the lock inert: the operation it
    // guards then fails, or succeeds, on its own terms.
    explicit FileLock(const std::string &path);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Waits for the lock (shared or exclusive) with the GIL released; taking
    // the other kind while one is held converts it. OSError on failure.
    void lock(bool exclusive);
    void unlock();
    bool held() const { return held_; }

  private:
    std::string path_;
    int fd_ = -1;
    bool held_ = false;
    int owner_ = 0;  // the process that took the lock
};

}  // namespace kvl
