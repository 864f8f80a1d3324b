"""Store-side repository operations against straightforward Python versions
of the same algorithms, over an in-memory backend (so the repository's own
work is what is measured, not file writes). Then saves into a memory file
beside another process whose embedding provider takes a second a memory,
and concurrent saves and embedding searches of one repository against a
provider of fixed latency.
Last, identifier extraction with the default pattern over 1 MB of hostile
text (one long run of hyphens, dots, slashes or signs) against 1 MB of
prose."""

import os
import tempfile
import threading
import time
import uuid
from datetime import datetime

from harness import best_time, report, report_delay, worst_latency_beside_slow_neighbour
from korvel.memory import repository as repo_mod
from korvel.memory.backends.base import is_valid_at, match_tenant

PRIVATE = ("embedding", "embedding_identifier", "embedding_calibration")

PROSE = (
    "Deploy of billing-api v2.3.1 failed on db-replica-02.internal; rolled back and set MAX_RETRIES=5. "
    "PAY-1234 duplicates GH-42, see https://github.com/acme/billing/issues/42 for the thread. "
    "Fixed the rounding in src/checkout/totals.py, commit 7c3e91ab, request from 10.20.0.7. "
    "O cálculo do frete passou para o novo serviço e ficou bem mais rápido com o cache. "
    "The quick brown fox jumps over the lazy dog, twice a day, while parse_webhook_payload waits.\n"
)
HOSTILE_RUNS = {"hyphens": "a-", "hyphened words with digits": "ab12-", "dots": "a.", "slashes": "a/",
                "signs": "a=", "version parts": "1.2.3-a.", "scope colons": "a::", "glued URLs": "http://a",
                "base64": "QUJD+/=", "accented hyphens": "é-"}


class MemoryBackend:
    def __init__(self, records=()):
        self.records = list(records)

    def add(self, record):
        self.records.append(record)

    def add_batch(self, records):
        self.records.extend(records)
        return len(records)

    def all_records(self, *, user_id=None, session_id=None, tenant_id=None):
        return self.records

    def stats(self, *, user_id=None, session_id=None, tenant_id=None):
        return {"count": len(self.records)}


class NoGraph:
    def __init__(self, **weights):
        pass


def make_records(n):
    return [
        {"id": str(uuid.uuid4()), "summary": f"memory {i}", "tags": ["a", "b"], "tenant_id": f"t{i % 4}",
         "created_at": f"2024-01-{1 + i % 28:02d}T10:{i % 60:02d}:00", "embedding": [0.1] * 64,
         "identifiers": ["X"], "embedding_identifier": [0.2] * 64, "source": {"origin": "api"}}
        for i in range(n)
    ]


def py_list_memories(records, tenant_id, limit):
    kept = [r for r in records if match_tenant(r, user_id=None, session_id=None, tenant_id=tenant_id)]
    kept.sort(key=lambda r: r.get("created_at") or "", reverse=True)
    if limit > 0:
        kept = kept[:limit]
    return [{k: v for k, v in r.items() if k not in PRIVATE} for r in kept]


def py_list_page(records, tenant_id, limit, offset):
    items = [r for r in py_list_memories(records, tenant_id, 0) if is_valid_at(r)]
    return {"items": items[offset:offset + limit], "total": len(items), "limit": limit, "offset": offset}


def py_save_batch(backend, data_list):
    for data in data_list:
        if "id" not in data:
            data["id"] = str(uuid.uuid4())
        if "created_at" not in data:
            data["created_at"] = datetime.now().isoformat()
        if "embedding" not in data:
            data["embedding"] = []
    backend.add_batch(data_list)
    return len(data_list)


