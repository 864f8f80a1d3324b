"""Tool calls over the standard streams through the SDK's client.

korvel-mcp runs as a subprocess on a file store of 10,000 memories of one
tenant (embeddings off). The baseline is a bare SDK server subprocess whose
no-op tools have the same signatures, plus, for search and save, the same
repository call made in process on a copy of the store. Median of many calls,
the two servers called in alternation; the ratio is baseline / ours.

The round trip of `memory_get` is measured on a server of an empty store: on
the file store, `get_memory_detail` reads the memory file again on every call
(another process may have written it), which a line of its own shows.
"""

import asyncio
import os
import random
import shutil
import statistics
import sys
import tempfile
import textwrap
import time
from pathlib import Path

from harness import info, report
from bench_toolserver import TENANT, write_store

from mcp import Client, StdioServerParameters
from mcp.client.stdio import stdio_client

from korvel.memory.repository import MemoryRepository

CALLS = 200
SAVES = 40

BARE_SERVER = textwrap.dedent('''
    from typing import Any
    from mcp.server.mcpserver import MCPServer

    server = MCPServer("bare")

    @server.tool()
    def memory_get(memory_id: str) -> dict[str, Any] | None:
        return None

    @server.tool()
    def memory_search(query: str, method: str = "graph", limit: int | None = None, as_of: str | None = None,
                      user_id: str | None = None, session_id: str | None = None,
                      tenant_id: str | None = None) -> list[dict[str, Any]]:
        return []

    @server.tool()
    def memory_save(summary: str, tags: list[str] | None = None, entities: list[str] | None = None,
                    key_points: list[str] | None = None, user_id: str | None = None, session_id: str | None = None,
                    tenant_id: str | None = None, valid_from: str | None = None, valid_until: str | None = None,
                    origin: str | None = None) -> dict[str, Any]:
        return {"saved": True, "id": "x"}

    server.run()
''')


async def median_call(client, name, arguments, count):
    samples = []
    for i in range(count):
        args = arguments(i) if callable(arguments) else arguments
        start = time.perf_counter()
        result = await client.call_tool(name, args)
        samples.append(time.perf_counter() - start)
        assert not result.is_error, result.content
    return statistics.median(samples)


def median_local(fn, count):
    samples = []
    for i in range(count):
        start = time.perf_counter()
        fn(i)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


async def measure(ours, empty, bare, tags, entities, repo):
    rng = random.Random(5)
    query = " ".join(tags[:3] + entities[:2])
    search_args = {"query": query, "tenant_id": TENANT}
    await median_call(ours, "memory_search", search_args, 3)  # the graph is built once
    repo.search(query, tenant_id=TENANT)

    def save_args(i):
        return {"summary": f"bench fact {i}", "tags": rng.sample(tags, 3), "entities": rng.sample(entities, 3),
                "tenant_id": TENANT}

    results = {}
    for _ in range(3):  # alternate the servers to share the machine's noise
        results.setdefault("get", []).append(await median_call(empty, "memory_get", {"memory_id": "missing"}, CALLS))
        results.setdefault("get_10k", []).append(await median_call(ours, "memory_get", {"memory_id": "missing"},
                                                                   CALLS // 10))
        results.setdefault("bare_get", []).append(await median_call(bare, "memory_get", {"memory_id": "missing"},
                                                                    CALLS))
        results.setdefault("search", []).append(await median_call(ours, "memory_search", search_args, CALLS // 4))
        results.setdefault("bare_search", []).append(await median_call(bare, "memory_search", search_args, CALLS))
        results.setdefault("save", []).append(await median_call(ours, "memory_save", save_args, SAVES))
        results.setdefault("bare_save", []).append(await median_call(bare, "memory_save", save_args, CALLS))
        # The in-process halves of the baselines in the same rounds, so a
        # moment of load cannot fall on them alone.
        results.setdefault("local_search", []).append(median_local(
            lambda i: repo.search(query, method="graph", limit=None, as_of=None, user_id=None, session_id=None,
                                  tenant_id=TENANT), CALLS // 4))
        results.setdefault("local_save", []).append(median_local(
            lambda i: repo.save({k: v for k, v in save_args(i).items()}), SAVES))
    best = {k: min(v) for k, v in results.items()}
    local_search, local_save = best["local_search"], best["local_save"]
    report("memory_get (missing id) over stdio vs bare SDK server", best["get"], best["bare_get"], 1 / 1.2)
    info("memory_get (missing id, 10k store) over stdio", f"{best['get_10k'] * 1e3:.3f} ms (reads the file)")
    report("memory_search (graph, 10k) over stdio vs bare + in-process search", best["search"],
           best["bare_search"] + local_search, 1 / 1.2)
    report("memory_save (10k tenant) over stdio vs bare + in-process save", best["save"],
           best["bare_save"] + local_save, 1 / 1.5)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        served = tmp / "served.json"
        tags, entities = write_store(served, random.Random(11))
        local = tmp / "local.json"
        shutil.copy(served, local)
        (tmp / "bare.py").write_text(BARE_SERVER)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
        env.update(MEMORY_FILE=str(served), ENABLE_EMBEDDINGS="false")
        command = str(Path(sys.executable).with_name("korvel-mcp"))
        ours = StdioServerParameters(command=command, env=env)
        empty = StdioServerParameters(command=command, env={**env, "MEMORY_FILE": str(tmp / "empty.json")})
        bare = StdioServerParameters(command=sys.executable, args=[str(tmp / "bare.py")], env=env)
        repo = MemoryRepository(memory_file=str(local), enable_embeddings=False)

        async def run():
            with open(os.devnull, "w") as quiet:
                async with Client(stdio_client(ours, errlog=quiet)) as a, \
                        Client(stdio_client(empty, errlog=quiet)) as e, Client(stdio_client(bare, errlog=quiet)) as b:
                    await measure(a, e, b, tags, entities, repo)
        asyncio.run(run())


if __name__ == "__main__":
    main()
