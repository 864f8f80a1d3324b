"""A tenant's quota (KORVEL_MAX_MEMORIES_PER_TENANT) holds across processes:
two `korvel-mcp serve --http` on one store, saving for one tenant at once,
together store exactly the quota and answer as stored exactly what they
stored, on the memory file and on PostgreSQL."""

import asyncio
import contextlib
import json

import httpx2
import psycopg
import pytest
from mcp import Client
from mcp.client.streamable_http import streamable_http_client

import pgserver
from http_server import HttpServer

QUOTA = 8
SAVES_PER_SERVER = 12
TOKEN = "quota-token"


async def save_all(url, server_index):
    async def save(client, i):
        result = await client.call_tool("memory_save", {"summary": f"server {server_index} note {i}",
                                                        "tenant_id": "team-q"})
        if result.is_error:
            assert "team-q' reached its memory quota (8/8)" in result.content[0].text
            return None
        return result.structured_content["id"]

    async with httpx2.AsyncClient(headers={"authorization": f"Bearer {TOKEN}"}) as http:
        async with Client(streamable_http_client(url, http_client=http)) as client:
            return await asyncio.gather(*(save(client, i) for i in range(SAVES_PER_SERVER)))


async def save_on_both(servers):
    answers = await asyncio.gather(*(save_all(server.url + "/mcp", i) for i, server in enumerate(servers)))
    return sorted(answer for answered in answers for answer in answered if answer is not None)


@pytest.mark.parametrize("backend", ["file", "postgres"])
def test_two_servers_on_one_store_hold_the_quota_together(tmp_path, backend):
    with pgserver.PostgresServer() if backend == "postgres" else contextlib.nullcontext() as database:
        settings = {"KORVEL_MAX_MEMORIES_PER_TENANT": str(QUOTA), "KORVEL_MCP_TOKENS": TOKEN}
        if database is not None:
            settings.update(KORVEL_STORAGE_BACKEND="postgres", KORVEL_POSTGRES_DSN=database.dsn,
                            KORVEL_EMBEDDING_DIM="3")
        servers = [HttpServer(tmp_path, **settings)]
        try:
            servers.append(HttpServer(tmp_path, **settings))
            answered = asyncio.run(save_on_both(servers))
        finally:
            outputs = [server.stop() for server in servers]
        if database is None:
            stored = sorted(record["id"] for record in json.loads((tmp_path / "memories.json").read_text())
                            if record.get("tenant_id") == "team-q")
        else:
            with psycopg.connect(database.dsn) as reader:
                stored = sorted(row[0] for row in reader.execute(
                    "SELECT id FROM kvl_memories WHERE tenant_id = 'team-q'").fetchall())
    assert len(stored) == QUOTA
    assert answered == stored
    assert not any("Traceback" in output for output in outputs)
