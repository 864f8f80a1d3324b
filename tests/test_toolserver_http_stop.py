"""How `korvel-mcp serve --http` stops: the requests under way deliver
their replies within the grace, new ones get 503, the event streams of open
sessions end at once. Saves are held in flight by an embeddings provider on
loopback that answers only when the test lets it."""

import asyncio
import json
import re
import signal
import threading

import httpx
import httpx2
import psycopg
import pytest
from mcp import Client
from mcp.client.streamable_http import streamable_http_client

import pgserver
from held_embeddings import HeldEmbeddings
from http_server import HttpServer, per_request_call, wait_until

TOKENS = ["tok-tenant-a", "tok-tenant-b", "tok-tenant-c"]
SAVES_PER_TENANT = 4
# The answer to a save the stop refused before it wrote anything.
REFUSED = "Error executing tool memory_save: ServerStopping: the server is stopping: nothing was written; retry later"


def posts_answered(server):
    return server.output_path.read_text().count('"POST /mcp HTTP/1.1" 200')


class Tenants:
    """One legacy (handshake) session per token, each with its event stream
    open, saving SAVES_PER_TENANT memories at once in a thread of its own
    once started; `outcomes` holds each save's id or its failure."""

    def __init__(self, url):
        self.url = url
        self.opened = threading.Barrier(len(TOKENS) + 1)
        self.go = threading.Event()
        self.outcomes = []
        self.threads = [threading.Thread(target=asyncio.run, args=(self._tenant(token),)) for token in TOKENS]
        for thread in self.threads:
            thread.start()
        self.opened.wait(timeout=60)

    async def _tenant(self, token):
        async def save(client, i):
            try:
                result = await client.call_tool("memory_save", {"summary": f"{token} fact {i}", "tenant_id": token})
                return result.content[0].text if result.is_error else result.structured_content["id"]
            except Exception as error:  # the stream ended without a reply
                return repr(error)
        try:
            async with httpx2.AsyncClient(headers={"authorization": f"Bearer {token}"}) as http:
                async with Client(streamable_http_client(self.url, http_client=http), mode="legacy") as client:
                    await client.list_tools()  # a call then needs no other request first
                    await asyncio.get_running_loop().run_in_executor(None, self.opened.wait, 60)
                    await asyncio.get_running_loop().run_in_executor(None, self.go.wait, 60)
                    self.outcomes += await asyncio.gather(*(save(client, i) for i in range(SAVES_PER_TENANT)))
        except Exception:  # the session's end, once the server is gone
            pass

    def save_all(self):
        self.go.set()

    def join(self):
        for thread in self.threads:
            thread.join(timeout=60)


@pytest.fixture
def held_server(tmp_path, request):
    embeddings = HeldEmbeddings()
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS=",".join(TOKENS), ENABLE_EMBEDDINGS="true",
                        KORVEL_EMBEDDING_PROVIDER="openai", OPENAI_API_KEY="key", OPENAI_BASE_URL=embeddings.url,
                        KORVEL_HTTP_STOP_GRACE=request.param)
    yield server, embeddings
    server.stop()
    embeddings.stop()


def stored_ids(server):
    stored = server.output_path.parent / "memories.json"
    return sorted(record["id"] for record in json.loads(stored.read_text())) if stored.exists() else []


# (grace in seconds, whether the held saves are let through during it)
@pytest.mark.parametrize("held_server, released", [("120", True), ("0.5", False)], indirect=["held_server"],
                         ids=["saves finish within the grace", "grace over first"])
def test_a_stop_answers_every_save(held_server, released):
    server, embeddings = held_server
    tenants = Tenants(server.url + "/mcp")
    before = posts_answered(server)
    tenants.save_all()
    # Every save under way: its event stream open, the store waiting for its vectors.
    wait_until(lambda: posts_answered(server) >= before + len(TOKENS) * SAVES_PER_TENANT and embeddings.held)
    server.process.send_signal(signal.SIGTERM)
    if released:
        # New requests are refused while the stop waits for the saves, which
        # it does until they are let through. (A grace that ends first may
        # end the server before any new request reaches it.)
        late = []
        wait_until(lambda: late.append(httpx.get(server.url + "/version", headers={
            "authorization": f"Bearer {TOKENS[0]}"})) or late[-1].status_code == 503)
        assert late[-1].json() == {"error": "the server is stopping, retry later"}
        embeddings.release()
    assert server.process.wait(timeout=60) == -signal.SIGTERM
    tenants.join()
    output = server.stop()
    answered = sorted(outcome for outcome in tenants.outcomes if re.fullmatch(r"[0-9a-f-]{36}", outcome))
    assert len(tenants.outcomes) == len(TOKENS) * SAVES_PER_TENANT
    # What was stored was answered as stored; what the grace cut off was
    # answered as refused, before the server ended.
    assert answered == stored_ids(server)
    assert sorted(tenants.outcomes) == (answered if released else [REFUSED] * len(tenants.outcomes))
    assert "Traceback" not in output


@pytest.mark.parametrize("held_server", ["600"], indirect=True)
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_a_stop_with_nothing_under_way_waits_for_no_grace(held_server, stop):
    """Open sessions hold an event stream each, which waits for no reply:
    the stop ends them and the server ends long before its grace."""
    server, _ = held_server
    tenants = Tenants(server.url + "/mcp")
    wait_until(lambda: server.output_path.read_text().count('"GET /mcp HTTP/1.1" 200') == len(TOKENS))
    server.process.send_signal(stop)
    assert server.process.wait(timeout=60) == -stop
    tenants.save_all()
    tenants.join()
    assert "Stopping: " not in server.stop()


