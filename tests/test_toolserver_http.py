"""The streamable-HTTP transport: the authenticating wrapper driven directly
as an ASGI application, and real servers (`korvel-mcp serve --http`) driven
with raw HTTP and with the SDK's client."""

import asyncio
import hashlib
import json
import re
import resource
import socket
import time
from pathlib import Path

import httpx
import httpx2
import pytest
from mcp import Client
from mcp.client.streamable_http import streamable_http_client
from mcp.server.auth.middleware.bearer_auth import authorization_context

import korvel
import korvel.toolserver as ts
from korvel.memory.remote import build_remote_client
from http_server import HttpServer, run_command, server_env
from token_issuer import SECRET, TokenIssuer

UNAUTHORIZED = (401, [(b"content-type", b"application/json"), (b"www-authenticate", b"Bearer")],
                b'{"error":"unauthorized"}')
RATE_LIMITED = (429, [(b"content-type", b"application/json"), (b"retry-after", b"60")],
                b'{"error":"rate limit exceeded, retry later"}')
UNAVAILABLE = (503, [(b"content-type", b"application/json")], b'{"error":"token issuer unavailable, retry later"}')
VERSION_BODY = json.dumps({"name": "korvel", "version": korvel.__version__}).encode()


class Inner:
    """The framework's application: records what reaches it and the claims it sees."""

    def __init__(self):
        self.seen = []

    async def __call__(self, scope, receive, send):
        self.seen.append((scope, ts._REQUEST_CLAIMS.get()))


def call_wrapper(scope, validate, limiter=None):
    inner, sent, asked = Inner(), [], []

    def recording_validate(token):
        asked.append(token)
        return validate(token)

    async def send(message):
        sent.append(message)

    async def receive():
        return {"type": "http.request"}

    asyncio.run(ts.auth_middleware(inner, recording_validate, limiter=limiter)(scope, receive, send))
    return inner.seen, sent, asked


def answer(sent):
    start, body = sent
    return start["status"], start["headers"], body["body"]


def http_scope(path, headers=()):
    return {"type": "http", "path": path, "raw_path": path.encode(), "headers": list(headers), "query_string": b"q=1"}


