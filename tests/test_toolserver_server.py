"""The MCP server through the SDK's own client, in process: the seven tools
as clients see them, the error mapping and the tenant policy end to end;
and the module's load, with and without the SDK."""

import asyncio
import json
import subprocess
import sys
import textwrap

import pytest
from mcp import Client
from mcp.server.mcpserver.exceptions import ToolError

import korvel
import korvel.toolserver as ts
from korvel.memory.repository import MemoryRepository
from korvel.utils.embeddings import EmbeddingProviderError
from korvel.utils.encryption import FileEncryptor
from toolserver_fakes import INTROSPECTED, STATIC, FakeStore, claims

TOOLS = ["memory_save", "memory_search", "memory_supersede", "memory_get", "memory_stats_tool", "memory_list",
         "memory_graph"]

# name -> (properties in order, required)
PARAMETERS = {
    "memory_save": (["summary", "tags", "entities", "key_points", "user_id", "session_id", "tenant_id", "valid_from",
                     "valid_until", "origin"], ["summary"]),
    "memory_search": (["query", "method", "limit", "as_of", "user_id", "session_id", "tenant_id"], ["query"]),
    "memory_supersede": (["old_id", "new_id", "valid_until"], ["old_id", "new_id"]),
    "memory_get": (["memory_id"], ["memory_id"]),
    "memory_stats_tool": (["tenant_id", "include_superseded"], []),
    "memory_list": (["tenant_id", "limit", "offset", "include_superseded"], []),
    "memory_graph": (["tenant_id", "max_nodes", "include_superseded"], []),
}

FIRST_PARAGRAPHS = {
    "memory_save": "Save a knowledge memory. Provide a concise factual summary plus tags/entities/key_points for "
                   "graph recall. Optional valid_from / valid_until (ISO-8601) set the fact's truth window.",
    "memory_search": "Search memories relevant to a query. method: graph (default), embedding, tags, entities or "
                     "hybrid. as_of (ISO-8601) time-travels to what was true at that moment; by default "
                     "superseded/expired facts are excluded. Each result carries a relevance score.",
    "memory_supersede": "Mark memory old_id as superseded by new_id (the fact changed). The old memory stops "
                        "surfacing in default searches but remains retrievable via memory_search(as_of=<past "
                        "moment>) and memory_get.",
    "memory_get": "Fetch one memory by id (full record, without internal vectors).",
    "memory_stats_tool": "Repository statistics: total and live memory counts, superseded / validity-window counts, "
                         "graph nodes/edges, storage. Optional tenant_id scopes the stats to that tenant (must be "
                         "authorized for the token); default is the token's default tenant. Graph metrics cover "
                         "only memories valid now; set include_superseded to measure revoked ones too (auditing).",
    "memory_list": "List a tenant's memories, newest first, paginated (limit ≤ 200). Returns {items, total, limit, "
                   "offset}. Only memories valid now unless include_superseded. tenant_id must be authorized for "
                   "the token; default is the token's default tenant.",
    "memory_graph": "Knowledge graph of a tenant for visualization: nodes are memories, edges are shared "
                    "tags/entities/key points/embedding similarity. Returns {nodes, edges, total_nodes, truncated}; "
                    "keeps the max_nodes (≤ 1000) most central nodes. tenant_id must be authorized for the token.",
}

