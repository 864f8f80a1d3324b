"""Writer processes on one memory file while another process removes or
replaces its lock file now and then: what each writer was told, and what the
file holds at the end.

Each writer works on records of its own, so what its acknowledged calls
leave in the file is known: a saved record is there, a deleted one is not,
a superseded one names its successor. A call that failed has an unknown
outcome and is not checked, but its error must say something.
"""

import json
import os
import random
import subprocess
import sys
import textwrap
import time

WRITER = textwrap.dedent(
    """
    import json, os, random, signal, sys
    from korvel.memory.repository import MemoryRepository

    path, me, operation, calls, signals = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1"
    repo = MemoryRepository(path, enable_embeddings=False)
    rng = random.Random(me)
    armed = [False]
    if signals:
        def interrupt(signum, frame):
            if armed[0]:
                armed[0] = False
                raise TimeoutError("timer went off")
        signal.signal(signal.SIGALRM, interrupt)
    log = []

    def attempt(kind, ids, call):
        # The timer may go off as soon as it is set (a writer descheduled
        # for its wait), so setting it is inside the try; the handler disarms
        # itself, so it raises once at most.
        try:
            try:
                if signals:
                    armed[0] = True
                    signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.0005, 0.01))
                done, error = call()
            finally:
                armed[0] = False
                if signals:
                    signal.setitimer(signal.ITIMER_REAL, 0)
        except Exception as e:
            done, error = False, e
        log.append({"kind": kind, "ids": ids, "done": done,
                    "error": None if done else f"{type(error).__name__}: {error}", "message": str(error or "")})
        return done

    def saved(record):
        return repo.save(record) is True, repo._last_save_error()

    for i in range(calls):
        tag = f"w{me}c{i}"
        if operation == "save":
            attempt("save", [tag], lambda: saved({"id": tag, "summary": tag}))
        elif operation == "batch":
            ids = [tag + "a", tag + "b"]
            attempt("save", ids, lambda: (repo.save_batch([{"id": r, "summary": r} for r in ids]) == 2,
                                          repo._last_save_error()))
        elif operation == "supersede":
            old, new = tag + "old", tag + "new"
            if attempt("save", [old, new], lambda: (repo.save_batch([{"id": r, "summary": r} for r in (old, new)]) == 2,
                                                    repo._last_save_error())):
                attempt("supersede", [old, new], lambda: (repo.supersede(old, new) is True, "answered False"))
        elif operation == "delete":
            if attempt("save", [tag], lambda: saved({"id": tag, "summary": tag})):
                attempt("delete", [tag], lambda: (repo.delete_memories(lambda r, t=tag: r["id"] == t,
                                                                       dry_run=False)["deleted"] == 1, "nothing deleted"))
    print(json.dumps(log))
    """
)


def take_lock_file_away(lock, how):
    try:
        if how == "remove":
            os.remove(lock)
        else:
            other = f"{lock}.{os.getpid()}"
            open(other, "w").close()
            os.replace(other, lock)
    except FileNotFoundError:
        pass


def run(path, writers, operation, calls, how, pause, env, signals=False, timeout=600):
    """Runs the writers while the lock file is taken away after each pause
    (a pair of seconds: a random wait between them); returns their logs."""
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(me), operation, str(calls),
                               "1" if signals else "0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
             for me in range(writers)]
    rng = random.Random(0)
    lock = f"{path}.lock"
    while any(p.poll() is None for p in procs):
        time.sleep(rng.uniform(*pause))
        take_lock_file_away(lock, how)
    logs = []
    for p in procs:
        out, err = p.communicate(timeout=timeout)
        assert p.returncode == 0, err
        logs.extend(json.loads(out))
    return logs


def broken_promises(path, logs):
    """What an acknowledged call left that the file does not hold, and
    failures that say nothing."""
    with open(path) as f:
        stored = {r["id"]: r for r in json.load(f)}
    wrong = []
    # A delete that failed may have been made all the same.
    deleted = {c["ids"][0] for c in logs if c["kind"] == "delete"}
    for call in logs:
        if not call["done"]:
            if not call["message"].strip():
                wrong.append(f"a failed {call['kind']} of {call['ids']} says nothing: {call['error']}")
            continue
        if call["kind"] == "save":
            wrong += [f"saved {i} is missing" for i in call["ids"] if i not in stored and i not in deleted]
        elif call["kind"] == "delete":
            wrong += [f"deleted {i} is back" for i in call["ids"] if i in stored]
        elif call["kind"] == "supersede":
            old, new = call["ids"]
            if stored.get(old, {}).get("superseded_by") != new:
                wrong.append(f"{old} superseded by {new} is not")
    return wrong
