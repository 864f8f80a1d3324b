"""Repository outputs: the embedding backfill on the file store against one
save_batch of the same records, and statistics and graph export of one tenant,
first (building the subgraph) and cached.

Uses the offline lexical embedder (KORVEL_EMBEDDING_PROVIDER=lexical).
"""

import os
import sys
import tempfile
import time

os.environ["KORVEL_EMBEDDING_PROVIDER"] = "lexical"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import fmt_time, info, report  # noqa: E402

from korvel.memory.repository import MemoryRepository  # noqa: E402

RECORDS = 10_000
WORDS = ["deploy", "cache", "graph", "tenant", "vector", "index", "backup", "token", "schema", "queue", "retry", "alert"]


def make_records(n, tenant="t1"):
    """Records whose tags, entities and key points each recur in a handful of
    others, as in a real store (a sparse graph)."""
    records = []
    for i in range(n):
        words = [WORDS[(i * k) % len(WORDS)] for k in (1, 3, 7)]
        records.append({
            "id": f"{tenant}-{i}",
            "summary": f"Memory {i}: {' '.join(words)} work on service {i % 997}",
            "tags": [f"{words[0]}-{i % 1009}", f"{words[1]}-{i % 1013}"],
            "entities": [f"service-{i % 997}"],
            "key_points": [f"step {i % 1499}"],
            "tenant_id": tenant,
            "created_at": "2026-01-01T00:00:00",
        })
    return records


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def bench_backfill(folder):
    saved = MemoryRepository(memory_file=os.path.join(folder, "saved.json"), enable_embeddings=True)
    save_time, _ = timed(lambda: saved.save_batch(make_records(RECORDS)))
    # Each chunk is persisted by one whole-file rewrite, so the cost grows with
    # the number of chunks: the default size, and a large one.
    for batch_size in (64, 1024):
        path = os.path.join(folder, f"backfill-{batch_size}.json")
        MemoryRepository(memory_file=path, enable_embeddings=False).save_batch(make_records(RECORDS))
        repo = MemoryRepository(memory_file=path, enable_embeddings=True)
        backfill_time, result = timed(lambda: repo.backfill_embeddings(batch_size))
        assert result["backfilled"] == RECORDS, result
        report(f"backfill {RECORDS} records, batch {batch_size} (file store) vs save_batch", backfill_time, save_time,
               1 / 3, note="ratio = save_batch / backfill; target: backfill within 3x")


def bench_graph_outputs(folder):
    repo = MemoryRepository(memory_file=os.path.join(folder, "graph.json"), enable_embeddings=False)
    repo.save_batch(make_records(RECORDS) + make_records(500, tenant="t2"))
    for name, call in (
        ("get_stats(tenant_id)", lambda: repo.get_stats(tenant_id="t1")),
        ("export_graph(tenant_id)", lambda: repo.export_graph("t1")),
    ):
        repo._subgraph_cache.clear()  # both share one cached subgraph
        first, _ = timed(call)
        cached, _ = timed(call)
        info(f"{name}, {RECORDS} records", f"first {fmt_time(first)}  cached {fmt_time(cached)}")


def main():
    with tempfile.TemporaryDirectory() as folder:
        bench_backfill(folder)
        bench_graph_outputs(folder)


if __name__ == "__main__":
    main()