SAVE_LAST_PARAGRAPH = (
    "Returns the new memory id, plus `possible_supersedes` when existing memories in the same tenant share entities "
    "with this one. If any of them states a decision this one replaces, call memory_supersede(old_id, new_id) — "
    "otherwise the tenant ends up holding contradictory decisions that all look equally current on search.")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ("KORVEL_TENANT_ID", "KORVEL_MAX_MEMORIES_PER_TENANT", "KORVEL_SUPERSEDE_MIN_ENTITIES",
                 "KORVEL_ORIGIN", "KORVEL_STORAGE_BACKEND"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def repo(tmp_path):
    return MemoryRepository(memory_file=str(tmp_path / "memories.json"), enable_embeddings=False)


@pytest.fixture(params=["direct", "legacy"])
def session(request):
    """Runs `body(client)` against a server over `store` in a fresh client session,
    as the request of a token with the given claims."""
    mode = request.param

    def run(store, body, token=None):
        async def main():
            with claims(token):
                kwargs = {"mode": "legacy"} if mode == "legacy" else {}
                async with Client(ts.create_server(store), **kwargs) as client:
                    return await body(client)
        return asyncio.run(main())
    return run


def paragraphs(text):
    return [" ".join(p.split()) for p in text.split("\n\n")]


def test_seven_tools_with_their_parameters_and_descriptions(session, repo):
    async def body(client):
        return (await client.list_tools()).tools, client.server_info, client.instructions
    tools, info, instructions = session(repo, body)
    assert [t.name for t in tools] == TOOLS
    for tool in tools:
        properties, required = PARAMETERS[tool.name]
        assert list(tool.input_schema["properties"]) == properties
        assert sorted(tool.input_schema.get("required", [])) == sorted(required)
        assert paragraphs(tool.description)[0] == FIRST_PARAGRAPHS[tool.name]
    save = tools[0]
    assert "author" not in save.input_schema["properties"]
    assert len(paragraphs(save.description)) == 3 and paragraphs(save.description)[2] == SAVE_LAST_PARAGRAPH
    assert save.input_schema["properties"]["tags"]["anyOf"][0] == {"items": {"type": "string"}, "type": "array"}
    assert tools[1].input_schema["properties"]["method"]["default"] == "graph"
    assert tools[5].input_schema["properties"]["limit"] == {"default": 50, "title": "Limit", "type": "integer"}
    assert info.name == "korvel" and info.version == korvel.__version__
    assert instructions.startswith("Concept graph memory for AI agents. Save knowledge with memory_save")


def test_a_session_drives_the_tools(session, repo):
    async def body(client):
        save = lambda **a: client.call_tool("memory_save", a)  # noqa: E731
        first = (await save(summary="Deploys are blue-green", entities=["deploy", "billing"], tenant_id="t",
                            valid_from="2024-01-01")).structured_content
        second = (await save(summary="Deploys are canary now", entities=["deploy", "billing", "canary"],
                             tenant_id="t")).structured_content
        found = await client.call_tool("memory_search", {"query": "deploy billing", "tenant_id": "t"})
        superseded = await client.call_tool("memory_supersede", {"old_id": first["id"], "new_id": second["id"]})
        after = await client.call_tool("memory_search", {"query": "deploy billing", "tenant_id": "t"})
        past = await client.call_tool("memory_search", {"query": "deploy billing", "tenant_id": "t",
                                                        "as_of": "2024-06-01T00:00:00"})
        got = await client.call_tool("memory_get", {"memory_id": first["id"]})
        missing = await client.call_tool("memory_get", {"memory_id": "nope"})
        listed = await client.call_tool("memory_list", {"tenant_id": "t", "limit": 500, "offset": -3})
        one = await client.call_tool("memory_list", {"tenant_id": "t", "limit": 0, "include_superseded": True})
        graph = await client.call_tool("memory_graph", {"tenant_id": "t", "max_nodes": 5000})
        stats = await client.call_tool("memory_stats_tool", {"tenant_id": "t", "include_superseded": True})
        return first, second, found, superseded, after, past, got, missing, listed, one, graph, stats
    first, second, found, superseded, after, past, got, missing, listed, one, graph, stats = session(repo, body)
    assert first["saved"] is True and "possible_supersedes" not in first
    assert second["possible_supersedes"] == [{"id": first["id"], "summary": "Deploys are blue-green",
                                              "shared_entities": ["billing", "deploy"],
                                              "created_at": repo.get_memory_detail(first["id"])["created_at"]}]
    hits = found.structured_content["result"]
    assert {h["id"] for h in hits} == {first["id"], second["id"]} and list(hits[0])[-1] == "relevance"
    assert "embedding" not in hits[0] and len(found.content) == 2
    assert superseded.structured_content == {"superseded": True}
    assert [h["id"] for h in after.structured_content["result"]] == [second["id"]]
    assert [h["id"] for h in past.structured_content["result"]] == [first["id"]]
    record = got.structured_content["result"]
    assert record["superseded_by"] == second["id"] and "embedding" not in record
    assert json.loads(got.content[0].text) == record
    assert missing.structured_content == {"result": None} and missing.content == []
    assert {k: v for k, v in listed.structured_content.items() if k != "items"} == {"total": 1, "limit": 200,
                                                                                     "offset": 0}
    assert one.structured_content["limit"] == 1 and one.structured_content["total"] == 2
    assert graph.structured_content["total_nodes"] == 1
    assert stats.structured_content["total_memories"] == 2


def test_anticipated_failures_show_their_text(session, repo, clean_env):
    clean_env.setenv("KORVEL_MAX_MEMORIES_PER_TENANT", "1")

    async def body(client):
        await client.call_tool("memory_save", {"summary": "one", "tenant_id": "q"})
        return [await client.call_tool("memory_save", {"summary": "two", "tenant_id": "q"}),
                await client.call_tool("memory_supersede", {"old_id": "x", "new_id": "x"}),
                await client.call_tool("memory_search", {"query": "x", "method": "hybrid"}),
                await client.call_tool("memory_save", {"summary": "x", "valid_until": "next friday"}),
                await client.call_tool("memory_save", {"summary": "x", "valid_from": "2025-02-01",
                                                       "valid_until": "2025-01-01"})]
    quota, itself, vector, bound, reversed_window = session(repo, body)
    for result in (quota, itself, vector, bound, reversed_window):
        assert result.is_error
    assert quota.content[0].text == ("Error executing tool memory_save: tenant 'q' reached its memory quota (1/1). "
                                     "Delete memories or raise KORVEL_MAX_MEMORIES_PER_TENANT.")
    assert itself.content[0].text == "Error executing tool memory_supersede: A memory cannot supersede itself"
    assert vector.content[0].text.startswith("Error executing tool memory_search: search method 'hybrid' requires")
    assert bound.content[0].text.startswith("Error executing tool memory_save: valid_until must be an ISO 8601")
    assert reversed_window.content[0].text == ("Error executing tool memory_save: valid_until '2025-01-01' must be "
                                               "later than valid_from '2025-02-01'")
    assert len(repo.memories) == 1


def test_a_save_that_did_not_happen_is_an_error_naming_the_path(session, tmp_path, clean_env):
    path = tmp_path / "memory.json"
    store = MemoryRepository(memory_file=str(path), enable_embeddings=False)
    path.mkdir()  # a folder where the file is to be written

    async def body(client):
        return await client.call_tool("memory_save", {"summary": "kept?"})
    result = session(store, body)
    assert result.is_error
    assert result.content[0].text == (f"Error executing tool memory_save: IsADirectoryError: memory file {path} is "
                                      "a folder, not a regular file; it is left as it is")


def test_an_encrypted_store_without_its_key_is_reported_by_every_call(session, tmp_path, clean_env):
    path = tmp_path / "memories.json"
    MemoryRepository(memory_file=str(path), enable_embeddings=False,
                     encryption_key=FileEncryptor.generate_key()).save({"summary": "secret"})
    envelope = path.read_bytes()
    clean_env.setenv("MEMORY_FILE", str(path))
    clean_env.setenv("ENABLE_EMBEDDINGS", "false")
    clean_env.delenv("KORVEL_ENCRYPTION_KEY", raising=False)

    async def body(client):
        return [await client.call_tool("memory_search", {"query": "secret"}),
                await client.call_tool("memory_save", {"summary": "new"})]
    for result in session(None, body):
        assert result.is_error
        assert result.content[0].text.endswith(f"memory file {path} is encrypted and no key was given: set "
                                               "KORVEL_ENCRYPTION_KEY to the key it was written with; it is left "
                                               "as it is")
    assert path.read_bytes() == envelope and sorted(p.name for p in tmp_path.iterdir()) == ["memories.json",
                                                                                            "memories.json.lock"]


class FailingSearch(FakeStore):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def search(self, query, **kwargs):
        raise self.error


@pytest.mark.parametrize("error, shown", [
    (EmbeddingProviderError("provider answered 503"), "Error executing tool memory_search: provider answered 503"),
    (KeyError("memoria"), "Error executing tool memory_search: KeyError: 'memoria'"),
    (RuntimeError("disk on fire"), "Error executing tool memory_search: RuntimeError: disk on fire"),
    (RuntimeError(), "Error executing tool memory_search: RuntimeError"),
    (type("PostgresConnectionError", (Exception,), {})("could not connect to server"),
     "Error executing tool memory_search: PostgresConnectionError: could not connect to server"),
])
def test_every_error_shows_its_text(session, error, shown, caplog):
    async def body(client):
        return await client.call_tool("memory_search", {"query": "q"})
    result = session(FailingSearch(error), body)
    assert result.is_error and result.content[0].text == shown


class NoRecordsStore(FakeStore):
    """Answers every read with `stray` where records belong."""

    def __init__(self, stray):
        super().__init__([{"id": "a", "summary": "s", "entities": ["billing", "deploy"]}])
        self.stray = stray
        self.hits = [{"memoria": stray, "similaridade": 0.5}]

    def get_memory_detail(self, memory_id):
        return self.stray

    def get_stats(self, **kwargs):
        return self.stray

    def list_memories(self, **kwargs):
        return [self.stray]

    def list_page(self, **kwargs):
        return {"items": [{"id": "a"}, self.stray], "total": 2, "limit": 50, "offset": 0}

    def export_graph(self, **kwargs):
        return {"nodes": [{"id": "a"}, self.stray], "edges": [], "total_nodes": 2, "truncated": False}


class Opaque:
    """No mapping, and nothing the JSON of a reply can spell."""


@pytest.mark.parametrize("stray", [42, "text", ["a", "list"], Opaque()], ids=lambda s: type(s).__name__)
@pytest.mark.parametrize("tool, arguments, shown", [
    ("memory_search", {"query": "q"}, "Argument 'record' has incorrect type (expected dict, got {})"),
    ("memory_supersede", {"old_id": "a", "new_id": "b"},
     "Argument 'record' has incorrect type (expected dict, got {})"),
    ("memory_get", {"memory_id": "a"}, "Argument 'record' has incorrect type (expected dict, got {})"),
    ("memory_stats_tool", {}, "Expected dict, got {}"),
    ("memory_list", {}, "stored record must be a dict, not {}"),
    ("memory_graph", {}, "graph node must be a dict, not {}"),
])
def test_a_store_answering_no_record_gets_the_type_error_naming_it(session, tool, arguments, shown, stray):
    async def body(client):
        return await client.call_tool(tool, arguments)
    result = session(NoRecordsStore(stray), body)
    assert result.is_error
    assert result.content[0].text == f"Error executing tool {tool}: TypeError: " + shown.format(type(stray).__name__)


@pytest.mark.parametrize("stray", [42, "text", ["a", "list"]], ids=lambda s: type(s).__name__)
def test_a_save_whose_suggestions_meet_no_record_is_saved_and_says_why_there_are_none(session, stray, caplog):
    async def body(client):
        return await client.call_tool("memory_save", {"summary": "s", "entities": ["billing", "deploy"]})
    result = session(NoRecordsStore(stray), body)
    assert not result.is_error and json.loads(result.content[0].text) == {"saved": True, "id": "m1"}
    assert f"TypeError('stored record must be a mapping, not {type(stray).__name__}')" in caplog.text


@pytest.mark.parametrize("hit", [42, None, ("memoria", {})], ids=repr)
def test_a_search_hit_that_is_no_mapping_is_refused_by_name(hit):
    store = FakeStore()
    store.hits = [hit]
    with pytest.raises(TypeError, match=f"^search hit must be a dict, not {type(hit).__name__}$"):
        ts.search_memory(store, "q")


def test_introspected_token_policy_end_to_end(session, repo):
    other = ts.save_memory(repo, "other team's secret", tenant_id="team-z")["id"]
    mine = ts.save_memory(repo, "ours", tenant_id="team-b")["id"]

    async def body(client):
        return [await client.call_tool("memory_save", {"summary": "from alice"}),
                await client.call_tool("memory_save", {"summary": "elsewhere", "tenant_id": "team-z"}),
                await client.call_tool("memory_get", {"memory_id": other}),
                await client.call_tool("memory_get", {"memory_id": mine}),
                await client.call_tool("memory_supersede", {"old_id": mine, "new_id": other}),
                await client.call_tool("memory_supersede", {"old_id": other, "new_id": mine}),
                await client.call_tool("memory_supersede", {"old_id": mine, "new_id": "no-such-id"}),
                await client.call_tool("memory_list", {}),
                await client.call_tool("memory_search", {"query": "secret", "tenant_id": "team-z"})]
    saved, refused, foreign, own, *supersedes, listed, search = session(repo, body, token=INTROSPECTED)
    record = repo.get_memory_detail(saved.structured_content["id"])
    assert record["tenant_id"] == "team-a" and record["source"]["author"] == "alice"
    assert refused.content[0].text == ("Error executing tool memory_save: tenant_id 'team-z' is not authorized for "
                                       "this token")
    assert foreign.structured_content == {"result": None}
    assert own.structured_content["result"]["id"] == mine
    # Another tenant's id answers as a missing one: nothing tells that it exists.
    assert [s.structured_content for s in supersedes] == [{"superseded": False}] * 3
    assert repo.get_memory_detail(mine).get("superseded_by") is None
    assert repo.get_memory_detail(other).get("superseded_by") is None
    assert [i["summary"] for i in listed.structured_content["items"]] == ["from alice"]
    assert search.is_error
    assert len(repo.memories) == 3


@pytest.mark.parametrize("token", [None, STATIC])
def test_stdio_and_static_tokens_keep_full_access(session, repo, token):
    other = ts.save_memory(repo, "team z", tenant_id="team-z")["id"]

    async def body(client):
        return [await client.call_tool("memory_save", {"summary": "no tenant"}),
                await client.call_tool("memory_get", {"memory_id": other})]
    saved, got = session(repo, body, token=token)
    record = repo.get_memory_detail(saved.structured_content["id"])
    assert "tenant_id" not in record and "author" not in record.get("source", {})
    assert got.structured_content["result"]["id"] == other


def test_each_server_has_its_own_store(tmp_path):
    first = MemoryRepository(memory_file=str(tmp_path / "a.json"), enable_embeddings=False)
    second = MemoryRepository(memory_file=str(tmp_path / "b.json"), enable_embeddings=False)

    async def main():
        async with Client(ts.create_server(first)) as a, Client(ts.create_server(second)) as b:
            await a.call_tool("memory_save", {"summary": "in a"})
            return (await b.call_tool("memory_list", {})).structured_content["total"]
    assert asyncio.run(main()) == 0 and len(first.memories) == 1


def test_tenant_error_is_the_frameworks_tool_error():
    assert ts.ToolError is ToolError
    assert ts._TENANT_ERROR_BASES == (ToolError, ValueError)
    assert ts.TenantAccessError.__bases__ == (ToolError, ValueError)


def run_python(code, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, env={**__import__("os").environ, **env})


def test_loading_the_module_loads_neither_the_framework_nor_the_store():
    result = run_python("""
        import sys
        import korvel.toolserver as ts
        heavy = [m for m in ("mcp", "pydantic", "korvel.memory.repository", "korvel.utils.embeddings")
                 if m in sys.modules]
        print(heavy)
        ts.build_repository
        print("korvel.memory.repository" in sys.modules)
    """)
    assert result.stdout.split("\n")[:2] == ["[]", "False"], result.stderr


def test_without_the_sdk_the_plain_functions_work_and_create_server_names_the_extra(tmp_path):
    result = run_python("""
        import os, sys
        sys.modules["mcp"] = None
        import korvel.toolserver as ts
        repo = ts.build_repository()
        saved = ts.save_memory(repo, "kept offline", entities=["offline"])
        print(saved["saved"], [h["summary"] for h in ts.search_memory(repo, "offline")])
        print(ts.TenantAccessError.__bases__ == (ValueError,), ts.ToolError)
        # The missing SDK is reported before the environment is read.
        os.environ["KORVEL_STORAGE_BACKEND"] = "nonsense"
        try:
            ts.create_server()
        except ImportError as exc:
            print("korvel[mcp]" in str(exc), type(exc.__cause__).__name__)
    """, MEMORY_FILE=str(tmp_path / "m.json"), ENABLE_EMBEDDINGS="false")
    assert result.stdout.splitlines() == ["True ['kept offline']", "True None", "True ModuleNotFoundError"], \
        result.stderr


def test_a_tenant_refusal_shows_its_text_when_the_framework_came_after_the_module():
    result = run_python("""
        import asyncio, sys
        sys.modules["mcp"] = None
        import korvel.toolserver as ts
        assert ts.TenantAccessError.__bases__ == (ValueError,)
        del sys.modules["mcp"]
        from mcp import Client

        class Store:
            def get_memory_detail(self, memory_id):
                return {"id": memory_id, "tenant_id": "other"}

        async def main():
            ts._REQUEST_CLAIMS.set({"source": "introspection", "allowed_tenants": ["mine"]})
            async with Client(ts.create_server(Store())) as client:
                result = await client.call_tool("memory_list", {"tenant_id": "other"})
                print(result.is_error, result.content[0].text)
        asyncio.run(main())
    """)
    assert result.stdout.strip() == ("True Error executing tool memory_list: tenant_id 'other' is not authorized "
                                     "for this token"), result.stderr


def test_a_save_cancelled_before_its_write_is_answered_as_cancelled_not_as_failed(session, repo):
    """The call may reach its write before the framework ends it: the write
    gate's refusal is then the protocol's answer, as the framework's is."""
    from mcp.shared.exceptions import MCPError

    from korvel.toolserver.write_gate import CallCancelled

    class CancelledCall:
        def enter(self):
            raise CallCancelled()

        def leave(self):
            raise AssertionError("a write that never began does not end")

    async def body(client):
        with pytest.raises(MCPError) as refused:
            await client.call_tool("memory_save", {"summary": "never written"})
        return refused.value.error

    reset = ts._WRITE_GATE.set(CancelledCall())
    try:
        error = session(repo, body)
    finally:
        ts._WRITE_GATE.reset(reset)
    assert (error.code, error.message) == (-32800, "Request cancelled")
    assert repo.memories == []
