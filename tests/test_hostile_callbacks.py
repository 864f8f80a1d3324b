"""Native entry points fed inputs whose callbacks change what is being read.

The harness and how to add a case: tests/hostile.py.
"""

import pytest

from hostile import case_id, hostile, run_hostile

VECTOR_CASES = [
    hostile("cosine: __float__ clears the vector", """
        from korvel.utils.embeddings import cosine_similarity
        v = [1.0, Trap(lambda: (v.clear())), *spare_floats()]
        survive(lambda: cosine_similarity(v, list(range(66))))
    """),
    hostile("cosine: __float__ regrows and replaces the vector", """
        from korvel.utils.embeddings import cosine_similarity
        v = [Trap(lambda: v.__setitem__(slice(None), spare_floats(5000)))] + spare_floats()
        survive(lambda: cosine_similarity(list(range(65)), v))
    """),
    hostile("cosine: a nested call inside __float__ keeps both results right", """
        from korvel.utils.embeddings import cosine_similarity
        nested = Trap(lambda: cosine_similarity([0.0, 1.0], [0.0, 1.0]), value=1.0)
        assert cosine_similarity([1.0, 0.0, 0.0], [nested, 0.0, 0.0]) == 1.0
    """),
    hostile("cosine: another thread edits the vector between conversions", """
        import threading
        from korvel.utils.embeddings import cosine_similarity
        sys.setswitchinterval(1e-6)
        def slow_items():
            return [Trap(lambda: None, value=1.0, times=0) for _ in range(256)]
        v = slow_items()
        stop = False
        def edit():
            while not stop:
                v[:] = slow_items()
                v.clear()
        t = threading.Thread(target=edit)
        t.start()
        for _ in range(2000):
            survive(lambda: cosine_similarity(v, v))
        stop = True
        t.join()
    """),
    hostile("graph similarity matrix: __float__ clears a row", """
        from korvel.graph.conceptgraph import _similarity_matrix
        row = [1.0, Trap(lambda: (row.clear())), *spare_floats()]
        survive(lambda: _similarity_matrix([row, list(range(66)), list(range(66))]))
    """),
    hostile("graph batch build: __float__ clears an embedding", """
        from korvel.graph.conceptgraph import ConceptGraph
        e = [1.0, Trap(lambda: (e.clear())), *spare_floats()]
        records = [{"id": "a", "tags": ["x"], "embedding": e},
                   {"id": "b", "tags": ["x"], "embedding": spare_floats(66)}]
        survive(lambda: ConceptGraph().add_conversations(records))
    """),
]


@pytest.mark.parametrize("case", VECTOR_CASES, ids=case_id)
def test_vectors(case):
    run_hostile(case)


# A repository over a fresh file in a temporary folder, for the cases below.
REPO = """
import tempfile
from korvel.memory.repository import MemoryRepository
repo = MemoryRepository(memory_file=tempfile.mkdtemp() + "/m.json", enable_embeddings=False)
"""

