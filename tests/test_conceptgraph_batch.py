"""Batch build and similarity matrix: the batch must give exactly what adding
the records one at a time gives."""

import gc
import math
import random

import pytest

from unit_vectors import near, unit

from korvel.graph.conceptgraph import ConceptGraph, _similarity_matrix
from korvel.utils.embeddings import cosine_similarity

FIELDS = ("shared_tags", "shared_entities", "shared_key_points", "embedding_similarity", "weight")


def edge_table(g):
    return {key: tuple(getattr(edge, f) for f in FIELDS) for key, edge in g.edges.items()}


def generated_records(seed, n=160):
    """Records with overlapping terms and every kind of vector the batch must
    treat like the one-by-one path: near-threshold pairs, mixed widths, zero,
    missing, integer, tiny and huge vectors."""
    rng = random.Random(seed)
    words = [f"topic{i}" for i in range(30)] + ["Carros", "carro", "  ", "?!"]
    anchors = [unit(rng, 8) for _ in range(5)]
    wide = unit(rng, 384)
    records = []
    for i in range(n):
        r = {"id": f"{rng.randrange(10**6):06d}-{i}", "summary": f"memory {i}"}
        if rng.random() < 0.5:
            r["tags"] = rng.sample(words, rng.randint(0, 3))
        if rng.random() < 0.3:
            r["entities"] = rng.sample(words[:8], rng.randint(1, 2))
        if rng.random() < 0.2:
            r["key_points"] = [rng.choice(words[:4])]
        kind = i % 9
        a = rng.choice(anchors)
        if kind in (0, 1):
            r["embedding"] = list(a) if kind == 0 else near(rng, a, 0.75 + rng.choice([-1e-9, -1e-15, 0.0, 1e-15, 1e-9]))
        elif kind == 2:
            r["embedding"] = near(rng, a, rng.uniform(0.6, 0.95))
        elif kind == 3:
            r["embedding"] = [x + rng.gauss(0, 0.6) for x in wide]
        elif kind == 4:
            r["embedding"] = rng.choice([[0.0] * 8, [], None, [rng.randint(-3, 3) for _ in range(8)]])
        elif kind == 5:
            r["embedding"] = [x * rng.choice([1e-170, 1e-90, 1e100, 1e160, 1e200]) for x in a]
        elif kind == 6:
            r["embedding"] = unit(rng, 12)
        records.append(r)  # kind 7, 8: no vector at all
    return records


def incremental(records, **weights):
    g = ConceptGraph(**weights)
    for r in records:
        g.add_conversation(r)
    return g


def assert_same_graph(batch, single):
    assert list(batch.nodes) == list(single.nodes)
    assert batch.total_conversations == single.total_conversations
    assert edge_table(batch) == edge_table(single)
    for node_id, node in batch.nodes.items():
        assert node.neighbors == single.nodes[node_id].neighbors
        for other_id, entry in node.neighbors.items():
            assert batch.nodes[other_id].neighbors[node_id] is entry


def assert_kernel_values(g):
    """Every edge of a fresh graph holds what the cosine service and the weights give."""
    for (a, b), edge in g.edges.items():
        na, nb = g.nodes[a], g.nodes[b]
        sim = cosine_similarity(na.embedding, nb.embedding)
        weight = (len(na.tags & nb.tags) * g.tag_weight + len(na.entities & nb.entities) * g.entity_weight
                  + len(na.key_points & nb.key_points) * g.key_point_weight)
        if sim >= g.similarity_threshold:
            weight += sim * g.embedding_weight
        assert (edge.embedding_similarity, edge.weight) == (sim if sim > 0.0 else 0.0, weight)


def assert_pair_order(g):
    place = {node_id: i for i, node_id in enumerate(g.nodes)}
    pairs = [tuple(sorted((place[a], place[b]))) for a, b in g.edges]
    assert pairs == sorted(pairs)


def sharp_threshold(records):
    """The exact similarity of one near-threshold pair: a threshold that it meets exactly."""
    vectors = [r["embedding"] for r in records if isinstance(r.get("embedding"), list) and len(r["embedding"]) == 8]
    sims = [cosine_similarity(a, b) for a in vectors[:12] for b in vectors[:12] if a is not b]
    return min((s for s in sims if 0.7 < s < 0.8), key=lambda s: abs(s - 0.75))


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("threshold", ["default", "sharp", "just above sharp", -0.5, float("nan")])
def test_batch_equals_one_by_one(seed, threshold):
    records = generated_records(seed)
    if threshold == "default":
        threshold = 0.75
    elif threshold == "sharp":
        threshold = sharp_threshold(records)
    elif threshold == "just above sharp":
        threshold = math.nextafter(sharp_threshold(records), 1.0)
    batch = ConceptGraph(similarity_threshold=threshold)
    nodes = batch.add_conversations(records)
    assert [n.session_id for n in nodes] == [r["id"] for r in records]
    assert_same_graph(batch, incremental(records, similarity_threshold=threshold))
    assert_pair_order(batch)
    assert_kernel_values(batch)


