"""What one client can fill of `korvel-mcp serve --http` is shared fairly
between tokens and tenants: the open sessions (KORVEL_HTTP_MAX_SESSIONS)
and the requests under way (KORVEL_HTTP_MAX_REQUESTS), here small."""

import asyncio
import contextlib
import json
import re
import socket
import threading

import httpx
import httpx2
import pytest
from mcp import Client
from mcp.client.streamable_http import streamable_http_client
from mcp.shared.exceptions import MCPError

from held_embeddings import HeldEmbeddings
from http_server import HttpServer, per_request_call, wait_until
from token_issuer import SECRET, TokenIssuer

PROTOCOL = "2025-06-18"
OVER_SESSIONS = re.compile(r"this token or its tenant holds its share of the server's open sessions; close one or "
                           r"retry later \(an idle one is closed in (\d+) s\)")
OVER_REQUESTS = {"error": "this token or its tenant has its share of the server's requests under way; retry later"}


def tenant_token(tenant):
    return json.dumps({"active": True, "default_tenant": tenant, "allowed_tenants": [tenant], "subject": tenant})


def post(server, token, message, session=None):
    headers = {"authorization": f"Bearer {token}", "accept": "application/json, text/event-stream",
               "mcp-protocol-version": PROTOCOL}
    if session:
        headers["mcp-session-id"] = session
    return httpx.post(server.url + "/mcp", headers=headers, json=message, timeout=30)


def initialize(server, token):
    return post(server, token, {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": PROTOCOL, "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})


def stored_count(server):
    stored = server.output_path.parent / "memories.json"
    return len(json.loads(stored.read_text())) if stored.exists() else 0


# The tests on a server with room for 4 requests under way share one, in one
# process; each ends with none of its requests under way.
SHARES_FOUR_REQUESTS = pytest.mark.xdist_group("http_shares_four_requests")


@pytest.fixture(scope="module")
def four_requests(tmp_path_factory):
    server = HttpServer(tmp_path_factory.mktemp("four"), KORVEL_MCP_TOKENS="tok-a,tok-b", KORVEL_HTTP_MAX_REQUESTS="4")
    yield server
    server.stop()


# With room for 4 sessions, in this order: (token, status of its opening).
# Alone, a token takes half; each newcomer's share leaves room for one more
# principal holding sessions, a static token or a tenant alike: x1 and x2 are
# two tokens of tenant team-x, whose sessions count together, and team-x's
# share counts tok-a's; once the sessions are full, a newcomer within its
# share takes the place of the owner furthest over its own (tok-a).
OPENINGS = [
    ("tok-a", 200), ("tok-a", 200), ("tok-a", 429),
    ("x1", 200), ("x2", 429), ("x1", 429),
    ("y1", 200), ("tok-b", 200), ("tok-b", 429),
]


async def session_less_call(url, token):
    async with httpx2.AsyncClient(headers={"authorization": f"Bearer {token}"}) as http:
        async with Client(streamable_http_client(url, http_client=http)) as client:
            return await client.call_tool("memory_get", {"memory_id": "none"})


def test_open_sessions_are_shared_by_tokens_and_tenants(tmp_path):
    issuer = TokenIssuer({"x1": tenant_token("team-x"), "x2": tenant_token("team-x"), "y1": tenant_token("team-y")})
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-a,tok-b", KORVEL_HTTP_MAX_SESSIONS="4",
                        KORVEL_TOKEN_INTROSPECTION_URL=issuer.url, KORVEL_TOKEN_INTROSPECTION_SECRET=SECRET)
    try:
        sessions, statuses = [], []
        for token, _ in OPENINGS:
            opened = initialize(server, token)
            statuses.append(opened.status_code)
            if opened.status_code == 200:
                sessions.append((token, opened.headers["mcp-session-id"]))
                post(server, token, {"jsonrpc": "2.0", "method": "notifications/initialized"}, opened.headers[
                    "mcp-session-id"])
            else:
                # With nothing done in the sessions, the first is closed after the default idle hour.
                closed_in = OVER_SESSIONS.fullmatch(opened.json()["error"])[1]
                assert closed_in == opened.headers["retry-after"] and 3500 < int(closed_in) <= 3600
        listing = {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}
        still_open = [post(server, token, listing, session).status_code for token, session in sessions]
        # Nobody over a share is refused a request of a session it holds, nor a session-less call.
        modern = asyncio.run(session_less_call(server.url + "/mcp", "tok-a"))
    finally:
        output = server.stop()
        issuer.stop()
    assert statuses == [status for _, status in OPENINGS]
    # The oldest session of tok-a made room for tok-b; the others go on.
    assert still_open == [404, 200, 200, 200, 200], sessions
    assert not modern.is_error and "Traceback" not in output