RECORD_CASES = [
    hostile("origin: the truth test of source replaces it", """
        from korvel.memory.origin import apply_source_origin
        data = {}
        data["source"] = Trap(lambda: (data.__setitem__("source", {"origin": "api"})))
        survive(lambda: apply_source_origin(data, "cli"))
    """),
    hostile("token count: a message's get() clears the messages", """
        from korvel.utils.text import count_messages_tokens
        class Message(dict):
            def get(self, key, default=None):
                messages.clear()
                return "some text"
        messages = [Message(), *({"content": f"m{i}"} for i in range(50))]
        assert count_messages_tokens(messages) > 0
    """),
    hostile("batch save: a summary's truth test clears the batch", setup=REPO, code="""
        batch = [{"id": f"r{i}", "summary": f"s{i}", "tags": ["x"]} for i in range(50)]
        batch[1]["summary"] = Trap(lambda: batch.clear(), value="text")
        survive(lambda: repo.save_batch(batch))
    """),
    hostile("diversity: a score comparison clears the candidates", """
        from korvel.memory.repository import _mmr_select
        def hit(i, score):
            return {"similaridade": score, "memoria": {"id": str(i), "tags": [f"t{i}"]}}
        cands = [hit(0, 0.9), hit(1, Trap(lambda: (cands.clear()), value=0.5))]
        cands += [hit(i, 0.01 * i) for i in range(2, 60)]
        picked = survive(lambda: _mmr_select(cands, 5, 0.5))
        assert isinstance(picked, list) and len(picked) == 5, picked
    """),
    hostile("fingerprint: a tags list that holds itself", """
        from korvel.memory.repository import _graph_fingerprint
        tags = ["x"]
        tags.append(tags)
        other = ["x"]
        other.append(["x", other])
        a = _graph_fingerprint([{"id": "a", "tags": tags}])
        b = _graph_fingerprint([{"id": "a", "tags": other}])
        assert a == _graph_fingerprint([{"id": "a", "tags": tags}]) and a != b
    """),
    hostile("fingerprint: runaway nesting raises RecursionError", """
        from korvel.memory.repository import _graph_fingerprint
        deep = []
        for _ in range(300000):
            deep = [deep]
        assert isinstance(survive(lambda: _graph_fingerprint([{"id": "a", "tags": deep}])), RecursionError)
    """),
    hostile("fingerprint: a repr clears the list being rendered", """
        from korvel.memory.repository import _graph_fingerprint
        class Clears:
            def __repr__(self):
                tags.clear()
                return "gone"
        tags = [Clears(), *spare_floats()]
        survive(lambda: _graph_fingerprint([{"id": "a", "tags": tags}]))
    """),
    hostile("statistics and graph export: a tags list that holds itself", setup=REPO, code="""
        tags = ["deploy"]
        tags.append(tags)
        repo.save({"id": "a", "summary": "s", "tags": ["deploy"], "tenant_id": "t", "user_id": "u"})
        repo._backend.memories[0]["tags"].append(tags)
        survive(lambda: repo.get_stats())
        survive(lambda: repo.get_stats(user_id="u"))
        survive(lambda: repo.export_graph("t"))
    """),
    hostile("query-profile cache: a stamp's __float__ clears the cache while expired entries are swept", setup=REPO,
            code="""
        repo._query_cache_ttl = 0.0
        cache = repo._query_cache
        for i in range(40):
            cache[f"q{i}-" + "x" * 40] = (Trap(cache.clear, value=0.0, skip=i % 3), {"terms": set(), "embedding": []})
        survive(lambda: repo._generate_query_profile("fresh query"))
        survive(lambda: repo.search("fresh query", method="graph"))
    """),
    hostile("query-profile cache: the stamp of the entry found clears the cache", setup=REPO, code="""
        cache = repo._query_cache
        cache["deploy notes"] = (Trap(cache.clear, value=1e300), {"terms": {"deploy"}, "embedding": []})
        assert survive(lambda: repo._generate_query_profile("deploy notes"))["terms"] == {"deploy"}
    """),
    hostile("JSON context: a key's __eq__ clears the record", setup=REPO, code="""
        record = {"summary": "s", **{f"k{i}": spare_floats(4) for i in range(20)}}
        # Hashed once on insertion; the comparison with "embedding" clears.
        record[Trap(lambda: record.clear(), value="key", skip=1)] = "v"
        record.update({f"z{i}": spare_floats(4) for i in range(20)})
        survive(lambda: repo._format_as_json([{"memoria": record, "similaridade": 0.5}]))
    """),
]


@pytest.mark.parametrize("case", RECORD_CASES, ids=case_id)
def test_records(case):
    run_hostile(case)


# A file store over a fresh file, holding records with vectors (the index is
# built over them), for the cases below.
STORE = """
import gc, tempfile
from korvel.memory.backends.filestore import FileStorageBackend
path = tempfile.mkdtemp() + "/m.json"
FileStorageBackend(path).add_batch([{"id": f"r{i}", "embedding": spare_floats(66)} for i in range(40)])
store = FileStorageBackend(path)
def wipe():
    store.memories.clear()
    gc.collect()
"""

