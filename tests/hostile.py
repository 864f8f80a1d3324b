"""Hostile inputs for the native modules, each run in a child interpreter.

A native loop that reads a Python container may run Python code in the middle
(an item's __float__, __eq__, __hash__, __bool__, __repr__, comparisons, a
callback), and that code may clear, replace or regrow the container and free
its items. The answer must be an exception or a result, never a crash.

A case is a few lines of Python run after PRELUDE in a fresh interpreter with
the debugging allocator (freed memory is overwritten, so a read after free
fails loudly); a crash or a sanitizer report fails that case only. Cases call
`survive(fn)` where an exception is an acceptable answer, and may assert on
results. Add cases to the table of the module they exercise:

    CASES = [
        hostile("vector cleared by __float__", '''
            v = [1.0, Trap(lambda: v.clear()), *spare_floats()]
            survive(lambda: cosine_similarity(v, v))
        '''),
    ]

    @pytest.mark.parametrize("case", CASES, ids=case_id)
    def test_hostile(case):
        run_hostile(case)
"""

import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass

PRELUDE = '''
import gc, sys


class Trap:
    """A value whose hooks first run `action` (the first `times` calls only),
    then behave as `value` would."""

    def __init__(self, action, value=0.5, times=1):
        self.action, self.value, self.times = action, value, times

    def fire(self):
        if self.times:
            self.times -= 1
            self.action()

    def __float__(self):
        self.fire()
        return float(self.value)

    def __index__(self):
        self.fire()
        return int(self.value)

    def __bool__(self):
        self.fire()
        return bool(self.value)

    def __eq__(self, other):
        self.fire()
        return self.value == other

    def __ne__(self, other):
        self.fire()
        return self.value != other

    def __lt__(self, other):
        self.fire()
        return self.value < other

    def __gt__(self, other):
        self.fire()
        return self.value > other

    def __le__(self, other):
        self.fire()
        return self.value <= other

    def __ge__(self, other):
        self.fire()
        return self.value >= other

    def __hash__(self):
        self.fire()
        return hash(self.value)

    def __repr__(self):
        self.fire()
        return repr(self.value)

    __str__ = __repr__


def spare_floats(n=64):
    """Fresh float objects that only their container holds."""
    return [float(i) + 0.25 for i in range(n)]


def churn():
    """Reuses freed memory so a stale pointer reads someone else's object."""
    junk = [[object() for _ in range(8)] for _ in range(2000)]
    del junk
    gc.collect()


def survive(fn):
    """Runs fn; an exception is an acceptable answer."""
    try:
        return fn()
    except Exception as exc:
        return exc
'''


@dataclass(frozen=True)
class HostileCase:
    name: str
    code: str


def hostile(name, code):
    return HostileCase(name, textwrap.dedent(code))


def case_id(case):
    return case.name


def run_hostile(case, timeout=120):
    env = dict(os.environ)
    # Debug hooks on top of malloc: freed blocks are overwritten, and a
    # sanitizer preloaded by the parent still sees every allocation.
    env["PYTHONMALLOC"] = "malloc_debug"
    env.setdefault("PYTHONFAULTHANDLER", "1")
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + case.code],
        env=env, capture_output=True, text=True, timeout=timeout,
    )
    report = f"exit status {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    assert proc.returncode == 0, report
    assert "Sanitizer" not in proc.stderr and "runtime error:" not in proc.stderr, report