@pytest.fixture(scope="module")
def held_saves(tmp_path_factory):
    """A server with room for 4 requests under way whose saves wait for an
    embeddings provider, held again for each test."""
    embeddings = HeldEmbeddings()
    issuer = TokenIssuer({"x1": tenant_token("team-x"), "x2": tenant_token("team-x"), "y1": tenant_token("team-y")})
    server = HttpServer(tmp_path_factory.mktemp("held"), KORVEL_MCP_TOKENS="tok-a,tok-b",
                        KORVEL_HTTP_MAX_REQUESTS="4", ENABLE_EMBEDDINGS="true", KORVEL_EMBEDDING_PROVIDER="openai",
                        OPENAI_API_KEY="key", OPENAI_BASE_URL=embeddings.url,
                        KORVEL_TOKEN_INTROSPECTION_URL=issuer.url, KORVEL_TOKEN_INTROSPECTION_SECRET=SECRET)
    yield server, embeddings
    server.stop()
    embeddings.stop()
    issuer.stop()


@pytest.mark.xdist_group("http_shares_held_saves")
@pytest.mark.parametrize("tokens, refused", [
    (["tok-a", "tok-a", "tok-a", "tok-b"], {"tok-a": 1}),
    (["x1", "x2", "x1", "y1"], {"x1": 1}),
    # A static token's requests count in a tenant's share: never more under way than room.
    (["tok-a", "tok-a", "x1", "x2", "tok-b"], {"x2": 1}),
], ids=["tokens", "tokens of one tenant", "a tenant after a static token"])
def test_requests_under_way_are_shared_by_tokens_and_tenants(held_saves, tokens, refused):
    """With room for 4 requests under way and every save held by its
    embeddings provider: each owner alone takes 2, the third is refused at
    once with 429, another owner's save goes on, and every save let through
    is stored."""
    server, embeddings = held_saves
    embeddings.hold()
    since, stored_before = server.mark(), stored_count(server)
    answers = []

    def posts_answered():
        output = server.output(since)
        return output.count('"POST /mcp HTTP/1.1" 200') + output.count('"POST /mcp HTTP/1.1" 429')

    async def save(client, token, i):
        try:
            result = await client.call_tool("memory_save", {"summary": f"{token} note {i}"})
            answers.append((token, result.content[0].text if result.is_error else "saved"))
        except MCPError as error:
            answers.append((token, str(error)))

    async def run():
        async with contextlib.AsyncExitStack() as stack:
            clients = {}
            for token in dict.fromkeys(tokens):
                http = await stack.enter_async_context(httpx2.AsyncClient(headers={"authorization": f"Bearer {token}"}))
                clients[token] = await stack.enter_async_context(
                    Client(streamable_http_client(server.url + "/mcp", http_client=http), mode="legacy"))
                await clients[token].list_tools()
            saves = []
            for i, token in enumerate(tokens):
                before = posts_answered()
                saves.append(asyncio.create_task(save(clients[token], token, i)))
                # Under way (its event stream open, its provider holding it) or refused.
                await asyncio.to_thread(wait_until, lambda: posts_answered() > before)
            embeddings.release()
            await asyncio.gather(*saves)
    try:
        asyncio.run(run())
    finally:
        embeddings.release()
    output = server.output(since)
    failed = {}
    for token, outcome in answers:
        if outcome != "saved":
            failed[token] = failed.get(token, 0) + 1
    assert failed == refused, answers
    assert output.count('"POST /mcp HTTP/1.1" 429') == sum(refused.values())
    assert stored_count(server) - stored_before == len(tokens) - sum(refused.values())


