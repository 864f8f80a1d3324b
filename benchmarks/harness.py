"""Shared helpers for the benchmarks: timing, peak memory and the report line.

Every benchmark compares our code with a baseline measured in the same run and
prints one line per case: our time, the baseline's time, the speed-up ratio
(baseline / ours, higher is better) and the target it should meet.
"""

import gc
import multiprocessing
import resource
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
