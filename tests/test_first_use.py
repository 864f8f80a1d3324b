"""First use from many threads: what a module loads or makes at its first
use (deferred module attributes, imported helpers kept for the process) is
complete before any thread sees it, and threads arriving while it loads
neither fail nor stop each other.

Each case runs in a fresh interpreter, so the load really is the first, with
8 threads released together and a tiny switch interval so they interleave
inside the load. A deadlock shows as a timeout.
"""

import os
import subprocess
import sys
import textwrap

import pytest

THREADS = 8
TIMEOUT = 60

HARNESS = """
import sys, threading
sys.setswitchinterval(1e-6)
{setup}
start = threading.Barrier({threads})
failures = []

def first_use(n):
    start.wait()
    try:
        {call}
    except BaseException as exc:
        failures.append(repr(exc))

threads = [threading.Thread(target=first_use, args=(n,)) for n in range({threads})]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert not failures, failures
"""


def run_first_uses(cases, tmp_path):
    """Starts every case at once (each its own process), then checks each."""
    running = []
    for n, (setup, call) in enumerate(cases):
        folder = tmp_path / f"case{n}"
        folder.mkdir()
        code = HARNESS.format(setup=textwrap.dedent(setup), call=call, threads=THREADS)
        env = dict(os.environ, CASE_DIR=str(folder))
        running.append((call, subprocess.Popen([sys.executable, "-c", code], env=env, cwd=folder,
                                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)))
    for call, process in running:
        try:
            output, _ = process.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            pytest.fail(f"{call}: threads stopped each other (deadlock)")
        assert process.returncode == 0, f"{call}\n{output}"


DEFERRED_NAMES = [
    ("korvel.memory.repository", name) for name in ("toon_encode", "toon_decode", "TOON_AVAILABLE", "TOON_FUNCTIONAL")
] + [
    ("korvel.memory.backends.filestore", name) for name in ("TOON_AVAILABLE", "toon_encode", "toon_decode")
] + [
    ("korvel.toolserver", name) for name in ("MemoryRepository", "_PRIVATE_FIELDS", "EmbeddingProviderError",
                                             "resolve_google_api_key", "ToolError", "_TENANT_ERROR_BASES",
                                             "TenantAccessError")
] + [
    ("korvel.memory.backends", name) for name in ("FileStorageBackend", "PostgresVectorBackend")
]


def test_each_deferred_attribute_read_first_by_many_threads(tmp_path):
    cases = [(f"import importlib\nmodule = importlib.import_module({module!r})", f"getattr(module, {name!r})")
             for module, name in DEFERRED_NAMES]
    run_first_uses(cases, tmp_path)


REPOSITORY = """
import os
from korvel.memory.repository import MemoryRepository
repo = MemoryRepository(os.path.join(os.environ["CASE_DIR"], "memory.json"), enable_embeddings=False)
repo.save({"summary": "Deploy notes for the billing service", "tags": ["deploy"],
           "created_at": "2024-03-01T10:00:00+00:00", "embedding": [1.0, 0.0, 0.5]})
hits = repo.search("billing deploy", method="tags", threshold=0.0)
"""

FIRST_CALLS = [
    # The TOON component behind the first context formatting.
    (REPOSITORY, "assert 'Deploy' in repo.format_for_llm(hits, 'toon')"),
    # The TOON component behind the first TOON store opened.
    ("import os\nfrom korvel.memory.backends.filestore import FileStorageBackend",
     "FileStorageBackend(memory_file=os.path.join(os.environ['CASE_DIR'], f'm{n}.toon'), storage_format='toon')"),
    # The clock and date parser of graph recall, and the as_of parser.
    (REPOSITORY, "assert repo.search('billing deploy', as_of='2025-01-01T00:00:00')"),
    # The vector index module, at the first unscoped vector search.
    (REPOSITORY, "repo._backend.vector_search([1.0, 0.0, 0.5], top_k=1, threshold=0.0)"),
    # The interpreter's Unicode tables behind accent folding.
    ("from korvel.utils.text import normalize_term", "assert normalize_term('Éxitos') == 'exito'"),
    # The date parser, the store's bound comparison and the per-store quota lock of the tool server.
    ("""
     import os
     os.environ["MEMORY_FILE"] = os.path.join(os.environ["CASE_DIR"], "memory.json")
     os.environ["KORVEL_MAX_MEMORIES_PER_TENANT"] = "100"
     from korvel import toolserver
     store = toolserver.build_repository()
     """, "toolserver.save_memory(store, summary=f'note {n}', valid_from='2024-01-01T00:00:00', "
          "valid_until='2025-01-01T00:00:00')"),
]


@pytest.mark.parametrize("chunk", [FIRST_CALLS[:3], FIRST_CALLS[3:]], ids=["outputs-and-search", "index-text-tools"])
def test_each_helper_kept_at_first_use_made_by_many_threads_at_once(tmp_path, chunk):
    run_first_uses(chunk, tmp_path)