FILESTORE_CASES = [
    hostile("file store: an id's __eq__ clears the list that get, update and delete search", setup=STORE, code="""
        store.memories.append({"id": Trap(wipe, value="zz", times=3)})
        for call in (lambda: store.get("zz"), lambda: store.update("zz", {"a": 1}), lambda: store.delete("zz")):
            survive(call)
    """),
    hostile("file store: an added id's __eq__ clears the list", setup=STORE, code="""
        store.memories.insert(0, {"id": Trap(wipe, value="r9")})
        survive(lambda: store.add({"id": "r9", "embedding": spare_floats(66)}))
    """),
    hostile("file store: a stored id's __hash__ clears the list during a batch add", setup=STORE, code="""
        store.memories.insert(0, {"id": Trap(wipe, value="r5")})
        survive(lambda: store.add_batch([{"id": "r5"}, {"id": "new"}]))
    """),
    hostile("file store: the exact scan's allow-list lookup clears the list", setup=STORE, code="""
        store.memories.insert(3, {"id": Trap(wipe, value="r3"), "embedding": spare_floats(66)})
        survive(lambda: store.vector_search(spare_floats(66), top_k=5, threshold=-1.0,
                                            allowed_ids={f"r{i}" for i in range(40)}))
    """),
    hostile("file store: a vector's __float__ clears the list in the scan and the index build", setup=STORE, code="""
        vector = [Trap(wipe)] + spare_floats(65)
        store.memories.insert(5, {"id": "trap", "embedding": vector})
        survive(lambda: store.vector_search(spare_floats(66), top_k=5, threshold=-1.0, allowed_ids={"trap", "r7"}))
        store.memories[:] = [{"id": f"q{i}", "embedding": spare_floats(66)} for i in range(30)]
        store.memories.insert(2, {"id": "trap", "embedding": [Trap(wipe)] + spare_floats(65)})
        survive(lambda: store._build_faiss_index())
    """),
    hostile("file store: copying a detail runs a key's __hash__ that empties what is being copied", setup=STORE,
            code="""
        inner = {"a": spare_floats(4)}
        inner[Trap(lambda: inner.clear(), value="k", skip=1)] = spare_floats(4)
        inner.update({f"z{i}": spare_floats(4) for i in range(8)})
        outer = []
        outer += [{Trap(lambda: outer.clear(), value="s", skip=1): 1}, *[spare_floats(2) for _ in range(30)]]
        store.memories[0].update(inner=inner, outer=outer)
        survive(lambda: store.get_memory_detail("r0"))
    """),
    hostile("file store: a lazily kept record's key clears the record while a TOON write restores it", code="""
        import tempfile
        from korvel.memory.backends.filestore import FileStorageBackend
        path = tempfile.mkdtemp() + "/m.toon"
        FileStorageBackend(path, storage_format="toon").add_batch(
            [{"id": f"r{i}", "summary": "s", "conversation": [{"role": "user", "content": "x"}]} for i in range(5)])
        store = FileStorageBackend(path, storage_format="toon", lazy_load=True)
        record = store.memories[0]
        record[Trap(lambda: record.clear(), value="k", skip=1)] = spare_floats(4)
        record.update({f"z{i}": spare_floats(4) for i in range(8)})
        survive(lambda: store.add({"id": "new", "summary": "t"}))
    """),
    hostile("file store: a reload hashes a kept id that drops itself from its record", setup=STORE, code="""
        import json, os
        record = {"summary": "s"}
        record["id"] = Trap(lambda: record.clear(), value="x" * 40)
        store.memories.append(record)
        data = json.load(open(path))
        data.append({"id": "written by another process"})
        json.dump(data, open(path + ".new", "w"))
        os.replace(path + ".new", path)
        survive(lambda: store.all_records())
    """),
    hostile("file store: an embedding's truth test drops it from its record (index build, add)", setup=STORE,
            code="""
        class Vector(list):
            def __bool__(self):
                record.clear()
                return True
        record = {"id": "v", "embedding": Vector(spare_floats(66))}
        store.memories.insert(0, record)
        survive(lambda: store._build_faiss_index())
        record = {"id": "w", "embedding": Vector(spare_floats(66))}
        survive(lambda: store.add(record))
    """),
    hostile("file store: an embedding measured again is empty while a batch updates the index", setup=STORE,
            code="""
        class Vector(list):
            measured = 0
            def __len__(self):
                self.measured += 1
                if self.measured == 2:
                    self.clear()
                return list.__len__(self)
        survive(lambda: store.vector_search(spare_floats(66), top_k=3, threshold=-1.0))
        survive(lambda: store.add_batch([{"id": f"r{i}", "embedding": Vector(spare_floats(66))} for i in (3, 4)]))
        survive(lambda: store.vector_search(spare_floats(66), top_k=3, threshold=-1.0))
    """),
    hostile("file store: an embedding's length rebuilds the index and drops the cached copies", setup=STORE, code="""
        class Vector(list):
            def __len__(self):
                store.memories.clear()
                store._build_faiss_index()
                return list.__len__(self)
        store.memories.append({"id": "v", "embedding": Vector(spare_floats(66))})
        survive(lambda: store._build_faiss_index())
        store.memories.append({"id": "v", "embedding": Vector(spare_floats(66))})
        survive(lambda: store.vector_search(spare_floats(66), top_k=3, threshold=-1.0, allowed_ids={"v"}))
    """),
    hostile("file store: an indexed id's __hash__ clears the id map and the list", setup=STORE, code="""
        def wipe_both():
            store._faiss_id_map.clear()
            wipe()
        store._faiss_id_map[0] = Trap(wipe_both, value="r0")
        survive(lambda: store.vector_search(spare_floats(66), top_k=40, threshold=-1.0))
    """),
]


