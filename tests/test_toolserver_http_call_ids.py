"""The ids of a session's calls over `korvel-mcp serve --http`: a call
whose id is already under way in its session is refused at once, before
anything of it runs; other sessions, other ids, and the same id once its
call was answered go on. A call whose id no answer could carry is refused
too, where the framework would take it for a notification. Saves are held
in flight by an embeddings provider on loopback that answers only when the
test lets it."""

import asyncio
import collections
import json

import httpx
import psycopg
import pytest
from mcp import Client
from mcp.client.streamable_http import streamable_http_client

import pgserver
from held_embeddings import HeldEmbeddings
from http_server import HttpServer, per_request_call, wait_until

PROTOCOL = "2025-06-18"
HEADERS = {"authorization": "Bearer tok-a", "accept": "application/json, text/event-stream",
           "mcp-protocol-version": PROTOCOL}

# (session, id, whether the call is refused) while session "a" has call 7 under way.
PROBES = [("a", 7, True), ("a", "7", True), ("b", 7, False), ("a", 8, False)]


async def open_session(http, url):
    opened = await http.post(url, headers=HEADERS, json={"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": PROTOCOL, "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})
    session = opened.headers["mcp-session-id"]
    await http.post(url, headers=HEADERS | {"mcp-session-id": session},
                    json={"jsonrpc": "2.0", "method": "notifications/initialized"})
    return session


async def save(http, url, session, call_id, summary):
    """The status and the JSON-RPC answer of a save posted as call `call_id`."""
    message = {"jsonrpc": "2.0", "id": call_id, "method": "tools/call",
               "params": {"name": "memory_save", "arguments": {"summary": summary}}}
    return answer_of(await http.post(url, headers=HEADERS | {"mcp-session-id": session}, json=message))


def answer_of(response):
    """The status and the JSON-RPC answer of a response, JSON or an event stream."""
    if response.headers["content-type"] == "application/json":
        return response.status_code, response.json()
    data = [line[6:] for line in response.text.splitlines() if line.startswith("data: ")]
    return response.status_code, json.loads(data[-1])


def test_a_call_id_under_way_in_its_session_is_refused_at_once(tmp_path):
    embeddings = HeldEmbeddings()
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-a", ENABLE_EMBEDDINGS="true",
                        KORVEL_EMBEDDING_PROVIDER="openai", OPENAI_API_KEY="key", OPENAI_BASE_URL=embeddings.url)
    url = server.url + "/mcp"

    async def run():
        async with httpx.AsyncClient(timeout=60) as http:
            sessions = {name: await open_session(http, url) for name in ("a", "b")}
            first = asyncio.create_task(save(http, url, sessions["a"], 7, "first"))
            await asyncio.to_thread(wait_until, lambda: embeddings.held == 1)
            refused, going_on = {}, []
            for session, call_id, is_refused in PROBES:
                summary = f"{session} {call_id!r}"
                if is_refused:
                    # Answered while the first call is still held.
                    refused[summary] = await save(http, url, sessions[session], call_id, summary)
                else:
                    going_on.append(asyncio.create_task(save(http, url, sessions[session], call_id, summary)))
            embeddings.release()
            answered = await asyncio.gather(first, *going_on)
            again = await save(http, url, sessions["a"], 7, "again")
            return refused, answered + [again]
    try:
        refused, answered = asyncio.run(run())
    finally:
        output = server.stop()
        embeddings.stop()
    assert refused == {summary: (400, {"jsonrpc": "2.0", "id": None, "error": {
        "code": -32600, "message": f"Invalid request: id {json.dumps(call_id)} is already under way in this session"}})
        for summary, call_id in (("a 7", 7), ("a '7'", "7"))}
    assert [status for status, _ in answered] == [200] * 4
    ids = [answer["result"]["structuredContent"]["id"] for _, answer in answered]
    stored = json.loads((tmp_path / "memories.json").read_text())
    assert sorted(record["id"] for record in stored) == sorted(ids)
    assert sorted(record["summary"] for record in stored) == ["a 8", "again", "b 7", "first"]
    assert "Traceback" not in output


async def sdk_client_times_out(url, embeddings, summary):
    """The SDK's client gives up on a save held at its provider, then calls again."""
    async with httpx.AsyncClient(headers={"authorization": "Bearer tok-a"}, timeout=60) as http:
        async with Client(streamable_http_client(url, http_client=http), read_timeout_seconds=60) as client:
            with pytest.raises(Exception, match="timed out"):
                await client.call_tool("memory_save", {"summary": summary}, read_timeout_seconds=0.5)
            await client.list_tools()  # served once the server has seen the first request closed
            embeddings.release()
            return (await client.call_tool("memory_save", {"summary": summary})).structured_content


async def raw_connection_drops(url, embeddings, summary):
    """A raw client's connection closes while its save is held at its provider; it posts again."""
    headers, message = per_request_call("tok-a", 7, "memory_save", {"summary": summary})
    async with httpx.AsyncClient(timeout=60) as http:
        call = asyncio.create_task(http.post(url, headers=headers, json=message))
        await asyncio.to_thread(wait_until, lambda: embeddings.held == 1, what="the save's provider call")
        call.cancel()
    async with httpx.AsyncClient(timeout=60) as http:
        # Served once the server has seen the first request closed.
        await http.post(url, json=per_request_call("tok-a", 8, "memory_list", {})[1],
                        headers=per_request_call("tok-a", 8, "memory_list", {})[0])
        embeddings.release()
        return answer_of(await http.post(url, headers=headers, json=message))[1]["result"]["structuredContent"]


GIVING_UP = [("the SDK's client times out", sdk_client_times_out), ("a raw connection drops", raw_connection_drops)]


def test_a_call_without_a_session_given_up_before_its_write_is_never_made(tmp_path):
    """Without a session a client cancels its call by closing the request:
    a save its client gave up while it waited for its provider writes
    nothing, so the client's next call stores the memory once."""
    embeddings = HeldEmbeddings()
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-a", ENABLE_EMBEDDINGS="true",
                        KORVEL_EMBEDDING_PROVIDER="openai", OPENAI_API_KEY="key", OPENAI_BASE_URL=embeddings.url)
    url = server.url + "/mcp"

    async def run():
        answers = []
        for how, client in GIVING_UP:
            embeddings.hold()
            answers.append(await client(url, embeddings, how))
        return answers
    try:
        answers = asyncio.run(run())
    finally:
        # A stop waits for the writes under way.
        output = server.stop()
        embeddings.stop()
    assert [answer["saved"] for answer in answers] == [True] * len(GIVING_UP)
    stored = json.loads((tmp_path / "memories.json").read_text())
    assert sorted(record["summary"] for record in stored) == sorted(how for how, _ in GIVING_UP)
    assert "Traceback" not in output