class TestWrapper:
    @pytest.mark.parametrize("path, headers, token, inner_path", [
        ("/mcp", [(b"authorization", b"bearer   good  ")], "good", "/mcp"),
        ("/t/other/mcp", [(b"Authorization", b"Bearer good")], "good", "/mcp"),
        ("/t/good/mcp", [(b"authorization", b"Basic Z29vZA==")], "good", "/mcp"),
        ("/t/good", [], "good", "/"),
        ("/t/good/", [], "good", "/"),
        # The application would redirect a trailing slash to a path without the token.
        ("/t/good/mcp/", [], "good", "/mcp"),
        ("/t/good/mcp//", [], "good", "/mcp"),
        ("/t//mcp", [], "", None),
        ("/mcp", [(b"authorization", b"Bearer   ")], "", None),
        # Only the credential's own bytes decide: undecodable, it is no token (the path's neither).
        ("/t/good/mcp", [(b"authorization", b"Bearer \xff\xfe")], "", None),
        ("/t/good/mcp", [(b"user-agent", b"caf\xe9"), (b"x-note", b"\xff")], "good", "/mcp"),
    ])
    def test_token_and_forwarded_path(self, path, headers, token, inner_path):
        scope = http_scope(path, headers)
        seen, sent, asked = call_wrapper(scope, lambda t: {"source": "static"} if t == "good" else None)
        assert asked == [token]
        if inner_path is None:
            assert seen == [] and answer(sent) == UNAUTHORIZED
            return
        (forwarded, claims), = seen
        assert (forwarded["path"], forwarded["raw_path"], forwarded["query_string"]) == (
            inner_path, inner_path.encode(), b"q=1")
        assert claims == {"source": "static"} and ts._REQUEST_CLAIMS.get() is None
        assert scope["path"] == path and "user" not in scope
        # The session owner the application records is the token's digest.
        assert authorization_context(forwarded["user"])["client_id"] == hashlib.sha256(b"good").hexdigest()

    @pytest.mark.parametrize("headers", [
        [(b"authorization", b"Bearer good"), (b"authorization", b"Bearer good")],
        [(b"Authorization", b"Bearer good"), (b"AUTHORIZATION", b"Bearer evil")],
        [(b"authorization", b"Basic Z29vZA=="), (b"x-a", b"1"), (b"authorization", b"Bearer good")],
    ])
    def test_two_authorization_headers_are_a_bad_request(self, headers):
        seen, sent, asked = call_wrapper(http_scope("/t/good/mcp", headers), lambda t: {"source": "static"})
        assert seen == [] and asked == []
        assert answer(sent) == (400, [(b"content-type", b"application/json")],
                                b'{"error":"more than one Authorization header"}')

    @pytest.mark.parametrize("path", ["/version", "/version/", "/version//", "/t/good/version"])
    def test_version_route_needs_a_token_and_counts_against_the_rate(self, path):
        limiter = ts.SlidingWindowLimiter(1)
        headers = [] if path.startswith("/t/") else [(b"authorization", b"Bearer good")]
        seen, sent, _ = call_wrapper(http_scope(path, headers), lambda t: {"source": "static"}, limiter)
        assert seen == [] and answer(sent) == (
            200, [(b"content-type", b"application/json"), (b"content-length", str(len(VERSION_BODY)).encode())],
            VERSION_BODY)
        _, sent, _ = call_wrapper(http_scope(path, headers), lambda t: {"source": "static"}, limiter)
        assert answer(sent) == RATE_LIMITED
        _, sent, _ = call_wrapper(http_scope("/version"), lambda t: None, limiter)
        assert answer(sent) == UNAUTHORIZED

    def test_refusals_in_their_order(self):
        def unavailable(token):
            raise ts.IntrospectionUnavailable("issuer down")

        _, sent, _ = call_wrapper(http_scope("/mcp", [(b"authorization", b"Bearer x")]), unavailable)
        assert answer(sent) == UNAVAILABLE
        _, sent, _ = call_wrapper(http_scope("/mcp", [(b"authorization", b"Bearer x")]), lambda t: {})
        assert answer(sent) == UNAUTHORIZED
        limiter = ts.SlidingWindowLimiter(1)
        call_wrapper(http_scope("/mcp", [(b"authorization", b"Bearer x")]), lambda t: None, limiter)
        assert limiter._hits == {}

    def test_tokens_file_rate_limit_is_enforced_per_token(self):
        claims = {"source": "kvlauth", "permissions": ["read"], "rate_limit": 2}
        wrapper = ts.auth_middleware(Inner(), lambda t: claims)
        statuses = []

        async def run():
            for token in ["a", "a", "a", "b"]:
                sent = []

                async def send(message):
                    sent.append(message)
                await wrapper(http_scope("/version", [(b"authorization", f"Bearer {token}".encode())]), None, send)
                statuses.append(sent[0]["status"])
        asyncio.run(run())
        assert statuses == [200, 200, 429, 200]

    def test_lifespan_passes_through_untouched(self):
        scope = {"type": "lifespan"}
        seen, sent, asked = call_wrapper(scope, lambda t: pytest.fail("validated a lifespan event"))
        assert seen == [(scope, None)] and sent == [] and asked == []

    def test_claims_are_reset_when_the_inner_application_fails(self):
        async def failing(scope, receive, send):
            assert ts._REQUEST_CLAIMS.get() == {"source": "static"}
            raise RuntimeError("inner failure")

        wrapper = ts.auth_middleware(failing, lambda t: {"source": "static"})
        with pytest.raises(RuntimeError, match="inner failure"):
            asyncio.run(wrapper(http_scope("/t/x/mcp"), None, None))
        assert ts._REQUEST_CLAIMS.get() is None


