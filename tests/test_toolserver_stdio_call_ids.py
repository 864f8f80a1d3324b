"""The ids of the calls of `korvel-mcp` on the standard streams, and their
cancellation: a call whose id is already under way is refused at once and
nothing of it runs; the id is free again once its call was answered or
cancelled; a save its client cancels is either not made and not answered,
or made and answered as made. Saves are held in flight by an embeddings
provider on loopback that answers only when the test lets it."""

import collections
import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import psycopg
import pytest

import pgserver
from held_embeddings import HeldEmbeddings
from http_server import wait_until
from test_toolserver_http_call_ids import waiting_insert

COMMAND = str(Path(sys.executable).with_name("korvel-mcp"))


class StdioServer:
    """korvel-mcp on raw pipes, initialized, its answers gathered by id."""

    def __init__(self, embeddings, **settings):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVEL_", "ENABLE_EMBEDDINGS", "OPENAI_"))}
        env.update(ENABLE_EMBEDDINGS="true", KORVEL_EMBEDDING_PROVIDER="openai", OPENAI_API_KEY="key",
                   OPENAI_BASE_URL=embeddings.url, **settings)
        self.process = subprocess.Popen([COMMAND], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        self.answers = []
        self._arrived = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.send({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"})
        self.wait_for(1)

    def _read(self):
        for line in self.process.stdout:
            with self._arrived:
                self.answers.append(json.loads(line))
                self._arrived.notify_all()

    def send(self, *messages):
        self.process.stdin.write("".join(json.dumps(message) + "\n" for message in messages))
        self.process.stdin.flush()

    def wait_for(self, call_id, nth=1):
        """The `nth` answer with `call_id`."""
        def answers():
            return [a for a in self.answers if a.get("id") == call_id]
        with self._arrived:
            assert self._arrived.wait_for(lambda: len(answers()) >= nth, 60), self.answers
            return answers()[nth - 1]

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=60)
        finally:
            self.process.kill()
        return self.process.stderr.read()


def save(call_id, summary):
    return {"jsonrpc": "2.0", "id": call_id, "method": "tools/call",
            "params": {"name": "memory_save", "arguments": {"summary": summary}}}


def cancel(call_id):
    return {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": call_id}}


def saved(answer):
    return answer["result"]["structuredContent"]["saved"] is True


def stored_in_file(memory_file):
    records = json.loads(memory_file.read_text()) if memory_file.exists() else []
    return collections.Counter(record["summary"] for record in records)


def test_a_call_id_under_way_is_refused_at_once(tmp_path):
    """While save 7 is held: 7 again (as a number or as text) is refused
    with no id and never written, and so is a line the framework cannot
    read that carries 7; other ids go on, and 7 serves again once answered."""
    embeddings = HeldEmbeddings()
    memory_file = tmp_path / "memories.json"
    server = StdioServer(embeddings, MEMORY_FILE=str(memory_file))
    try:
        server.send(save(7, "first"))
        wait_until(lambda: embeddings.held == 1, what="the save's provider call")
        server.send(save(7, "again as 7"), save("7", "again as '7'"),
                    {"jsonrpc": "2.0", "id": 7, "method": 5}, save(8, "other id"))
        wait_until(lambda: embeddings.held == 2, what="the other id's provider call")
        embeddings.release()
        first, other = server.wait_for(7), server.wait_for(8)
        server.send(save(7, "after the answer"))
        following = server.wait_for(7, 2)
    finally:
        output = server.stop()
        embeddings.stop()
    refusals = [a for a in server.answers if a.get("id") is None]
    ids_answered = [a.get("id") for a in server.answers[1:]]
    assert [(a["error"]["code"], a["error"]["message"]) for a in refusals] == [
        (-32600, "Invalid request: id 7 is already under way in this session"),
        (-32600, 'Invalid request: id "7" is already under way in this session'),
        (-32600, "Invalid request: method: Input should be a valid string")]
    assert saved(first) and saved(other) and saved(following)
    assert sorted(ids_answered, key=str) == sorted([None] * 3 + [7, 8, 7], key=str)
    assert stored_in_file(memory_file) == collections.Counter(["first", "other id", "after the answer"])
    assert "Traceback" not in output


def test_a_save_cancelled_at_once_is_stored_only_when_answered_as_stored(tmp_path):
    """Saves each followed at once by their cancellation: each is either
    stored and answered, or neither."""
    embeddings = HeldEmbeddings()
    embeddings.release()
    memory_file = tmp_path / "memories.json"
    server = StdioServer(embeddings, MEMORY_FILE=str(memory_file))
    try:
        for call_id in range(10, 16):
            server.send(save(call_id, f"save {call_id}"), cancel(call_id))
        server.send({"jsonrpc": "2.0", "id": 99, "method": "tools/call", "params": {"name": "memory_list"}})
        server.wait_for(99)
        # A save answered after the listing would be answered still.
        server.send({"jsonrpc": "2.0", "id": 100, "method": "ping"})
        server.wait_for(100)
        answered = {a["id"] for a in server.answers if a.get("id") in range(10, 16) and saved(a)}
    finally:
        output = server.stop()
        embeddings.stop()
    assert set(stored_in_file(memory_file)) == {f"save {call_id}" for call_id in answered}
    assert "Traceback" not in output


# Where save 7 is when its client cancels it, and whether it is then stored and answered.
CANCELLATIONS = [("at its provider", False), ("in its write", True)]


@pytest.fixture(scope="module")
def database():
    with pgserver.PostgresServer() as server:
        yield server


@pytest.mark.parametrize("moment, stored", CANCELLATIONS, ids=[moment for moment, _ in CANCELLATIONS])
def test_a_cancelled_save_is_stored_only_when_answered_as_stored(database, moment, stored):
    """Save 7 on PostgreSQL, held by its provider or inside its insert by a
    lock the test holds on the table, is cancelled: before its write it
    never writes and gets no answer; once writing it is answered with what
    it did. Either way the id is free again afterwards."""
    embeddings = HeldEmbeddings()
    server = StdioServer(embeddings, KORVEL_STORAGE_BACKEND="postgres", KORVEL_POSTGRES_DSN=database.dsn,
                         KORVEL_EMBEDDING_DIM="3")
    try:
        with psycopg.connect(database.dsn) as locker:
            server.send({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "memory_stats_tool"}})
            server.wait_for(2)
            before = stored_in_database(database.dsn)
            if moment == "in its write":
                embeddings.release()
                locker.execute("LOCK TABLE kvl_memories IN SHARE MODE")
            server.send(save(7, "cancelled or not"))
            if moment == "in its write":
                wait_until(lambda: waiting_insert(database.dsn), what="the insert to wait")
            else:
                wait_until(lambda: embeddings.held == 1, what="the save's provider call")
            server.send(cancel(7))
            server.send({"jsonrpc": "2.0", "id": 3, "method": "ping"})
            server.wait_for(3)  # the cancellation was read
            locker.rollback()
            embeddings.release()
            if stored:
                server.wait_for(7)
            server.send(save(8, "next"))
            server.wait_for(8)
            server.send(save(7, "again"))
            again = server.wait_for(7, 1 + stored)
        answers_to_7 = [a for a in server.answers if a.get("id") == 7]
    finally:
        output = server.stop()
        embeddings.stop()
    added = stored_in_database(database.dsn) - before
    assert sorted(added.elements()) == sorted(["next", "again"] + ["cancelled or not"] * stored)
    assert saved(again) and len(answers_to_7) == 1 + stored and all(saved(a) for a in answers_to_7)
    assert "Traceback" not in output


def stored_in_database(dsn):
    with psycopg.connect(dsn) as reader:
        return collections.Counter(row[0] for row in reader.execute("SELECT summary FROM kvl_memories"))