# Ids no answer could carry, each in a session and without one: refused, nothing of the call runs.
UNUSABLE_IDS = [None, 7.5, True, [7], {"id": 7}]


def test_a_call_whose_id_no_answer_could_carry_is_refused(tmp_path):
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-a")
    url = server.url + "/mcp"

    async def run():
        async with httpx.AsyncClient(timeout=60) as http:
            session = await open_session(http, url)
            refused = [await save(http, url, session, call_id, f"in a session {call_id}") for call_id in UNUSABLE_IDS]
            for call_id in UNUSABLE_IDS:
                headers, message = per_request_call("tok-a", call_id, "memory_save", {"summary": f"alone {call_id}"})
                response = await http.post(url, headers=headers, json=message)
                refused.append((response.status_code, response.json()))
            return refused, await save(http, url, session, 7, "then a sound call")
    try:
        refused, sound = asyncio.run(run())
    finally:
        output = server.stop()
    assert refused == [(400, {"jsonrpc": "2.0", "id": None, "error": {
        "code": -32600, "message": f"Invalid request: id must be a string or an integer, not {json.dumps(call_id)}"}})
        for call_id in UNUSABLE_IDS * 2]
    assert sound[0] == 200 and not sound[1]["result"]["isError"]
    stored = json.loads((tmp_path / "memories.json").read_text())
    assert [record["summary"] for record in stored] == ["then a sound call"]
    assert "Traceback" not in output


