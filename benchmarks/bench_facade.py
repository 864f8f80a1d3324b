"""The Korvel facade against the repository it wraps, in the same run.

- search through the facade against the repository's own search (2,000
  memories, graph and tags methods, the same queries): within 1.05x;
- search_async: 20 concurrent awaited searches on one loop against 20
  sequential repository searches, within 1.2x, while a 1 ms ticker on the
  same loop keeps ticking (its largest gap should stay under 20 ms);
- get_top_memories scoped to one of 40 tenants against the unscoped call on
  the same 2,000-memory graph: within 1.5x;
- Korvel(config) on a 10,000-memory file against building the
  MemoryRepository alone with the same settings: within 1.1x, without loading
  the HTTP client.

Ratios are baseline / ours (higher is better); "within 1.05x" is a target
ratio of 1 / 1.05.
"""

import asyncio
import os
import random
import sys
import tempfile
import time

from harness import best_time, info, report

from korvel.core.config import MemoryConfig
from korvel.core.korvel import Korvel
from korvel.memory.backends import FileStorageBackend
from korvel.memory.repository import MemoryRepository

N_SEARCH = 2_000
N_TENANTS = 40
N_QUERIES = 100
N_CONCURRENT = 20
N_LOAD = 10_000
LIMIT = 10


def corpus(rng, n):
    tags = [f"topic{i}" for i in range(300)]
    entities = [f"Entity{i}" for i in range(200)]
    return [{
        "id": f"m{i:05d}",
        "created_at": f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}T10:00:00",
        "summary": f"memory {i} about {' and '.join(rng.sample(tags, 2))}",
        "tags": rng.sample(tags, 3),
        "entities": rng.sample(entities, 2),
        "key_points": [f"point {rng.randrange(400)}"],
        "tenant_id": f"tenant{i % N_TENANTS}",
    } for i in range(n)], tags, entities


def write_store(path, records):
    backend = FileStorageBackend(memory_file=path, storage_format="json", encryptor=None, lazy_load=False,
                                 enable_embeddings=False, debug=False)
    backend.add_batch(records)


def config_for(path):
    return MemoryConfig(memory_file=path, enable_embeddings=False, background_memory_limit=LIMIT)


def repository_for(config):
    """The repository exactly as the facade builds it."""
    return MemoryRepository(
        memory_file=config.memory_file, embedding_model=config.embedding_model,
        embedding_dim=config.embedding_dim, enable_embeddings=config.enable_embeddings, debug=config.debug,
        memory_limit=config.background_memory_limit, threshold=config.background_memory_threshold,
        storage_format=config.storage_format, output_format=config.output_format,
        encryption_key=config.encryption_key, preserve_identifiers=config.preserve_identifiers,
        identifier_regex=config.identifier_regex, graph_weights=config.graph_weights, backend=None)


def paired_times(ours, base, inputs, rounds=7):
    """Mean per-input time of each, from the best of `rounds` for every input,
    the two timed back to back so a load spike hits both alike, and each first
    in every other round so neither always finds the caches the other warmed."""
    best_ours = [float("inf")] * len(inputs)
    best_base = [float("inf")] * len(inputs)
    for round_number in range(rounds):
        pair = ((ours, best_ours), (base, best_base))
        for i, x in enumerate(inputs):
            for fn, best in pair if round_number % 2 == 0 else pair[::-1]:
                started = time.perf_counter()
                fn(x)
                best[i] = min(best[i], time.perf_counter() - started)
    return sum(best_ours) / len(inputs), sum(best_base) / len(inputs)


def bench_search(kv, queries):
    repo = kv.repository
    for method in ("graph", "tags"):
        t_ours, t_base = paired_times(lambda q: kv.search(q, method=method),
                                      lambda q: repo.search(q, method=method), queries)
        report(f"search {method} via Korvel vs repository (per query)", t_ours, t_base, 1 / 1.05)


