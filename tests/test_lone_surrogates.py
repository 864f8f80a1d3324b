"""Text without a UTF-8 form through every native module: a lone surrogate
(which a JSON escape, a surrogate-escaped file name or a request path can put
into a str) in names looked up, record values, reprs, keys, digests and files,
and numbers whose own str() is such text. The answer is a result or an error
naming the text, never a crash: each case runs in a child interpreter
(tests/hostile.py)."""

import pytest

from hostile import case_id, hostile, run_hostile

# A record-holding backend of the user's, as the repository accepts one.
USER_BACKEND = """
import tempfile
from korvel.memory.repository import MemoryRepository

class UserBackend:
    def __init__(self, records):
        self.records = records
    def all_records(self, *, user_id=None, session_id=None, tenant_id=None):
        return [r for r in self.records if tenant_id is None or r.get("tenant_id") == tenant_id]
    def stats(self, **scope):
        return {"count": len(self.all_records(**scope))}

class LoneInt(int):
    # A number whose own text has no UTF-8 form.
    def __str__(self):
        return "\\udc80"
    __repr__ = __str__

class LoneFloat(float):
    def __str__(self):
        return "\\ud800"
    __repr__ = __str__

def repository(records):
    return MemoryRepository(memory_file=tempfile.mkdtemp() + "/m.json", enable_embeddings=False,
                            backend=UserBackend(records))
"""