def test_a_slow_issuer_holds_up_neither_static_tokens_nor_the_default_pool(monkeypatch, tmp_path):
    issuer = TokenIssuer(delay=0.5)
    monkeypatch.setenv("KORVEL_MCP_TOKENS", "fixed")
    monkeypatch.setenv("KORVEL_TOKENS_FILE", str(tmp_path / "absent.json"))
    monkeypatch.setenv("KORVEL_TOKEN_INTROSPECTION_URL", issuer.url)
    monkeypatch.setenv("KORVEL_TOKEN_INTROSPECTION_SECRET", SECRET)
    wrapper = ts.auth_middleware(Inner(), ts.build_token_validator())
    finished = []

    async def request(token):
        sent = []

        async def send(message):
            sent.append(message)
        await wrapper(http_scope("/version", [(b"authorization", f"Bearer {token}".encode())]), None, send)
        finished.append((token, sent[0]["status"], len(issuer.requests)))

    async def run():
        tokens = [f"made-up-{i}" for i in range(16)] + ["shared"] * 10
        waiting = [asyncio.create_task(request(token)) for token in tokens]
        await asyncio.sleep(0.1)
        await request("fixed")
        await asyncio.get_running_loop().run_in_executor(None, finished.append, "default pool free")
        await asyncio.gather(*waiting)
    try:
        asyncio.run(run())
    finally:
        issuer.stop()
    assert finished[:2] == [("fixed", 200, finished[0][2]), "default pool free"] and finished[0][2] < 17
    assert sorted(status for _, status, _ in finished[2:]) == [401] * 26
    assert issuer.most_at_once == ts._INTROSPECTION_MAX_CALLS
    # One issuer call per token, however many requests wait for it.
    assert sorted(issuer.tokens_asked()) == sorted({f"made-up-{i}" for i in range(16)} | {"shared"})


def test_a_request_waits_for_the_issuer_only_so_long(monkeypatch, tmp_path):
    issuer = TokenIssuer({"slow-token": '{"active": true}'}, delay=1.0)
    monkeypatch.setenv("KORVEL_TOKENS_FILE", str(tmp_path / "absent.json"))
    monkeypatch.setenv("KORVEL_TOKEN_INTROSPECTION_URL", issuer.url)
    monkeypatch.setenv("KORVEL_TOKEN_INTROSPECTION_SECRET", SECRET)
    monkeypatch.setattr(ts, "_INTROSPECTION_WAIT", 0.3)
    wrapper = ts.auth_middleware(Inner(), ts.build_token_validator())

    def version():
        sent = []

        async def send(message):
            sent.append(message)
        asyncio.run(wrapper(http_scope("/version", [(b"authorization", b"Bearer slow-token")]), None, send))
        return answer(sent)
    try:
        assert version() == UNAVAILABLE
        # The call went on without the request that gave up, and its answer serves the next one.
        monkeypatch.setattr(ts, "_INTROSPECTION_WAIT", 5.0)
        assert version()[0] == 200 and issuer.tokens_asked() == ["slow-token"]
    finally:
        issuer.stop()


