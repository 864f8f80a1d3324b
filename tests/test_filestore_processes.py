"""Several processes on one memory file: nothing another process saved is
lost, and a long-lived store serves what others saved after it loaded.

Child processes run real MemoryRepository instances; each child's work is
joined with a timeout so a lost lock fails the test instead of hanging it.
"""

import collections
import functools
import json
import operator
import os
import signal
import socket
import stat
import subprocess
import sys
import textwrap

import pytest

import lock_tampering
from file_locks import flock_waiters
from http_server import wait_until
from korvel.memory.backends.filestore import FileStorageBackend
from korvel.memory.repository import MemoryRepository
from korvel.utils.encryption import FileEncryptor

WIDTH = 16
TIMEOUT = 120

VARIANTS = {
    "json": {},
    "toon": {"storage_format": "toon"},
    "encrypted": {"encryption_key": FileEncryptor.generate_key()},
    "lazy": {"lazy_load": True},
}

# Saves its records, deletes every third one again, waits until every
# process is done writing, then searches for the others' records.
WORKER = textwrap.dedent(
    """
    import json, os, sys, time
    from korvel.memory.repository import MemoryRepository

    path, me, count, saves, options = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), json.loads(sys.argv[5])
    repo = MemoryRepository(path, embedding_dim=16, **options)
    for i in range(saves):
        assert repo.save({"id": f"p{me}n{i}", "summary": f"note zq{me}x{i} from worker {me}",
                          "tags": [f"zq{me}x{i}"], "tenant_id": "shared"})
        if i % 3 == 2:
            gone = f"p{me}n{i}"
            assert repo.delete_memories(lambda r: r["id"] == gone, dry_run=False)["deleted"] == 1
    open(f"{path}.done{me}", "w").close()
    while not all(os.path.exists(f"{path}.done{k}") for k in range(count)):
        time.sleep(0.01)
    found = {}
    for other in range(count):
        query = f"zq{other}x0"
        found[other] = [h["memoria"]["id"] for h in repo.search(query, tenant_id="shared")]
    print(json.dumps({"count": repo.count_memories(), "found": found}))
    """
)


def child_env():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), KORVEL_EMBEDDING_PROVIDER="lexical")
    env.pop("KORVEL_EMBEDDING_DIM", None)
    return env


def expected_ids(count, saves):
    return sorted(f"p{me}n{i}" for me in range(count) for i in range(saves) if i % 3 != 2)


def run_workers(path, count, saves, options):
    workers = [
        subprocess.Popen(
            [sys.executable, "-c", WORKER, str(path), str(me), str(count), str(saves), json.dumps(options)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(),
        )
        for me in range(count)
    ]
    reports = []
    for worker in workers:
        out, err = worker.communicate(timeout=TIMEOUT)
        assert worker.returncode == 0, err.decode()
        reports.append(json.loads(out))
    return reports


@pytest.mark.parametrize("count", [2, 4])
@pytest.mark.parametrize("variant", VARIANTS)
def test_processes_saving_and_deleting_on_one_file_lose_nothing(tmp_path, monkeypatch, variant, count):
    monkeypatch.setenv("KORVEL_EMBEDDING_PROVIDER", "lexical")
    options = VARIANTS[variant]
    path = tmp_path / "memory.json"
    saves = 12
    reports = run_workers(path, count, saves, options)
    want = expected_ids(count, saves)
    reopened = MemoryRepository(str(path), embedding_dim=WIDTH, **options)
    assert sorted(r["id"] for r in reopened.memories) == want
    for report in reports:
        # Every process searched after all were done writing: each sees
        # every other process's first record.
        assert report["count"] == len(want)
        assert all(report["found"][str(other)][:1] == [f"p{other}n0"] for other in range(count))
    # No temporary file is left behind; the lock file stays.
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("memory.json.done")) == [
        "memory.json", "memory.json.lock"]


SAVE_ONE = textwrap.dedent(
    """
    import sys
    from korvel.memory.repository import MemoryRepository
    repo = MemoryRepository(sys.argv[1], enable_embeddings=False)
    assert repo.save({"id": sys.argv[2], "summary": sys.argv[3], "tags": sys.argv[3].split()[:2]})
    """
)


def save_in_other_process(path, rid, summary):
    subprocess.run([sys.executable, "-c", SAVE_ONE, str(path), rid, summary], check=True, env=child_env(),
                   timeout=TIMEOUT)


