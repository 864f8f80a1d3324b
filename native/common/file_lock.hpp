#pragma once
// An advisory lock (flock) on a lock file, shared by every process that works
// on the same data file. The lock file is created when missing and never
// removed: removing it would let two processes lock different files. Should
// someone else remove or replace it all the same, a lock taken on the old
// file is taken again on the one the path names, and a holder can tell that
// its lock no longer excludes anyone (still_at_path).
#include <string>

namespace kvl {

class FileLock {
  public:
    // Opens (creating it owner-only) the lock file `path`, in the file-system
    // encoding. Nothing is locked yet. A lock file that cannot be made
    // (read-only or missing folder) leaves the lock inert: the operation it
    // guards then fails, or succeeds, on its own terms. One that is there
    // but cannot be opened makes lock() fail: others may be holding it.
    explicit FileLock(const std::string &path);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Waits for the lock (shared or exclusive) with the GIL released; taking
    // the other kind while one is held converts it. OSError on failure.
    void lock(bool exclusive);
    void unlock();
    bool held() const { return held_; }
    // False in a child made by fork while its parent held the lock.
    bool held_by_this_process() const;
    // Whether the path still names the file this lock is on: false once the
    // lock file was removed or replaced, when a newcomer would lock another
    // file. An inert lock has nothing to lose.
    bool still_at_path() const;

  private:
    void open_file();
    std::string path_;
    int fd_ = -1;
    int unusable_ = 0;                      // why a lock file that is there could not be opened
    const char *unusable_kind_ = nullptr;  // what stands in its place, when not a regular file
    bool held_ = false;
    int owner_ = 0;  // the process that took the lock
};

}  // namespace kvl
