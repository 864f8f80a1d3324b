"""Sessions of `korvel-mcp serve --http` that end while calls run or that
are abandoned: a session closed (DELETE) mid-call answers every call, its
own ones with their outcome and later ones 404, with no traceback; a session
idle past KORVEL_HTTP_SESSION_IDLE is closed and its id answers 404, while
one with a call under way or an event stream open is not idle; a refused
session says when a place frees."""

import asyncio
import json
import socket
import threading
import time

import httpx
import httpx2
import pytest
from mcp import Client
from mcp.client.streamable_http import streamable_http_client
from mcp.shared.exceptions import MCPError

from held_embeddings import HeldEmbeddings
from http_server import HttpServer, wait_until

PROTOCOL = "2025-06-18"
OPENING = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
    "protocolVersion": PROTOCOL, "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
BROKEN = ("Traceback", "ClosedResourceError", "Unexpected ASGI message", "without completing response")


def headers(token, session=None):
    sent = {"authorization": f"Bearer {token}", "accept": "application/json, text/event-stream",
            "mcp-protocol-version": PROTOCOL}
    return sent | ({"mcp-session-id": session} if session else {})


def opened(http, server, token="tok-a"):
    session = http.post(server.url + "/mcp", headers=headers(token), json=OPENING, timeout=30)
    assert session.status_code == 200, session.text
    session = session.headers["mcp-session-id"]
    http.post(server.url + "/mcp", headers=headers(token, session), timeout=30,
              json={"jsonrpc": "2.0", "method": "notifications/initialized"})
    return session


def tool_call(call_id, name, arguments):
    return {"jsonrpc": "2.0", "id": call_id, "method": "tools/call", "params": {"name": name, "arguments": arguments}}


def outcome(response):
    """404, or the call's result (its JSON-RPC answer); None for a reply without one."""
    if response.status_code != 200:
        return response.status_code
    for line in response.text.splitlines():
        if line.startswith("data: ") and '"id"' in line:
            return json.loads(line[6:])["result"]
    return None


class Calls:
    """Calls of one session, each on a connection of its own, in threads."""

    def __init__(self, server, session):
        self.server, self.session = server, session
        self.outcomes, self.threads = {}, []

    def send(self, call_id, name, arguments):
        def run():
            with httpx.Client(timeout=60) as http:
                self.outcomes[call_id] = outcome(http.post(self.server.url + "/mcp", json=tool_call(
                    call_id, name, arguments), headers=headers("tok-a", self.session)))
        self.threads.append(threading.Thread(target=run))
        self.threads[-1].start()

    def wait(self):
        for thread in self.threads:
            thread.join()
        return self.outcomes


def stored(tmp_path):
    return sorted(record["summary"] for record in json.loads((tmp_path / "memories.json").read_text()))


def test_a_session_closed_while_its_calls_run_answers_them_all(tmp_path):
    """A save at its provider, a save queued behind it and a listing are
    under way when their session is closed, and an SDK client closes its
    session after its save timed out: each is answered with what it did,
    requests after the close get 404, both saves of the session and the
    SDK's at most once, and the connection of the DELETE serves the next
    session. Then, with nothing held, calls sent beside DELETEs in many
    rounds are each answered."""
    embeddings = HeldEmbeddings()
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-a", ENABLE_EMBEDDINGS="true",
                        KORVEL_EMBEDDING_PROVIDER="openai", OPENAI_API_KEY="key", OPENAI_BASE_URL=embeddings.url)

    async def timed_out_then_closed():
        async with httpx2.AsyncClient(headers={"authorization": "Bearer tok-a"}) as http:
            async with Client(streamable_http_client(server.url + "/mcp", http_client=http), mode="legacy") as client:
                with pytest.raises(MCPError):
                    await client.call_tool("memory_save", {"summary": "timed out"}, read_timeout_seconds=0.5)
    try:
        with httpx.Client(timeout=30) as http:
            session = opened(http, server)
            calls = Calls(server, session)
            calls.send(2, "memory_save", {"summary": "first"})
            wait_until(lambda: embeddings.held == 1)
            calls.send(3, "memory_save", {"summary": "second"})
            calls.send(4, "memory_list", {})
            wait_until(lambda: server.output_path.read_text().count('"POST /mcp HTTP/1.1" 200') == 4)
            closed = http.delete(server.url + "/mcp", headers=headers("tok-a", session))
            after = outcome(http.post(server.url + "/mcp", json=tool_call(5, "memory_list", {}),
                                      headers=headers("tok-a", session)))
            asyncio.run(timed_out_then_closed())
            embeddings.release()
            outcomes = calls.wait()
            following = opened(http, server)
        rounds = calls_beside_deletes(server)
    finally:
        output = server.stop()
        embeddings.stop()
    assert closed.status_code == 200 and after == 404 and following
    assert [outcomes[2]["structuredContent"]["saved"], outcomes[3]["structuredContent"]["saved"]] == [True, True]
    assert not outcomes[4]["isError"]
    # The timed-out save was cancelled before it wrote, or wrote whole.
    assert [summary for summary in stored(tmp_path) if not summary.startswith("beside")] in (
        ["first", "second"], ["first", "second", "timed out"])
    assert set(rounds) <= {"answered", 404}, rounds
    assert not [line for line in output.splitlines() if any(sign in line for sign in BROKEN)]