def bench_search_async(kv, queries):
    repo = kv.repository
    batch = queries[:N_CONCURRENT]

    async def concurrent():
        gaps = []
        done = asyncio.Event()

        async def ticker():
            last = time.perf_counter()
            while not done.is_set():
                await asyncio.sleep(0.001)
                now = time.perf_counter()
                gaps.append(now - last)
                last = now

        ticking = asyncio.create_task(ticker())
        await asyncio.sleep(0.005)
        started = time.perf_counter()
        results = await asyncio.gather(*(kv.search_async(q) for q in batch))
        elapsed = time.perf_counter() - started
        done.set()
        await ticking
        assert all(isinstance(r, list) for r in results)
        return elapsed, max(gaps)

    def sequential():
        started = time.perf_counter()
        for q in batch:
            repo.search(q)
        return time.perf_counter() - started

    async def plain_threads():
        # The same hops without the facade: what the loop's thread pool costs.
        started = time.perf_counter()
        await asyncio.gather(*(asyncio.to_thread(repo.search, q) for q in batch))
        return time.perf_counter() - started

    # One loop for every round, as in a long-lived server: a new loop would
    # start a new worker thread each time, and that start, not the facade,
    # would be measured.
    async def rounds():
        sequential(), await concurrent()  # warm
        t_ours = t_base = t_threads = largest_gap = float("inf")
        for _ in range(5):
            elapsed, gap = await concurrent()
            if elapsed < t_ours:
                t_ours, largest_gap = elapsed, gap
            t_base = min(t_base, sequential())
            t_threads = min(t_threads, await plain_threads())
        return t_ours, t_base, t_threads, largest_gap

    t_ours, t_base, t_threads, largest_gap = asyncio.run(rounds())
    report(f"search_async: {N_CONCURRENT} concurrent vs sequential repository searches", t_ours, t_base,
           1 / 1.2, note=f"ticker's largest gap {largest_gap * 1e3:.1f} ms (target < 20 ms)")
    info("  for reference", f"the same searches through asyncio.to_thread: {t_threads * 1e3:.3f} ms, "
                            f"ratio {t_base / t_threads:.2f}x against sequential")


def bench_top_memories(kv):
    kv.graph  # built outside the timings
    scoped = lambda: kv.get_top_memories(LIMIT, tenant_id="tenant7")  # noqa: E731
    unscoped = lambda: kv.get_top_memories(LIMIT)  # noqa: E731
    t_ours = t_base = float("inf")
    for _ in range(3):
        t_ours = min(t_ours, best_time(scoped, repeat=5))
        t_base = min(t_base, best_time(unscoped, repeat=5))
    report(f"get_top_memories scoped to 1 of {N_TENANTS} tenants vs unscoped", t_ours, t_base, 1 / 1.5,
           note=f"{len(kv.graph.nodes)} nodes, {len(kv.graph.edges)} edges")


def bench_construction(path):
    config = config_for(path)
    t_ours = t_base = float("inf")
    for _ in range(3):
        t_ours = min(t_ours, best_time(lambda: Korvel(config), repeat=3))
        t_base = min(t_base, best_time(lambda: repository_for(config), repeat=3))
    report(f"Korvel(config) vs MemoryRepository alone ({N_LOAD:,} memories)", t_ours, t_base, 1 / 1.1,
           note="httpx loaded: " + ("yes" if "httpx" in sys.modules else "no"))


def main():
    rng = random.Random(13)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "search.json")
        records, tags, entities = corpus(rng, N_SEARCH)
        write_store(path, records)
        kv = Korvel(config_for(path))
        queries = [" ".join(rng.sample(tags, 2) + rng.sample(entities, 1)) for _ in range(N_QUERIES)]
        info("corpus", f"{kv.memory_count} memories in {N_TENANTS} tenants, {len(queries)} queries")
        bench_search(kv, queries)
        bench_search_async(kv, queries)
        bench_top_memories(kv)

        load_path = os.path.join(tmp, "load.json")
        write_store(load_path, corpus(rng, N_LOAD)[0])
        bench_construction(load_path)


if __name__ == "__main__":
    sys.exit(main())
