"""Who waits for a lock on a file, as the kernel tells it."""

import os


def flock_waiters(path):
    """Whether a process waits for a lock on the file at `path` (/proc/locks marks waiters with "->")."""
    inode = os.stat(path).st_ino
    with open("/proc/locks") as locks:
        return any("->" in line and line.split()[6].endswith(f":{inode}") for line in locks)