def test_long_lived_repository_serves_what_another_process_saved(tmp_path):
    path = tmp_path / "memory.json"
    server = MemoryRepository(str(path), enable_embeddings=False)
    assert server.save({"id": "mine", "summary": "kubernetes rollout plan", "tags": ["kubernetes", "rollout"]})
    assert [h["memoria"]["id"] for h in server.search("kubernetes rollout")] == ["mine"]  # graph built
    generation = server._backend._generation

    save_in_other_process(path, "theirs", "postmortem kubernetes from a hook")

    hits = [h["memoria"]["id"] for h in server.search("postmortem")]
    assert hits == ["theirs"]
    assert server._backend._generation == generation + 1
    assert server.count_memories() == 2
    assert server.get_memory_detail("theirs")["summary"].endswith("from a hook")
    assert "theirs" in server.conceptgraph.nodes
    # The server's next save keeps the other process's record.
    assert server.save({"id": "later", "summary": "after the hook"})
    assert sorted(r["id"] for r in json.loads(path.read_text())) == ["later", "mine", "theirs"]


# Supersedes every pair one way (a by b, or b by a); a refused replacement
# that is no longer valid is the expected answer to the other process.
SUPERSEDE_PAIRS = textwrap.dedent(
    """
    import os, sys, time
    from korvel.memory.repository import MemoryRepository
    path, flip, pairs, start = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3]), sys.argv[4]
    repo = MemoryRepository(path, enable_embeddings=False)
    while not os.path.exists(start):
        time.sleep(0.001)
    for i in range(pairs):
        old, new = (f"a{i}", f"b{i}") if flip else (f"b{i}", f"a{i}")
        try:
            repo.supersede(old, new)
        except ValueError as refused:
            assert "cannot supersede" in str(refused), refused
    """
)


def test_opposite_supersedes_from_two_processes_never_retire_both_memories(tmp_path):
    path, start, pairs = tmp_path / "memory.json", tmp_path / "start", 40
    MemoryRepository(str(path), enable_embeddings=False).save_batch(
        [{"id": f"{side}{i}", "summary": f"{side} {i}"} for i in range(pairs) for side in "ab"])
    workers = [subprocess.Popen([sys.executable, "-c", SUPERSEDE_PAIRS, str(path), flip, str(pairs), str(start)],
                                stderr=subprocess.PIPE, env=child_env()) for flip in ("1", "0")]
    start.touch()
    for worker in workers:
        _, err = worker.communicate(timeout=TIMEOUT)
        assert worker.returncode == 0, err.decode()
    records = {r["id"]: r for r in json.loads(path.read_text())}
    retired_pairs = [i for i in range(pairs) if "superseded_by" in records[f"a{i}"] and "superseded_by" in records[f"b{i}"]]
    assert retired_pairs == []
    assert all("superseded_by" in records[f"a{i}"] or "superseded_by" in records[f"b{i}"] for i in range(pairs))


def test_backend_reads_check_the_file_and_reload_by_the_constructor_rules(tmp_path):
    path = str(tmp_path / "memory.json")
    key = FileEncryptor.generate_key()
    reader = FileStorageBackend(path, encryptor=FileEncryptor(key=key), lazy_load=True)
    writer = FileStorageBackend(path, encryptor=FileEncryptor(key=key))
    writer.add({"id": "a", "summary": "s", "conversation": ["kept in the file"], "embedding": [1.0, 0.0]})
    assert reader.get("a") == {"id": "a", "summary": "s", "embedding": [1.0, 0.0]}  # lazy projection
    assert reader.stats()["count"] == 1
    assert [h["id"] for h in reader.vector_search([1.0, 0.0], top_k=5, threshold=0.5)] == ["a"]
    assert reader._faiss_id_map == ["a"]
    # Nothing changed: no reload.
    generation = reader._generation
    assert reader._reload_if_changed() == generation
    # A rewrite of the same size is still noticed.
    writer.update("a", {"summary": "t"})
    assert reader.get("a")["summary"] == "t"
    assert reader._generation == generation + 1
    # The reader's own write keeps the key its projection dropped.
    reader.add({"id": "b"})
    assert json.loads(FileEncryptor(key=key).decrypt_text(open(path, "rb").read()))[0]["conversation"] == [
        "kept in the file"]


