"""The embedding provider is asked with no lock held: callers of one
repository wait for each other only while the store is read or changed, a
provider may wait for other callers of the same store, a failed provider call
leaves nothing held, and a vector made for a record that changed meanwhile is
not written over the change. Over the memory file and a PostgreSQL table.

A thread that has not ended after WAIT seconds fails its test as stuck
instead of hanging the run."""

import copy
import threading
import zlib

import pytest

import korvel.toolserver as toolserver
from korvel.memory.backends.sqlstore import PostgresVectorBackend
from korvel.memory.repository import MemoryRepository

WIDTH = 16
BACKENDS = ["file", "postgres"]
WAIT = 30
CALLERS = 4


def vector(text):
    seed = zlib.crc32(text.encode())
    return [float((seed >> i) % 7 + 1) for i in range(WIDTH)]


class Provider:
    """Vectors from the text; `hook(texts)` runs at the start of every call."""

    def __init__(self):
        self.hook = lambda texts: None

    def generate(self, text, strict=False):
        self.hook([text])
        return vector(text)

    def generate_batch(self, texts, strict=False):
        self.hook(list(texts))
        return [vector(t) for t in texts]


class ProviderDown(Exception):
    pass


@pytest.fixture
def open_store(request, tmp_path, pg_table, monkeypatch):
    """open_store(kind): a repository with the test's provider, and
    open_store(kind, other=True) another process's repository of the same
    store (its own backend, its own hold of the store)."""
    monkeypatch.setenv("KORVEL_EMBEDDING_PROVIDER", "lexical")
    for name in ("KORVEL_EMBEDDING_DIM", "KORVEL_STRICT_EMBEDDINGS", "KORVEL_ENCRYPTION_KEY", "KORVEL_ORIGIN"):
        monkeypatch.delenv(name, raising=False)

    def open_store(kind, other=False, **options):
        backend = None
        if kind == "postgres":
            dsn = request.getfixturevalue("postgres").dsn
            backend = PostgresVectorBackend(dsn, embedding_dim=WIDTH, table=pg_table, reset=not other)
        repo = MemoryRepository(str(tmp_path / "store.json"), embedding_dim=WIDTH, backend=backend, **options)
        repo.embedding_generator = Provider()
        return repo

    return open_store


def seeded(open_store, kind, **options):
    repo = open_store(kind, **options)
    assert repo.save_batch([{"id": f"seed-{i}", "summary": f"deploy notes for release 7.3.{i}",
                             "tags": ["deploy"]} for i in range(3)]) == 3
    repo.get_stats()  # the main graph is built
    return repo


def run_threads(*calls):
    """Each call on a thread of its own; their results, or the first error."""
    results, errors = [None] * len(calls), []

    def run(i, call):
        try:
            results[i] = call()
        except BaseException as error:  # noqa: BLE001 - handed to the test's thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i, call), daemon=True) for i, call in enumerate(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    assert not [t for t in threads if t.is_alive()], "a caller is stuck: it waits for a lock held around a provider call"
    if errors:
        raise errors[0]
    return results


def first_call_only(action):
    """A hook that runs `action` at the provider's first call only."""
    done = []

    def hook(texts):
        if not done:
            done.append(texts)
            action()

    return hook


OPERATIONS = {
    "save": lambda repo, i: repo.save({"id": f"new-{i}", "summary": f"cache warmup {i}"}),
    "save under the store's hold": lambda repo, i: repo._save_exclusive(
        {"id": f"new-{i}", "summary": f"cache warmup {i}"}, lambda: None),
    "save_batch": lambda repo, i: repo.save_batch([{"id": f"new-{i}", "summary": f"cache warmup {i}"}]),
    "quota save of the tool server": lambda repo, i: toolserver.save_memory(repo, f"cache warmup {i}",
                                                                           tenant_id="t"),
    "embedding search": lambda repo, i: repo.search(f"deploy notes {i}", method="embedding"),
    "hybrid search": lambda repo, i: repo.search(f"release 7.3.{i} notes", method="hybrid"),
    "graph search": lambda repo, i: repo.search(f"deploy notes {i}"),
}


