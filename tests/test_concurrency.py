"""Concurrency: one MemoryRepository over the real file backend shared by
threads and by asyncio tasks, as a server with many clients shares it.

Each worker runs on a daemon thread that is joined with a timeout, so a
deadlock fails the test instead of hanging the run.
"""

import asyncio
import os
import subprocess
import sys
import threading

import pytest

from korvel.memory.repository import MemoryRepository
from korvel.utils.encryption import FileEncryptor
from korvel.utils.syncbridge import run_sync

WIDTH = 16
JOIN_SECONDS = 30


@pytest.fixture(autouse=True)
def local_embedder(monkeypatch):
    monkeypatch.setenv("KORVEL_EMBEDDING_PROVIDER", "lexical")
    for name in ("KORVEL_EMBEDDING_DIM", "KORVEL_ORIGIN", "KORVEL_STRICT_EMBEDDINGS"):
        monkeypatch.delenv(name, raising=False)


def open_repo(path, **options):
    return MemoryRepository(str(path), embedding_dim=WIDTH, preserve_identifiers=True, **options)


def run_all(workers):
    """Runs each callable on its own thread; fails on a hang or on any error."""
    errors = []

    def guarded(work):
        try:
            work()
        except BaseException as exc:  # reported to the test below
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(work,), daemon=True) for work in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_SECONDS)
    assert not [t for t in threads if t.is_alive()], "a worker is stuck: deadlock"
    if errors:
        raise errors[0]


def writer(repo, n, saved, dropped):
    def work():
        for i in range(12):
            record = {"summary": f"Worker {n} deploy note {i} with TICKET-{n}{i}", "tags": ["deploy", f"w{n}i{i}"],
                      "entities": ["GitHub"], "tenant_id": f"tenant{n % 2}"}
            assert repo.save(record)
            saved.append(record["id"])
            if i % 4 == 3:
                batch = [{"summary": f"Batch {n}.{i}.{j} deploy", "tags": ["deploy", f"w{n}i{i}b{j}"],
                          "tenant_id": f"tenant{n % 2}"} for j in range(3)]
                assert repo.save_batch(batch) == 3
                saved.extend(b["id"] for b in batch)
                assert repo.supersede(batch[0]["id"], batch[1]["id"])
            if i % 6 == 5:
                scratch = {"summary": "scratch", "tags": [f"scratch{n}{i}"], "tenant_id": "scratch"}
                assert repo.save(scratch)
                result = repo.delete_memories(lambda r, sid=scratch["id"]: r["id"] == sid, dry_run=False)
                assert result["deleted"] == 1
                dropped.append(scratch["id"])
    return work


def reader(repo, n, export_dir):
    def work():
        for i in range(12):
            tenant = f"tenant{i % 2}" if i % 3 else None
            for method in ("graph", "embedding", "hybrid", "tags", "entities"):
                repo.search("deploy note GitHub", method=method, tenant_id=tenant, threshold=0.1,
                            diversity=0.5 if i % 4 == 0 else 0.0)
            repo.search_paginated("deploy", page=2, page_size=3, method="tags")
            repo.get_stats(tenant_id=tenant)
            repo.get_stats()
            repo.export_graph(tenant, max_nodes=20)
            repo.list_page(tenant, limit=5)
            repo.format_for_llm(repo.search("deploy", method="tags", limit=3), ("json", "toon", "text", "raw")[i % 4])
            assert repo.export(str(export_dir / f"reader{n}.json"))
    return work