def test_a_per_request_save_the_stop_cut_off_is_answered_whole(tmp_path):
    """With room for 4 requests under way, tok-a alone may have 2: two
    per-request saves, held by their provider when the grace ends, each get
    the refusal as a whole JSON body before the server ends; nothing of them
    is stored."""
    embeddings = HeldEmbeddings()
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-a", KORVEL_HTTP_MAX_REQUESTS="4", ENABLE_EMBEDDINGS="true",
                        KORVEL_EMBEDDING_PROVIDER="openai", OPENAI_API_KEY="key", OPENAI_BASE_URL=embeddings.url,
                        KORVEL_HTTP_STOP_GRACE="0.5")
    answers = []

    def save(i):
        headers, message = per_request_call("tok-a", i, "memory_save", {"summary": f"fact {i}"})
        response = httpx.post(server.url + "/mcp", headers=headers, json=message, timeout=60)
        answers.append((response.status_code, response.headers["content-type"], response.json()))
    try:
        saves = [threading.Thread(target=save, args=(i,)) for i in range(2)]
        for thread in saves:
            thread.start()
        # Both under way, waiting for their vectors: tok-a's next request is
        # over its share. (Probing before then would take one of the two
        # places and turn a save away.)
        wait_until(lambda: embeddings.held == 2, what="both saves to wait for their vectors")
        assert httpx.post(server.url + "/mcp", headers={"authorization": "Bearer tok-a"}).status_code == 429
        server.process.send_signal(signal.SIGTERM)
        assert server.process.wait(timeout=60) == -signal.SIGTERM
        for thread in saves:
            thread.join(60)
    finally:
        output = server.stop()
        embeddings.stop()
    refused = {"content": [{"type": "text", "text": REFUSED}], "isError": True, "resultType": "complete"}
    assert sorted(answers, key=lambda answer: answer[2]["id"]) == [
        (200, "application/json", {"jsonrpc": "2.0", "id": i, "result": refused}) for i in range(2)]
    assert stored_ids(server) == [] and "Traceback" not in output


def test_a_write_under_way_when_the_grace_ends_is_answered_and_none_starts_after(tmp_path):
    """Two saves on PostgreSQL: the first waits inside its insert for a lock
    the test holds on the table, the second waits for the first. The grace
    ends with both under way; then the test lets the insert go. The first is
    stored and answered as stored; the second reaches its write after the
    grace and is refused, so nothing of it is stored."""
    with pgserver.PostgresServer() as database:
        server = HttpServer(tmp_path, KORVEL_MCP_TOKENS=TOKENS[0], KORVEL_STORAGE_BACKEND="postgres",
                            KORVEL_POSTGRES_DSN=database.dsn, KORVEL_EMBEDDING_DIM="3", KORVEL_HTTP_STOP_GRACE="0.5")
        outcomes = {}

        async def save(client, summary):
            try:
                result = await client.call_tool("memory_save", {"summary": summary})
                outcomes[summary] = result.content[0].text if result.is_error else result.structured_content["id"]
            except Exception as error:  # the stream ended without a reply
                outcomes[summary] = repr(error)

        async def saves(opened):
            async with httpx2.AsyncClient(headers={"authorization": f"Bearer {TOKENS[0]}"}) as http:
                # A session's replies start at once: the log shows each call under way.
                async with Client(streamable_http_client(server.url + "/mcp", http_client=http),
                                  mode="legacy") as client:
                    await client.call_tool("memory_stats_tool", {})  # the table made
                    before.append(posts_answered(server))
                    opened.set()
                    await asyncio.to_thread(locked.wait, 60)
                    first = asyncio.create_task(save(client, "first"))
                    await asyncio.to_thread(wait_until, lambda: waiting_insert(database.dsn), what="the first insert to wait")
                    await asyncio.gather(first, save(client, "second"))

        opened, locked, before = threading.Event(), threading.Event(), []
        with psycopg.connect(database.dsn) as locker:
            try:
                saving = threading.Thread(target=asyncio.run, args=(saves(opened),))
                saving.start()
                assert opened.wait(60)
                locker.execute("LOCK TABLE kvl_memories IN SHARE MODE")
                locked.set()
                wait_until(lambda: waiting_insert(database.dsn), what="the first insert to wait")
                # the second save's POST under way too
                wait_until(lambda: posts_answered(server) >= before[0] + 2, what="both saves' replies to start")
                server.process.send_signal(signal.SIGTERM)
                wait_until(lambda: "no write starts any more" in server.output_path.read_text(),
                           what="the grace to end")
                locker.rollback()
                assert server.process.wait(timeout=60) == -signal.SIGTERM
                saving.join(60)
            finally:
                output = server.stop()
            with psycopg.connect(database.dsn) as reader:
                stored = reader.execute("SELECT id, summary FROM kvl_memories").fetchall()
    assert [summary for _, summary in stored] == ["first"], output
    assert outcomes == {"first": stored[0][0], "second": REFUSED}, output
    assert "Traceback" not in output


def waiting_insert(dsn):
    with psycopg.connect(dsn, autocommit=True) as sql:
        return sql.execute("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                           "AND query LIKE 'INSERT%'").fetchone()[0] == 1
