"""Replies of `korvel-mcp serve --http` as their clients take them: a
client that does not read its reply keeps its place among the requests
under way and holds no copy of the reply in the server's buffers, the
replies not yet taken are bounded in all, a client that takes nothing for a
while loses its connection in one line, a slow reader is served whole, and
a stop does not wait past its grace for clients that do not read. The store
answers `memory_list` with about 3 MB, more than the system's socket
buffers take for a client that does not read."""

import json
import os
import signal
import socket
import time
import uuid
from pathlib import Path

import httpx
import pytest

from http_server import HttpServer, per_request_call, wait_until

RECORDS = 20
SUMMARY = 75_000
STALL = "3"
OVER_REQUESTS = {"error": "this token or its tenant has its share of the server's requests under way; retry later"}
TOOK_NOTHING = "the client took nothing of its reply for 3 s; connection closed"


def large_store(folder):
    records = [{"summary": f"{i} " + "x" * SUMMARY, "tags": [], "entities": [], "key_points": [],
                "id": str(uuid.uuid4()), "created_at": f"2026-01-01T00:00:{i:02d}"} for i in range(RECORDS)]
    (Path(folder) / "memories.json").write_text(json.dumps(records))


def listing(token, call_id=1):
    return per_request_call(token, call_id, "memory_list", {})