CASES = [
    hostile("every native module: a name with a lone surrogate is an AttributeError", """
        import importlib
        modules = ["korvel.utils.text", "korvel.utils.syncbridge", "korvel.utils.encryption", "korvel.memory.origin",
                   "korvel.graph.conceptgraph", "korvel.memory.backends.filestore", "korvel.memory.repository",
                   "korvel.core.korvel", "korvel.toolserver", "korvel.sessionhooks", "korvel.auth.tokenkeeper",
                   "korvel.memory.backends.sqlstore", "korvel.memory.backends"]
        # Lone halves, a pair written as two lone halves, and lone halves inside deferred names.
        names = ["\\ud800", "\\udfff", "\\ud83d\\ude00", "toon_\\udc80encode", "TOON_AVAILABLE\\ud800",
                 "Memory\\udfffRepository", "ToolError\\udc00"]
        for module in map(importlib.import_module, modules):
            for name in names:
                assert isinstance(survive(lambda: getattr(module, name)), AttributeError), (module, ascii(name))
                assert not hasattr(module, name)
        # The deferred names themselves still load.
        import korvel.memory.repository as repository, korvel.toolserver as toolserver
        assert repository.TOON_AVAILABLE in (True, False) and toolserver.MemoryRepository is repository.MemoryRepository
    """),
    hostile("statistics and graph export: lone surrogates and numbers whose text has none", setup=USER_BACKEND,
            code="""
        records = [
            {"id": "a\\ud800", "summary": "deploy \\udc80 notes", "tags": ["deploy", "x\\ud800"],
             "entities": [LoneInt(7), "\\udfff"], "key_points": [LoneFloat(0.5), "\\ud800\\udc00"],
             "valid_from": LoneInt(5), "tenant_id": "t", "source": {"author": "\\udfff", "origin": "api"}},
            {"id": "b", "summary": "deploy more", "tags": ["deploy", LoneInt(3)], "tenant_id": "t",
             "superseded_by": LoneFloat(2.0), "source": {"author": LoneInt(1)}},
        ]
        repo = repository(records)
        for scope in ({}, {"tenant_id": "t"}):
            assert repo.get_stats(**scope)["total_memories"] == 2
            assert repo.get_stats(include_superseded=True, **scope)["total_memories"] == 2
        for tenant in ("t", None):
            exported = repo.export_graph(tenant)
            assert exported["total_nodes"] == 2
            assert {n["summary"] for n in exported["nodes"]} == {"deploy \\udc80 notes", "deploy more"}
        hits = repo.search("deploy notes", method="graph", limit=5, threshold=0.0)
        assert {h["memoria"]["id"] for h in hits} == {"a\\ud800", "b"}
        for form in ("json", "toon"):
            assert "deploy \\udc80 notes" in repo.format_for_llm(hits, form), form
        assert isinstance(repo.format_for_llm(hits, "raw"), str)
    """),
    hostile("graph fingerprint: numbers render as the JSON writer writes them, texts stay apart", code="""
        from korvel.memory.repository import _graph_fingerprint as fingerprint
        class Shown(int):
            def __str__(self):
                return "\\ud800"
        class LoneRepr:
            def __repr__(self):
                return "kept\\udfff"
        assert fingerprint([{"id": "a", "tags": [LoneRepr()]}]) != fingerprint([{"id": "a", "tags": ["kept"]}])
        assert fingerprint([{"id": "a", "valid_from": Shown(5), "tags": [Shown(2)]}]) == \\
            fingerprint([{"id": "a", "valid_from": 5, "tags": [2]}])
        assert survive(lambda: fingerprint([{"id": "a", "valid_from": Shown(10 ** 5000)}])).__class__ is ValueError
        texts = ["x\\ud800", "x\\udc00", "x\\ud800\\udc00", "x\\U00010000", "x\\ufffd"]
        assert len({fingerprint([{"id": "a", "tags": [t]}]) for t in texts}) == len(texts)
        assert len({fingerprint([{"id": t}]) for t in texts}) == len(texts)
    """),
    hostile("reprs of nodes and tokens holding lone surrogates", code="""
        from korvel.graph.conceptgraph import ConceptGraph, GraphNode
        from korvel.auth.tokenkeeper import Token
        class LoneRepr:
            def __repr__(self):
                return "kept\\udfff"
        node = GraphNode(session_id="a\\ud800", summary=LoneRepr())
        assert repr(node) == "GraphNode(session_id='a\\\\ud800', summary=kept\\udfff, density=0.0, centrality=0.0)"
        graph = ConceptGraph()
        graph.add_conversation({"id": "\\udc80", "summary": "s\\ud800", "tags": ["\\udfff"]})
        assert "s\\\\ud800" in repr(graph.nodes["\\udc80"])
        token = Token(token_id="tok_\\ud800", name=LoneRepr(), hashed_key="h", created_at="2024-01-01T00:00:00")
        assert "kept\\udfff" in repr(token) and "tok_\\\\ud800" in repr(token)
    """),
    hostile("keys and digests: lone surrogates stay distinct keys, or are refused as keys", code="""
        import tempfile
        import korvel.toolserver as ts
        from korvel.utils.encryption import FileEncryptor
        from korvel.auth.tokenkeeper import TokenKeeper
        from korvel.utils.text import normalize_term, extract_concepts
        limiter = ts.SlidingWindowLimiter(1)
        assert [limiter.allow(k) for k in ("k\\ud800", "k\\ud800", "k\\udc00", "k\\ufffd")] == [True, False, True, True]
        assert "Fernet key" in str(survive(lambda: FileEncryptor(key="\\ud800" * 44)))
        encryptor = FileEncryptor(key=FileEncryptor.generate_key())
        assert isinstance(survive(lambda: encryptor.encrypt_text("a\\udc80")), UnicodeEncodeError)
        keeper = TokenKeeper(tempfile.mkdtemp() + "/tokens.json")
        key, _ = keeper.create_token("name")
        assert isinstance(survive(lambda: keeper.validate_token(key[:-1] + "\\ud800")), UnicodeEncodeError)
        assert keeper.validate_token(key) is not None
        assert normalize_term(" Caf\\ud800s! ") == "caf\\ud800s"
        assert extract_concepts("the \\udfff\\udfff\\udfff deploy notes") == ["deploy", "notes"]
    """),
    hostile("HTTP transport: a path token and path with lone surrogates", code="""
        import asyncio
        import korvel.toolserver as ts
        seen, asked = [], []
        async def inner(scope, receive, send):
            seen.append(scope)
        async def receive():
            return {"type": "http.request"}
        async def send(message):
            pass
        scope = {"type": "http", "path": "/t/go\\ud800d/mc\\udc80p", "raw_path": b"/t", "headers": [],
                 "query_string": b""}
        app = ts.auth_middleware(inner, lambda t: asked.append(t) or {"source": "static"},
                                 limiter=ts.SlidingWindowLimiter(5))
        asyncio.run(app(scope, receive, send))
        assert asked == ["go\\ud800d"]
        assert seen[0]["path"] == "/mc\\udc80p"
        assert seen[0]["raw_path"] == "/mc\\udc80p".encode("utf-8", "surrogatepass")
    """),
    hostile("client configuration: an escaped lone surrogate of the user's file is written back as its escape", code="""
        import json, os, tempfile
        import korvel.toolserver as ts
        folder = tempfile.mkdtemp()
        kept, top = os.path.join(folder, "kept.json"), os.path.join(folder, "top.json")
        with open(kept, "w") as f:
            f.write('{"mcpServers": {"other": {"command": "x", "args": ["\\\\ud800", "\\\\udc80"]}}, "n": 1.50}')
        with open(top, "w") as f:
            f.write('"\\\\ud800"')
        ts.init_config(memory_file="/tmp/m.json", path=kept)
        with open(kept, encoding="utf-8") as f:
            text = f.read()
        assert '"\\\\ud800"' in text and '"n": 1.50' in text
        assert json.loads(text)["mcpServers"]["other"]["args"] == ["\\ud800", "\\udc80"]
        error = survive(lambda: ts.init_config(memory_file="/tmp/m.json", path=top))
        assert isinstance(error, ValueError) and "top level is a JSON string" in str(error), error
    """),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_lone_surrogates(case):
    run_hostile(case)