def test_two_backends_in_one_process_interleave_without_losing_adds(tmp_path):
    import threading

    path = str(tmp_path / "memory.json")
    first, second = FileStorageBackend(path), FileStorageBackend(path)

    def add_many(backend, prefix):
        for i in range(150):
            backend.add({"id": f"{prefix}{i}"})

    threads = [threading.Thread(target=add_many, args=(b, p)) for b, p in ((first, "a"), (second, "b"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert len(FileStorageBackend(path).all_records()) == 300
    assert len(first.all_records()) == len(second.all_records()) == 300


@pytest.mark.parametrize("lazy, patch", [
    (False, {"embedding": [0.0, 1.0]}),
    (True, {"conversation": ["changed where the projection does not show it"]}),
])
def test_a_reload_keeps_the_records_the_file_still_holds_unchanged(tmp_path, lazy, patch):
    path = str(tmp_path / "memory.json")
    reader, writer = FileStorageBackend(path, lazy_load=lazy), FileStorageBackend(path)
    writer.add_batch([{"id": f"r{i}", "embedding": [1.0, float(i)], "conversation": ["c"]} for i in range(5)])
    before = list(reader.all_records())
    writer.update("r2", patch)
    after = reader.all_records()
    assert [old is new for old, new in zip(before, after)] == [True, True, False, True, True]
    fresh = FileStorageBackend(path, lazy_load=lazy)
    assert reader._faiss_id_map == fresh._faiss_id_map
    assert reader.vector_search([0.0, 1.0], top_k=5, threshold=-1.0) == fresh.vector_search(
        [0.0, 1.0], top_k=5, threshold=-1.0)
    reader.add({"id": "new"})
    assert json.loads(open(path).read())[2] == {"id": "r2", "embedding": [1.0, 2.0], "conversation": ["c"], **patch}


def _remove(lock):
    os.remove(lock)


def _replace(lock):
    other = lock + ".new"
    open(other, "w").close()
    os.replace(other, lock)


class _TakingAwayEncryptor:
    """Stands in for the file encryption: while the store's text is made
    ready, just before it is written, the lock file is taken away and, when
    asked, another writer saves a record in the meantime."""

    def __init__(self, take_away, lock):
        self.take_away, self.lock, self.armed, self.newcomer = take_away, lock, False, None

    def encrypt_text(self, text):
        if self.armed:
            self.armed = False
            self.take_away(self.lock)
            if self.newcomer:
                FileStorageBackend(self.lock[:-len(".lock")], encryptor=self).add({"id": self.newcomer})
        return text.encode()

    def decrypt_text(self, envelope):
        return envelope.decode()


LOST = (r"^lost the write lock of the memory file '.*memory\.json': its lock file '.*memory\.json\.lock' was "
        r"removed or replaced while held; ")
STANDS = "each write of the work replaced only the version of the file it was made from: the work stands"


class HandlerError(Exception):
    """A signal handler's own exception."""


@pytest.mark.parametrize("take_away", [_remove, _replace, None])
@pytest.mark.parametrize("operation", ["add", "update", "delete"])
def test_a_handler_raising_as_a_hold_ends_raises_its_own_exception(tmp_path, operation, take_away):
    """The work's last step leaves a signal for native code to handle (no
    Python code runs between it and the end of the work): the handler's
    exception comes out as itself, the write stands, and the hold is let
    go of."""
    path = str(tmp_path / "memory.json")
    backend = FileStorageBackend(path)
    backend.add({"id": "a", "summary": "before"})
    raised = []

    def handle(signum, frame):
        raised.append(HandlerError("raised by a signal handler"))
        raise raised[-1]

    writes = {"add": lambda: backend.add({"id": "b"}), "update": lambda: backend.update("a", {"summary": "after"}),
              "delete": lambda: backend.delete("a")}
    left = {"add": {"a": "before", "b": None}, "update": {"a": "after"}, "delete": {}}[operation]
    steps = [writes[operation], lambda: take_away and take_away(path + ".lock"),
             functools.partial(os.system, f"kill -ALRM {os.getpid()}")]  # os.kill would run the handler itself
    work = functools.partial(collections.deque, map(operator.call, steps), 0)  # runs every step, from C

    previous = signal.signal(signal.SIGALRM, handle)
    try:
        with pytest.raises(HandlerError) as caught:
            backend._run_exclusive(work)
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert [caught.value] == raised
    with open(path) as f:
        assert {r["id"]: r.get("summary") for r in json.load(f)} == left
    assert backend.add({"id": "c"}) is not False
    assert FileStorageBackend(path)._run_exclusive(lambda: "free") == "free"


@pytest.mark.parametrize("moment", ["__hash__", "__eq__"])
def test_a_handler_raising_while_a_reload_matches_held_records_raises_its_own_exception(tmp_path, moment):
    """A held record's id that runs Python code while a reload looks for it
    again: the handler's exception is not taken for an unusable id."""
    path = str(tmp_path / "memory.json")
    armed, raised = [False], []

    def handle(signum, frame):
        raised.append(HandlerError("raised by a signal handler"))
        raise raised[-1]

    class Id(str):
        def __hash__(self):
            if armed[0] and moment == "__hash__":
                signal.raise_signal(signal.SIGALRM)
            return str.__hash__(self)

        def __eq__(self, other):
            if armed[0] and moment == "__eq__":
                signal.raise_signal(signal.SIGALRM)
            return str.__eq__(self, other)

    backend = FileStorageBackend(path)
    backend.add({"id": Id("a")})
    FileStorageBackend(path).add({"id": "b"})  # another writer: the next read reloads
    previous = signal.signal(signal.SIGALRM, handle)
    armed[0] = True
    try:
        with pytest.raises(HandlerError) as caught:
            backend.all_records()
    finally:
        armed[0] = False
        signal.signal(signal.SIGALRM, previous)
    assert [caught.value] == raised
    assert sorted(r["id"] for r in backend.all_records()) == ["a", "b"]


@pytest.mark.parametrize("take_away", [_remove, _replace])
def test_a_lock_file_taken_away_during_a_hold_is_a_lost_lock(tmp_path, take_away, caplog):
    """A write after the loss is not made; work whose every write was made
    before the loss stands (with a warning)."""
    path = str(tmp_path / "memory.json")
    lock = path + ".lock"
    backend = FileStorageBackend(path)
    backend.add({"id": "a"})

    def write_after_the_loss():
        take_away(lock)
        backend.add({"id": "b"})

    with pytest.raises(OSError, match=LOST + "this write was not made, and what was written before it stands$"):
        backend._run_exclusive(write_after_the_loss)

    def lose_after_writing():
        backend.add({"id": "c"})
        take_away(lock)
        return "done"

    assert backend._run_exclusive(lose_after_writing) == "done"
    assert backend._run_exclusive(lambda: take_away(lock)) is None
    assert [r.getMessage().endswith(STANDS) for r in caplog.records if r.name.endswith("filestore")] == [True, True]
    assert [r["id"] for r in FileStorageBackend(path).all_records()] == ["a", "c"]


CHANGED = (r"^the memory file '.*memory\.json' was replaced by another writer after this one read it \(its lock "
           r"file '.*memory\.json\.lock' was removed or replaced, or that writer went without it\); this write was "
           r"not made, and what was written before it stands$")


# in a hold, another writer gets in: what the call raises, what the file holds after
OVERTAKEN = [
    (False, False, None, ["a", "d"]),
    (True, False, None, ["a", "d"]),
    # Made again on the file as the other writer left it.
    (False, True, None, ["a", "n", "d"]),
    # The work read the file before the other writer: its write is refused.
    (True, True, CHANGED, ["a", "n"]),
]


@pytest.mark.parametrize("take_away", [_remove, _replace])
@pytest.mark.parametrize("in_hold, newcomer, refused, stored", OVERTAKEN)
def test_a_write_overtaken_by_a_lost_lock_replaces_only_what_it_read(tmp_path, take_away, in_hold, newcomer,
                                                                      refused, stored):
    path = str(tmp_path / "memory.json")
    lock = path + ".lock"
    encryptor = _TakingAwayEncryptor(take_away, lock)
    backend = FileStorageBackend(path, encryptor=encryptor)
    backend.add({"id": "a"})
    encryptor.armed, encryptor.newcomer = True, "n" if newcomer else None

    def write():
        backend.add({"id": "d"})
        return "done"

    if refused:
        with pytest.raises(OSError, match=refused):
            backend._run_exclusive(write)
    else:
        assert (backend._run_exclusive(write) if in_hold else write()) == "done"
    assert [r["id"] for r in backend.all_records()] == stored
    assert [r["id"] for r in FileStorageBackend(path, encryptor=encryptor).all_records()] == stored
    # The next write holds the lock file the path names, and stands.
    backend.add({"id": "e"})
    assert [r["id"] for r in FileStorageBackend(path, encryptor=encryptor).all_records()] == stored + ["e"]


def _deny(lock):
    os.chmod(lock, 0)


def _link(lock):
    os.remove(lock)
    os.symlink(lock + ".elsewhere", lock)


def _folder(lock):
    os.remove(lock)
    os.mkdir(lock)


def _fifo(lock):
    os.remove(lock)
    os.mkfifo(lock)


def _device(lock):
    os.remove(lock)
    if os.geteuid() == 0:
        os.mknod(lock, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # what /dev/null is
    else:
        socket.socket(socket.AF_UNIX).bind(lock)  # no device node without root: a socket


# A writer in another process; as root it runs without the right to pass
# over file modes, as any other user would.
NEWCOMER = textwrap.dedent(
    """
    import sys
    from korvel.memory.backends.filestore import FileStorageBackend
    try:
        FileStorageBackend(sys.argv[1]).add({"id": "newcomer"})
        print("written")
    except OSError as e:
        print(e)
    """
)


# name: what becomes of the lock file while it is held
SPOILED_LOCK_FILES = {
    "its mode taken away": _deny,
    "a link in its place": _link,
    "a folder in its place": _folder,
    "a FIFO in its place": _fifo,
    "a device or socket in its place": _device,
}


@pytest.mark.parametrize("spoiled", SPOILED_LOCK_FILES)
def test_a_writer_refuses_a_lock_file_it_cannot_open(tmp_path, spoiled):
    path = str(tmp_path / "memory.json")
    lock = path + ".lock"
    spoil = SPOILED_LOCK_FILES[spoiled]
    holder = FileStorageBackend(path)
    holder.add({"id": "a"})
    without_override = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] if os.geteuid() == 0 else []
    newcomers = []

    def work():
        spoil(lock)
        newcomers.append(subprocess.run([*without_override, sys.executable, "-c", NEWCOMER, path],
                                        env=child_env(), capture_output=True, text=True, timeout=TIMEOUT))

    # The holder wrote nothing after: its work stands.
    holder._run_exclusive(work)
    (newcomer,) = newcomers
    # Not written beside the holder: refused at once, naming the lock file.
    assert newcomer.stdout.strip().endswith(
        f"; the lock file cannot be opened, so this write would not be held off from other writers: {lock!r}"), \
        newcomer.stdout + newcomer.stderr
    assert [r["id"] for r in FileStorageBackend(path).all_records()] == ["a"]


# name: what stands at the lock file's path once the waiter gets the old one,
# and how the waiter's call fails (None: it is made)
WAITER_FINDS = {
    "no lock file": (_remove, None),
    "a new lock file": (_replace, None),
    "a folder": (_folder, "a folder, not a regular file; the lock file cannot be opened"),
    "a link": (_link, "a symbolic link, not a regular file; the lock file cannot be opened"),
}


@pytest.mark.parametrize("finds", WAITER_FINDS)
def test_a_writer_waiting_on_a_removed_lock_file_takes_what_stands_at_its_path(tmp_path, finds):
    """The writer waiting on the old lock file goes on with the one the path
    names, or fails naming what stands there; either way the next call
    works once a lock file can be made there again."""
    import threading

    path = str(tmp_path / "memory.json")
    lock = path + ".lock"
    put_in_place, refusal = WAITER_FINDS[finds]
    first, second = FileStorageBackend(path), FileStorageBackend(path)
    errors = []

    def add_b():
        try:
            second.add({"id": "b"})
        except OSError as e:
            errors.append(str(e))

    waiting = threading.Thread(target=add_b)

    def work():
        waiting.start()
        wait_until(lambda: flock_waiters(lock))  # it opened the lock file and waits for it
        put_in_place(lock)

    first._run_exclusive(work)
    waiting.join(TIMEOUT)
    if refusal is None:
        assert errors == [] and [r["id"] for r in FileStorageBackend(path).all_records()] == ["b"]
    else:
        assert len(errors) == 1 and refusal in errors[0] and repr(lock) in errors[0], errors
        (os.rmdir if os.path.isdir(lock) else os.remove)(lock)
        second.add({"id": "c"})
        assert [r["id"] for r in FileStorageBackend(path).all_records()] == ["c"]
    # The lock was taken on the file the path names, as every later writer will.
    assert os.path.isfile(lock)


@pytest.mark.parametrize("signals", [False, True], ids=["quiet", "raising-timers"])
@pytest.mark.parametrize("how", ["remove", "replace"])
@pytest.mark.parametrize("operation", ["save", "batch", "supersede", "delete"])
def test_writers_keep_every_acknowledged_write_while_the_lock_file_is_taken_away(tmp_path, operation, how, signals):
    """Calls that fail may fail, with a message; none that was acknowledged
    is undone by another writer, nor by a timer's exception inside a call."""
    path = tmp_path / "memory.json"
    logs = lock_tampering.run(path, 3, operation, 30, how, (0.002, 0.02), child_env(), signals=signals)
    assert lock_tampering.broken_promises(path, logs) == []
