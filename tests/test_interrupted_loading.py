"""A process whose loading of the tool server, whose first save, or whose
first server creation a signal's exception cut short (Ctrl-C, a timer's
handler) is not broken for good: the exception reaches the caller as itself,
and the next import and call work, with every module whole, every submodule
loaded bound to its package. And a save loads no part of the HTTP
server, so it never waits for, or fails in, such an import.

Each case is a fresh interpreter, so the loads really are the first ones."""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from grids import sampled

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


def serve(text):
    import korvel.toolserver as ts
    ts.create_server()
    return save(text)


def unbound_submodules():
    for name, module in list(sys.modules.items()):
        package, _, child = name.rpartition(".")
        if package and module is not None and getattr(sys.modules.get(package), child, None) is not module:
            yield name


moment = float(sys.argv[1])
call = {"save": save, "serve": serve}[sys.argv[2]]
outcome = "whole"
start = time.perf_counter()
signal.signal(signal.SIGALRM, interrupt)
signal.setitimer(signal.ITIMER_REAL, moment)
try:
    call("before")
except BaseException as exc:
    outcome = type(exc).__name__
    # A library's own error raised from the handler's exception.
    if isinstance(exc.__cause__, Interrupted) and not isinstance(exc, ImportError):
        outcome = "raised from Interrupted"
elapsed = time.perf_counter() - start
signal.setitimer(signal.ITIMER_REAL, 0)
signal.signal(signal.SIGALRM, signal.SIG_IGN)  # one that fired but was not handled yet
saved = call("after")
names = {name: sorted(vars(module)) for name, module in sys.modules.items()
         if name.startswith("korvel") and module is not None}
print(json.dumps({"outcome": outcome, "elapsed": elapsed, "saved": saved, "names": names, "modules": sorted(sys.modules),
                  "unbound": sorted(unbound_submodules())}))
"""


# The importer binds a loaded submodule to its package only after putting it
# back in sys.modules and logging its load: the signal raised as that log line
# is written (the first call's only signal) cuts there, every time.
CUT_AS_LOAD_IS_LOGGED = """
import importlib._bootstrap as bootstrap, signal, sys
log = bootstrap._verbose_message


def log_then_cut(message, *args, **kwargs):
    log(message, *args, **kwargs)
    if args and args[0] == sys.argv[3] and message.startswith("import ") and signal.getsignal(signal.SIGALRM) is interrupt:
        bootstrap._verbose_message = log
        signal.raise_signal(signal.SIGALRM)


bootstrap._verbose_message = log_then_cut
"""


def run_saves(tmp_path, moment, env=None, call="save", cut_as_logged=None):
    folder = tmp_path / f"{call}-at-{moment:.6f}-{cut_as_logged}"
    folder.mkdir()
    memory_file = folder / "memories.json"
    script, cut = (SAVES, []) if cut_as_logged is None else (SAVES.replace(
        "moment = float", CUT_AS_LOAD_IS_LOGGED + "moment = float"), [cut_as_logged])
    done = subprocess.run([sys.executable, "-c", script, str(moment), call, *cut], capture_output=True, text=True,
                          timeout=600, env=dict(os.environ, MEMORY_FILE=str(memory_file), **(env or {})))
    assert done.returncode == 0, f"cut at {moment * 1e3:.2f} ms:\n{done.stderr}"
    result = json.loads(done.stdout.splitlines()[-1])
    result["summaries"] = [record["summary"] for record in json.loads(memory_file.read_text())]
    return result


@pytest.mark.parametrize("env", [{}, {"KORVEL_MAX_MEMORIES_PER_TENANT": "100"}], ids=["plain", "under a quota"])
def test_a_save_loads_no_part_of_the_http_server(tmp_path, env):
    done = run_saves(tmp_path, 0.0, env)
    assert done["summaries"] == ["before", "after"]
    assert sorted(HTTP_PARTS & set(done["modules"])) == []


# The server's creation loads the MCP framework and its libraries: a cut in
# one of their packages must not leave its submodules for the next load.
@pytest.mark.parametrize("call", ["save", "serve"])
def test_loading_and_first_call_cut_short_anywhere_leave_a_whole_process(tmp_path, call):
    whole = run_saves(tmp_path, 0.0, call=call)
    # Moments from the start of the import to past the end of the first call.
    moments = sampled([whole["elapsed"] * (n + 1) / 32 for n in range(40)], 12)
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda moment: (moment, run_saves(tmp_path, moment, call=call)), moments))
    for moment, run in runs:
        at = f"cut at {moment * 1e3:.2f} ms"
        # The handler's exception itself, never an ImportError standing for it
        # (a library may wrap it in its own error: the validation library's
        # schema error names it, typing's protocol check raises from it).
        assert run["outcome"] in ("Interrupted", "whole", "SchemaError", "raised from Interrupted"), at
        assert run["saved"] and run["summaries"][-1] == "after", at
        assert {name: keys for name, keys in run["names"].items() if name in whole["names"]} == whole["names"], at
        assert sorted(set(run["unbound"]) - set(whole["unbound"])) == [], at
    assert "Interrupted" in {run["outcome"] for _, run in runs}


@pytest.fixture(scope="module")
def whole_serve(tmp_path_factory):
    return run_saves(tmp_path_factory.mktemp("whole"), 0.0, call="serve")


# A native package imported by a statement, a native module imported by
# another, a Python module imported by its package's body, the framework's
# module imported by the server's creation, a library's module imported by
# another library.
@pytest.mark.parametrize("module", ["korvel.toolserver", "korvel.graph.conceptgraph", "korvel.memory.backends.base",
                                    "mcp.server.mcpserver", "pydantic.main"])
def test_a_cut_as_the_importer_finishes_a_load_leaves_the_module_bound_to_its_package(tmp_path, whole_serve, module):
    whole = whole_serve
    run = run_saves(tmp_path, 0.0, call="serve", cut_as_logged=module)
    assert run["outcome"] == "Interrupted"
    assert run["saved"] and run["summaries"][-1] == "after"
    assert {name: keys for name, keys in run["names"].items() if name in whole["names"]} == whole["names"]
    assert sorted(set(run["unbound"]) - set(whole["unbound"])) == []
