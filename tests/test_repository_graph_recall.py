"""Graph recall without the graph: while the main graph is not built, the
graph method answers from the records and must give exactly the hits that
searching the built graph gives, hit for hit and bit for bit."""

import random
import types
from datetime import datetime, timedelta

import pytest

from repository_search_fakes import make_repo  # noqa: F401 (fixture)
from unit_vectors import near, unit

from korvel.memory.repository import MemoryRepository

WEIGHTS = types.SimpleNamespace(similarity_threshold=0.75, tag_weight=1.0, entity_weight=1.2, key_point_weight=1.1,
                                embedding_weight=2.5, score_concept_weight=0.5, score_density_weight=0.3,
                                score_temporal_weight=0.2)


def generated_store(seed, n=240):
    """Three tenants; a project whose memories all share one entity (a
    clique); shared tags and key points; vectors at and around the edge
    threshold, of mixed widths, zero, empty and missing; every kind of
    creation time; and a second record of an id already seen."""
    rng = random.Random(seed)
    anchors = [unit(rng, 8) for _ in range(3)]
    words = ["deploy", "billing", "release", "Kubernetes", "cache", "api", "backend", "needs review"]
    recent = (datetime.now() - timedelta(days=3)).isoformat()
    records = []
    for i in range(n):
        r = {"id": f"m{i:04d}", "summary": f"memory {i}", "tenant_id": rng.choice(["t1", "t2", "t3"]),
             "created_at": rng.choice(["2025-01-01T00:00:00", "2024-06-01T10:00:00Z", "", recent,
                                       "2999-01-01T00:00:00", "last week"])}
        if i % 3 == 0:
            r["entities"] = ["korvel"]
        if rng.random() < 0.6:
            r["tags"] = rng.sample(words, rng.randint(1, 3))
        if rng.random() < 0.2:
            r["key_points"] = [rng.choice(words[-3:])]
        a = rng.choice(anchors)
        kind = i % 7
        if kind == 0:
            r["embedding"] = near(rng, a, 0.75 + rng.choice([-1e-9, -1e-15, 0.0, 1e-15, 1e-9]))
        elif kind in (1, 2):
            r["embedding"] = near(rng, a, rng.uniform(0.4, 0.95))
        elif kind == 3:
            r["embedding"] = rng.choice([unit(rng, 12), [0.0] * 8, [], None])
        elif kind == 4:
            r["embedding"] = list(a)
        records.append(r)
    records.insert(n // 2, {"id": "m0007", "tags": ["deploy", "api"], "summary": "a second record of m0007"})
    return records, anchors


def query_vectors(rng, anchors):
    return {"deploy korvel": near(rng, anchors[0], 0.5), "the of and": near(rng, anchors[1], 0.5 + 1e-12),
            "nothing matches here": [0.0, 1.0], "cache": anchors[2],
            " ".join(f"word{i}" for i in range(400)) + " billing release": near(rng, anchors[1], 0.7)}


def hit_view(hits):
    return [(h["memoria"].get("id"), h["memoria"].get("summary"), h["similaridade"], h.get("concept_matches"),
             h.get("graph_density"), h.get("temporal_decay"), h["method"]) for h in hits]


@pytest.mark.parametrize("seed", range(3))
def test_graph_free_search_equals_searching_the_built_graph(make_repo, seed):
    records, anchors = generated_store(seed)
    vectors = query_vectors(random.Random(seed + 100), anchors)
    free = make_repo(records, vectors=vectors, real_graph=True, graph_weights=WEIGHTS)
    built = make_repo(records, vectors=vectors, real_graph=True, graph_weights=WEIGHTS)
    built.conceptgraph  # noqa: B018 (builds it)
    tenant_ids = {r["id"] for r in records if r.get("tenant_id") == "t2"}
    compared = 0
    for query in vectors:
        for threshold in (0.0, 0.55, 3.0):
            for limit in (0, 1, 3, 10, -2, 10**6):
                for allowed in (None, tenant_ids, set()):
                    a = free._graph_search(query, threshold, limit, allowed_ids=allowed)
                    b = built._graph_search(query, threshold, limit, allowed_ids=allowed)
                    assert hit_view(a) == hit_view(b), (query, threshold, limit, allowed)
                    assert all(x["memoria"] is y["memoria"] for x, y in zip(a, b) if x["method"] == "graph")
                    compared += bool(a)
    assert compared > 100
    assert free._graph_dirty is True and free._conceptgraph.nodes == {}


def test_graph_free_search_raises_what_the_build_raises(make_repo):
    broken = [{"id": "a", "tags": ["x"]}, {"tags": ["x"]}]
    with pytest.raises(KeyError, match="'id'"):
        make_repo(broken, real_graph=True)._graph_search("x", 0.0, 5)
    bad_vector = [{"id": "a", "tags": ["x"]}, {"id": "b", "tags": ["x"], "embedding": [10**400]}]
    with pytest.raises(OverflowError):
        make_repo(bad_vector, real_graph=True)._graph_search("x", 0.0, 5)


def test_large_project_saved_searched_and_extended(tmp_path):
    """A clique of a few thousand memories: recall before any build, after the
    build, and after saves into the built graph, all alike."""
    rng = random.Random(4)
    path = str(tmp_path / "memories.json")
    repo = MemoryRepository(memory_file=path, enable_embeddings=False, graph_weights=WEIGHTS)
    records = [{"summary": f"session {i}", "entities": ["korvel"], "tags": rng.sample(["deploy", "api", "ui"], 1),
                "created_at": f"2025-0{1 + i % 9}-01T00:00:00", "embedding": unit(rng, 16)} for i in range(2500)]
    assert repo.save_batch(records) == 2500

    fresh = MemoryRepository(memory_file=path, enable_embeddings=False, graph_weights=WEIGHTS)
    before = fresh.search("deploy korvel", limit=5)
    assert fresh._graph_dirty is True
    assert len(fresh.conceptgraph.nodes) == 2500 and fresh.get_stats()["graph_stats"]["total_edges"] == 2500 * 2499 // 2
    assert hit_view(fresh.search("deploy korvel", limit=5)) == hit_view(before) and len(before) == 5

    extra = [{"summary": f"late {i}", "entities": ["korvel"], "tags": ["deploy"], "embedding": unit(rng, 16)}
             for i in range(3)]
    for record in extra:
        assert fresh.save(record)
    assert fresh._graph_dirty is False
    other = MemoryRepository(memory_file=path, enable_embeddings=False, graph_weights=WEIGHTS)
    assert hit_view(other.search("deploy korvel", limit=8)) == hit_view(fresh.search("deploy korvel", limit=8))


def test_a_long_lived_repository_that_never_builds_the_graph_follows_every_change(tmp_path):
    """What graph recall keeps between searches goes with every change to
    the store, its own or made through the backend it shares: each answer is
    a fresh repository's answer over the same file."""
    path = str(tmp_path / "memories.json")
    records, _ = generated_store(5, n=60)
    MemoryRepository(memory_file=path, enable_embeddings=False).save_batch(records)
    repo = MemoryRepository(memory_file=path, enable_embeddings=False, graph_weights=WEIGHTS)
    twin = MemoryRepository(backend=repo._backend, enable_embeddings=False)

    def other_process_saves():
        MemoryRepository(memory_file=path, enable_embeddings=False).save(
            {"id": "theirs", "tags": ["deploy", "cache"], "entities": ["korvel"]})

    def changed_in_place_and_saved_again():
        stored = repo._backend.get("m0003")
        stored["tags"] = ["deploy", "billing", "cache", "api"]
        repo.save(stored)

    steps = [("searched again", lambda: None),
             ("saved", lambda: repo.save({"id": "new", "tags": ["deploy", "api"], "entities": ["korvel"]})),
             ("changed in place and saved again", changed_in_place_and_saved_again),
             ("deleted", lambda: repo.delete_memories(lambda r: r["id"] in ("m0000", "m0006"), dry_run=False)),
             ("superseded", lambda: repo.supersede("m0009", "new")),
             ("saved by another process", other_process_saves),
             ("patched in place through the shared backend, as a session hook does",
              lambda: repo._backend.update("m0004", {"tags": ["billing", "invoice"], "entities": ["stripe"]})),
             ("patched again to the same number of records",
              lambda: repo._backend.update("m0004", {"tags": ["deploy", "cache"], "entities": ["korvel"]})),
             ("saved by another repository over the same backend",
              lambda: twin.save({"id": "twin", "tags": ["cache", "api"], "entities": ["korvel"]})),
             ("superseded by another repository over the same backend", lambda: twin.supersede("m0011", "twin")),
             ("deleted by another repository over the same backend",
              lambda: twin.delete_memories(lambda r: r["id"] == "m0012", dry_run=False)),
             ("cleared", lambda: repo.clear(tenant_id="t1"))]
    for step, change in steps:
        change()
        fresh = MemoryRepository(memory_file=path, enable_embeddings=False, graph_weights=WEIGHTS)
        for query in ("deploy korvel", "cache api billing"):
            assert hit_view(repo.search(query, limit=10, threshold=0.0)) == \
                hit_view(fresh.search(query, limit=10, threshold=0.0)), step
        assert repo._graph_dirty is True


@pytest.mark.parametrize("built", [False, True])
def test_long_query_counts_each_shared_term_once(make_repo, built):
    record = {"id": "a", "tags": ["deploy", "api"], "entities": ["Deploy", "billing"], "key_points": ["api"],
              "created_at": ""}
    query = " ".join(f"filler{i}" for i in range(20000)) + " deploy api billing"
    repo = make_repo([record, {"id": "b", "tags": ["other"]}], real_graph=True, graph_weights=WEIGHTS)
    if built:
        repo.conceptgraph  # noqa: B018 (builds it)
    hit, = repo._graph_search(query, 0.0, 5)
    assert hit["memoria"] is record and hit["concept_matches"] == 3
    assert hit["similaridade"] == 0.5 * (3 / 20003) + 0.3 * 0.0 + 0.2 * 1.0


@pytest.mark.parametrize("store", ["file", "postgres"])
def test_a_repository_with_the_graph_built_follows_changes_made_through_a_shared_backend(tmp_path, request, store):
    """The built main graph learns only its own repository's writes; a change
    made through the backend it shares by anyone else leaves it behind, and
    search and statistics then answer as a fresh repository over the backend."""
    if store == "file":
        from korvel.memory.backends import FileStorageBackend
        backend = FileStorageBackend(str(tmp_path / "memories.json"), enable_embeddings=False)
    else:
        from korvel.memory.backends.sqlstore import PostgresVectorBackend
        backend = PostgresVectorBackend(request.getfixturevalue("postgres").dsn, embedding_dim=8,
                                        table=request.getfixturevalue("pg_table"), reset=True)
    records, _ = generated_store(7, n=40)
    records = [dict(r, embedding=[]) for r in records]  # the table's vectors have one width
    repo = MemoryRepository(backend=backend, enable_embeddings=False, graph_weights=WEIGHTS)
    repo.save_batch(records)
    twin = MemoryRepository(backend=backend, enable_embeddings=False)
    steps = [("patched in place through the backend, as a session hook does",
              lambda: backend.update("m0004", {"tags": ["billing", "invoice"], "entities": ["stripe"]})),
             ("patched by another repository's supersede", lambda: twin.supersede("m0005", "m0006")),
             ("saved by another repository", lambda: twin.save({"id": "twin", "tags": ["cache", "api"],
                                                                "entities": ["korvel"]})),
             ("deleted by another repository", lambda: twin.delete_memories(lambda r: r["id"] == "m0012",
                                                                             dry_run=False)),
             ("cleared in part by another repository", lambda: twin.clear(tenant_id="t2")),
             ("saved by this repository", lambda: repo.save({"id": "own", "tags": ["deploy"]})),
             ("cleared by another repository", lambda: twin.clear())]
    for step, change in steps:
        repo.conceptgraph  # noqa: B018 (built and current)
        assert repo._graph_dirty is False, step
        change()
        fresh = MemoryRepository(backend=backend, enable_embeddings=False, graph_weights=WEIGHTS)
        for query in ("deploy korvel", "cache api billing", "invoice stripe"):
            assert hit_view(repo.search(query, limit=10, threshold=0.0)) == \
                hit_view(fresh.search(query, limit=10, threshold=0.0)), step
        assert repo.get_stats()["graph_stats"] == fresh.get_stats()["graph_stats"], step