def test_a_call_whose_client_left_keeps_its_place_until_it_ends(tmp_path):
    """With room for 2 requests under way, tok-a alone may have 1: a save it
    leaves while its embeddings provider holds it still runs and still holds
    tok-a's place, so its next call is refused (work left behind cannot fill
    the worker threads), while tok-b's call goes on. Once the save ends, the
    place is tok-a's again and the save is stored."""
    embeddings = HeldEmbeddings()
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-a,tok-b", KORVEL_HTTP_MAX_REQUESTS="2",
                        ENABLE_EMBEDDINGS="true", KORVEL_EMBEDDING_PROVIDER="openai", OPENAI_API_KEY="key",
                        OPENAI_BASE_URL=embeddings.url)

    def opened(token):
        session = initialize(server, token).headers["mcp-session-id"]
        post(server, token, {"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
        return session

    def call(token, session, name, arguments, call_id=2):
        return post(server, token, {"jsonrpc": "2.0", "id": call_id, "method": "tools/call",
                                    "params": {"name": name, "arguments": arguments}}, session)
    try:
        session_a, session_b = opened("tok-a"), opened("tok-b")
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": "memory_save", "arguments": {"summary": "left behind"}}})
        with socket.create_connection(("127.0.0.1", server.port)) as left:
            left.sendall((f"POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-a\r\n"
                          f"Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
                          f"Mcp-Protocol-Version: {PROTOCOL}\r\nMcp-Session-Id: {session_a}\r\n"
                          f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
            wait_until(lambda: embeddings.held == 1)
        refused = call("tok-a", session_a, "memory_get", {"memory_id": "none"})
        other = call("tok-b", session_b, "memory_get", {"memory_id": "none"})
        embeddings.release()
        wait_until(lambda: call("tok-a", session_a, "memory_get", {"memory_id": "none"}).status_code == 200)
    finally:
        server.stop()
        embeddings.stop()
    assert (refused.status_code, refused.json()) == (429, OVER_REQUESTS)
    assert other.status_code == 200 and '"isError":false' in other.text
    assert [memory["summary"] for memory in json.loads((tmp_path / "memories.json").read_text())] == [
        "left behind"]


@SHARES_FOUR_REQUESTS
def test_calls_whose_client_left_at_once_are_one_line_each_and_free_their_places(four_requests):
    """With room for 4 requests under way: 20 saves of tok-a whose client
    closes the connection as soon as it sent them are each refused over the
    share, stored, or said in one line of the log (most begin after their
    client left, and are not begun), none with a traceback; tok-a's next
    calls are not refused."""
    server = four_requests
    since, stored_before = server.mark(), stored_count(server)
    said = ("the client went away before the call began; nothing was done",
            "the connection closed before the request was read", '"POST /mcp HTTP/1.1" 429')

    def outcomes():
        output = server.output(since)
        return sum(output.count(line) for line in said) + stored_count(server) - stored_before

    session = initialize(server, "tok-a").headers["mcp-session-id"]
    post(server, "tok-a", {"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
    for i in range(20):
        body = json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                           "params": {"name": "memory_save", "arguments": {"summary": f"note {i}"}}})
        with socket.create_connection(("127.0.0.1", server.port)) as left:
            left.sendall((f"POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-a\r\n"
                          f"Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
                          f"Mcp-Protocol-Version: {PROTOCOL}\r\nMcp-Session-Id: {session}\r\n"
                          f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
    wait_until(lambda: outcomes() == 20)
    following = [post(server, "tok-a", {"jsonrpc": "2.0", "id": 100 + i, "method": "tools/call", "params": {
        "name": "memory_get", "arguments": {"memory_id": "none"}}}, session).status_code for i in range(4)]
    output = server.output(since)
    assert following == [200] * 4
    assert "Traceback" not in output and "unexpected exception" not in output


@SHARES_FOUR_REQUESTS
def test_bodies_still_arriving_hold_their_places(four_requests):
    """With room for 4 requests under way, tok-a's 2 POSTs whose bodies stop
    half-way hold its share: its next request is refused before the server
    reads any of its body, tok-b goes on, and the places come back once those
    connections close."""
    server = four_requests
    ping = {"jsonrpc": "2.0", "id": 1, "method": "ping"}
    stalled = []
    try:
        for _ in range(2):
            connection = socket.create_connection(("127.0.0.1", server.port))
            connection.sendall(b"POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-a\r\n"
                               b"Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n" + b" " * 500000)
            stalled.append(connection)
        wait_until(lambda: post(server, "tok-a", ping).status_code == 429, timeout=20)
        other = post(server, "tok-b", ping)
        for connection in stalled:
            connection.close()
        wait_until(lambda: post(server, "tok-a", ping).status_code != 429)
    finally:
        for connection in stalled:
            connection.close()
    assert other.status_code != 429


# With room for 8 sessions, in this order: (token, status of its opening).
# Team-x's tokens count as one beside the static tok-a: each of the two may
# hold 8 // (1 + 2) sessions, whichever token of team-x asks.
MANY_TOKENS_OF_ONE_TENANT = [("tok-a", 200), ("x1", 200), ("x2", 200), ("x3", 429), ("x4", 429), ("tok-a", 200),
                             ("tok-a", 429), ("x5", 429)]


def test_a_tenant_with_many_tokens_counts_as_one(tmp_path):
    issuer = TokenIssuer({f"x{i}": tenant_token("team-x") for i in range(1, 6)})
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-a", KORVEL_HTTP_MAX_SESSIONS="8",
                        KORVEL_TOKEN_INTROSPECTION_URL=issuer.url, KORVEL_TOKEN_INTROSPECTION_SECRET=SECRET)
    try:
        statuses = [initialize(server, token).status_code for token, _ in MANY_TOKENS_OF_ONE_TENANT]
    finally:
        server.stop()
        issuer.stop()
    assert statuses == [status for _, status in MANY_TOKENS_OF_ONE_TENANT]


def test_every_place_among_the_requests_has_a_worker_thread(tmp_path):
    """With room for 100 requests under way, tok-a alone may have 50 saves
    under way, more than the 40 worker threads a server has by default,
    while its embeddings provider holds them (one session each): tok-b's
    call still gets a thread instead of waiting for tok-a's to end."""
    embeddings = HeldEmbeddings()
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-a,tok-b", KORVEL_HTTP_MAX_REQUESTS="100",
                        ENABLE_EMBEDDINGS="true", KORVEL_EMBEDDING_PROVIDER="openai", OPENAI_API_KEY="key",
                        OPENAI_BASE_URL=embeddings.url)
    held_saves = 45

    def posts_under_way():
        return server.output_path.read_text().count('"POST /mcp HTTP/1.1" 200')

    async def run():
        async with contextlib.AsyncExitStack() as stack:
            async def client(token):
                http = await stack.enter_async_context(httpx2.AsyncClient(headers={"authorization": f"Bearer {token}"}))
                return await stack.enter_async_context(
                    Client(streamable_http_client(server.url + "/mcp", http_client=http), mode="legacy"))
            savers = [await client("tok-a") for _ in range(held_saves)]
            other = await client("tok-b")
            before = posts_under_way()
            saves = [asyncio.create_task(saver.call_tool("memory_save", {"summary": f"note {i}"}))
                     for i, saver in enumerate(savers)]
            # Every save under way: one at its provider, the others waiting for the store.
            await asyncio.to_thread(wait_until, lambda: posts_under_way() == before + held_saves and embeddings.held)
            # Bounded only so that a call left waiting for a thread fails instead of hanging.
            answer = await asyncio.wait_for(other.call_tool("memory_get", {"memory_id": "none"}), 60)
            embeddings.release()
            await asyncio.gather(*saves)
            return answer
    try:
        answer = asyncio.run(run())
    finally:
        server.stop()
        embeddings.stop()
    assert not answer.is_error
    assert len(json.loads((tmp_path / "memories.json").read_text())) == held_saves


REVERSED_WINDOW = {"summary": "x", "valid_from": "2025-02-01", "valid_until": "2025-01-01"}


# (whether the calls are a session's, tool, arguments, whether the answer is
# a tool error): a session's calls are answered on an event stream,
# per-request calls with a whole JSON body.
SEQUENTIAL_CALLS = [
    (True, "memory_get", {"memory_id": "none"}, False),
    (True, "memory_save", REVERSED_WINDOW, True),
    (False, "memory_get", {"memory_id": "none"}, False),
    (False, "memory_save", REVERSED_WINDOW, True),
]


@SHARES_FOUR_REQUESTS
@pytest.mark.parametrize("in_session, tool, arguments, tool_error", SEQUENTIAL_CALLS,
                         ids=["stream, result", "stream, tool error", "whole body, result", "whole body, tool error"])
def test_sequential_calls_within_the_share_are_never_refused(four_requests, in_session, tool, arguments, tool_error):
    """With room for 4 requests under way, tok-a alone may have 2: two loops
    that each send their next call as soon as they have the answer to the
    last (reading no further, as a client goes on once it has it) are never
    refused, whatever kind of reply they get."""
    server, since = four_requests, four_requests.mark()
    outcomes = []

    def answer(response):
        if response.status_code != 200:
            return response.status_code
        if response.headers["content-type"] == "application/json":
            return json.loads(response.read())["result"]["isError"]
        for line in response.iter_lines():
            if line.startswith("data: ") and '"result"' in line:
                return json.loads(line[6:])["result"]["isError"]

    def calls(loop, session):
        with httpx.Client(timeout=30) as http:
            for i in range(100):
                headers, message = per_request_call("tok-a", f"{loop}-{i}", tool, arguments)
                if session:
                    headers |= {"mcp-protocol-version": PROTOCOL, "mcp-session-id": session}
                with http.stream("POST", server.url + "/mcp", headers=headers, json=message) as response:
                    outcomes.append(answer(response))
    session = None
    if in_session:
        session = initialize(server, "tok-a").headers["mcp-session-id"]
        post(server, "tok-a", {"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
    loops = [threading.Thread(target=calls, args=(loop, session)) for loop in range(2)]
    for loop in loops:
        loop.start()
    for loop in loops:
        loop.join()
    output = server.output(since)
    assert outcomes == [tool_error] * 200, {outcome: outcomes.count(outcome) for outcome in outcomes}
    assert '" 429' not in output