@pytest.mark.parametrize("kind", BACKENDS)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_callers_are_inside_the_provider_together(open_store, monkeypatch, kind, operation):
    """Every caller reaches the provider while the others are still in it:
    none waits for another's provider call."""
    monkeypatch.setenv("KORVEL_MAX_MEMORIES_PER_TENANT", "100")
    repo = seeded(open_store, kind, preserve_identifiers=True)
    together = threading.Barrier(CALLERS, timeout=WAIT)
    arrived = threading.local()

    def wait_for_the_others(texts):
        if getattr(arrived, "done", False):
            return
        arrived.done = True
        try:
            together.wait()
        except threading.BrokenBarrierError:
            raise AssertionError(f"only {together.n_waiting} of {CALLERS} callers reached the provider together: "
                                 "a lock is held around it") from None

    repo.embedding_generator.hook = wait_for_the_others
    run_threads(*[lambda i=i: OPERATIONS[operation](repo, i) for i in range(CALLERS)])
    if "save" in operation:
        saved = {r["summary"]: r["embedding"] for r in repo.memories if r["summary"].startswith("cache warmup")}
        assert saved == {f"cache warmup {i}": vector(f"cache warmup {i}") for i in range(CALLERS)}


BLOCKED = {
    "save": lambda repo: repo.save({"id": "new", "summary": "cache warmup"}),
    "save under the store's hold": lambda repo: repo._save_exclusive({"id": "new", "summary": "cache warmup"},
                                                                     lambda: None),
    "save_batch": lambda repo: repo.save_batch([{"id": "new", "summary": "cache warmup"}]),
    "embedding search": lambda repo: repo.search("deploy notes", method="embedding"),
    "graph search": lambda repo: repo.search("deploy notes"),
    "backfill": lambda repo: repo.backfill_embeddings(refresh=True),
}


@pytest.mark.parametrize("kind", BACKENDS)
@pytest.mark.parametrize("operation", BLOCKED)
def test_a_provider_waiting_for_other_callers_of_the_store_does_not_deadlock(open_store, kind, operation):
    """The provider waits for a search of the same repository and a save of
    another process's repository of the same store, made on other threads."""
    repo = seeded(open_store, kind)
    other = open_store(kind, other=True, enable_embeddings=False)
    found = []

    def other_callers():
        found.extend(run_threads(lambda: repo.search("deploy", method="tags"),
                                 lambda: other.save({"id": "elsewhere", "summary": "saved elsewhere"})))

    repo.embedding_generator.hook = first_call_only(other_callers)
    run_threads(lambda: BLOCKED[operation](repo))
    assert len(found[0]) == 3 and found[1] is True
    assert {r["id"] for r in repo.memories} >= {"seed-0", "seed-1", "seed-2", "elsewhere"}


@pytest.mark.parametrize("kind", BACKENDS)
@pytest.mark.parametrize("operation", BLOCKED)
def test_after_a_failed_provider_call_the_next_call_works(open_store, kind, operation):
    """A provider that raises leaves the store as it was and nothing held:
    the same call from another thread then succeeds."""
    repo = seeded(open_store, kind)
    before = copy.deepcopy(repo.memories)

    def down(texts):
        raise ProviderDown("provider unreachable")

    repo.embedding_generator.hook = down
    with pytest.raises(ProviderDown):
        BLOCKED[operation](repo)
    assert repo.memories == before
    repo.embedding_generator.hook = lambda texts: None
    result, = run_threads(lambda: BLOCKED[operation](repo))
    assert result not in (False, 0, None)


def delete_first(repo):
    assert repo.delete_memories(lambda r: r["id"] == "first", dry_run=False)["deleted"] == 1


CHANGES = {
    "summary rewritten": lambda repo: repo._backend.update("first", {"summary": "rewritten"}),
    "deleted": delete_first,
    "superseded": lambda repo: repo.supersede("first", "second"),
    "tagged": lambda repo: repo._backend.update("first", {"tags": ["late"]}),
}