@pytest.mark.parametrize("options", [{}, {"lazy_load": True}, {"storage_format": "toon"}])
def test_threads_saving_and_searching_lose_nothing(tmp_path, options):
    memory_file = tmp_path / ("memory.toon" if options.get("storage_format") else "memory.json")
    repo = open_repo(memory_file, **options)
    repo.save({"summary": "Seed deploy note", "tags": ["deploy"], "tenant_id": "tenant0"})
    if options.get("lazy_load"):
        repo = open_repo(memory_file, **options)
    saved, dropped = [], []

    run_all([writer(repo, n, saved, dropped) for n in range(4)] + [reader(repo, n, tmp_path) for n in range(4)])

    assert len(saved) == len(set(saved)) == 4 * (12 + 3 * 3)
    for view in (repo, open_repo(memory_file, **options)):
        ids = [r["id"] for r in view.memories]
        assert len(ids) == len(set(ids)) == len(saved) + 1
        assert set(saved) <= set(ids) and not set(dropped) & set(ids)
        assert view.count_memories(tenant_id="tenant0") + view.count_memories(tenant_id="tenant1") == len(ids)
        assert len(view.conceptgraph.nodes) == len(ids)
    # Every live memory is found by its own tag afterwards.
    reopened = open_repo(memory_file, **options)
    live = [r for r in reopened.memories[1:] if not r.get("superseded_by")]
    assert len(live) == len(saved) - 4 * 3
    for record in live:
        hits = reopened.search(record["tags"][1], method="tags", threshold=1.0, limit=5)
        assert [h["memoria"]["id"] for h in hits] == [record["id"]]


def test_asyncio_tasks_share_the_repository_through_run_sync(tmp_path):
    repo = open_repo(tmp_path / "memory.json")
    keyless = MemoryRepository(str(tmp_path / "other.json"), enable_embeddings=False)

    async def session(n):
        records = [{"summary": f"Session {n} deploy step {i}", "tags": ["deploy", f"s{n}x{i}"]} for i in range(5)]
        for record in records:
            assert await run_sync(repo.save, record) is True
            hits = await run_sync(repo.search, record["tags"][1], method="tags", threshold=1.0)
            assert [h["memoria"]["id"] for h in hits] == [record["id"]]
        found = await run_sync(repo.search, f"Session {n} deploy", method="embedding", limit=20, threshold=0.1)
        assert {r["id"] for r in records} <= {h["memoria"]["id"] for h in found}
        return [r["id"] for r in records]

    async def main():
        with pytest.raises(ValueError, match="requires embeddings"):
            await run_sync(keyless.search, "deploy", method="embedding")
        sessions = asyncio.gather(*(session(n) for n in range(6)))
        return await asyncio.wait_for(sessions, JOIN_SECONDS)

    saved = [memory_id for ids in asyncio.run(main()) for memory_id in ids]
    assert sorted(saved) == sorted(r["id"] for r in open_repo(tmp_path / "memory.json").memories)


def test_conversion_and_clear_interleave_with_writers(tmp_path):
    repo = open_repo(tmp_path / "memory.json")
    saved = []

    def save_many():
        for i in range(30):
            record = {"summary": f"Keep deploy note {i}", "tags": ["keep"], "tenant_id": "keep"}
            assert repo.save(record)
            saved.append(record["id"])

    def convert_back_and_forth():
        for new_format in ("toon", "json", "toon", "json"):
            assert repo.convert_storage_format(new_format)
            repo.clear(tenant_id="scratch")
            repo.search("deploy note", threshold=0.1)

    run_all([save_many, convert_back_and_forth])
    reopened = open_repo(tmp_path / "memory.json")
    assert sorted(r["id"] for r in reopened.memories) == sorted(saved)


WRITER_PROCESS = """
import sys
from korvel.memory.repository import MemoryRepository
repo = MemoryRepository(sys.argv[1], embedding_dim=16, encryption_key=sys.argv[2] or None)
for i in range(30):
    assert repo.save({"summary": f"note {i}", "conversation": [{"role": "assistant", "content": "x" * 4000}]})
"""


@pytest.mark.parametrize("encrypted", [False, True])
def test_a_process_opening_the_store_mid_write_never_sees_a_partial_file(tmp_path, encrypted):
    memory_file = tmp_path / "memory.json"
    key = FileEncryptor.generate_key() if encrypted else ""
    writer_process = subprocess.Popen([sys.executable, "-c", WRITER_PROCESS, str(memory_file), key],
                                      env=os.environ.copy())
    counts = []
    try:
        while writer_process.poll() is None:
            counts.append(MemoryRepository(str(memory_file), embedding_dim=WIDTH,
                                           encryption_key=key or None).count_memories())
    finally:
        assert writer_process.wait(JOIN_SECONDS) == 0
    # Each open read a whole file: the old one or the new one, never a
    # torn one that would have loaded empty and been moved aside.
    assert counts == sorted(counts)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["memory.json", "memory.json.lock"]
    assert MemoryRepository(str(memory_file), embedding_dim=WIDTH, encryption_key=key or None).count_memories() == 30