def bench_incremental_graph(tmp):
    """A save into the built main graph extends it in place; the alternative is
    a full rebuild on the next read."""
    records = make_records(2000)
    for i, r in enumerate(records):
        r["tags"] = [f"tag{i % 50}", f"tag{i % 7}"]
        r["embedding"] = []
    repo = repo_mod.MemoryRepository(memory_file=os.path.join(tmp, "g.json"), enable_embeddings=False,
                                     backend=MemoryBackend(records))
    repo.conceptgraph
    counter = iter(range(10**9))

    def incremental():
        repo.save({"summary": "new", "tags": [f"tag{next(counter) % 50}"]})

    def rebuild():
        repo.save({"summary": "new", "tags": [f"tag{next(counter) % 50}"]})
        repo._graph_dirty = True
        repo.conceptgraph

    ours = best_time(incremental, repeat=5, number=5)
    base = best_time(rebuild, repeat=3, number=1)
    report("save into a built 2k-node graph vs rebuild on read", ours, base, 10.0)


def bench_slow_neighbour(tmp):
    """Quota saves hold the memory file's lock across processes only for the
    count and the write: the neighbour's provider request is made before."""
    import korvel.toolserver as ts

    os.environ["KORVEL_MAX_MEMORIES_PER_TENANT"] = "1000000"
    path = os.path.join(tmp, "shared.json")
    repo = repo_mod.MemoryRepository(memory_file=path, enable_embeddings=False)
    saves = {"quota save": lambda: ts.save_memory(repo, "a memory of mine", tenant_id="me"),
             "plain save": lambda: repo.save({"summary": "a memory of mine", "tenant_id": "me"})}
    for name, save in saves.items():
        alone, beside = worst_latency_beside_slow_neighbour(save, "file", path)
        report_delay(f"memory file: {name} beside a 1 s embedder elsewhere", alone, beside, 0.05)
    del os.environ["KORVEL_MAX_MEMORIES_PER_TENANT"]


class FixedLatencyProvider:
    """A provider that answers after `latency` seconds, as a network one does."""

    def __init__(self, latency):
        self.latency = latency

    def generate(self, text, strict=False):
        time.sleep(self.latency)
        return [float(len(text) % 7 + 1), 1.0, 0.5, 0.25]

    def generate_batch(self, texts, strict=False):
        time.sleep(self.latency)
        return [[float(len(t) % 7 + 1), 1.0, 0.5, 0.25] for t in texts]