def waiting_insert(dsn):
    with psycopg.connect(dsn, autocommit=True) as sql:
        return sql.execute("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                           "AND query LIKE 'INSERT%'").fetchone()[0] == 1


# Where save 7 is when its client cancels it: its answer, and whether it is stored.
CANCELLED = {"jsonrpc": "2.0", "id": 7, "error": {"code": -32800, "message": "Request cancelled"}}
CANCELLATIONS = [("at its provider", "cancelled", False), ("in its write", "saved", True)]


@pytest.fixture(scope="module")
def held_postgres_server(tmp_path_factory):
    """A server on PostgreSQL whose saves wait for an embeddings provider,
    held again for each test."""
    embeddings = HeldEmbeddings()
    with pgserver.PostgresServer() as database:
        server = HttpServer(tmp_path_factory.mktemp("held"), KORVEL_MCP_TOKENS="tok-a",
                            KORVEL_STORAGE_BACKEND="postgres", KORVEL_POSTGRES_DSN=database.dsn,
                            KORVEL_EMBEDDING_DIM="3", ENABLE_EMBEDDINGS="true", KORVEL_EMBEDDING_PROVIDER="openai",
                            OPENAI_API_KEY="key", OPENAI_BASE_URL=embeddings.url)
        try:
            yield server, database, embeddings
        finally:
            server.stop()
            embeddings.stop()


def stored_summaries(dsn):
    with psycopg.connect(dsn) as reader:
        return collections.Counter(row[0] for row in reader.execute("SELECT summary FROM kvl_memories"))


# Its tests run in one process, which starts the server once.
@pytest.mark.xdist_group("http_call_ids_postgres")
@pytest.mark.parametrize("moment, answer, stored", CANCELLATIONS, ids=[moment for moment, *_ in CANCELLATIONS])
def test_a_cancelled_save_is_stored_only_when_answered_as_stored(held_postgres_server, moment, answer, stored):
    """Save 7 on PostgreSQL, held by its embeddings provider or inside its
    insert by a lock the test holds on the table, is cancelled by its
    client: before its write it never writes and is answered as cancelled;
    once writing it is answered with what it did. Either way the id is
    free again for the session's next call."""
    server, database, embeddings = held_postgres_server
    embeddings.hold()
    url, since, before = server.url + "/mcp", server.mark(), []

    async def run(locker):
        async with httpx.AsyncClient(timeout=60) as http:
            session = await open_session(http, url)
            # The table made, with no provider call.
            await http.post(url, headers=HEADERS | {"mcp-session-id": session}, json={
                "jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "memory_stats_tool"}})
            before.append(stored_summaries(database.dsn))
            if moment == "in its write":
                embeddings.release()
                locker.execute("LOCK TABLE kvl_memories IN SHARE MODE")
            first = asyncio.create_task(save(http, url, session, 7, "cancelled or not"))
            if moment == "in its write":
                await asyncio.to_thread(wait_until, lambda: waiting_insert(database.dsn), what="the insert to wait")
            else:
                await asyncio.to_thread(wait_until, lambda: embeddings.held == 1, what="the save's provider call")
            cancelled = await http.post(url, headers=HEADERS | {"mcp-session-id": session}, json={
                "jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 7}})
            locker.rollback()
            embeddings.release()
            answered = await first
            return cancelled.status_code, answered, await save(http, url, session, 7, "next")
    try:
        with psycopg.connect(database.dsn) as locker:
            cancelled, answered, following = asyncio.run(run(locker))
    finally:
        embeddings.release()
    output = server.output(since)
    added = stored_summaries(database.dsn) - before[0]
    assert cancelled == 202
    if answer == "cancelled":
        assert answered == (200, CANCELLED)
    else:
        assert answered[0] == 200 and answered[1]["result"]["structuredContent"]["saved"] is True
    assert following[0] == 200 and following[1]["result"]["structuredContent"]["saved"] is True
    assert sorted(added.elements()) == sorted(["next"] + ["cancelled or not"] * stored)
    assert "Traceback" not in output