def test_nested_calls_and_direct_backend_patches_do_not_deadlock(tmp_path):
    """Repository lock, subgraph lock and backend lock taken in every order the
    callers allow: a deletion predicate that asks for statistics (the
    subgraph lock inside the repository lock), graph exports and scoped
    statistics (the subgraph lock alone), session-hook patches through the
    backend alone (its lock without the repository's)."""
    repo = open_repo(tmp_path / "memory.json")
    assert repo.save_batch([{"id": f"s{i}", "summary": f"Seed {i} deploy", "tags": ["deploy"],
                             "tenant_id": f"t{i % 3}"} for i in range(30)]) == 30

    def delete_with_nested_statistics():
        for i in range(15):
            assert repo.save({"id": f"x{i}", "summary": "scratch", "tenant_id": "scratch"})
            result = repo.delete_memories(lambda r, i=i: repo.get_stats(tenant_id="t1")["total_memories"] == 10
                                          and r["id"] == f"x{i}", tenant_id="scratch", dry_run=False)
            assert result["deleted"] == 1

    def export_graphs():
        for i in range(15):
            assert repo.export_graph(f"t{i % 3}")["total_nodes"] == 10
            assert repo.get_stats(tenant_id=f"t{i % 3}", include_superseded=True)["total_memories"] == 10

    def patch_like_a_session_hook():
        for i in range(30):
            assert repo._backend.update(f"s{i}", {"summary": f"Patched {i} deploy", "updated_at": "2026-01-01T00:00:00"})

    def search_and_save():
        for i in range(15):
            assert repo.save({"summary": f"Later {i} deploy", "tags": ["deploy"], "tenant_id": "t9"})
            assert repo.search("deploy", method="tags", threshold=0.1, limit=100, tenant_id="t9")

    run_all([delete_with_nested_statistics, export_graphs, export_graphs, patch_like_a_session_hook,
             search_and_save, search_and_save])
    reopened = open_repo(tmp_path / "memory.json")
    assert reopened.count_memories() == 30 + 2 * 15
    assert [r["summary"] for r in reopened.memories[:30]] == [f"Patched {i} deploy" for i in range(30)]