def calls_beside_deletes(server, rounds=20, beside=3):
    """Rounds of `beside` calls sent as their session is closed, each on a
    kept connection that then opens a session of its own: the outcome of
    each call and each opening."""
    clients = [httpx.Client(timeout=30) for _ in range(beside + 1)]
    outcomes = []

    def call_then_open(http, session, call_id, start):
        start.wait()
        answer = outcome(http.post(server.url + "/mcp", headers=headers("tok-a", session), json=tool_call(
            call_id, "memory_save" if call_id % 2 else "memory_list", {"summary": f"beside {call_id}"})))
        outcomes.append("answered" if isinstance(answer, dict) else answer)
        outcomes.append("answered" if opened(http, server) else None)
    try:
        for round_number in range(rounds):
            session = opened(clients[-1], server)
            start = threading.Barrier(beside + 1)
            threads = [threading.Thread(target=call_then_open, args=(http, session, round_number * 10 + i, start))
                       for i, http in enumerate(clients[:-1])]
            for thread in threads:
                thread.start()
            start.wait()
            time.sleep(0.001 * (round_number % 5))
            clients[-1].delete(server.url + "/mcp", headers=headers("tok-a", session))
            for thread in threads:
                thread.join()
    finally:
        for http in clients:
            http.close()
    return outcomes


def test_idle_sessions_are_closed_and_their_places_freed(tmp_path):
    """With room for 4 sessions and 3 s of idleness, tok-b holding two: a
    session tok-a abandons holds its share (another is refused, saying when
    a place frees) until it is closed for idleness; then its id answers 404
    and a new session opens. tok-b's session whose call runs past the idle
    time (its client gone) and its session with the event stream open are
    not idle."""
    embeddings = HeldEmbeddings()
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-a,tok-b", KORVEL_HTTP_MAX_SESSIONS="4",
                        KORVEL_HTTP_SESSION_IDLE="3", ENABLE_EMBEDDINGS="true", KORVEL_EMBEDDING_PROVIDER="openai",
                        OPENAI_API_KEY="key", OPENAI_BASE_URL=embeddings.url)
    try:
        with httpx.Client(timeout=30) as http:
            # tok-b: one session busy with a save held past the idle time, one with its stream open.
            busy, streaming = opened(http, server, "tok-b"), opened(http, server, "tok-b")
            # The save's client leaves once it is under way: the call runs on.
            save = socket.create_connection(("127.0.0.1", server.port))
            body = json.dumps(tool_call(2, "memory_save", {"summary": "slow"}))
            save.sendall("".join(f"{name}: {value}\r\n" for name, value in headers("tok-b", busy).items()).join(
                ["POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n",
                 f"Content-Length: {len(body)}\r\n\r\n{body}"]).encode())
            with http.stream("GET", server.url + "/mcp", headers=headers("tok-b", streaming)) as stream:
                assert stream.status_code == 200
                wait_until(lambda: embeddings.held == 1)
                save.close()
                abandoned = [opened(http, server)]
                refused = http.post(server.url + "/mcp", headers=headers("tok-a"), json=OPENING)
                wait_until(lambda: http.post(server.url + "/mcp", headers=headers("tok-a"),
                                             json=OPENING).status_code == 200, timeout=30)
                gone = [http.post(server.url + "/mcp", headers=headers("tok-a", session),
                                  json=tool_call(9, "memory_list", {})).status_code for session in abandoned]
                time.sleep(3.5)
                still = http.post(server.url + "/mcp", headers=headers("tok-b", streaming),
                                  json=tool_call(10, "memory_list", {})).status_code
            embeddings.release()
            wait_until(lambda: (tmp_path / "memories.json").exists())
            after_call = http.post(server.url + "/mcp", headers=headers("tok-b", busy),
                                   json=tool_call(11, "memory_list", {})).status_code
    finally:
        output = server.stop()
        embeddings.stop()
    assert refused.status_code == 429 and 1 <= int(refused.headers["retry-after"]) <= 3
    assert refused.json()["error"].startswith(
        "this token or its tenant holds its share of the server's open sessions; close one or retry later")
    assert gone == [404] and still == 200 and after_call == 200
    assert stored(tmp_path) == ["slow"]
    assert not [line for line in output.splitlines() if any(sign in line for sign in BROKEN)]