@pytest.mark.parametrize("case", FILESTORE_CASES, ids=case_id)
def test_filestore(case):
    run_hostile(case)


# A concept graph of three linked nodes, for the cases below.
GRAPH = """
from korvel.graph.conceptgraph import ConceptGraph, GraphNode
g = ConceptGraph()
g.add_conversations([{"id": i, "tags": ["x"], "embedding": spare_floats(8)} for i in "abc"])
"""

GRAPH_CASES = [
    hostile("graph edge update: a key's __eq__ drops the first node", setup=GRAPH, code="""
        class Key:
            def __hash__(self):
                return hash("b")
            def __eq__(self, other):
                g.nodes.pop("a", None)
                return False
        g.nodes[Key()] = None
        survive(lambda: g._update_edge("a", "b", 1, 0, 0, 0.0))
    """),
    hostile("graph densities: a weight's __float__ frees the node being measured", setup=GRAPH, code="""
        made = []
        def drop():
            g.nodes.pop("x")
            made.extend(GraphNode(session_id=str(i), summary="") for i in range(50))
        g.nodes["x"] = GraphNode(session_id="x", summary="", neighbors={"y": {"weight": Trap(drop, value=1.0)}})
        survive(lambda: g.calculate_densities_for({"x"}))
        assert all(n.density == 0.0 for n in made)
    """),
    hostile("graph add: a term's __eq__ replaces the term sets being probed", setup=GRAPH, code="""
        def replace():
            for n in g.nodes.values():
                n.tags = set()
        g.nodes["a"].tags = {Trap(replace, value="x")}
        survive(lambda: g.add_conversation({"id": "d", "tags": ["x"]}))
    """),
    hostile("graph add: an embedding's __float__ clears the graph", setup=GRAPH, code="""
        g.nodes["b"].embedding = [Trap(lambda: g.clear(), value=1.0), *spare_floats(7)]
        survive(lambda: g.add_conversation({"id": "d", "tags": ["x"], "embedding": spare_floats(8)}))
        survive(lambda: g.add_conversations([]))
        g.get_stats()
    """),
    hostile("graph measures, export, path: a weight's __float__ clears the neighbour map", setup=GRAPH, code="""
        nbrs = g.nodes["a"].neighbors
        nbrs["b"] = {"weight": Trap(lambda: (nbrs.clear(), g.clear()), value=2.0, times=3)}
        survive(g.get_stats)
        survive(lambda: g.shortest_path("a", "c"))
        survive(g.to_dict)
    """),
    hostile("graph export: a record's get() clears the graph", setup=GRAPH, code="""
        class Record(dict):
            def get(self, *args):
                g.clear()
                return None
        for n in list(g.nodes.values()):
            n.memoria = Record()
        g.calculate_centralities()
        survive(g.to_dict)
    """),
    hostile("graph recall without the graph: an id's __hash__ drops the record's embedding", setup=REPO, code="""
        for i in range(3):
            repo.save({"id": f"r{i}", "summary": "s", "tags": ["deploy"], "embedding": spare_floats(8)})
        for skip in range(4):
            record = {"tags": ["deploy"], "embedding": spare_floats(8), "summary": "s"}
            record["id"] = Trap(lambda: record.clear(), value=f"z{skip}", skip=skip)
            repo._backend.memories[3:] = [record]
            repo._graph_dirty = True
            survive(lambda: repo.search("deploy", threshold=0.0))
    """),
    hostile("graph recall without the graph: an embedding's __float__ clears the store", setup=REPO, code="""
        for i in range(3):
            repo.save({"summary": "s", "tags": ["deploy"], "embedding": spare_floats(8)})
        repo._graph_dirty = True
        records = repo._backend.memories
        records[1]["embedding"] = [Trap(lambda: records.clear(), value=1.0), *spare_floats(7)]
        survive(lambda: repo.search("deploy"))
    """),
]


@pytest.mark.parametrize("case", GRAPH_CASES, ids=case_id)
def test_graph(case):
    run_hostile(case)


# A facade over a fresh file, its agent replaced per case.
FACADE = """
import asyncio, tempfile
from korvel.core.korvel import Korvel
from korvel.core.config import MemoryConfig
kv = Korvel(MemoryConfig(memory_file=tempfile.mkdtemp() + "/m.json", background_memory_enabled=False))
class Agent:
    def __init__(self, chat_async):
        self.chat_async = chat_async
"""