@pytest.mark.parametrize("kind", BACKENDS)
@pytest.mark.parametrize("change", CHANGES)
def test_a_backfill_keeps_a_change_made_while_the_provider_ran(open_store, kind, change):
    """A record changed by another thread while its vector was being made
    keeps the change: a rewritten summary gets no vector of the old one, a
    deleted record stays deleted, and other changes keep the new vector."""
    repo = open_store(kind, preserve_identifiers=True)
    repo._backend.add_batch([{"id": "first", "summary": "first summary ISSUE-12"},
                             {"id": "second", "summary": "second summary"}])  # saved before embeddings were on
    repo.embedding_generator.hook = first_call_only(lambda: run_threads(lambda: CHANGES[change](repo)))
    result = repo.backfill_embeddings()
    stored = repo.get_memory_detail("first")
    assert repo.get_memory_detail("second")["embedding"] == vector("second summary")
    if change == "deleted":
        assert stored is None and repo.count_memories() == 1
    elif change == "summary rewritten":
        assert stored["summary"] == "rewritten" and not stored.get("embedding")
        assert not stored.get("embedding_identifier") and result["backfilled"] == 1
        assert repo.backfill_embeddings()["backfilled"] == 1  # a rerun embeds what it now holds
        assert repo.get_memory_detail("first")["embedding"] == vector("rewritten")
    else:
        assert stored["embedding"] == vector("first summary ISSUE-12")
        assert stored["embedding_identifier"] == vector("first summary ISSUE-12 ISSUE-12")
        assert (stored["superseded_by"] == "second") if change == "superseded" else (stored["tags"] == ["late"])


@pytest.mark.parametrize("kind", BACKENDS)
@pytest.mark.parametrize("save", ["save", "save_batch"])
def test_a_save_stores_the_vector_of_the_summary_it_stores(open_store, kind, save):
    """A record whose summary another thread changes while its vector is
    being made is stored with the vector of the summary it then holds."""
    repo = open_store(kind)
    record = {"id": "note", "summary": "first draft"}
    repo.embedding_generator.hook = first_call_only(
        lambda: run_threads(lambda: record.update(summary="final text")))
    assert getattr(repo, save)(record if save == "save" else [record])
    stored = repo.get_memory_detail("note")
    assert stored["summary"] == "final text" and stored["embedding"] == vector("final text")


@pytest.mark.parametrize("kind", BACKENDS)
@pytest.mark.parametrize("save", ["save", "save_batch"])
def test_a_record_rewritten_at_every_provider_call_gets_no_stale_vector(open_store, kind, save):
    """A record that changes during every provider call is stored without a
    vector rather than with one of a text it no longer holds, and the provider
    is never asked under the lock; a backfill then embeds what it holds."""
    repo = open_store(kind, preserve_identifiers=True)
    record = {"id": "note", "summary": "draft 0 ISSUE-1"}
    under_lock = []

    def rewrite(texts):
        under_lock.append(repo._lock._is_owned())
        record["summary"] = f"draft {len(under_lock)} ISSUE-1"

    repo.embedding_generator.hook = rewrite
    assert getattr(repo, save)(record if save == "save" else [record])
    repo.embedding_generator.hook = lambda texts: None
    stored = repo.get_memory_detail("note")
    assert not any(under_lock)
    assert not stored["embedding"] and not stored.get("embedding_identifier")
    repo.backfill_embeddings()
    assert repo.get_memory_detail("note")["embedding"] == vector(record["summary"])


EMPTY_SCOPES = {
    "empty store": ([], {}),
    "tenant with no records": ([{"id": "other", "summary": "deploy notes", "tenant_id": "a"}], {"tenant_id": "b"}),
    "nothing valid at the instant": ([{"id": "later", "summary": "deploy notes", "valid_from": "2020-01-01T00:00:00"}],
                                     {"as_of": "2001-01-01T00:00:00"}),
}


@pytest.mark.parametrize("kind", BACKENDS)
@pytest.mark.parametrize("scope", EMPTY_SCOPES)
@pytest.mark.parametrize("method", ["embedding", "hybrid", "graph"])
def test_a_search_where_nothing_can_match_asks_no_provider(open_store, kind, scope, method):
    records, where = EMPTY_SCOPES[scope]
    repo = open_store(kind, preserve_identifiers=True)
    if records:
        assert repo.save_batch(records) == len(records)
    asked = []

    def down(texts):
        asked.append(texts)
        raise ProviderDown("provider unreachable")

    repo.embedding_generator.hook = down
    assert repo.search("deploy notes", method=method, **where) == []
    assert asked == []
