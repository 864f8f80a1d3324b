"""Small fakes for the repository's retrieval tests: a storage backend with the
method set search relies on, a concept graph whose node measures the test
sets, and an embedding generator that answers from a table.
"""

import types

import pytest

from korvel.memory import repository as repo_mod
from korvel.memory.backends.base import match_tenant
from korvel.memory.repository import MemoryRepository
from korvel.utils.embeddings import cosine_similarity
from korvel.utils.text import normalize_items


class FakeBackend:
    """Keeps the very mappings; answers vector searches by an exact scan, or
    as "embedding_faiss" when no allow-list restricts it, like the file store."""

    def __init__(self, records=()):
        self.records = list(records)
        self.vector_calls = []
        self.scope_calls = []

    def all_records(self, *, user_id=None, session_id=None, tenant_id=None):
        if user_id is None and session_id is None and tenant_id is None:
            return self.records
        self.scope_calls.append((user_id, session_id, tenant_id))
        return [r for r in self.records if match_tenant(r, user_id, session_id, tenant_id)]

    def stats(self, *, user_id=None, session_id=None, tenant_id=None):
        return {"count": len([r for r in self.records if match_tenant(r, user_id, session_id, tenant_id)])}

    def vector_search(self, query_embedding, *, top_k=5, threshold=0.0, allowed_ids=None, **scope):
        self.vector_calls.append({"top_k": top_k, "threshold": threshold, "allowed_ids": allowed_ids})
        method = "embedding" if allowed_ids is not None else "embedding_faiss"
        hits = []
        for r in self.records:
            if allowed_ids is not None and r.get("id") not in allowed_ids:
                continue
            if not r.get("embedding"):
                continue
            score = cosine_similarity(query_embedding, r["embedding"])
            if score >= threshold:
                hits.append({**r, "score": score, "method": method})
        hits.sort(key=lambda h: h["score"], reverse=True)
        return hits[:top_k]


class FakeNode:
    def __init__(self, record, density):
        self.session_id = record["id"]
        self.memoria = record
        self.tags = normalize_items(record.get("tags", []))
        self.entities = normalize_items(record.get("entities", []))
        self.key_points = normalize_items(record.get("key_points", []))
        self.embedding = record.get("embedding") or []
        self.density = density
        self.neighbors = {}


class FakeGraph:
    """Nodes built from records; densities come from `densities` (id -> value)."""

    densities = {}

    def __init__(self, **weights):
        self.nodes = {}
        self.builds = 0

    def clear(self):
        self.nodes.clear()

    def add_conversation(self, record):
        self.nodes.setdefault(record["id"], FakeNode(record, self.densities.get(record["id"], 0.0)))
        return self.nodes[record["id"]]

    def add_conversations(self, memorias):
        self.builds += 1
        return [self.add_conversation(r) for r in memorias]

    def calculate_densities(self):
        pass

    calculate_centralities = calculate_densities

    def calculate_densities_for(self, node_ids):
        pass

    calculate_centralities_for = calculate_densities_for


class FakeGenerator:
    """generate() answers from `vectors` (text -> vector), [] for unknown texts."""

    def __init__(self, vectors=None):
        self.vectors = dict(vectors or {})
        self.calls = []

    def generate(self, text, strict=False):
        self.calls.append(text)
        return list(self.vectors.get(text, []))

    def generate_batch(self, texts, strict=False):
        return [self.generate(t, strict) for t in texts]


def weights(concept=1.0, density=0.0, temporal=0.0):
    return types.SimpleNamespace(similarity_threshold=0.75, tag_weight=1.0, entity_weight=1.0,
                                 key_point_weight=1.0, embedding_weight=1.0, score_concept_weight=concept,
                                 score_density_weight=density, score_temporal_weight=temporal)


@pytest.fixture
def make_repo(monkeypatch, tmp_path):
    """make_repo(records, vectors=None, **options): a repository over a FakeBackend.

    With `vectors` it has an embedding provider answering from that table;
    `real_graph` keeps the package's ConceptGraph instead of FakeGraph.
    """
    monkeypatch.setattr(FakeGraph, "densities", {})
    real_graph_type = repo_mod.ConceptGraph

    def build(records=(), vectors=None, graph_weights=None, real_graph=False, **options):
        monkeypatch.setattr(repo_mod, "ConceptGraph", real_graph_type if real_graph else FakeGraph)
        repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False,
                                backend=FakeBackend(records), graph_weights=graph_weights or weights(),
                                **options)
        if vectors is not None:
            repo.enable_embeddings = True
            repo.embedding_generator = FakeGenerator(vectors)
        return repo

    return build


def rec(id_, **fields):
    return {"id": id_, "created_at": "2020-01-01T00:00:00", **fields}


def ids(hits):
    return [h["memoria"]["id"] for h in hits]
