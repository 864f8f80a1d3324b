"""Tool calls over streamable HTTP on loopback through the SDK's client.

8 concurrent client sessions each call `memory_get` of a missing id for a
few seconds. The baseline for the static token is a bare SDK server with the
same no-op tool, no token wrapper and the same HTTP server settings; the
introspected token is compared with the static-token figure, against a
loopback stub issuer whose request count is printed (the cache allows one
request per token per minute).

Then 200 concurrent clients, from another process, keep sending made-up
tokens (a new one after each answer): the p99 of a static token's
`/version` meanwhile, against the same p99 with no flood, once with an
issuer that refuses each in 50 ms and once with one that hangs; and with
the hung issuer, the server's CPU time per made-up token it refused, against
3 ms. Then a valid `/version` while 1,100 connections that reopen as soon
as they are closed exhaust an open-files limit of 1024, its slowest answer
against 2 s. Then a search through a second server whose store is the first
one (KORVEL_STORAGE_BACKEND=http), against the same search asked of the
first server directly. Then the time a SIGTERM takes to stop a server with
10,000 sessions open (of 10 tokens) and no request under way, against 2 s.
Then the server's memory (its RSS) while 24 clients ask for a 15 MB
listing and never read it, with room for 8 requests under way, against
twice its memory at rest plus 64 MiB. Last, the cost of one `allow` of the
rate limiter while 5,000 keys are active, so every call sweeps, beside the
same call with 10 keys.
"""

import asyncio
import contextlib
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import socket
import textwrap
import time
import uuid
from pathlib import Path

import httpx
import httpx2
from mcp import Client
from mcp.client.streamable_http import streamable_http_client

from harness import best_time, info, report

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from http_server import HttpServer, ReopeningConnections, cpu_seconds, free_port, per_request_call  # noqa: E402
from token_issuer import SECRET, TokenIssuer  # noqa: E402

import korvel.toolserver as ts  # noqa: E402

MADE_UP_CLIENTS = 200
FLOOD_SECONDS = 16.0  # past the 15 s a request waits for the issuer, so the first wave is refused
SAMPLE_EVERY = 0.01
SAMPLES = 1000
OPEN_FILES = 1024
IDLE_CONNECTIONS = 1100
SEARCHES = 60

SESSIONS = 8
SECONDS = 5.0
STOP_SESSIONS = 10_000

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


def calls_per_second(url, token, tool="memory_get", arguments=None):
    """Calls of `tool` per second of SESSIONS sessions calling for SECONDS
    (memory_get of a missing id unless told otherwise)."""
    arguments = arguments if arguments is not None else {"memory_id": "missing"}
    async def one_session(deadline):
        calls = 0
        async with httpx2.AsyncClient(headers={"authorization": f"Bearer {token}"}) as http:
            async with Client(streamable_http_client(url, http_client=http)) as client:
                while time.monotonic() < deadline:
                    result = await client.call_tool(tool, arguments)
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


FLOOD_CLIENT = textwrap.dedent('''
    import asyncio, json, secrets, sys, time
    import httpx2

    url, clients, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    answers = {}

    async def client(http):
        while True:
            token = "made-up-" + secrets.token_hex(8)
            reply = await http.get(url + "/version", headers={"authorization": "Bearer " + token})
            answers[reply.status_code] = answers.get(reply.status_code, 0) + 1

    async def main():
        async with httpx2.AsyncClient(limits=httpx2.Limits(max_connections=clients + 10), timeout=120.0) as http:
            flood = asyncio.gather(*(client(http) for _ in range(clients)))
            print("flooding", flush=True)
            try:
                await asyncio.wait_for(flood, seconds)
            except TimeoutError:
                pass
        print(json.dumps(answers), flush=True)

    asyncio.run(main())
''')


def version_latencies(url, token, count):
    """Latencies of `count` /version calls on a kept-alive connection, one
    every SAMPLE_EVERY seconds."""
    samples = []
    with httpx.Client(headers={"authorization": f"Bearer {token}"}, timeout=60.0) as http:
        http.get(url + "/version")
        for _ in range(count):
            start = time.perf_counter()
            assert http.get(url + "/version").status_code == 200
            samples.append(time.perf_counter() - start)
            time.sleep(SAMPLE_EVERY)
    return samples


def p99(samples):
    return sorted(samples)[int(len(samples) * 0.99)]


