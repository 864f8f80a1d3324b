"""A write to the memory file that fails, through every call that writes:
the call fails naming the file and the reason, the file holds what it held,
the lock file is free again, and once the cause is gone the next call works
and the file holds exactly what was acknowledged.

Each cause runs in a child process: some need one (a small disk, no right to
pass over file modes), and a crash shows as a failed case.
"""

import fcntl
import json
import os
import resource
import shutil
import signal
import subprocess
import sys

import pytest

import korvel.toolserver as ts
from korvel.memory.repository import MemoryRepository

TIMEOUT = 120
BALLAST = "b" * 4096  # every rewrite of the file is larger than the size limit below


def stored(path):
    """The file's records as summary: successor, or None without a file."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return {r["summary"]: r.get("superseded_by") for r in json.load(f)}


def lock_is_free(path):
    try:
        with open(path + ".lock") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except (FileNotFoundError, IsADirectoryError):
        return True  # none there, or the lock file itself was the cause
    except BlockingIOError:
        return False


def handled(repo, answer, done):
    """A save's answer: whether it was done, else the reason it keeps."""
    if answer == done:
        return None
    return repo._last_save_error() or f"answered {answer!r} and kept no reason"


def quota_save(repo):
    os.environ["KORVEL_MAX_MEMORIES_PER_TENANT"] = "100"
    ts.save_memory(repo, "g", tenant_id="t")


def save_exclusive(repo):
    return handled(repo, repo._save_exclusive({"id": "g", "summary": "g"}, lambda: None), True)


def nested_add(repo):
    repo._backend._run_exclusive(lambda: repo._backend.add({"id": "g", "summary": "g"}))


def added(records):
    return {**records, "g": None}


# entry: (the call, which raises or returns the reason it failed; what it makes of the file's records)
ENTRIES = {
    "save": (lambda repo: handled(repo, repo.save({"id": "g", "summary": "g"}), True), added),
    "save_batch": (lambda repo: handled(repo, repo.save_batch([{"id": "g", "summary": "g"}]), 1), added),
    "supersede": (lambda repo: None if repo.supersede("old", "new") else "nothing to supersede",
                  lambda records: {**records, "old": "new"}),
    "delete": (lambda repo: None if repo.delete_memories(lambda r: r["id"] == "gone", dry_run=False)["deleted"]
               else "nothing to delete", lambda records: {k: v for k, v in records.items() if k != "gone"}),
    "run_exclusive": (nested_add, added),
    "_save_exclusive": (save_exclusive, added),
    "quota save": (quota_save, added),
}


def folder_removed(folder, path):
    shutil.copy2(path, folder + ".kept")
    shutil.rmtree(folder)

    def undo():
        os.mkdir(folder)
        shutil.copy2(folder + ".kept", path)
    return undo


def folder_in_the_lock_files_place(folder, path):
    os.remove(path + ".lock")
    os.mkdir(path + ".lock")
    return lambda: os.rmdir(path + ".lock")


def folder_in_the_files_place(folder, path):
    # Another process put it there: the call reads the file again first.
    shutil.copy2(path, folder + ".kept")
    os.remove(path)
    os.mkdir(path)

    def undo():
        os.rmdir(path)
        shutil.copy2(folder + ".kept", path)
    return undo


def size_limit(folder, path):
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    before = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1024, before[1]))
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, before)


def disk_full(folder, path):
    filler = os.path.join(os.path.dirname(folder), "filler")
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
        except OSError:
            pass
    return lambda: os.remove(filler)


def folder_read_only(folder, path):
    os.chmod(folder, 0o500)
    return lambda: os.chmod(folder, 0o700)


def file_unreadable(folder, path):
    # As another writer left it: changed since the store read it.
    status = os.stat(path)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns + 1000))
    os.chmod(path, 0)
    return lambda: os.chmod(path, 0o600)


# cause: (how to bring it about, the reason the failure names, how the child runs)
CAUSES = {
    # The store is empty while its file is gone: nothing to supersede or delete.
    "the folder removed": (folder_removed, "No such file or directory", "plain"),
    "a folder in the lock file's place": (folder_in_the_lock_files_place, "the lock file cannot be opened", "plain"),
    "a folder in the memory file's place": (folder_in_the_files_place, "is a folder", "plain"),
    "the file size limit": (size_limit, "File too large", "plain"),
    "a full disk": (disk_full, "No space left on device", "small disk"),
    "a read-only folder": (folder_read_only, "Permission denied", "unprivileged"),
    "an unreadable memory file": (file_unreadable, "Permission denied", "unprivileged"),
}


