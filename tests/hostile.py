"""Hostile inputs for the native modules, each run in a child interpreter.

A native loop that reads a Python container may run Python code in the middle
(an item's __float__, __eq__, __hash__, __bool__, __repr__, comparisons, a
callback), and that code may clear, replace or regrow the container and free
its items. The answer must be an exception or a result, never a crash.

A case is a few lines of Python run after PRELUDE in a fresh interpreter with
the debugging allocator (freed memory is overwritten, so a read after free
fails loudly); a crash, a sanitizer report or native objects left alive at
exit fail that case only. Cases call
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

import json
import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass

PRELUDE = '''
import sys


class Trap:
    """A value whose hooks first run `action` (`times` times, after letting the
    first `skip` calls pass), then behave as `value` would."""

    def __init__(self, action, value=0.5, times=1, skip=0):
        self.action, self.value, self.times, self.skip = action, value, times, skip

    def fire(self):
        if self.skip:
            self.skip -= 1
        elif self.times:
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

    def _arith(op):
        def method(self, other):
            self.fire()
            return op(self.value, other)
        return method

    import operator as _op
    __add__, __sub__, __mul__, __truediv__ = map(_arith, (_op.add, _op.sub, _op.mul, _op.truediv))
    __radd__ = __add__
    __rmul__ = __mul__
    __rsub__ = _arith(lambda a, b: b - a)
    __rtruediv__ = _arith(lambda a, b: b / a)
    del _arith, _op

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


def hostile(name, code, setup=""):
    """A case: `code` runs after PRELUDE and `setup` (shared set-up lines)."""
    return HostileCase(name, textwrap.dedent(setup) + textwrap.dedent(code))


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
    # Native objects still alive at exit: a reference leak, or a cycle the
    # collector could not see through.
    assert "nanobind: leaked" not in proc.stderr, report


# Many calls in one child interpreter, each reported on its own line before
# and after it runs, so one call's crash fails that call only: the batch goes
# on in a fresh child from the next call.
BATCH_LOOP = '''
import faulthandler as _faulthandler
import json as _json
import sys as _sys


def _report(**fields):
    _sys.stdout.write(_REPORT_MARK + _json.dumps(fields) + "\\n")
    _sys.stdout.flush()


for _index, (_name, _expression) in enumerate(_CALLS):
    if _index < _FIRST:
        continue
    _report(start=_index)
    # A call that hangs ends the child with its stack, failing that call.
    _faulthandler.dump_traceback_later(_CALL_TIMEOUT, exit=True)
    try:
        eval(compile(_expression, _name, "eval"))
        _report(done=_index, error=None)
    except BaseException as _exc:
        _report(done=_index, error=type(_exc).__name__, message=str(_exc)[:300])
    _faulthandler.cancel_dump_traceback_later()
'''


REPORT_MARK = "@batch-report "


@dataclass(frozen=True)
class Outcome:
    """How one call of a batch ended: `error` is None for a result, else the
    exception's type name; `crash` holds the child's report when it died."""
    error: str | None = None
    message: str = ""
    crash: str = ""


def run_batch(setup, calls, call_timeout=60):
    """Runs each (name, expression) of `calls` after PRELUDE and `setup`;
    returns ({name: Outcome}, the last child's stderr)."""
    env = dict(os.environ)
    env["PYTHONMALLOC"] = "malloc_debug"
    env.setdefault("PYTHONFAULTHANDLER", "1")
    calls = list(calls)
    outcomes, first, stderr = {}, 0, ""
    while first < len(calls):
        code = (PRELUDE + textwrap.dedent(setup)
                + f"\n_CALLS = {calls!r}\n_FIRST = {first}\n_REPORT_MARK = {REPORT_MARK!r}\n"
                + f"_CALL_TIMEOUT = {call_timeout}\n" + BATCH_LOOP)
        proc = subprocess.run([sys.executable, "-"], input=code, env=env, capture_output=True, text=True)
        stderr, started = proc.stderr, None
        for line in proc.stdout.splitlines():
            if not line.startswith(REPORT_MARK):
                continue  # what a call printed itself
            report = json.loads(line[len(REPORT_MARK):])
            if "start" in report:
                started = report["start"]
            else:
                outcomes[calls[report["done"]][0]] = Outcome(report["error"], report.get("message", ""))
                started = None
        if started is None:
            assert proc.returncode == 0 and len(outcomes) == len(calls), (
                f"the batch stopped outside a call: exit status {proc.returncode}\n{stderr}")
            break
        outcomes[calls[started][0]] = Outcome(
            crash=f"exit status {proc.returncode}\n--- stderr\n{stderr[-4000:]}")
        first = started + 1
    return outcomes, stderr


def clean_exit(stderr):
    """The child's last words hold no sanitizer report and no native leak."""
    return "Sanitizer" not in stderr and "runtime error:" not in stderr and "nanobind: leaked" not in stderr