class Flood:
    """MADE_UP_CLIENTS clients of made-up tokens in a process of their own,
    for FLOOD_SECONDS; `answers()` waits for its end and counts each status."""

    def __init__(self, url):
        self.process = subprocess.Popen([sys.executable, "-c", FLOOD_CLIENT, url, str(MADE_UP_CLIENTS),
                                         str(FLOOD_SECONDS)], stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "flooding"

    def answers(self):
        counts = json.loads(self.process.stdout.readline())
        self.process.wait()
        return counts


def bench_made_up_tokens(workdir):
    issuer = TokenIssuer()
    server = HttpServer(workdir, KORVEL_MCP_TOKENS="static-token", KORVEL_TOKEN_INTROSPECTION_URL=issuer.url,
                        KORVEL_TOKEN_INTROSPECTION_SECRET=SECRET)
    pid = server.process.pid
    loaded = {}
    try:
        quiet = version_latencies(server.url, "static-token", SAMPLES)
        # A hung issuer: the server's CPU with nothing but the flood, then the latency under another.
        issuer.hang()
        before = cpu_seconds(pid)
        answers = Flood(server.url).answers()
        flood_cpu = cpu_seconds(pid) - before
        flood = Flood(server.url)
        time.sleep(0.5)
        loaded["hung"] = version_latencies(server.url, "static-token", SAMPLES)
        flood.answers()
        # An issuer refusing each made-up token after 50 ms: their clients ask again at once.
        issuer.delay = 0.05
        issuer.release()
        flood = Flood(server.url)
        time.sleep(0.5)
        loaded["refusing in 50 ms"] = version_latencies(server.url, "static-token", SAMPLES)
        answering = flood.answers()
    finally:
        server.stop()
        issuer.stop()
    refused = sum(count for status, count in answers.items() if status != "200")
    report("CPU per made-up token refused, hung issuer vs 3 ms", flood_cpu / max(refused, 1), 0.003, 1.0,
           f"{refused} refused in {FLOOD_SECONDS:g} s ({answers})")
    for issuer_kind, samples in loaded.items():
        report(f"/version p99, static, {MADE_UP_CLIENTS} made-up clients, issuer {issuer_kind}, vs none",
               p99(samples), p99(quiet), 1 / 3, f"{answering} answered" if issuer_kind != "hung" else "")


def bench_valid_call_out_of_descriptors(workdir):
    def limit_open_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (OPEN_FILES, OPEN_FILES))

    server = HttpServer(workdir, preexec_fn=limit_open_files, KORVEL_MCP_TOKENS="static-token")
    crowd = ReopeningConnections(server.port, [b""] * IDLE_CONNECTIONS)
    try:
        time.sleep(1.0)
        slowest = 0.0
        for _ in range(10):
            start = time.perf_counter()
            assert httpx.get(server.url + "/t/static-token/version", timeout=60).status_code == 200
            slowest = max(slowest, time.perf_counter() - start)
            time.sleep(0.2)
    finally:
        crowd.close()
        server.stop()
    report(f"slowest valid /version, {IDLE_CONNECTIONS} reopening idle connections vs 2 s", slowest, 2.0, 1.0,
           f"open-files limit {OPEN_FILES}")


def open_sessions(url, tokens, count):
    """Opens `count` handshake sessions, the tokens in turn, and leaves them open."""
    opening = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}}

    async def main():
        places = asyncio.Semaphore(32)
        async with httpx.AsyncClient(limits=httpx.Limits(max_connections=32), timeout=60) as http:
            async def one(i):
                async with places:
                    answer = await http.post(url, json=opening, headers={
                        "authorization": f"Bearer {tokens[i % len(tokens)]}", "mcp-protocol-version": "2025-06-18",
                        "accept": "application/json, text/event-stream"})
                    assert answer.status_code == 200, answer.text
            await asyncio.gather(*(one(i) for i in range(count)))
    asyncio.run(main())


def bench_stop_with_open_sessions(workdir):
    tokens = [f"session-token-{i}" for i in range(10)]
    # Room enough for the sessions and the openings under way, whatever their order.
    server = HttpServer(workdir, KORVEL_MCP_TOKENS=",".join(tokens), KORVEL_HTTP_MAX_SESSIONS=str(2 * STOP_SESSIONS),
                        KORVEL_HTTP_MAX_REQUESTS="1000")
    try:
        open_sessions(server.url + "/mcp", tokens, STOP_SESSIONS)
        start = time.perf_counter()
        server.process.send_signal(signal.SIGTERM)
        server.process.wait(timeout=120)
        took = time.perf_counter() - start
    finally:
        server.stop()
    report(f"stop with {STOP_SESSIONS:,} sessions open, nothing under way vs 2 s", took, 2.0, 1.0)