def test_extreme_norms_are_compared_exactly():
    rng = random.Random(9)
    a = unit(rng, 8)
    vectors = [a, near(rng, a, 0.8), near(rng, a, 0.7)]
    vectors += [[x * scale for x in v] for v in vectors for scale in (1e-90, 1e100)]
    records = [{"id": f"r{i}", "embedding": v} for i, v in enumerate(vectors)]
    batch = ConceptGraph()
    batch.add_conversations(records)
    assert_same_graph(batch, incremental(records))
    # three copies of each vector link among themselves (9 edges), and each
    # copy of a with each copy of its 0.8-neighbour (9 more)
    assert len(batch.edges) == 18


def test_sharp_threshold_decides_by_the_kernel_value():
    records = generated_records(1)
    t = sharp_threshold(records)
    at = ConceptGraph(similarity_threshold=t, tag_weight=0, entity_weight=0, key_point_weight=0)
    at.add_conversations(records)
    above = ConceptGraph(similarity_threshold=math.nextafter(t, 1.0), tag_weight=0, entity_weight=0, key_point_weight=0)
    above.add_conversations(records)
    assert t in [e.embedding_similarity for e in at.edges.values()]
    assert t not in [e.embedding_similarity for e in above.edges.values()]


def test_batch_on_a_built_graph_reexamines_old_pairs():
    records = generated_records(3, n=90)
    g = incremental(records[:50])
    g.tag_weight = 2.0
    g.add_conversations(records[50:])
    assert_same_graph(g, incremental(records, tag_weight=2.0))


def test_empty_batch_recomputes_every_pair_and_counts_nodes():
    g = ConceptGraph()
    assert g.add_conversations([]) == [] and g.total_conversations == 0 and g.nodes == {}
    for r in generated_records(4, n=40):
        g._ensure_node(r)
    assert g.total_conversations == 0
    assert g.add_conversations([]) == []
    assert g.total_conversations == 40
    assert_same_graph(g, incremental(generated_records(4, n=40)))


def test_repeated_ids_make_one_node():
    g = ConceptGraph()
    first = {"id": "a", "tags": ["x"]}
    nodes = g.add_conversations([first, {"id": "b", "tags": ["x"]}, {"id": "a", "tags": ["y"]}])
    assert nodes[0] is nodes[2] and nodes[0].memoria is first
    assert g.total_conversations == 2 and list(g.edges) == [("a", "b")]


@pytest.mark.parametrize("value, name", [((), "tuple"), (None, "NoneType"), (type("L", (list,), {})(), "L")])
def test_batch_needs_exactly_a_list(value, name):
    g = ConceptGraph()
    with pytest.raises(TypeError, match=rf"^Argument 'memorias' has incorrect type \(expected list, got {name}\)$"):
        g.add_conversations(value)


def test_collector_state_survives_the_batch():
    g = ConceptGraph()
    g.add_conversations(generated_records(6, n=30))
    assert gc.isenabled()
    g.nodes[next(iter(g.nodes))].neighbors = None  # the pair loop fails on it
    with pytest.raises(TypeError):
        g.add_conversations([])
    assert gc.isenabled()
    gc.disable()
    try:
        ConceptGraph().add_conversations(generated_records(6, n=30))
        assert not gc.isenabled()
    finally:
        gc.enable()


def test_refused_record_stops_before_any_pair():
    g = ConceptGraph()
    with pytest.raises(KeyError):
        g.add_conversations([{"id": "a", "tags": ["x"]}, {"id": "b", "tags": ["x"]}, {"tags": ["x"]}])
    assert list(g.nodes) == ["a", "b"] and g.edges == {} and g.total_conversations == 0


def test_bad_vector_stops_after_nodes_before_edges():
    g = ConceptGraph()
    with pytest.raises(OverflowError):
        g.add_conversations([{"id": "a", "tags": ["x"]}, {"id": "b", "tags": ["x"], "embedding": [1.0, 10**400]}])
    assert list(g.nodes) == ["a", "b"] and g.edges == {} and g.total_conversations == 2


@pytest.mark.parametrize(
    "vectors, expected",
    [
        ([[1, 2, 3], [2, 4, 6]], 1.0),
        ([[1, 0], [0, 1]], 0.0),
        ([[1, 2, 3], [1, 2, 3, 4]], 0.0),
        ([[0.0, 0.0], [1.0, 1.0]], 0.0),
        ([None, [1.0, 1.0]], 0.0),
        ([[], [1.0]], 0.0),
        ([["x"], [1.0]], 0.0),  # not numbers: a record without a vector
        ([[1.0, "x"], [1.0, 1.0]], 0.0),
    ],
)
def test_similarity_matrix_values(vectors, expected):
    m = _similarity_matrix(vectors)
    assert m[0][1] == m[1][0] == pytest.approx(expected, abs=1e-15)
    assert m[0] is not m[1]


def test_similarity_matrix_is_the_kernel_bit_for_bit():
    rng = random.Random(5)
    vectors = [unit(rng, 7) for _ in range(6)] + [[rng.uniform(-9, 9) for _ in range(7)], [0.0] * 7, unit(rng, 3)]
    m = _similarity_matrix(vectors)
    for i, a in enumerate(vectors):
        for j, b in enumerate(vectors):
            if i != j:
                assert m[i][j] == cosine_similarity(a, b)


def test_similarity_matrix_arguments():
    assert _similarity_matrix([]) == []
    with pytest.raises(TypeError, match=r"^Argument 'embeddings' has incorrect type \(expected list, got tuple\)$"):
        _similarity_matrix(([1.0],))
    with pytest.raises(OverflowError):
        _similarity_matrix([[1.0], [10**400]])