def bench_concurrent_provider_calls(tmp, callers=8, latency=0.1):
    """Callers of one repository make their provider requests at the same
    time: `callers` saves or embedding searches at once take about as long as
    one. The writes themselves still follow one another, each rewriting the
    memory file: the saves go to a small store, so the provider's latency is
    what is measured."""

    def store(name, records):
        repo = repo_mod.MemoryRepository(memory_file=os.path.join(tmp, name), embedding_dim=4)
        repo.embedding_generator = FixedLatencyProvider(0.0)
        repo.save_batch([{"summary": f"deploy note {i}", "tags": ["deploy"]} for i in range(records)])
        repo.embedding_generator.latency = latency
        return repo

    searched, saved = store("searched.json", 1000), store("saved.json", 10)
    operations = {
        "embedding searches": lambda i: searched.search(f"deploy note {i}", method="embedding"),
        "saves": lambda i: saved.save({"summary": f"a new memory {i}"}),
    }

    def at_once(operation):
        threads = [threading.Thread(target=operation, args=(i,)) for i in range(callers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    for name, operation in operations.items():
        one = best_time(lambda: operation(0), repeat=3)
        ours = best_time(lambda: at_once(operation), repeat=3)
        report(f"{callers} concurrent {name}, {latency * 1e3:g} ms provider, vs one", ours, one, 1 / 1.5,
               note="target: within 1.5x of one call")


def bench_identifier_extraction(tmp):
    """Extraction costs the length of the text, whatever its runs."""
    repo = repo_mod.MemoryRepository(memory_file=os.path.join(tmp, "ids.json"), enable_embeddings=False,
                                     preserve_identifiers=True, backend=MemoryBackend())
    size = 1_000_000

    def extraction(text):
        return lambda: repo._extract_identifiers({"summary": text})

    prose = best_time(extraction((PROSE * (size // len(PROSE) + 1))[:size]), repeat=3)
    for name, run in HOSTILE_RUNS.items():
        hostile = best_time(extraction((run * (size // len(run) + 1))[:size]), repeat=3)
        report(f"identifiers from 1 MB of {name}", hostile, prose, 0.1,
               note="baseline: 1 MB of prose; target: at most 10x")


def bench_backfill(tmp, count=16_000, width=64):
    """A backfill of a memory file saved without vectors, against save_batch
    of the same records with them: both embed every summary with the lexical
    provider; the backfill writes the file every few seconds and at its end."""
    kept = {name: os.environ.get(name) for name in ("KORVEL_EMBEDDING_PROVIDER", "KORVEL_EMBEDDING_DIM")}
    os.environ.update(KORVEL_EMBEDDING_PROVIDER="lexical", KORVEL_EMBEDDING_DIM=str(width))
    records = [{"id": f"r{i}", "summary": f"deploy note {i} about the billing cache", "tags": ["deploy"]}
               for i in range(count)]

    def store(name, embeddings):
        path = os.path.join(tmp, name)
        for stale in (path, path + ".lock"):
            if os.path.exists(stale):
                os.remove(stale)
        return repo_mod.MemoryRepository(memory_file=path, enable_embeddings=embeddings,
                                         preserve_identifiers=False)

    def saved():
        store("saved.json", True).save_batch([dict(r) for r in records])

    def backfilled():
        unembedded = store("backfilled.json", False)
        unembedded.save_batch([dict(r) for r in records])
        reopened = repo_mod.MemoryRepository(memory_file=unembedded.memory_file, preserve_identifiers=False)
        started = time.perf_counter()
        assert reopened.backfill_embeddings()["backfilled"] == count
        return time.perf_counter() - started

    base = best_time(saved, repeat=2)
    ours = min(backfilled() for _ in range(2))
    report(f"backfill of {count:,} records vs save_batch of them", ours, base, 1 / 3,
           note="target: within 3x of save_batch")
    for name, value in kept.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


def main():
    tmp = tempfile.mkdtemp()
    bench_backfill(tmp)
    bench_identifier_extraction(tmp)
    bench_slow_neighbour(tmp)
    bench_concurrent_provider_calls(tmp)
    bench_incremental_graph(tmp)
    repo_mod.ConceptGraph = NoGraph
    records = make_records(20000)
    repo = repo_mod.MemoryRepository(memory_file=os.path.join(tmp, "m.json"), enable_embeddings=False,
                                     backend=MemoryBackend(records))

    ours = best_time(lambda: repo.list_memories(tenant_id="t1", limit=50))
    base = best_time(lambda: py_list_memories(records, "t1", 50))
    report("list_memories 20k records, one tenant, limit 50", ours, base, 1.0)

    ours = best_time(lambda: repo.list_memories(limit=0))
    base = best_time(lambda: py_list_memories(records, None, 0))
    report("list_memories 20k records, all, public copies", ours, base, 1.5)

    ours = best_time(lambda: repo.list_page("t2", 50, 100))
    base = best_time(lambda: py_list_page(records, "t2", 50, 100))
    report("list_page 20k records, one tenant", ours, base, 1.0)

    ours = best_time(lambda: [repo_mod.public_record(r) for r in records])
    base = best_time(lambda: [{k: v for k, v in r.items() if k not in PRIVATE} for r in records])
    report("public_record x 20k", ours, base, 1.5)

    def fresh_batch():
        return [{"summary": f"s{i}", "tags": ["a"]} for i in range(5000)]

    def ours_batch():
        target = repo_mod.MemoryRepository(memory_file=os.path.join(tmp, "b.json"), enable_embeddings=False,
                                           backend=MemoryBackend())
        target.save_batch(fresh_batch())

    ours = best_time(ours_batch, repeat=3)
    base = best_time(lambda: py_save_batch(MemoryBackend(), fresh_batch()), repeat=3)
    report("save_batch 5k records, embeddings off", ours, base, 1.0)


if __name__ == "__main__":
    main()