def run_entry(root, entry, cause):
    folder = os.path.join(root, entry.replace(" ", "_"))
    os.mkdir(folder)
    path = os.path.join(folder, "m.json")
    repo = MemoryRepository(path, enable_embeddings=False)
    repo.save_batch([{"id": i, "summary": BALLAST if i == "ballast" else i} for i in ("ballast", "old", "new", "gone")])
    before = stored(path)
    call, effect = ENTRIES[entry]
    undo = CAUSES[cause][0](folder, path)
    try:
        failure = call(repo)
    except Exception as e:
        failure = e
    finally:
        undo()
    report = {"failure": f"{type(failure).__name__}: {failure}", "names_the_file": path in str(failure),
              "unchanged": stored(path) == before, "lock_free": lock_is_free(path)}
    # The call after the failed one.
    try:
        report["retry"] = repr(call(repo))
    except Exception as e:
        report["retry"] = f"{type(e).__name__}: {e}"
    report["acknowledged"] = stored(path) == effect(before)
    report["lock_free_after"] = lock_is_free(path)
    return report


def child_main(root, cause):
    print(json.dumps({entry: run_entry(root, entry, cause) for entry in ENTRIES}))


CHILD = "import sys; from test_filestore_failed_writes import child_main; child_main(sys.argv[1], sys.argv[2])"


def child_command(how, root, cause):
    python = [sys.executable, "-c", CHILD, root, cause]
    if how == "unprivileged" and os.geteuid() == 0:
        return ["setpriv", "--bounding-set=-dac_override,-dac_read_search", *python]
    if how == "small disk":
        if os.geteuid() != 0 or not shutil.which("unshare"):
            pytest.skip("a small disk of its own needs root")
        mount = f"mount -t tmpfs -o size=256k tmpfs {root}"
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", f'{mount} && exec "$@"', "sh", *python]
    return python


@pytest.mark.parametrize("cause", CAUSES)
def test_a_failed_write_leaves_the_store_whole_and_the_next_call_works(tmp_path, cause):
    how = CAUSES[cause][2]
    root = tmp_path / "root"
    root.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), KORVEL_TENANT_ID="t")
    run = subprocess.run(child_command(how, str(root), cause), capture_output=True, text=True, env=env,
                         timeout=TIMEOUT)
    if run.returncode == 1 and "unshare" in run.stderr:
        pytest.skip(f"no mount namespace here: {run.stderr.strip()}")
    assert run.returncode == 0, run.stderr
    reports = json.loads(run.stdout)
    reason = CAUSES[cause][1]
    for entry, report in reports.items():
        if cause == "the folder removed" and entry in ("supersede", "delete"):
            assert report["failure"] == f"str: nothing to {entry}", report
        else:
            assert reason in report["failure"] and report["names_the_file"], (entry, report)
        assert report["unchanged"] and report["lock_free"], (entry, report)
        assert report["acknowledged"] and report["lock_free_after"], (entry, report)


# entry: work that raises inside a hold of the store
RAISING_WORK = {
    "run_exclusive": lambda repo: repo._backend._run_exclusive(lambda: 1 / 0),
    "_save_exclusive": lambda repo: repo._save_exclusive({"id": "x", "summary": "x"}, lambda: 1 / 0),
    "supersede": lambda repo: repo.supersede("old", "stale"),
}


@pytest.mark.parametrize("entry", RAISING_WORK)
def test_work_that_raises_inside_a_hold_lets_go_of_it(tmp_path, entry):
    path = str(tmp_path / "m.json")
    repo = MemoryRepository(path, enable_embeddings=False)
    repo.save_batch([{"id": i, "summary": i} for i in ("old", "new", "stale")])
    repo.supersede("stale", "new")
    before = stored(path)
    with pytest.raises(Exception):
        RAISING_WORK[entry](repo)
    assert stored(path) == before and lock_is_free(path)
    nested_add(repo)
    assert stored(path) == added(before) and lock_is_free(path)


def test_a_save_after_the_folder_was_removed_and_made_again(tmp_path):
    """The store on a folder that went and came back: every save fails while
    it is gone, and the first one after stands."""
    folder = tmp_path / "d"
    folder.mkdir()
    path = str(folder / "m.json")
    repo = MemoryRepository(path, enable_embeddings=False)
    repo.save({"id": "first", "summary": "first"})
    shutil.rmtree(folder)
    for _ in range(2):
        with pytest.raises(FileNotFoundError, match="saving '.*m.json'"):
            ts.save_memory(repo, "x")
        assert not repo._save_exclusive({"summary": "x"}, lambda: None)
    folder.mkdir()
    assert ts.save_memory(repo, "y")["saved"]
    assert stored(path) == {"y": None}
