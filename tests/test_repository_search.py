"""MemoryRepository.search and search_paginated: argument checks, scoping,
validity at an instant, the allow-list handed to the methods, dispatch,
diversity gating and paging; and the graph kept in step with the store."""

import logging
import sys
from datetime import datetime, timedelta

import pytest

from repository_search_fakes import FakeGenerator, FakeGraph, ids, make_repo, rec, repo_mod  # noqa: F401 (fixture)

from korvel.memory.repository import MemoryRepository

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


class Recorder:
    """Stands in for one retrieval method and records how search called it."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result if result is not None else []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.fixture
def store(make_repo):
    past = (datetime.now() - timedelta(days=1)).isoformat()
    records = [
        rec("t1-live", tenant_id="t1", tags=["alpha"], embedding=[1.0, 0.0]),
        rec("t1-old", tenant_id="t1", tags=["alpha"], embedding=[1.0, 0.1], valid_from="2020-01-01T00:00:00",
            valid_until=past, superseded_by="t1-live"),
        rec("t2-live", tenant_id="t2", tags=["alpha"], embedding=[0.9, 0.1]),
    ]
    return make_repo(records, vectors={"alpha": [1.0, 0.0]})


@pytest.mark.parametrize("kwargs, name, expected", [
    ({"query": 1}, "query", "str"),
    ({"method": b"graph"}, "method", "str"),
    ({"limit": "5"}, "limit", "int"),
    ({"threshold": "0.5"}, "threshold", "float"),
    ({"tenant_id": 3}, "tenant_id", "str"),
])
def test_argument_types_are_checked_before_anything_runs(store, kwargs, name, expected):
    args = {"query": "alpha", **kwargs}
    with pytest.raises(TypeError) as err:
        store.search(**args)
    assert str(err.value) == TYPE_ERROR.format(name, expected, type(kwargs[name]).__name__)


def test_as_of_must_be_text_or_datetime(store):
    with pytest.raises(TypeError, match=r"^as_of must be an ISO string or datetime, got <class 'int'>$"):
        store.search("alpha", as_of=20240101)
    with pytest.raises(ValueError):
        store.search("alpha", as_of="not a date")


@pytest.mark.parametrize("limit", [-1, -3.7])
def test_negative_limit_is_refused_before_the_backend(store, limit):
    store._graph_search = Recorder()
    with pytest.raises(ValueError, match="limit"):
        store.search("alpha", limit=limit)
    assert store._graph_search.calls == [] and store._backend.vector_calls == []


def test_vector_method_without_provider_is_refused_even_on_an_empty_store(make_repo):
    repo = make_repo([])
    with pytest.raises(ValueError) as err:
        repo.search("x", method="embedding")
    assert str(err.value).startswith("search method 'embedding' requires embeddings, but this repository has no "
                                     "embedding provider (enable_embeddings=False).")
    assert repo.search("x", method="Embedding") == []  # other spellings run the graph method


@pytest.mark.parametrize("method, target", [
    ("embedding", "_embedding_search"), ("tags", "_tag_search"), ("entities", "_entity_search"),
    ("hybrid", "_hybrid_search"), ("graph", "_graph_search"), ("anything", "_graph_search"),
])
def test_dispatch_and_defaults_for_zero_limit_and_threshold(store, method, target):
    recorder = Recorder()
    setattr(store, target, recorder)
    assert store.search("alpha", method=method, limit=0, threshold=0.0) == []
    (args, kwargs), = recorder.calls
    assert args == ("alpha", 0.3, 5)  # memory_limit and the repository threshold
    assert "allowed_ids" in kwargs
    if method == "embedding":
        assert kwargs["strict"] is True
    if target in ("_tag_search", "_entity_search", "_hybrid_search"):
        assert ids(({"memoria": r} for r in kwargs["memories"])) == ["t1-live", "t2-live"]


def test_empty_store_or_scope_returns_without_calling_a_method(store, make_repo):
    store._graph_search = Recorder()
    assert store.search("alpha", tenant_id="nobody") == []
    assert store.search("alpha", tenant_id="") == []  # an empty tenant is a scope of its own
    assert store._backend.scope_calls[-1] == (None, None, "")
    assert make_repo([]).search("alpha") == []
    assert store._graph_search.calls == []


@pytest.mark.parametrize("scope, expected_allowed, expected_method", [
    ({}, {"t1-live", "t2-live"}, "embedding"),            # one record expired: allow-list of the valid ones
    ({"tenant_id": "t2"}, {"t2-live"}, "embedding"),
])
def test_allow_list_from_scope_and_validity(store, scope, expected_allowed, expected_method):
    hits = store.search("alpha", method="embedding", threshold=0.1, **scope)
    assert store._backend.vector_calls[-1]["allowed_ids"] == expected_allowed
    assert set(ids(hits)) == expected_allowed
    assert all(h["method"] == expected_method for h in hits)


def test_unscoped_search_over_valid_records_passes_no_allow_list(make_repo):
    repo = make_repo([rec("a", embedding=[1.0, 0.0]), rec("b", embedding=[0.0, 1.0])], vectors={"q": [1.0, 0.0]})
    hits = repo.search("q", method="embedding")
    assert repo._backend.vector_calls[-1]["allowed_ids"] is None
    assert [h["method"] for h in hits] == ["embedding_faiss"]


@pytest.mark.parametrize("as_of, expected", [
    (None, ["t1-live"]),
    ("2021-06-01T12:00:00", ["t1-old"]),  # inside the old record's window; t1-live was created later
    (datetime(2021, 6, 1, 12), ["t1-old"]),
])
def test_superseded_record_is_found_only_inside_its_window(make_repo, as_of, expected):
    past = (datetime.now() - timedelta(days=1)).isoformat()
    repo = make_repo([
        rec("t1-old", tags=["alpha"], created_at="2020-01-01T00:00:00", valid_until=past),
        rec("t1-live", tags=["alpha"], created_at="2023-01-01T00:00:00"),
    ])
    assert ids(repo.search("alpha", method="tags", tenant_id=None, as_of=as_of)) == expected


def test_nothing_valid_still_runs_the_method_with_empty_lists(store):
    recorder = Recorder()
    store._tag_search = recorder
    store.search("alpha", method="tags", as_of="2000-01-01T00:00:00")
    (_, kwargs), = recorder.calls
    assert kwargs["allowed_ids"] == set() and kwargs["memories"] == []


class TestDiversityGate:
    def test_without_vectors_warns_once_and_keeps_relevance_order(self, make_repo, caplog, monkeypatch):
        monkeypatch.setattr(repo_mod, "_MMR_NO_EMBED_WARNED", False)
        repo = make_repo([rec(f"r{i}", tags=["alpha"] * (i % 2 + 1)) for i in range(6)])
        recorder = Recorder([{"memoria": {"id": "x"}, "similaridade": 1.0}])
        repo._tag_search = recorder
        with caplog.at_level(logging.WARNING, logger="korvel.memory.repository"):
            repo.search("alpha", method="tags", limit=2, diversity=0.5)
            repo.search("alpha", method="tags", limit=2, diversity=0.5)
        assert [r.getMessage() for r in caplog.records] == [
            "search(diversity>0) has no embeddings to measure redundancy; keeping relevance order and skipping "
            "the enlarged candidate pool. Configure an embedding provider or ignore diversity on this store."]
        assert [call[0][2] for call in recorder.calls] == [2, 2]

    @pytest.mark.parametrize("limit, diversity, fetched", [(2, 0.5, 20), (7, 0.5, 28), (3, -1.0, 3),
                                                          (3, float("nan"), 3)])
    def test_candidate_pool(self, store, limit, diversity, fetched):
        recorder = Recorder()
        store._tag_search = recorder
        store.search("alpha", method="tags", limit=limit, diversity=diversity)
        assert recorder.calls[0][0][2] == fetched

    def test_reranked_result_is_cut_to_limit(self, make_repo):
        repo = make_repo([rec(f"r{i}", tags=["alpha"], embedding=[1.0, i / 10]) for i in range(8)])
        hits = repo.search("alpha", method="tags", limit=3, diversity=0.5)
        assert len(hits) == 3 and hits[0]["memoria"]["id"] == "r0"


class TestPaging:
    @pytest.fixture
    def repo(self, make_repo):
        # Scores 1.0 for a0..a4 (record order), then 0.5 for b0..b1.
        records = [rec(f"a{i}", tags=["alpha", "beta"]) for i in range(5)]
        records += [rec(f"b{i}", tags=["alpha"]) for i in range(2)]
        return make_repo(records)

    @pytest.mark.parametrize("page, page_size, expected_page, expected_ids, total_pages", [
        (1, 3, 1, ["a0", "a1", "a2"], 3),
        (3, 3, 3, ["b1"], 3),
        (9, 3, 3, ["b1"], 3),
        (0, 3, 1, ["a0", "a1", "a2"], 3),
        (-2, 10, 1, ["a0", "a1", "a2", "a3", "a4", "b0", "b1"], 1),
        (2.9, 4, 2, ["a4", "b0", "b1"], 2),
    ])
    def test_pages(self, repo, page, page_size, expected_page, expected_ids, total_pages):
        out = repo.search_paginated("alpha beta", page=page, page_size=page_size, method="tags")
        assert list(out) == ["results", "page", "page_size", "total", "total_pages"]
        assert ids(out["results"]) == expected_ids
        assert (out["page"], out["total"], out["total_pages"]) == (expected_page, 7, total_pages)

    def test_no_hits(self, repo):
        out = repo.search_paginated("nothing", page=4, method="tags")
        assert out == {"results": [], "page": 1, "page_size": 10, "total": 0, "total_pages": 1}

    @pytest.mark.parametrize("page_size", [0, -1])
    def test_page_size_below_one_is_refused_before_searching(self, repo, page_size):
        repo.search = Recorder()
        with pytest.raises(ValueError, match="page_size"):
            repo.search_paginated("alpha", page_size=page_size)
        assert repo.search.calls == []


class TestGraphFollowsTheStore:
    """Another process (or another repository over the same store) writes and
    deletes records; the graph method must see the store as search read it."""

    @pytest.fixture
    def repo(self, make_repo):
        return make_repo([rec("a", tags=["alpha"]), rec("b", tags=["alpha"])])

    def test_record_written_elsewhere_is_found(self, repo):
        assert ids(repo.search("alpha")) == ["a", "b"]
        repo._backend.records.append(rec("c", tags=["alpha"]))
        assert ids(repo.search("alpha")) == ["a", "b", "c"]

    def test_record_deleted_elsewhere_is_gone(self, repo):
        assert ids(repo.search("alpha")) == ["a", "b"]
        del repo._backend.records[0]
        assert ids(repo.search("alpha")) == ["b"]

    def test_no_rebuild_while_graph_matches_store(self, repo):
        repo._backend.records.append(rec("a", tags=["alpha"]))  # a repeated id is not a change
        repo.search("alpha")
        repo.search("alpha", tenant_id=None, user_id=None)
        assert isinstance(repo._conceptgraph, FakeGraph) and repo._conceptgraph.builds == 1


@pytest.mark.parametrize("limit", [sys.maxsize, 2**63, 10**30])
@pytest.mark.parametrize("method, scope, diversity, hit_method", [
    ("embedding", {}, 0.0, "embedding_faiss"),         # the vector index
    ("embedding", {"tenant_id": "t"}, 0.0, "embedding"),  # the exact scan
    ("embedding", {}, 0.5, "embedding_faiss"),         # the diversity pool of four times the limit
    ("hybrid", {}, 0.0, "embedding_faiss"),           # without identifiers: the embedding search
    ("tags", {}, 0.5, "tags"),
    ("graph", {}, 0.0, "graph"),
])
def test_any_integer_limit_returns_every_hit(tmp_path, monkeypatch, limit, method, scope, diversity, hit_method):
    monkeypatch.setenv("KORVEL_EMBEDDING_PROVIDER", "lexical")
    writer = MemoryRepository(memory_file=str(tmp_path / "m.json"), embedding_dim=2)
    assert writer.save_batch([{"id": f"r{i}", "summary": "alpha", "tags": ["alpha"], "tenant_id": "t",
                               "embedding": [1.0, 0.1 * i]} for i in range(6)]) == 6
    repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), embedding_dim=2)  # builds the index
    repo.embedding_generator = FakeGenerator({"alpha": [1.0, 0.0]})
    hits = repo.search("alpha", method=method, limit=limit, threshold=0.01, diversity=diversity, **scope)
    assert sorted(ids(hits)) == [f"r{i}" for i in range(6)]
    assert {h["method"] for h in hits} == {hit_method}