def unread_listing(server, token, call_id=1, session=None):
    """A connection that asks for the listing and never reads its reply
    (on the session's event stream when given one)."""
    headers, message = listing(token, call_id)
    if session:
        headers |= {"mcp-protocol-version": "2025-06-18", "mcp-session-id": session}
    body = json.dumps(message).encode()
    connection = socket.socket()
    # The smallest window the system allows: it takes next to nothing for the client.
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    connection.connect(("127.0.0.1", server.port))
    connection.sendall(b"POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       + b"".join(f"{name}: {value}\r\n".encode() for name, value in headers.items())
                       + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    return connection


def call(server, token, call_id=1):
    headers, message = listing(token, call_id)
    return httpx.post(server.url + "/mcp", headers=headers, json=message, timeout=60)


def whole(response):
    return len(json.loads(response.content)["result"]["structuredContent"]["items"]) == RECORDS


def answered(server):
    output = server.output_path.read_text()
    return output.count('"POST /mcp HTTP/1.1" 200') + output.count('"POST /mcp HTTP/1.1" 429')


def resident_mb(server):
    status = Path(f"/proc/{server.process.pid}/status").read_text()
    return int(status.split("VmRSS:")[1].split()[0]) / 1024


def large_store_server(folder):
    large_store(folder)
    return HttpServer(folder, KORVEL_MCP_TOKENS="tok-a,tok-b", KORVEL_HTTP_MAX_REQUESTS="4",
                      KORVEL_HTTP_REPLY_TIMEOUT=STALL, KORVEL_HTTP_STOP_GRACE="1")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """One for the tests that only talk to it, in one process: each reads
    what the server wrote since it began."""
    server = large_store_server(tmp_path_factory.mktemp("shared"))
    yield server
    server.stop()


SHARES_SERVER = pytest.mark.xdist_group("http_replies_server")


@pytest.fixture
def own_server(tmp_path):
    server = large_store_server(tmp_path)
    yield server
    server.stop()


@SHARES_SERVER
def test_replies_not_taken_keep_their_places_until_the_client_is_cut_off(server):
    """tok-a alone may have 2 requests under way: of 8 that never read their
    reply 2 are served and 6 refused, the server holding no more memory
    than those 2 replies ask; another token goes on; once the 2 took
    nothing for the stall time they lose their connections, one line each,
    and tok-a is served again."""
    since = server.mark()
    reply = call(server, "tok-a")
    size = len(reply.content) / 2 ** 20
    assert reply.status_code == 200 and whole(reply) and size > 2.5
    at_rest = resident_mb(server)
    stuck = []
    try:
        # One after another, each once the one before has its answer under way.
        for i in range(8):
            before = answered(server)
            stuck.append(unread_listing(server, "tok-a", i))
            wait_until(lambda: answered(server) == before + 1)
        held = resident_mb(server)
        refused = call(server, "tok-a", 100)
        other = call(server, "tok-b", 101)
        wait_until(lambda: server.output(since).count(TOOK_NOTHING) == 2, timeout=30)
        again = call(server, "tok-a", 102)
    finally:
        for connection in stuck:
            connection.close()
    output = server.output(since)
    assert output.count('"POST /mcp HTTP/1.1" 429') == 7
    assert (refused.status_code, refused.json()) == (429, OVER_REQUESTS)
    assert other.status_code == 200 and whole(other)
    assert again.status_code == 200
    # Each reply still with its client at most as the framework made it (its
    # text and its bytes), none copied into the connection's buffers. (A
    # sanitizer keeps freed memory aside: the process's size says nothing then.)
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert held - at_rest < 2 * 3 * size + 16, (at_rest, held)
    assert output.count(TOOK_NOTHING) == 2 and "Traceback" not in output


@SHARES_SERVER
def test_a_slow_reader_gets_its_whole_reply(server):
    """A client that reads a little now and then, pausing less than the
    stall time but longer in all, keeps its connection and has the reply."""
    since = server.mark()
    headers, message = listing("tok-a")
    with httpx.Client(timeout=60) as http:
        with http.stream("POST", server.url + "/mcp", headers=headers, json=message) as response:
            received = b""
            for chunk in response.iter_raw(512 * 1024):
                received += chunk
                time.sleep(1.0)
    assert len(json.loads(received)["result"]["structuredContent"]["items"]) == RECORDS
    assert TOOK_NOTHING not in server.output(since)


def opened_session(server, token):
    sent = {"authorization": f"Bearer {token}", "accept": "application/json, text/event-stream",
            "mcp-protocol-version": "2025-06-18"}
    session = httpx.post(server.url + "/mcp", headers=sent, timeout=30, json={
        "jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})
    session = session.headers["mcp-session-id"]
    httpx.post(server.url + "/mcp", headers=sent | {"mcp-session-id": session}, timeout=30,
               json={"jsonrpc": "2.0", "method": "notifications/initialized"})
    return session


def test_a_stop_cuts_off_clients_that_do_not_read_after_its_grace(own_server):
    """One reply as a whole body, one on a session's event stream."""
    server = own_server
    stuck = [unread_listing(server, "tok-a"), unread_listing(server, "tok-b", session=opened_session(server, "tok-b"))]
    try:
        wait_until(lambda: answered(server) == 3)
        start = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        server.process.wait(timeout=60)
        took = time.monotonic() - start
    finally:
        for connection in stuck:
            connection.close()
    output = server.stop()
    assert "Stopping: closed 2 connections whose clients had not taken their replies" in output
    # Not the writes' patience of 10 s on top of the grace of 1 s.
    assert took < 8, output
    assert "still unanswered" not in output and "Traceback" not in output


def test_no_new_reply_while_too_many_wait_for_their_clients(tmp_path):
    """With room for 2 MiB of replies not yet taken, one reply that is not
    read holds most of it: tok-b's call is served only once that client lost
    its connection, and then whole."""
    large_store(tmp_path)
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-a,tok-b", KORVEL_HTTP_REPLY_BUFFER=str(2 * 2 ** 20),
                        KORVEL_HTTP_REPLY_TIMEOUT=STALL)
    stuck = unread_listing(server, "tok-a")
    try:
        wait_until(lambda: answered(server) == 1)
        waited = call(server, "tok-b")
        output = server.output_path.read_text()
    finally:
        stuck.close()
        server.stop()
    assert output.count(TOOK_NOTHING) == 1
    assert output.index(TOOK_NOTHING) < output.rindex('"POST /mcp HTTP/1.1" 200')
    assert waited.status_code == 200 and whole(waited)
