"""A process whose loading of the tool server, or whose first save, a
signal's exception cut short (Ctrl-C, a timer's handler) is not broken for
good: the exception reaches the caller as itself, and the next import and
save work, with every module whole. And a save loads no part of the HTTP
server, so it never waits for, or fails in, such an import.

Each case is a fresh interpreter, so the loads really are the first ones."""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

# The HTTP server's own parts and the libraries only it needs.
HTTP_PARTS = {"korvel.toolserver.write_gate", "korvel.toolserver.fair_shares", "korvel.toolserver.listening",
              "korvel.toolserver.connection_guard", "korvel.toolserver.masked_output", "uvicorn", "starlette",
              "mcp", "mcp_types", "pydantic", "asyncio"}

SAVES = """
import json, signal, sys, time


class Interrupted(Exception):
    pass


def interrupt(signum, frame):
    raise Interrupted


def save(text):
    import korvel.toolserver as ts
    repo = ts.build_repository()
    return ts.save_memory(repo, text, tags=["deploy"], entities=["Api", "Db"], tenant_id="t")["saved"]


moment = float(sys.argv[1])
outcome = "whole"
start = time.perf_counter()
signal.signal(signal.SIGALRM, interrupt)
signal.setitimer(signal.ITIMER_REAL, moment)
try:
    save("before")
except BaseException as exc:
    outcome = type(exc).__name__
elapsed = time.perf_counter() - start
signal.setitimer(signal.ITIMER_REAL, 0)
signal.signal(signal.SIGALRM, signal.SIG_IGN)  # one that fired but was not handled yet
saved = save("after")
names = {name: sorted(vars(module)) for name, module in sys.modules.items()
         if name.startswith("korvel") and module is not None}
print(json.dumps({"outcome": outcome, "elapsed": elapsed, "saved": saved, "names": names, "modules": sorted(sys.modules)}))
"""


def run_saves(tmp_path, moment, env=None):
    folder = tmp_path / f"at-{moment:.6f}"
    folder.mkdir()
    memory_file = folder / "memories.json"
    done = subprocess.run([sys.executable, "-c", SAVES, str(moment)], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, MEMORY_FILE=str(memory_file), **(env or {})))
    assert done.returncode == 0, f"cut at {moment * 1e3:.2f} ms:\n{done.stderr}"
    result = json.loads(done.stdout.splitlines()[-1])
    result["summaries"] = [record["summary"] for record in json.loads(memory_file.read_text())]
    return result


@pytest.mark.parametrize("env", [{}, {"KORVEL_MAX_MEMORIES_PER_TENANT": "100"}], ids=["plain", "under a quota"])
def test_a_save_loads_no_part_of_the_http_server(tmp_path, env):
    done = run_saves(tmp_path, 0.0, env)
    assert done["summaries"] == ["before", "after"]
    assert sorted(HTTP_PARTS & set(done["modules"])) == []


def test_loading_and_first_save_cut_short_anywhere_leave_a_whole_process(tmp_path):
    whole = run_saves(tmp_path, 0.0)
    # Moments from the start of the import to past the end of the first save.
    moments = [whole["elapsed"] * (n + 1) / 32 for n in range(40)]
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda moment: (moment, run_saves(tmp_path, moment)), moments))
    for moment, run in runs:
        at = f"cut at {moment * 1e3:.2f} ms"
        # The handler's exception itself, never an ImportError standing for it.
        assert run["outcome"] in ("Interrupted", "whole"), at
        assert run["saved"] and run["summaries"][-1] == "after", at
        assert run["names"] == whole["names"], at
    assert "Interrupted" in {run["outcome"] for _, run in runs}