FACADE_CASES = [
    hostile("facade coroutine: a StopIteration out of a step is a RuntimeError", setup=FACADE, code="""
        def stops(message, context=None):
            raise StopIteration("out of a step")
        kv._agent = Agent(stops)
        error = survive(lambda: asyncio.run(kv.chat_async("hi")))
        assert isinstance(error, RuntimeError) and str(error) == "coroutine raised StopIteration", repr(error)
        assert isinstance(error.__cause__, StopIteration)
    """),
    hostile("facade coroutine: the agent sends into, throws into and closes the running coroutine", setup=FACADE,
            code="""
        errors = []
        def reenters(message, context=None):
            for call in (lambda: pending.send(None), lambda: pending.throw(KeyError()), pending.close):
                errors.append(survive(call))
            raise StopIteration
        kv._agent = Agent(reenters)
        pending = kv.chat_async("hi")
        survive(lambda: pending.send(None))
        assert [(type(e), str(e)) for e in errors] == [(ValueError, "coroutine already executing")] * 3, errors
        error = survive(lambda: pending.send(None))
        assert isinstance(error, RuntimeError) and "already awaited" in str(error), repr(error)
    """),
]


@pytest.mark.parametrize("case", FACADE_CASES, ids=case_id)
def test_facade(case):
    run_hostile(case)


TOOLSERVER_CASES = [
    hostile("tool server: lazily provided names, deleted or restored by a patch, load again", """
        from unittest import mock
        import korvel.toolserver as ts
        for name in ("MemoryRepository", "_PRIVATE_FIELDS", "EmbeddingProviderError", "resolve_google_api_key",
                     "ToolError", "_TENANT_ERROR_BASES", "TenantAccessError"):
            with mock.patch.object(ts, name, "stand-in"):
                assert getattr(ts, name) == "stand-in"
            first = getattr(ts, name)
            delattr(ts, name)
            assert getattr(ts, name) is first, name
        assert isinstance(survive(lambda: ts.NoSuchName), AttributeError)
    """),
    hostile("supersede suggestions: created_at compares at whim", """
        import random
        from korvel.toolserver import supersede_candidates
        class Whim:
            def __gt__(self, other):
                return random.random() < 0.5
            __lt__ = __gt__
        class Repo:
            def list_memories(self, tenant_id=None, limit=None):
                return [{"id": str(i), "entities": ["a", "b"], "created_at": Whim()} for i in range(300)]
        for _ in range(20):
            assert len(supersede_candidates(Repo(), {"id": "new", "entities": ["a", "b"]})) == 3
    """),
    hostile("tool permissions: a granted permission's __eq__ empties the request's claims", """
        import asyncio, os, tempfile
        from mcp import Client
        os.environ.update(MEMORY_FILE=tempfile.mkdtemp() + "/m.json", ENABLE_EMBEDDINGS="false")
        import korvel.toolserver as ts
        store = ts.build_repository()
        async def call(skip):
            claims = {"source": "kvlauth"}
            claims["permissions"] = [Trap(lambda: claims.clear(), value="none", skip=skip), *spare_floats(30)]
            token = ts._REQUEST_CLAIMS.set(claims)
            try:
                async with Client(ts.create_server(store)) as client:
                    result = await client.call_tool("memory_save", {"summary": "A fact", "tenant_id": "t"})
            finally:
                ts._REQUEST_CLAIMS.reset(token)
            assert result.is_error and "lacks the 'write' permission" in result.content[0].text, result
        for skip in range(3):
            asyncio.run(call(skip))
    """),
    hostile("token validator: cache entries that are not (expiry, claims)", """
        import os
        os.environ.update(KORVEL_MCP_TOKENS="", KORVEL_TOKENS_FILE="/nonexistent/tokens.json",
                          KORVEL_TOKEN_INTROSPECTION_URL="http://issuer", KORVEL_TOKEN_INTROSPECTION_SECRET="s")
        import korvel.toolserver as ts
        ts._introspect_remote = lambda url, secret, token: {"active": True, "subject": token}
        validate = ts.build_token_validator()
        cache = validate._introspection_cache
        cache.update({"text": "not a tuple", "empty": (), "worded": ("soon", None), "huge": (10**400, None)})
        for token in ("text", "empty", "worded", "huge", "fresh"):
            assert survive(lambda: validate._introspect(token))["subject"] == token
        assert sorted(cache) == ["empty", "fresh", "huge", "text", "worded"]
    """),
]


@pytest.mark.parametrize("case", TOOLSERVER_CASES, ids=case_id)
def test_toolserver(case):
    run_hostile(case)