def raw_request(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


async def tool_session(url, body, headers=None, mode="auto"):
    if headers:
        async with httpx2.AsyncClient(headers=headers) as http:
            async with Client(streamable_http_client(url, http_client=http), mode=mode) as client:
                return await body(client)
    async with Client(url) as client:
        return await body(client)


@pytest.fixture
def static_server(tmp_path):
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-main,tok-rate", KORVEL_RATE_LIMIT_PER_MIN="30")
    yield server
    server.stop()


class TestServer:
    def test_answers_and_path_token_kept_out_of_the_log(self, static_server):
        url = static_server.url
        refused = httpx.get(url + "/version")
        assert (refused.status_code, refused.content) == (401, UNAUTHORIZED[2])
        assert refused.headers["www-authenticate"] == "Bearer" and "content-length" not in refused.headers
        by_header = httpx.get(url + "/version", headers={"authorization": "Bearer tok-main"})
        by_path = httpx.get(url + "/t/tok-main/version")
        assert by_header.content == by_path.content == VERSION_BODY
        assert by_header.headers["content-length"] == str(len(VERSION_BODY))
        assert httpx.get(url + "/t/tok-main/version", headers={"authorization": "Bearer wrong"}).status_code == 401
        # Undecodable header bytes are a request without a token, not a server error.
        reply = raw_request(static_server.port, b"GET /t/tok-main/version HTTP/1.1\r\nHost: x\r\n"
                                                 b"Authorization: Bearer \xff\xfe\r\nConnection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 401 ") and reply.endswith(UNAUTHORIZED[2] + b"\r\n0\r\n\r\n")
        # The rate counts HTTP requests per token.
        statuses = [httpx.get(url + "/t/tok-rate/version").status_code for _ in range(31)]
        assert statuses == [200] * 30 + [429]
        limited = httpx.get(url + "/version", headers={"authorization": "Bearer tok-rate"})
        assert (limited.content, limited.headers["retry-after"]) == (RATE_LIMITED[2], "60")
        # Without allowed hosts a foreign Host header is no reason to refuse.
        assert httpx.post(url + "/mcp", headers={"authorization": "Bearer tok-main", "host": "evil"}).status_code != 421
        # Every /t/<segment> of a logged target is masked, whatever its case or place.
        port = static_server.port
        for target in [b"//t/tok-main/version", b"/T/tok-main/version", b"/t/tok-x/t/tok-main/version",
                       f"http://127.0.0.1:{port}/t/tok-main/version".encode(), b"/t/tok-main?x=1"]:
            raw_request(port, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        # Two credentials are refused; a header that is not UTF-8 has no say in authentication.
        reply = raw_request(port, b"GET /version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-main\r\n"
                                  b"Authorization: Bearer tok-rate\r\nConnection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 400 ")
        reply = raw_request(port, b"GET /t/tok-main/version HTTP/1.1\r\nHost: x\r\nUser-Agent: caf\xe9\r\n"
                                  b"Connection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(VERSION_BODY)
        log = static_server.stop()
        assert "tok-main" not in log and "tok-rate" not in log and "tok-x" not in log
        assert '"GET /t/***/version HTTP/1.1" 200' in log and '"GET /version HTTP/1.1" 200' in log
        assert f'"GET http://127.0.0.1:{port}/t/***/version HTTP/1.1"' in log
        assert '"GET /t/***/t/***/version HTTP/1.1"' in log and '"GET /t/***?x=1 HTTP/1.1"' in log

    def test_a_tool_session_by_path_and_by_header(self, static_server):
        async def body(client):
            saved = (await client.call_tool("memory_save", {"summary": "Deploys need two approvals",
                                                            "tenant_id": "ops"})).structured_content
            got = (await client.call_tool("memory_get", {"memory_id": saved["id"]})).structured_content["result"]
            return saved, got

        saved, got = asyncio.run(tool_session(static_server.url + "/t/tok-main/mcp", body))
        assert got["summary"] == "Deploys need two approvals" and got["tenant_id"] == "ops"
        _, got = asyncio.run(tool_session(static_server.url + "/t/tok-main/mcp/", body))
        assert got["summary"] == "Deploys need two approvals"

        async def search(client):
            return (await client.call_tool("memory_search", {"query": "deploys approvals", "tenant_id": "ops",
                                                             "method": "tags"})).is_error
        assert asyncio.run(tool_session(static_server.url + "/mcp", search,
                                        headers={"authorization": "Bearer tok-main"})) is False


    def test_a_session_answers_only_the_token_that_opened_it(self, static_server):
        def post(token, message, session=None):
            headers = {"authorization": f"Bearer {token}", "accept": "application/json, text/event-stream",
                       "mcp-protocol-version": "2025-06-18"}
            if session:
                headers["mcp-session-id"] = session
            return httpx.post(static_server.url + "/mcp", headers=headers, json=message)

        opened = post("tok-main", {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})
        session = opened.headers["mcp-session-id"]
        post("tok-main", {"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
        listing = {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}
        assert post("tok-rate", listing, session).status_code == 404
        foreign_delete = httpx.delete(static_server.url + "/mcp", headers={
            "authorization": "Bearer tok-rate", "mcp-session-id": session, "mcp-protocol-version": "2025-06-18"})
        assert foreign_delete.status_code == 404
        owned = post("tok-main", listing, session)
        assert owned.status_code == 200 and "memory_search" in owned.text


def test_idle_and_slow_connections_cannot_stall_the_server(tmp_path):
    """With 1024 open files at most, 1,100 connections that send nothing, one
    that stops inside its headers and one that stops inside its body: each is
    dropped once it has had 10 s for its request, a valid request is answered
    within 15 s, and the failing accepts are reported in a line or two."""
    server = HttpServer(tmp_path, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)),
                        KORVEL_MCP_TOKENS="tok")
    held = []
    try:
        for opening in [b"GET /t/tok/version HTTP/1.1\r\nHost: x\r\n",
                        b"POST /t/tok/mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"]:
            held.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
            held[-1].sendall(opening)
        slow = held[:]
        started = time.monotonic()
        for _ in range(1100):
            held.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
        reply = httpx.get(server.url + "/t/tok/version", timeout=20)
        assert reply.status_code == 200 and time.monotonic() - started < 15
        for connection in slow:
            assert connection.recv(1024) == b""
    finally:
        for connection in held:
            connection.close()
        log = server.stop()
    assert log.count("Too many open files") <= 2 and len(log) < 100_000


def test_soft_open_files_limit_is_raised_to_the_hard_one(tmp_path):
    server = HttpServer(tmp_path, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 2048)),
                        KORVEL_MCP_TOKENS="tok")
    try:
        limits = Path(f"/proc/{server.process.pid}/limits").read_text()
    finally:
        server.stop()
    assert re.search(r"Max open files\s+2048\s+2048", limits)


def test_tenants_of_introspected_tokens_stay_apart(tmp_path):
    issuer = TokenIssuer({
        "alice-token": json.dumps({"active": True, "default_tenant": "team-a", "allowed_tenants": ["team-a"],
                                   "subject": "alice"}),
        "bob-token": json.dumps({"active": True, "default_tenant": "team-b", "allowed_tenants": ["team-b"],
                                 "subject": "bob"}),
    })
    server = HttpServer(tmp_path, KORVEL_TOKEN_INTROSPECTION_URL=issuer.url,
                        KORVEL_TOKEN_INTROSPECTION_SECRET=SECRET)
    try:
        ids = {"alice": [], "bob": []}
        cross_reads = []

        async def user(name, token, other, mode):
            async def body(client):
                call = client.call_tool
                for i in range(3):
                    saved = (await call("memory_save", {"summary": f"{name} fact {i} about deploys",
                                                        "tags": ["deploys"]})).structured_content
                    ids[name].append(saved["id"])
                    await asyncio.sleep(0.01)
                    for other_id in list(ids[other]):
                        if (await call("memory_get", {"memory_id": other_id})).structured_content["result"]:
                            cross_reads.append((name, other_id))
                    hits = (await call("memory_search", {"query": "deploys", "method": "tags"})).structured_content
                    cross_reads.extend((name, h["id"]) for h in hits["result"] if h.get("tenant_id") != f"team-{name[0]}")
                foreign = await call("memory_list", {"tenant_id": f"team-{other[0]}"})
                own = (await call("memory_get", {"memory_id": ids[name][0]})).structured_content["result"]
                return foreign, own
            return await tool_session(server.url + "/mcp", body, headers={"authorization": f"Bearer {token}"},
                                      mode=mode)

        async def both():
            # One session in the handshake mode, one in the per-request mode.
            return await asyncio.gather(user("alice", "alice-token", "bob", "legacy"),
                                        user("bob", "bob-token", "alice", "auto"))

        (alice_foreign, alice_own), (bob_foreign, bob_own) = asyncio.run(both())
        assert cross_reads == []
        assert alice_foreign.is_error and alice_foreign.content[0].text.endswith(
            "tenant_id 'team-b' is not authorized for this token")
        assert (alice_own["tenant_id"], alice_own["source"]["author"]) == ("team-a", "alice")
        assert (bob_own["tenant_id"], bob_own["source"]["author"]) == ("team-b", "bob")
        assert sorted(set(issuer.tokens_asked())) == ["alice-token", "bob-token"]
        assert len(issuer.requests) == 2
        # The issuer goes away: a cached acceptance still works, a new token gets 503.
        issuer.stop()
        assert httpx.get(server.url + "/t/alice-token/version").status_code == 200
        unavailable = httpx.get(server.url + "/t/carol-token/version")
        assert (unavailable.status_code, unavailable.content) == (503, UNAVAILABLE[2])
    finally:
        server.stop()
        issuer.stop()


def test_allowed_hosts_turn_on_rebinding_protection(tmp_path):
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok", KORVEL_HTTP_ALLOWED_HOSTS=" alpha , ,beta ")
    try:
        def post(host):
            return httpx.post(server.url + "/mcp", headers={"authorization": "Bearer tok", "host": host,
                                                            "accept": "application/json, text/event-stream"},
                              json={"jsonrpc": "2.0", "id": 1, "method": "ping"}).status_code
        assert post(f"127.0.0.1:{server.port}") == 421
        assert post("alpha") != 421 and post("beta") != 421
    finally:
        server.stop()


@pytest.mark.parametrize("settings, message", [
    ({}, "HTTP mode requires authentication"),
    ({"KORVEL_MCP_TOKENS": "tok", "KORVEL_TOKEN_INTROSPECTION_URL": "http://127.0.0.1:9/"},
     "KORVEL_TOKEN_INTROSPECTION_URL requires KORVEL_TOKEN_INTROSPECTION_SECRET"),
])
def test_start_up_refusals(tmp_path, settings, message):
    done = run_command(server_env(tmp_path / "memories.json", **settings), "--port", "9")
    assert done.returncode == 1 and done.stderr.startswith(f"korvel-mcp: {message}")
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr


def test_remote_store_recalls_through_our_own_server(static_server, monkeypatch):
    async def seed(client):
        saved = await client.call_tool("memory_save", {"summary": "Backups run nightly at two", "tenant_id": "ops",
                                                       "tags": ["backups"]})
        return saved.structured_content["id"]

    saved_id = asyncio.run(tool_session(static_server.url + "/t/tok-main/mcp", seed))
    monkeypatch.setenv("KORVEL_REMOTE_URL", static_server.url + "/mcp")
    monkeypatch.setenv("KORVEL_REMOTE_TOKEN", "tok-main")
    monkeypatch.setenv("KORVEL_STORAGE_BACKEND", "http")
    store = ts.build_repository()
    hits = store.search("backups", method="tags", tenant_id="ops")
    assert [h["memoria"]["id"] for h in hits] == [saved_id] and hits[0]["similaridade"] > 0
    assert store.search("backups", method="tags", tenant_id="elsewhere") == []

    async def local(client):
        found = await client.call_tool("memory_search", {"query": "backups", "method": "tags", "tenant_id": "ops"})
        saved = await client.call_tool("memory_save", {"summary": "x", "tenant_id": "ops"})
        got = await client.call_tool("memory_get", {"memory_id": saved_id})
        return found, saved, got

    found, saved, got = asyncio.run(tool_session_in_process(store, local))
    assert [h["id"] for h in found.structured_content["result"]] == [saved_id]
    assert saved.is_error and saved.content[0].text.endswith("save is not available on the recall-only remote store")
    assert got.is_error and got.content[0].text.endswith(
        "get_memory_detail is not available on the recall-only remote store")

    monkeypatch.delenv("KORVEL_REMOTE_URL")
    with pytest.raises(ValueError, match="KORVEL_STORAGE_BACKEND=http requires KORVEL_REMOTE_URL"):
        build_remote_client()


async def tool_session_in_process(store, body):
    async with Client(ts.create_server(store)) as client:
        return await body(client)


def test_remote_store_keeps_one_session_and_says_why_it_fails(tmp_path, monkeypatch):
    """Eleven searches fit a limit of 12 requests a minute only when the
    connection is kept; each failure names its cause in the tool error, and
    a remote that restarts, or comes back, is reached again."""
    remote = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok", KORVEL_RATE_LIMIT_PER_MIN="12")
    monkeypatch.setenv("KORVEL_STORAGE_BACKEND", "http")
    monkeypatch.setenv("KORVEL_REMOTE_URL", remote.url + "/mcp")

    def searches(token, count):
        monkeypatch.setenv("KORVEL_REMOTE_TOKEN", token)

        async def body(client):
            return [await client.call_tool("memory_search", {"query": "x", "method": "tags"})
                    for _ in range(count)]
        results = asyncio.run(tool_session_in_process(ts.build_repository(), body))
        return [r.content[0].text if r.is_error else "ok" for r in results]

    try:
        outcomes = searches("tok", 13)
        assert outcomes[:11] == ["ok"] * 11 and all(
            text.endswith("remote store: rate-limited by the remote (HTTP 429); retry later") for text in outcomes[11:])
        assert searches("wrong", 1)[0].endswith(
            "remote store: unauthorised: the remote refused KORVEL_REMOTE_TOKEN (HTTP 401)")
        monkeypatch.setenv("KORVEL_REMOTE_TOKEN", "tok")
        store = ts.build_repository()
        remote.stop()
        remote = HttpServer(tmp_path, port=remote.port, KORVEL_MCP_TOKENS="tok")
        assert store.search("x", method="tags") == []
        remote.stop()
        with pytest.raises(ValueError, match=rf"^remote store: unreachable: 127.0.0.1:{remote.port} \("):
            store.search("x", method="tags")
        remote = HttpServer(tmp_path, port=remote.port, KORVEL_MCP_TOKENS="tok")
        assert store.search("x", method="tags") == []
    finally:
        log = remote.stop()
    assert log.count('"POST /mcp HTTP/1.1" 200') == 2  # the discovery and the search
