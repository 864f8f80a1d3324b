"""What a long-lived server pays per call once its store is loaded.

- Graph search in a repository that never built its main graph (a server
  that never asks for statistics), repeated, against the same search after
  the graph is built, at 10,000 and 50,000 memories.
- A vector search scoped to one tenant of 50 (2% of 10,000 memories)
  against the same search unscoped.
- The detail read behind memory_get on 5,000 memories against a dict
  lookup plus a deep copy of the record.
- memory_search (graph, 1,000 memories in 20 tenants) over HTTP from 8
  client sessions, scoped by the token's tenant, against the bare SDK
  server's no-op tool.
"""

import copy
import json
import os
import random
import sys
import tempfile
from pathlib import Path

import numpy as np

from harness import best_time, report

from korvel.memory.repository import MemoryRepository

WIDTH = 64
QUERY = "fix topic3 and topic11 in service7 before the release"


def make_records(n, tenants, seed=3):
    """Memories over a vocabulary that grows with the store, as real projects'
    do: each tag, entity and key point is shared by a few dozen memories."""
    rng = random.Random(seed)
    tags = [f"topic{i}" for i in range(max(n // 25, 16))]
    vectors = np.random.default_rng(seed).standard_normal((n, WIDTH))
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    return [{"id": f"m{i:06d}", "summary": f"memory {i}", "tenant_id": f"tenant-{i % tenants}",
             "tags": rng.sample(tags, 3), "entities": [f"service{rng.randrange(max(n // 33, 8))}"],
             "key_points": [f"point {rng.randrange(max(n // 16, 8))}"], "embedding": vectors[i].tolist(),
             "created_at": f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}T10:00:00"} for i in range(n)]


def write_store(path, records):
    Path(path).write_text(json.dumps(records, indent=2), encoding="utf-8")


def open_repo(path):
    return MemoryRepository(memory_file=str(path), enable_embeddings=False)


def bench_graph_search(tmp):
    for n in (10_000, 50_000):
        path = Path(tmp) / f"graph-{n}.json"
        write_store(path, make_records(n, 40))
        never_built = open_repo(path)
        never_built.search(QUERY, limit=5)
        ours = best_time(lambda: never_built.search(QUERY, limit=5), repeat=5, number=3)
        built = open_repo(path)
        built.conceptgraph
        base = best_time(lambda: built.search(QUERY, limit=5), repeat=5, number=3)
        assert never_built._graph_dirty and not built._graph_dirty
        assert [h["memoria"]["id"] for h in never_built.search(QUERY, limit=5)] == \
            [h["memoria"]["id"] for h in built.search(QUERY, limit=5)]
        report(f"graph search, never built vs built graph, {n} memories", ours, base, 1 / 1.2)


class QueryVector:
    def __init__(self, vector):
        self.vector = vector

    def generate(self, text, strict=False):
        return list(self.vector)


def bench_scoped_vector_search(tmp):
    path = Path(tmp) / "vectors.json"
    records = make_records(10_000, 50)
    write_store(path, records)
    repo = open_repo(path)
    repo.enable_embeddings = True
    repo.embedding_generator = QueryVector(records[7]["embedding"])
    search = repo.search
    search(QUERY, method="embedding", limit=5)
    search(QUERY, method="embedding", limit=5, tenant_id="tenant-7")
    ours = best_time(lambda: search(QUERY, method="embedding", limit=5, tenant_id="tenant-7"), repeat=5, number=10)
    base = best_time(lambda: search(QUERY, method="embedding", limit=5), repeat=5, number=10)
    report("vector search scoped to 2% of 10,000 vs unscoped", ours, base, 1 / 1.5)


def bench_detail_read(tmp):
    path = Path(tmp) / "detail.json"
    records = make_records(5_000, 20)
    write_store(path, records)
    repo = open_repo(path)
    by_id = {r["id"]: r for r in records}
    ids = [r["id"] for r in records[::50]]

    def ours():
        for memory_id in ids:
            repo.get_memory_detail(memory_id)

    def base():
        for memory_id in ids:
            copy.deepcopy(by_id[memory_id])
    assert all(repo.get_memory_detail(i) == by_id[i] for i in ids)
    report("memory_get detail read, 5,000 memories vs dict lookup + deepcopy", best_time(ours), best_time(base),
           1 / 3)


def bench_http_search(tmp):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    from http_server import HttpServer
    from token_issuer import SECRET, TokenIssuer

    from bench_toolserver_http import BareServer, calls_per_second

    write_store(Path(tmp) / "memories.json", make_records(1_000, 20))
    issuer = TokenIssuer({"agent-token": '{"active": true, "default_tenant": "tenant-3", '
                                         '"allowed_tenants": ["tenant-3"]}'})
    ours = HttpServer(tmp, KORVEL_TOKEN_INTROSPECTION_URL=issuer.url, KORVEL_TOKEN_INTROSPECTION_SECRET=SECRET)
    bare = BareServer(tmp)
    try:
        bare_rate = calls_per_second(bare.url + "/mcp", "unused")
        our_rate = calls_per_second(ours.url + "/mcp", "agent-token", "memory_search", {"query": QUERY, "limit": 5})
    finally:
        ours.stop()
        bare.stop()
        issuer.stop()
    report("http memory_search (graph, 1,000, 8 sessions) vs bare server", 1 / our_rate, 1 / bare_rate, 0.5,
           f"{our_rate:.0f} vs {bare_rate:.0f} calls/s")


def main():
    os.environ.setdefault("ENABLE_EMBEDDINGS", "false")
    with tempfile.TemporaryDirectory() as tmp:
        bench_graph_search(tmp)
        bench_scoped_vector_search(tmp)
        bench_detail_read(tmp)
    with tempfile.TemporaryDirectory() as tmp:
        bench_http_search(tmp)


if __name__ == "__main__":
    main()
