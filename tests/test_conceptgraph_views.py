"""The graph's edges live natively; `edges`, GraphEdge objects, `neighbors` and
their entries are made when Python first reads them. Whenever they are read,
they must look as if they had always existed: one shared entry per pair,
insertion order, live mappings, and the same measures either way."""

import gc
import random

import pytest

from korvel.graph.conceptgraph import ConceptGraph

FIELDS = ("shared_tags", "shared_entities", "shared_key_points", "embedding_similarity", "weight")


def random_steps(seed, n_steps=120):
    """Adds, re-adds, batches and direct edge updates (removals included)."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta"]
    steps = []
    ids = []
    for _ in range(n_steps):
        kind = rng.random()
        if kind < 0.45 or len(ids) < 2:
            rid = f"n{rng.randrange(25):02d}"
            record = {"id": rid, "tags": rng.sample(words, rng.randint(0, 2)),
                      "embedding": [rng.choice([1.0, 0.9, -1.0]), rng.choice([0.0, 0.5])]}
            steps.append(("add", record))
            ids.append(rid)
        elif kind < 0.55:
            batch = [{"id": f"b{rng.randrange(30):02d}", "entities": rng.sample(words, rng.randint(0, 2))}
                     for _ in range(rng.randint(0, 4))]
            steps.append(("batch", batch))
            ids.extend(r["id"] for r in batch)
        else:
            a, b = rng.sample(sorted(set(ids)), 2) if len(set(ids)) > 1 else (ids[0], ids[0])
            counts = [rng.choice([0, 0, 1, 2]) for _ in range(3)]
            steps.append(("update", (a, b, *counts, rng.choice([-0.2, 0.5, 0.8, 0.95]))))
    return steps


def run(steps, read_every_step):
    g = ConceptGraph()
    for kind, arg in steps:
        if kind == "add":
            g.add_conversation(dict(arg))
        elif kind == "batch":
            g.add_conversations([dict(r) for r in arg])
        else:
            g._update_edge(*arg)
        if read_every_step:
            g.edges
            for node in g.nodes.values():
                node.neighbors
    return g


def snapshot(g):
    edges = [(key, tuple(getattr(edge, f) for f in FIELDS)) for key, edge in g.edges.items()]
    neighbors = {nid: [(other, dict(entry)) for other, entry in node.neighbors.items()]
                 for nid, node in g.nodes.items()}
    return edges, neighbors


@pytest.mark.parametrize("seed", range(6))
def test_views_read_late_equal_views_kept_all_along(seed):
    steps = random_steps(seed)
    early, late = run(steps, True), run(steps, False)
    for g in (early, late):
        g.calculate_densities()
        g.calculate_centralities()
    # Measures first: `late` still reads its native edges, `early` its mappings.
    assert early.get_stats() == late.get_stats()
    assert early.to_dict(max_nodes=10, max_edges_per_node=2) == late.to_dict(max_nodes=10, max_edges_per_node=2)
    ids = sorted(early.nodes)
    for a, b in zip(ids, reversed(ids)):
        assert early.shortest_path(a, b) == late.shortest_path(a, b)
    assert snapshot(early) == snapshot(late)


def test_every_read_gives_the_same_objects_and_one_entry_per_pair():
    g = ConceptGraph()
    g.add_conversations([{"id": i, "tags": ["x"]} for i in "cab"])
    node_a, node_b = g.nodes["a"], g.nodes["b"]
    assert g.edges is g.edges and node_a.neighbors is node_a.neighbors
    assert g.edges[("a", "b")] is g.edges[("a", "b")]
    assert node_a.neighbors["b"] is node_b.neighbors["a"]
    assert list(g.edges) == [("a", "c"), ("b", "c"), ("a", "b")]
    assert list(node_a.neighbors) == ["c", "b"]


def test_read_mappings_stay_live():
    g = ConceptGraph()
    g.add_conversations([{"id": "a", "tags": ["x"]}, {"id": "b", "tags": ["x"]}])
    edges, neighbors_a = g.edges, g.nodes["a"].neighbors
    entry = neighbors_a["b"]
    edge = edges[("a", "b")]

    g.add_conversation({"id": "c", "tags": ["x"]})
    assert list(edges) == [("a", "b"), ("a", "c"), ("b", "c")] and list(neighbors_a) == ["b", "c"]
    assert neighbors_a["c"] is g.nodes["c"].neighbors["a"]  # c's map was made after the entry

    g._update_edge("a", "b", 2, 0, 0, 0.9)
    assert edges[("a", "b")] is edge and edge.weight == 2 + 0.9 * 2.5
    assert neighbors_a["b"] is not entry and neighbors_a["b"] is g.nodes["b"].neighbors["a"]
    assert entry["weight"] == 1.0 and neighbors_a["b"]["weight"] == edge.weight

    g._update_edge("b", "a", 0, 0, 0, 0.1)
    assert ("a", "b") not in edges and "b" not in neighbors_a and "a" not in g.nodes["b"].neighbors
    assert edge.weight == 0.0 and edge.embedding_similarity == 0.9  # the last values stay on the object
    g._update_edge("a", "b", 1, 0, 0, 0.0)
    assert list(edges)[-1] == ("a", "b") and list(neighbors_a)[-1] == "b" and edges[("a", "b")] is not edge


def test_clear_empties_held_mappings_and_held_nodes_keep_their_neighbours():
    g = ConceptGraph()
    g.add_conversations([{"id": i, "tags": ["x"]} for i in "abc"])
    nodes, edges, held = g.nodes, g.edges, g.nodes["b"]
    g.clear()
    assert nodes == {} and edges == {} and g.total_conversations == 0
    assert list(held.neighbors) == ["a", "c"] and held.neighbors["a"]["weight"] == 1.0
    g.add_conversation({"id": "a", "tags": ["x"]})
    g.add_conversation({"id": "d", "tags": ["x"]})
    assert list(edges) == [("a", "d")] and list(held.neighbors) == ["a", "c"]


def test_nodes_outliving_their_graph_keep_their_neighbours():
    g = ConceptGraph()
    g.add_conversations([{"id": i, "tags": ["x"]} for i in "abc"])
    nodes = g.nodes
    del g
    gc.collect()
    assert list(nodes["b"].neighbors) == ["a", "c"] and nodes["a"].neighbors["b"] is nodes["b"].neighbors["a"]


def test_measures_follow_a_mapping_python_changed():
    g = ConceptGraph()
    g.add_conversations([{"id": i, "tags": ["x"]} for i in "abc"])
    g.nodes["a"].neighbors["b"] = {"weight": 3.0}
    g.calculate_densities()
    assert [n.density for n in g.nodes.values()] == [2.0, 1.0, 1.0]
    g.edges[("b", "c")].weight = 9.0
    assert [e["weight"] for e in g.to_dict(max_edges_per_node=0)["edges"]] == [1.0, 1.0, 9.0]
    g.add_conversation({"id": "d", "tags": ["x"]})
    g.calculate_densities_for({"a", "b", "c", "d"})
    assert [n.density for n in g.nodes.values()] == [5 / 3, 1.0, 1.0, 1.0]


def test_neighbor_ids_read_no_entries():
    g = ConceptGraph()
    g.add_conversations([{"id": i, "tags": ["x"]} for i in "abc"])
    assert g._neighbor_ids("b") == ["a", "c"]
    g.nodes["b"].neighbors.pop("a")
    assert g._neighbor_ids("b") == ["c"]
    with pytest.raises(KeyError):
        g._neighbor_ids("z")


def test_a_change_inside_another_operation_is_refused():
    g = ConceptGraph()
    g.add_conversation({"id": "a", "tags": ["x"]})
    errors = []

    class Term(str):
        def __eq__(self, other):
            try:
                g.add_conversation({"id": "z"})
            except RuntimeError as e:
                errors.append(str(e))
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    g.nodes["a"].tags = {Term("x")}
    g.add_conversation({"id": "b", "tags": ["x"]})
    assert errors and "another operation" in errors[0]
    assert list(g.nodes) == ["a", "b"] and ("a", "b") in g.edges