def search_latencies(*endpoints):
    """Median time of one memory_search at each (url, token), over one kept
    SDK session each, the endpoints asked in turn so load falls on all alike."""
    async def main():
        async with contextlib.AsyncExitStack() as stack:
            clients = []
            for url, token in endpoints:
                http = await stack.enter_async_context(
                    httpx2.AsyncClient(headers={"authorization": f"Bearer {token}"}))
                clients.append(await stack.enter_async_context(Client(streamable_http_client(url, http_client=http))))
            samples = [[] for _ in clients]
            for i in range(SEARCHES + 1):
                for client, times in zip(clients, samples):
                    start = time.perf_counter()
                    result = await client.call_tool("memory_search", {"query": "deploys approvals",
                                                                      "tenant_id": "ops"})
                    assert not result.is_error and result.structured_content["result"], result
                    if i:
                        times.append(time.perf_counter() - start)
        return [sorted(times)[len(times) // 2] for times in samples]
    return asyncio.run(main())


def bench_remote_search(workdir):
    first = HttpServer(workdir, KORVEL_MCP_TOKENS="first-token")
    second = None
    try:
        async def seed():
            async with Client(first.url + "/t/first-token/mcp") as client:
                for i in range(50):
                    await client.call_tool("memory_save", {
                        "summary": f"Deploys of service {i} need two approvals", "tenant_id": "ops",
                        "tags": ["deploys", f"service-{i}"], "entities": [f"service-{i}", "approvals"]})
        asyncio.run(seed())
        os.makedirs(os.path.join(workdir, "second"), exist_ok=True)
        second = HttpServer(os.path.join(workdir, "second"), KORVEL_MCP_TOKENS="second-token",
                            KORVEL_STORAGE_BACKEND="http", KORVEL_REMOTE_URL=first.url + "/mcp",
                            KORVEL_REMOTE_TOKEN="first-token")
        direct, through = search_latencies((first.url + "/mcp", "first-token"),
                                           (second.url + "/mcp", "second-token"))
    finally:
        if second:
            second.stop()
        first.stop()
    report("memory_search through a second server vs directly", through, direct, 1 / 2)


UNREAD_CLIENTS = 24


def resident_mib(pid):
    return int(Path(f"/proc/{pid}/status").read_text().split("VmRSS:")[1].split()[0]) / 1024


def bench_memory_with_unread_replies(workdir):
    # 50 records of 150,000 characters: a listing of about 15 MB (its text and its structured content).
    records = [{"summary": f"{i} " + "x" * 150_000, "tags": [], "entities": [], "key_points": [],
                "id": str(uuid.uuid4()), "created_at": f"2026-01-01T00:00:{i:02d}"} for i in range(50)]
    Path(workdir, "memories.json").write_text(json.dumps(records))
    server = HttpServer(workdir, KORVEL_MCP_TOKENS="static-token", KORVEL_HTTP_MAX_REQUESTS="8")
    headers, message = per_request_call("static-token", 1, "memory_list", {})
    body = json.dumps(message).encode()
    request = (b"POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               + b"".join(f"{name}: {value}\r\n".encode() for name, value in headers.items())
               + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    clients = []
    try:
        size = len(httpx.post(server.url + "/mcp", headers=headers, json=message, timeout=120).content)
        at_rest = resident_mib(server.process.pid)
        # One after another, each once the one before has its answer under way.
        for answered in range(2, UNREAD_CLIENTS + 2):
            client = socket.create_connection(("127.0.0.1", server.port))
            client.sendall(request)
            clients.append(client)
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                log = server.output_path.read_text()
                if log.count('"POST /mcp HTTP/1.1" 200') + log.count('"POST /mcp HTTP/1.1" 429') >= answered:
                    break
                time.sleep(0.05)
        held = max(resident_mib(server.process.pid) for _ in range(10) if time.sleep(0.2) is None)
        served = server.output_path.read_text().count('"POST /mcp HTTP/1.1" 200') - 1
    finally:
        for client in clients:
            client.close()
        server.stop()
    bound = 2 * at_rest + 64
    info(f"server memory with {UNREAD_CLIENTS} clients that never read a 15 MB reply",
         f"{held:8.1f} MiB (at rest {at_rest:.1f} MiB)  target <= {bound:.0f} MiB (2x at rest + 64) "
         f"{'ok' if held <= bound else 'MISSED'}  reply {size / 2 ** 20:.1f} MiB, {served} of them served")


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
    with tempfile.TemporaryDirectory() as workdir:
        bench_made_up_tokens(workdir)
    with tempfile.TemporaryDirectory() as workdir:
        bench_valid_call_out_of_descriptors(workdir)
    with tempfile.TemporaryDirectory() as workdir:
        bench_remote_search(workdir)
    with tempfile.TemporaryDirectory() as workdir:
        bench_stop_with_open_sessions(workdir)
    with tempfile.TemporaryDirectory() as workdir:
        bench_memory_with_unread_replies(workdir)
    bench_limiter_sweep()


if __name__ == "__main__":
    os.environ.setdefault("ENABLE_EMBEDDINGS", "false")
    main()
