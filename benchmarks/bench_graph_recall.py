"""Graph recall in a new process, as every agent hook does it on every prompt:
start an interpreter, open the memory file, search by graph for one project.
Measured beside B1, a new interpreter that only runs json.load on the same
file, on a store of one large project and on a store of many projects."""

import json
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

from harness import info, report

WIDTH = 384
QUERY = "please fix the deploy script of the billing api before the release"
RUNS = 3


def make_store(path, n, projects, seed=5):
    """Session memories: each carries its project as an entity and tenant,
    two or three tags from a shared vocabulary and a 384-wide vector."""
    rng = np.random.default_rng(seed)
    tags = ["deploy", "billing", "api", "release", "tests", "docs", "refactor", "bug", "ui", "cache"]
    records = []
    for i in range(n):
        project = f"project-{i % projects}"
        vector = rng.standard_normal(WIDTH)
        records.append({
            "id": f"mem-{i:06d}", "summary": f"Session {i} on {project}", "tenant_id": project,
            "tags": [str(t) for t in rng.choice(tags, size=rng.integers(2, 4), replace=False)],
            "entities": [project], "key_points": [f"point {i}"],
            "embedding": (vector / np.linalg.norm(vector)).tolist(),
            "created_at": f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}T10:00:00",
        })
    path.write_text(json.dumps(records, indent=2, ensure_ascii=False), encoding="utf-8")


RECALL = """
import sys
from korvel.memory.repository import MemoryRepository
repo = MemoryRepository(memory_file=sys.argv[1], enable_embeddings=False)
hits = repo.search(sys.argv[2], limit=5, tenant_id=sys.argv[3])
assert hits and repo._graph_dirty, "graph recall built the graph or found nothing"
"""

LOAD = """
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    json.load(f)
"""


# A new process starts with its parent's peak on record: the child resets it
# first thing and reports its own at the end.
PEAK_RESET = "open('/proc/self/clear_refs', 'w').write('5')\n"
PEAK_REPORT = """
with open('/proc/self/status') as status:
    print([line.split()[1] for line in status if line.startswith('VmHWM:')][0])
"""


def run_child(code, *args):
    """(wall seconds, peak MiB) of a new interpreter running code."""
    start = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", PEAK_RESET + code + PEAK_REPORT, *args], check=True,
                         capture_output=True, text=True).stdout
    seconds = time.perf_counter() - start
    return seconds, int(out.split()[-1]) / 1024.0


def best(code, *args):
    runs = [run_child(code, *args) for _ in range(RUNS)]
    return min(r[0] for r in runs), max(r[1] for r in runs)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for n, projects, limit in ((2000, 1, 6.0), (10000, 40, 3.0)):
            path = pathlib.Path(tmp) / f"memories-{n}.json"
            make_store(path, n, projects)
            ours, ours_peak = best(RECALL, str(path), QUERY, "project-0")
            base, base_peak = best(LOAD, str(path))
            report(f"graph recall, new process, {n} memories / {projects} project(s)", ours, base, 1 / limit,
                   note=f"(within {limit:g}x B1 = json.load)")
            info(f"  peak RSS, {n} memories", f"ours {ours_peak:8.1f} MiB  B1 {base_peak:8.1f} MiB")


if __name__ == "__main__":
    main()
