"""Shared helpers for the benchmarks: timing, peak memory and the report line.

Every benchmark compares our code with a baseline measured in the same run and
prints one line per case: our time, the baseline's time, the speed-up ratio
(baseline / ours, higher is better) and the target it should meet.
"""

import gc
import multiprocessing
import os
import resource
import subprocess
import sys
import time


def best_time(fn, repeat=5, number=1):
    """Best wall time of `number` calls of fn, over `repeat` rounds, in seconds per call."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def median_latency(fn, inputs):
    """Median wall time of fn(x) over the inputs, in seconds."""
    samples = []
    for x in inputs:
        start = time.perf_counter()
        fn(x)
        samples.append(time.perf_counter() - start)
    samples.sort()
    return samples[len(samples) // 2]


def _peak_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _child(target, args, queue):
    # A new process starts with its parent's peak on record; writing 5 to
    # clear_refs resets the peak so only target's own memory counts.
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass
    target(*args)
    queue.put(_peak_kib())


def peak_rss_mb(target, *args):
    """Peak resident memory (MiB) of a fresh process that runs target(*args).

    The process is spawned, so only what target imports and allocates counts.
    """
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    proc = ctx.Process(target=_child, args=(target, args, queue))
    proc.start()
    peak = queue.get()
    proc.join()
    return peak / 1024.0


def fmt_time(seconds):
    if seconds >= 1:
        return f"{seconds:8.3f} s "
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.3f} ms"
    return f"{seconds * 1e6:8.3f} us"


def report(case, ours, baseline, target=None, note=""):
    """Print one comparison line; target is the minimum ratio baseline/ours."""
    ratio = baseline / ours if ours > 0 else float("inf")
    verdict = ""
    if target is not None:
        verdict = f"  target >= {target:g}x {'ok' if ratio >= target else 'MISSED'}"
    print(f"{case:<58} ours {fmt_time(ours)}  baseline {fmt_time(baseline)}  ratio {ratio:7.2f}x{verdict}"
          + (f"  {note}" if note else ""), flush=True)
    return ratio


def info(case, text):
    print(f"{case:<58} {text}", flush=True)


# A process that makes quota saves through the tool server, one for each line
# on its standard input, with an embedding provider that takes `seconds`.
_SLOW_NEIGHBOUR = """
import sys, time
import korvel.toolserver as ts
from korvel.memory.repository import MemoryRepository

kind, where, table, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
if kind == "file":
    repo = MemoryRepository(memory_file=where, enable_embeddings=False)
else:
    from korvel.memory.backends.sqlstore import PostgresVectorBackend
    backend = PostgresVectorBackend(where, embedding_dim=4, table=table)
    repo = MemoryRepository(enable_embeddings=False, backend=backend)


class SlowProvider:
    def generate(self, text, strict=False):
        time.sleep(seconds)
        return [1.0, 0.0, 0.0, 0.0]


repo.enable_embeddings = True
repo.embedding_generator = SlowProvider()
print("ready", flush=True)
while sys.stdin.readline():
    ts.save_memory(repo, "a memory of the slow neighbour", tenant_id="neighbour")
"""


def worst_latency_beside_slow_neighbour(save, kind, where, table="", seconds=1.0, samples=40, gap=0.05):
    """The worst latency of `samples` calls of save(), first alone and then
    while another process keeps saving into the same store (kind "file": the
    memory file `where`; "postgres": the table `table` of the server whose DSN
    is `where`) with an embedding provider that takes `seconds` a memory.
    Both processes save under KORVEL_MAX_MEMORIES_PER_TENANT. Returns (alone,
    beside) in seconds."""
    env = dict(os.environ, KORVEL_MAX_MEMORIES_PER_TENANT="1000000")
    neighbour = subprocess.Popen([sys.executable, "-c", _SLOW_NEIGHBOUR, kind, where, table, str(seconds)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        if neighbour.stdout.readline().strip() != "ready":
            raise RuntimeError("the neighbour process did not start")

        def worst():
            latencies = []
            for _ in range(samples):
                start = time.perf_counter()
                save()
                latencies.append(time.perf_counter() - start)
                time.sleep(gap)
            return max(latencies)

        alone = worst()
        # More saves than the measured ones last, so every one has a neighbour.
        neighbour.stdin.write("save\n" * (int(samples * gap / seconds) + 3))
        neighbour.stdin.flush()
        return alone, worst()
    finally:
        neighbour.kill()
        neighbour.wait()


def report_delay(case, alone, beside, limit):
    """Prints how much longer the worst call took beside a slow neighbour
    than alone; `limit` is the most it may take longer, in seconds."""
    delay = max(0.0, beside - alone)
    print(f"{case:<58} worst {fmt_time(beside)} beside, {fmt_time(alone)} alone: delayed {fmt_time(delay)}  "
          f"target <= {limit * 1e3:g} ms {'ok' if delay <= limit else 'MISSED'}", flush=True)
    return delay
