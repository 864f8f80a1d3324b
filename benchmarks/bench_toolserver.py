"""Tool server functions against the repository calls they wrap.

10,000 memories of one tenant in a file store, embeddings off. `save_memory`
adds the quota-free record building, the validity checks and the supersede
suggestion scan (a listing of the whole tenant and one entity intersection per
record) to `MemoryRepository.save`; `search_memory` adds the public copies of
the hits to `MemoryRepository.search` with the same arguments. Each pair is
timed alternately in the same run; the ratio is baseline / ours.
"""

import json
import os
import random
import tempfile
from datetime import datetime, timedelta

from harness import report

import korvel.toolserver as ts
from korvel.memory.repository import MemoryRepository

N_RECORDS = 10_000
TENANT = "acme"
SAVE_TARGET = 1 / 1.5
SEARCH_TARGET = 1 / 1.1


def write_store(path, rng):
    tags = [f"topic{i}" for i in range(300)]
    entities = [f"Entity{i}" for i in range(200)]
    now = datetime.now()
    records = [{
        "id": f"m{i:05d}", "summary": f"memory {i} about {' and '.join(rng.sample(tags, 2))}",
        "tags": rng.sample(tags, 3), "entities": rng.sample(entities, 3), "key_points": [f"point {i % 97}"],
        "tenant_id": TENANT, "created_at": (now - timedelta(minutes=i)).isoformat(), "source": {"origin": "api"},
    } for i in range(N_RECORDS)]
    with open(path, "w", encoding="utf-8") as out:
        json.dump(records, out, indent=2, ensure_ascii=False)
    return tags, entities


def alternate(first, second, rounds):
    """Best time of each of two calls, measured in alternation."""
    best = [float("inf"), float("inf")]
    import time
    for _ in range(rounds):
        for i, fn in enumerate((first, second)):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def main():
    rng = random.Random(11)
    os.environ.pop("KORVEL_MAX_MEMORIES_PER_TENANT", None)
    os.environ.pop("KORVEL_TENANT_ID", None)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "memories.json")
        tags, entities = write_store(path, rng)
        repo = MemoryRepository(memory_file=path, enable_embeddings=False)

        def record():
            return {"summary": "deploys moved to canary", "tags": rng.sample(tags, 3),
                    "entities": rng.sample(entities, 3), "key_points": ["canary"], "tenant_id": TENANT}

        def tool_save():
            r = record()
            ts.save_memory(repo, r["summary"], tags=r["tags"], entities=r["entities"], key_points=r["key_points"],
                           tenant_id=TENANT)

        ours, baseline = alternate(tool_save, lambda: repo.save(record()), rounds=15)
        report("save_memory vs MemoryRepository.save (10k, one tenant)", ours, baseline, SAVE_TARGET)

        query = " ".join(tags[:3] + entities[:2])
        repo.search(query, tenant_id=TENANT)  # the main graph is built once, outside the timing
        ours, baseline = alternate(lambda: ts.search_memory(repo, query, tenant_id=TENANT),
                                   lambda: repo.search(query, method="graph", limit=None, as_of=None, user_id=None,
                                                       session_id=None, tenant_id=TENANT), rounds=30)
        report("search_memory vs MemoryRepository.search (10k, graph)", ours, baseline, SEARCH_TARGET)


if __name__ == "__main__":
    main()
