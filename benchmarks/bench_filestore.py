"""File storage backend on a store of 10,000 records with 1,536-wide vectors:
the whole-file rewrite, the load, the exact cosine scan and the index search,
each against the plain-library way of doing the same work; the check for
other processes' changes that every call makes, and two processes saving
into the store side by side."""

import json
import os
import random
import subprocess
import sys
import tempfile
import time

import numpy as np

from harness import best_time, info, peak_rss_mb, report

from korvel.memory.backends.filestore import FileStorageBackend

RECORDS = 10_000
WIDTH = 1536


def make_records(count, seed=7):
    rng = random.Random(seed)
    return [
        {
            "id": f"mem-{i:05d}",
            "summary": f"Résumé {i}: decisions about the deployment pipeline and its caches",
            "tags": ["deploy", "cache", f"t{i % 17}"],
            "entities": ["Pipeline", "Cache"],
            "key_points": ["kept the old cache", "moved the build"],
            "embedding": [rng.gauss(0.0, 0.05) for _ in range(WIDTH)],
            "created_at": "2025-03-01T10:00:00",
            "tenant_id": f"tenant-{i % 5}",
            "conversation": [{"role": "user", "content": "What did we decide about the cache?"}],
        }
        for i in range(count)
    ]


def write_store(path):
    FileStorageBackend(path).add_batch(make_records(RECORDS))


def load_store(path):
    FileStorageBackend(path)


def load_and_rewrite_store(path):
    FileStorageBackend(path)._save_to_file()


def main():
    folder = tempfile.mkdtemp(prefix="kvl-bench-")
    path = os.path.join(folder, "memory.json")
    # Both in fresh processes while this one is still small: a child's peak
    # counts what it inherited at fork.
    peak_rss_mb(write_store, path)
    info("store", f"{RECORDS} records x {WIDTH} floats, file {os.path.getsize(path) / 2**20:.1f} MiB")
    info("peak memory of a process that loads the store", f"{peak_rss_mb(load_store, path):.0f} MiB")
    # Writes keep the text of the vectors for the next write.
    info("... that loads it and rewrites it once", f"{peak_rss_mb(load_and_rewrite_store, path):.0f} MiB")
    store = FileStorageBackend(path)
    info("first rewrite after loading (no vector text kept yet)", f"{best_time(store._save_to_file, repeat=1):.3f} s")

    extra = make_records(1, seed=99)[0]
    extra["id"] = "mem-extra"
    store.add(extra)

    def ours_add():
        store.add(extra)  # replaces in place: one whole-file rewrite and the index brought up to date

    def baseline_write():
        text = json.dumps(store.memories, indent=2, ensure_ascii=False)
        with open(os.path.join(folder, "baseline.json"), "w", encoding="utf-8") as f:
            f.write(text)

    report("add (whole-file rewrite) vs json.dumps(indent=2)+write", best_time(ours_add, repeat=3),
           best_time(baseline_write, repeat=1), target=5)

    def baseline_load():
        with open(path, encoding="utf-8") as f:
            json.loads(f.read())

    report("load vs json.loads", best_time(store._load, repeat=3), best_time(baseline_load, repeat=2), target=2)
    info("construction (load + index build)", f"{best_time(lambda: FileStorageBackend(path), repeat=2):.3f} s")

    store = FileStorageBackend(path)
    rng = random.Random(1)
    query = [rng.gauss(0.0, 0.05) for _ in range(WIDTH)]
    everyone = {r["id"] for r in store.memories}
    matrix = np.array([r["embedding"] for r in store.memories], dtype=np.float32)
    q32 = np.array(query, dtype=np.float32)
    store.vector_search(query, top_k=10, threshold=-1.0, allowed_ids=everyone)  # warm the vector copies

    report("exact scan (allowed_ids) vs numpy matrix @ query",
           best_time(lambda: store.vector_search(query, top_k=10, threshold=-1.0, allowed_ids=everyone), repeat=20),
           best_time(lambda: matrix @ q32, repeat=20), target=1 / 3)

    try:
        import faiss
    except ImportError:
        info("index search", "skipped: the faiss Python package is not installed")
    else:
        normalised = matrix.copy()
        faiss.normalize_L2(normalised)
        bare = faiss.IndexFlatIP(WIDTH)
        bare.add(normalised)
        q_norm = q32.reshape(1, -1).copy()
        faiss.normalize_L2(q_norm)
        report("index search vs bare IndexFlatIP.search",
               best_time(lambda: store.vector_search(query, top_k=10, threshold=-1.0), repeat=20),
               best_time(lambda: bare.search(q_norm, 20), repeat=20), target=1 / 1.5)

    # Every call first looks whether another process changed the file.
    report("change check with nothing changed vs os.stat",
           best_time(store._reload_if_changed, repeat=5, number=2000),
           best_time(lambda: os.stat(path), repeat=5, number=2000), target=1 / 5)
    report("stats() (lock, change check, count) vs os.stat",
           best_time(store.stats, repeat=5, number=2000),
           best_time(lambda: os.stat(path), repeat=5, number=2000), target=1 / 8)
    del store, matrix, everyone
    side_by_side(path)

    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    os.rmdir(folder)


SAVER = """
import sys
from korvel.memory.backends.filestore import FileStorageBackend
path, name, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
store = FileStorageBackend(path)
print("ready", flush=True)
sys.stdin.readline()
for i in range(count):
    store.add({"id": f"{name}-{i}", "summary": f"saved by {name}", "tags": ["bench"]})
    print(f"{name}-{i}", flush=True)  # acknowledged
"""


def run_savers(path, names, count):
    """Seconds for the savers to finish once all have loaded, and the ids they acknowledged."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    savers = [subprocess.Popen([sys.executable, "-c", SAVER, path, name, str(count)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, env=env) for name in names]
    for saver in savers:
        assert saver.stdout.readline().strip() == "ready"
    start = time.perf_counter()
    for saver in savers:
        saver.stdin.write("go\n")
        saver.stdin.flush()
    acknowledged = []
    for saver in savers:
        out, _ = saver.communicate()
        assert saver.returncode == 0
        acknowledged += out.split()
    return time.perf_counter() - start, acknowledged


def side_by_side(path):
    saves = 8
    alone, _ = run_savers(path, ["alone"], 2 * saves)
    together, acknowledged = run_savers(path, ["first", "second"], saves)
    stored = {r["id"] for r in FileStorageBackend(path).all_records()}
    lost = [rid for rid in acknowledged if rid not in stored]
    info("two processes saving side by side into the store",
         f"{len(acknowledged)} acknowledged saves, lost {len(lost)}, "
         f"{len(acknowledged) / together:.2f} saves/s (one process alone: {2 * saves / alone:.2f} saves/s)")
    # Each save after the other process's must first load its file.
    report("save with another process saving beside it vs alone", together / len(acknowledged),
           alone / (2 * saves), target=1 / 4)
    assert not lost


if __name__ == "__main__":
    main()
