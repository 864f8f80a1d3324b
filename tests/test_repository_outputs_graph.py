"""The subgraph cache (what rebuilds, what reuses, eviction, slim nodes),
statistics over the main graph or cached subgraphs, and the graph export."""

import copy
import hashlib
from datetime import datetime, timedelta

import pytest

from korvel.memory.repository import MemoryRepository, _graph_fingerprint
from repository_outputs_fakes import ListBackend

PAST = (datetime.now() - timedelta(days=1)).isoformat()
FUTURE = (datetime.now() + timedelta(days=1)).isoformat()


def record(i, tenant="t1", **extra):
    rec = {
        "id": f"m{i}",
        "summary": f"memory {i} about deploys",
        "tags": ["deploy", f"tag{i}"],
        "entities": ["ci"],
        "key_points": [f"point {i}"],
        "embedding": [1.0, float(i)],
        "tenant_id": tenant,
        "created_at": "2026-01-01T00:00:00",
        "source": {"origin": "api", "author": "ann", "session_id": "s"},
        "conversation": [{"role": "assistant", "content": "hi"}],
    }
    rec.update(extra)
    return rec


@pytest.fixture
def make_repo(tmp_path):
    def make(records=()):
        return MemoryRepository(
            memory_file=str(tmp_path / "m.json"), enable_embeddings=False, backend=ListBackend(records)
        )

    return make


def set_source(key, value):
    def change(records):
        records[0]["source"] = dict(records[0]["source"], **{key: value})

    return change


def set_key(key, value):
    def change(records):
        records[0][key] = value

    return change


@pytest.mark.parametrize(
    "change, rebuilds",
    [
        (set_key("summary", "other"), True),
        (set_key("tags", ["deploy"]), True),
        (set_key("entities", []), True),
        (set_key("key_points", ["point X"]), True),
        (set_key("valid_from", PAST), True),
        (set_key("valid_until", FUTURE), True),
        (set_key("superseded_by", "m9"), True),
        (set_source("author", "bob"), True),
        (set_source("origin", "grok"), True),
        (set_key("embedding", []), True),
        (lambda records: records.reverse(), True),
        (set_key("created_at", "2027-01-01T00:00:00"), False),
        (set_key("conversation", []), False),
        (set_key("embedding_identifier", [0.5]), False),
        (set_key("embedding", [9.0, 9.0]), False),
        (set_key("tenant_id", "t2"), False),
        (set_key("identifiers", ["V1"]), False),
        (set_source("session_id", "other"), False),
    ],
)
def test_cache_key_table(make_repo, change, rebuilds):
    repo = make_repo()
    records = [record(1), record(2)]
    first = repo._cached_subgraph(records)
    change(records)
    second = repo._cached_subgraph(records)
    assert (second is not first) == rebuilds
    assert len(repo._subgraph_cache) == (2 if rebuilds else 1)


def test_equal_records_share_one_graph(make_repo):
    repo = make_repo()
    graph = repo._cached_subgraph([record(1), record(2)])
    assert repo._cached_subgraph(copy.deepcopy([record(1), record(2)])) is graph


def test_fingerprint_of_nothing_is_the_digest_of_empty_input(make_repo):
    repo = make_repo()
    assert _graph_fingerprint([]) == hashlib.sha1(b"").hexdigest()
    graph = repo._cached_subgraph([])
    assert len(graph.nodes) == 0 and list(repo._subgraph_cache.values()) == [graph]


@pytest.mark.parametrize("values", [(None, "None"), ("1", 1), (1, 1.0), ([["a"]], ["a"]), (True, 1), ("a,b", ["a", "b"])])
def test_fingerprint_tells_kinds_apart(values):
    a, b = values
    assert _graph_fingerprint([{"summary": a}]) != _graph_fingerprint([{"summary": b}])


@pytest.mark.parametrize("method", ["_cached_subgraph", "_build_subgraph"])
def test_record_list_must_be_a_list(make_repo, method):
    with pytest.raises(TypeError, match=r"Argument 'memories' has incorrect type \(expected list, got tuple\)"):
        getattr(make_repo(), method)(())
    with pytest.raises(TypeError, match="expected list"):
        _graph_fingerprint(())


def test_least_recently_used_graph_is_evicted(make_repo):
    repo = make_repo()
    scopes = [[record(i)] for i in range(9)]
    graphs = [repo._cached_subgraph(scope) for scope in scopes[:8]]
    assert repo._cached_subgraph(scopes[0]) is graphs[0]  # refreshed
    repo._cached_subgraph(scopes[8])
    assert len(repo._subgraph_cache) == 8
    assert repo._cached_subgraph(scopes[0]) is graphs[0]
    assert repo._cached_subgraph(scopes[1]) is not graphs[1]


def test_cached_nodes_are_slimmed(make_repo):
    repo = make_repo()
    records = [record(1, valid_until=FUTURE, superseded_by="m2"), record(2, source=None)]
    graph = repo._cached_subgraph(records)
    slim = {node_id: node.memoria for node_id, node in graph.nodes.items()}
    assert slim == {
        "m1": {"superseded_by": "m2", "valid_until": FUTURE, "source": {"author": "ann", "origin": "api"}},
        "m2": {"superseded_by": None, "valid_until": None, "source": {"author": None, "origin": None}},
    }
    assert all(list(m) == ["superseded_by", "valid_until", "source"] for m in slim.values())
    assert all(node.embedding == [] for node in graph.nodes.values())
    assert records[0]["embedding"] == [1.0, 1.0]  # the stored records are untouched
    assert repo._build_subgraph(records).nodes["m1"].memoria is records[0]


