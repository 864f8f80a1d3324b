"""Tool calls over streamable HTTP on loopback through the SDK's client.

8 concurrent client sessions each call `memory_get` of a missing id for a
few seconds. The baseline for the static token is a bare SDK server with the
same no-op tool, no token wrapper and the same HTTP server settings; the
introspected token is compared with the static-token figure, against a
loopback stub issuer whose request count is printed (the cache allows one
request per token per minute). Last, the cost of one `allow` of the rate
limiter while 5,000 keys are active, so every call sweeps, beside the same
call with 10 keys.
"""

import asyncio
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import httpx
import httpx2
from mcp import Client
from mcp.client.streamable_http import streamable_http_client

from harness import best_time, report

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from http_server import HttpServer, free_port  # noqa: E402
from token_issuer import SECRET, TokenIssuer  # noqa: E402

import korvel.toolserver as ts  # noqa: E402

SESSIONS = 8
SECONDS = 5.0

BARE_SERVER = textwrap.dedent('''
    import sys
    from typing import Any
    import uvicorn
    from mcp.server.mcpserver import MCPServer
    from mcp.server.transport_security import TransportSecuritySettings

    server = MCPServer("bare")

    @server.tool()
    def memory_get(memory_id: str) -> dict[str, Any] | None:
        return None

    security = TransportSecuritySettings(enable_dns_rebinding_protection=False, allowed_hosts=[], allowed_origins=[])
    app = server.streamable_http_app(transport_security=security, host="127.0.0.1")
    uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[1]), log_level="info", interface="asgi3")
''')


def calls_per_second(url, token):
    """Tool calls per second of SESSIONS sessions calling for SECONDS."""
    async def one_session(deadline):
        calls = 0
        async with httpx2.AsyncClient(headers={"authorization": f"Bearer {token}"}) as http:
            async with Client(streamable_http_client(url, http_client=http)) as client:
                while time.monotonic() < deadline:
                    result = await client.call_tool("memory_get", {"memory_id": "missing"})
                    assert not result.is_error, result
                    calls += 1
        return calls

    async def main():
        deadline = time.monotonic() + SECONDS
        start = time.monotonic()
        counts = await asyncio.gather(*(one_session(deadline) for _ in range(SESSIONS)))
        return sum(counts) / (time.monotonic() - start)
    return asyncio.run(main())


class BareServer:
    def __init__(self, workdir):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen([sys.executable, "-c", BARE_SERVER, str(self.port)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=workdir)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                httpx.get(self.url + "/", timeout=2.0)
                return
            except httpx.TransportError:
                time.sleep(0.1)
        raise RuntimeError("bare server did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)


def bench_http_calls(workdir):
    issuer = TokenIssuer({"agent-token": '{"active": true, "default_tenant": "t", "allowed_tenants": ["t"]}'})
    ours = HttpServer(workdir, KORVEL_MCP_TOKENS="static-token", KORVEL_TOKEN_INTROSPECTION_URL=issuer.url,
                      KORVEL_TOKEN_INTROSPECTION_SECRET=SECRET)
    bare = BareServer(workdir)
    try:
        bare_rate = calls_per_second(bare.url + "/mcp", "unused")
        static_rate = calls_per_second(ours.url + "/mcp", "static-token")
        introspected_rate = calls_per_second(ours.url + "/mcp", "agent-token")
    finally:
        ours.stop()
        bare.stop()
        issuer.stop()
    report("http memory_get, 8 sessions, static token vs bare server", 1 / static_rate, 1 / bare_rate, 0.8,
           f"{static_rate:.0f} vs {bare_rate:.0f} calls/s")
    report("http memory_get, introspected vs static token", 1 / introspected_rate, 1 / static_rate, 0.8,
           f"{introspected_rate:.0f} calls/s, {len(issuer.requests)} issuer request(s)")


def bench_limiter_sweep():
    def limiter_with(keys):
        limiter = ts.SlidingWindowLimiter(100)
        now = time.monotonic()
        for i in range(keys):
            limiter.allow(f"{i:064x}", now)
        return limiter

    crowded, quiet = limiter_with(5000), limiter_with(10)
    key = f"{1:064x}"
    # Each round stays far below the rate, so every call is accepted and recorded.
    ours = best_time(lambda: crowded.allow(key), repeat=5, number=10)
    small = best_time(lambda: quiet.allow(key), repeat=5, number=10)
    report("limiter allow, 5,000 active keys (sweeps) vs 10 keys", ours, small, None)


def main():
    with tempfile.TemporaryDirectory() as workdir:
        bench_http_calls(workdir)
    bench_limiter_sweep()


if __name__ == "__main__":
    os.environ.setdefault("ENABLE_EMBEDDINGS", "false")
    main()