EXITING_PROCESS = r"""
import sys, threading, time
from korvel.memory.repository import MemoryRepository

memory_file, kind = sys.argv[1], sys.argv[2]


class WaitingProvider:
    # Waits as a provider does on the network, with the GIL released.
    def generate(self, text, **options):
        time.sleep(0.002)
        return [1.0, float(len(text) % 7), 0.5]

    def generate_batch(self, texts, **options):
        return [self.generate(text) for text in texts]


options = {"encryption_key": sys.argv[3]} if kind == "encrypted" else {}
repo = MemoryRepository(memory_file, enable_embeddings=kind == "provider", **options)
if kind == "provider":
    repo.embedding_generator = WaitingProvider()
method = "embedding" if kind == "provider" else "graph"


def work(n):
    for i in range(10 ** 6):
        repo.save({"summary": f"worker {n} note {i} on the deploy", "tags": ["deploy"], "entities": ["GitHub"],
                   "conversation": [{"role": "assistant", "content": "log line " * 2000}]})
        repo.search("deploy note", method=method, limit=3)


if kind == "graph build":
    # The similarity products of a batch build, which run on the BLAS
    # library's own worker threads.
    import random
    from korvel.graph.conceptgraph import ConceptGraph
    records = [{"id": str(i), "summary": "note", "tags": [f"t{i % 30}", f"u{i % 17}"],
                "embedding": [random.random() for _ in range(32)]} for i in range(800)]

    def work(n):
        while True:
            graph = ConceptGraph()
            graph.add_conversations(records)
            graph.calculate_centralities()


for n in range(4):
    threading.Thread(target=work, args=(n,), daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("kind", ["plain", "encrypted", "provider", "graph build"])
def test_a_process_ends_with_daemon_threads_inside_saves_and_searches(tmp_path, kind):
    """The main thread returns while daemon threads are inside native calls
    that let the GIL go (file reads and writes, the cipher, a provider that
    waits, the repository lock, a library's worker threads): the process ends with the program's status,
    as it would with pure Python threads."""
    key = FileEncryptor.generate_key()
    runs = [subprocess.Popen([sys.executable, "-c", EXITING_PROCESS, str(tmp_path / f"memory{run}.json"), kind, key],
                             env=os.environ.copy(), stderr=subprocess.PIPE, text=True)
            for run in range(5)]
    for process in runs:
        try:
            _, stderr = process.communicate(timeout=JOIN_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            pytest.fail("the process never ended")
        assert process.returncode == 0, stderr
        # Nor a report of leaks: the threads still hold what they use.
        assert "terminate called" not in stderr and "leaked" not in stderr, stderr


# Daemon threads inside Python code that native code called, each kind of
# callback waiting as code on a network or a disk does.
EXITING_INSIDE_CALLBACKS = r"""
import logging, os, sys, threading, time, types
kind, folder = sys.argv[1], sys.argv[2]


def wait():
    time.sleep(0.001)


def repository(tenant="t", **options):
    from korvel.memory.repository import MemoryRepository
    repo = MemoryRepository(os.path.join(folder, "memory.json"), enable_embeddings=False, **options)
    for i in range(20):
        repo.save({"summary": f"note {i} on the deploy", "tags": ["deploy"], "tenant_id": tenant})
    return repo


if kind == "user backend":
    from korvel.memory.backends import FileStorageBackend

    class Backend:
        def __init__(self):
            self.inner = FileStorageBackend(os.path.join(folder, "user.json"), enable_embeddings=False)

        def __getattr__(self, name):
            method = getattr(self.inner, name)
            return (lambda *a, **k: (wait(), method(*a, **k))[1]) if callable(method) else method

    repo = repository(backend=Backend())
    step = lambda: repo.search("deploy note", limit=3)
elif kind == "match predicate":
    repo = repository()
    step = lambda: repo.delete_memories(lambda record: wait(), dry_run=True)
elif kind == "comparison of a stored value":
    class Tenant(str):
        def __eq__(self, other):
            wait()
            return str.__eq__(self, other)

        def __ne__(self, other):
            return not self.__eq__(other)

        __hash__ = str.__hash__

    repo = repository(tenant=Tenant("t"))
    step = lambda: repo.count_memories(tenant_id="t")
elif kind == "knowledge agent":
    from korvel.core.config import MemoryConfig
    from korvel.core.korvel import Korvel

    class Agent:
        def chat(self, message, context=None):
            wait()
            return "answer"

    kv = Korvel(MemoryConfig(memory_file=os.path.join(folder, "memory.json"), enable_embeddings=False))
    kv._agent = Agent()
    step = lambda: kv.chat("what about the deploy?")
elif kind == "tokens file check":
    tokens = os.path.join(folder, "tokens.json")
    with open(tokens, "w") as f:
        f.write("{}")
    os.environ.update(KORVEL_TOKENS_FILE=tokens, KORVEL_MCP_TOKENS="")

    class Keeper:
        def authenticate(self, token):
            wait()
            return True

    sys.modules["korvel.auth.auth"] = types.SimpleNamespace(KVLAuth=lambda path: Keeper())
    import korvel.toolserver as ts
    validate, count = ts.build_token_validator(), iter(range(10 ** 9))
    step = lambda: validate(f"kvl_token_{next(count)}")
elif kind == "logging handler":
    class Handler(logging.Handler):
        def emit(self, record):
            wait()

    logging.getLogger("korvel").addHandler(Handler())
    repo = repository()
    step = lambda: repo.save({"summary": object()})  # refused, and the refusal logged


def work():
    while True:
        step()


for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
sys.exit(3)
"""


@pytest.mark.parametrize("kind", ["user backend", "match predicate", "comparison of a stored value",
                                  "knowledge agent", "tokens file check", "logging handler"])
def test_a_process_ends_with_daemon_threads_inside_python_code_called_from_native_code(tmp_path, kind):
    """The interpreter ends, with pthread_exit, a daemon thread that wants
    the GIL back while the process exits; when native frames lie under the
    Python code it runs, the thread stays parked there instead, and the
    process ends with the status the program chose."""
    runs = []
    for run in range(5):
        folder = tmp_path / str(run)
        folder.mkdir()
        runs.append(subprocess.Popen([sys.executable, "-c", EXITING_INSIDE_CALLBACKS, kind, str(folder)],
                                     env=os.environ.copy(), stderr=subprocess.PIPE, text=True))
    for process in runs:
        _, stderr = process.communicate(timeout=JOIN_SECONDS)
        assert process.returncode == 3, stderr
        assert "terminate called" not in stderr and "FATAL" not in stderr and "leaked" not in stderr, stderr


FORKING_PROCESS = r"""
import os, signal, sys, threading, warnings
from korvel.memory.repository import MemoryRepository

memory_file, kind = sys.argv[1], sys.argv[2]
repo = MemoryRepository(memory_file, enable_embeddings=False)
repo.save_batch([{"summary": f"seed {i} on the deploy", "tags": ["deploy"]} for i in range(50)])
warnings.simplefilter("ignore", DeprecationWarning)  # fork of a process with threads


def child_work():
    signal.alarm(20)  # a child that waits for a lock nobody holds any more ends here
    mine = f"child-{os.getpid()}"
    ok = repo.save({"id": mine, "summary": "child note on the deploy", "tags": ["deploy"]})
    os._exit(0 if ok and repo.get_memory_detail(mine) and repo.search("deploy note", limit=3) else 1)


def fork_and_wait():
    child = os.fork()
    if child == 0:
        child_work()
    return os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])