def test_stats_of_an_empty_store(make_repo):
    stats = make_repo().get_stats()
    assert list(stats) == [
        "total_memories", "live_memories", "superseded", "with_valid_from", "with_valid_until",
        "graph_stats", "memory_file", "storage_format", "output_format", "toon_available",
    ]
    assert [stats[k] for k in list(stats)[:5]] == [0, 0, 0, 0, 0]
    assert stats["graph_stats"]["total_nodes"] == 0


def test_unscoped_stats_of_live_records_read_the_main_graph(make_repo):
    repo = make_repo([record(1), record(2, tenant="t2")])
    stats = repo.get_stats()
    assert (stats["total_memories"], stats["live_memories"], stats["graph_stats"]["total_nodes"]) == (2, 2, 2)
    assert len(repo._subgraph_cache) == 0


def test_stats_leave_ended_records_out_of_the_graph_unless_asked(make_repo):
    repo = make_repo([record(1), record(2, valid_until=PAST, superseded_by="m1"), record(3, valid_until=FUTURE)])
    stats = repo.get_stats()
    assert [stats[k] for k in ("total_memories", "live_memories", "superseded", "with_valid_until")] == [3, 2, 1, 2]
    assert stats["graph_stats"]["total_nodes"] == 2
    assert len(repo._subgraph_cache) == 1
    full = repo.get_stats(include_superseded=1)
    assert full["graph_stats"]["total_nodes"] == 3
    assert len(repo._subgraph_cache) == 1  # measured on the main graph


@pytest.mark.parametrize("scope", [{"tenant_id": ""}, {"tenant_id": "t1"}, {"user_id": "u"}])
def test_scoped_stats_always_use_a_cached_subgraph(make_repo, scope):
    repo = make_repo([record(1, user_id="u"), record(2, tenant="t2")])
    first = repo.get_stats(**scope)
    graph = next(iter(repo._subgraph_cache.values()))
    second = repo.get_stats(**scope)
    assert first == second
    assert list(repo._subgraph_cache.values()) == [graph]
    assert first["graph_stats"]["total_nodes"] == first["total_memories"]


def test_stats_count_keys_only_when_carried(make_repo):
    repo = make_repo([record(1, valid_from=PAST), record(2, valid_from="", superseded_by="")])
    stats = repo.get_stats(tenant_id="t1")
    assert (stats["with_valid_from"], stats["superseded"], stats["with_valid_until"]) == (1, 0, 0)


@pytest.mark.parametrize("scope", ["user_id", "session_id", "tenant_id"])
def test_stats_scope_must_be_text(make_repo, scope):
    with pytest.raises(TypeError, match=rf"Argument '{scope}' has incorrect type \(expected str, got int\)"):
        make_repo().get_stats(**{scope: 1})


def test_graph_export_covers_one_tenant_valid_now(make_repo):
    repo = make_repo([record(1), record(2, valid_until=PAST), record(3, tenant="t2")])
    ids = lambda export: sorted(node["id"] for node in export["nodes"])  # noqa: E731
    assert ids(repo.export_graph("t1")) == ["m1"]
    assert ids(repo.export_graph("t1", include_superseded=True)) == ["m1", "m2"]
    assert ids(repo.export_graph(None)) == ["m1", "m3"]
    export = repo.export_graph("t1", 0, True)
    assert (len(export["nodes"]), export["total_nodes"], export["truncated"]) == (1, 2, True)
    cached = len(repo._subgraph_cache)
    repo.export_graph("t1")
    assert len(repo._subgraph_cache) == cached


class SpyGraph:
    def to_dict(self, **kwargs):
        self.kwargs = kwargs
        return {"nodes": [], "edges": []}


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0, False, -1), {"max_nodes": 1, "max_edges_per_node": 0}),
        ((5000, False, 3.9), {"max_nodes": 1000, "max_edges_per_node": 3}),
        ((True, False, 10**30), {"max_nodes": 1, "max_edges_per_node": 10**30}),
        ((-(10**30), False, 0), {"max_nodes": 1, "max_edges_per_node": 0}),
    ],
)
def test_graph_export_clamps(make_repo, args, expected):
    repo = make_repo()
    spy = SpyGraph()
    repo._cached_subgraph = lambda memories: spy
    repo.export_graph("t1", *args)
    assert spy.kwargs == expected


def test_graph_export_arguments(make_repo):
    repo = make_repo()
    with pytest.raises(TypeError):
        repo.export_graph()
    with pytest.raises(TypeError, match=r"Argument 'max_nodes' has incorrect type \(expected int, got NoneType\)"):
        repo.export_graph("t1", None)
    with pytest.raises(TypeError, match=r"Argument 'tenant_id' has incorrect type \(expected str, got bytes\)"):
        repo.export_graph(b"t1")


def test_subgraphs_are_used_outside_the_repository_lock_and_under_their_own(make_repo):
    repo = make_repo([record(1)])
    observed = []

    class LockCheckingGraph:
        def get_stats(self):
            observed.append(("measure", repo._subgraph_build_lock._is_owned()))
            return {}

        def to_dict(self, **kwargs):
            observed.append(("export", repo._subgraph_build_lock._is_owned()))
            return {}

    def cached_subgraph(memories):
        observed.append(("lookup", repo._lock._is_owned()))
        return LockCheckingGraph()

    repo._cached_subgraph = cached_subgraph
    repo.get_stats(tenant_id="t1")
    repo.export_graph("t1")
    assert observed == [("lookup", False), ("measure", True), ("lookup", False), ("export", True)]
    assert not repo._subgraph_build_lock._is_owned() and not repo._lock._is_owned()