def loop(step):
    def run():
        while True:
            step()
    for _ in range(2):
        threading.Thread(target=run, daemon=True).start()


if kind == "threads saving":
    loop(lambda: repo.save({"summary": "parent note on the deploy " * 40, "tags": ["deploy"]}))
elif kind == "threads searching":
    loop(lambda: repo.search("deploy note", method="graph", limit=3))
elif kind == "threads building scoped graphs":
    loop(lambda: (repo.clear(tenant_id="t"), repo.save({"summary": "note", "tenant_id": "t"}),
                  repo.get_stats(tenant_id="t"), repo.export_graph("t")))
elif kind == "a thread holding the write lock":
    held, release = threading.Event(), threading.Event()
    threading.Thread(target=repo._backend._run_exclusive, args=(lambda: (held.set(), release.wait()),),
                     daemon=True).start()
    held.wait()
    # The child waits for the parent's hold, which still excludes it.
    threading.Timer(0.3, release.set).start()
if kind == "forked inside a predicate":
    statuses = []
    repo.delete_memories(lambda record: not statuses and statuses.append(fork_and_wait()), dry_run=True)
else:
    statuses = [fork_and_wait() for _ in range(5)]
assert statuses and set(statuses) == {0}, statuses
reopened = MemoryRepository(memory_file, enable_embeddings=False)
# All records (limit=0): the parent's threads go on saving notes newer than the children's.
assert len([r for r in reopened.list_memories(limit=0) if r["id"].startswith("child-")]) == len(statuses)
"""


@pytest.mark.parametrize("kind", ["threads saving", "threads searching", "threads building scoped graphs",
                                  "a thread holding the write lock", "forked inside a predicate"])
def test_a_child_forked_while_other_threads_use_the_repository_uses_it(tmp_path, kind):
    """A child made by fork has only the thread that forked: the locks the
    parent's other threads held at that moment are free there, the parent's
    hold of the store across processes still excludes the child, and a lock
    the forking thread itself holds stays its own."""
    if kind.startswith("threads ") and "libasan" in os.environ.get("LD_PRELOAD", ""):
        # That sanitizer's allocator lock is not taken around fork: a child
        # forked while another thread allocates can wait for it for ever.
        pytest.skip("the sanitizer's allocator is not fork-safe against threads that allocate")
    process = subprocess.run([sys.executable, "-c", FORKING_PROCESS, str(tmp_path / "memory.json"), kind],
                             capture_output=True, text=True, timeout=120)
    assert process.returncode == 0, process.stderr
