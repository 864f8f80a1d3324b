"""Strongest path between two memories."""

import pytest

from korvel.graph.conceptgraph import ConceptGraph


def graph_of(edges, extra=()):
    g = ConceptGraph()
    for a, b, _ in edges:
        g._ensure_node({"id": a})
        g._ensure_node({"id": b})
    for node_id in extra:
        g._ensure_node({"id": node_id})
    for a, b, w in edges:
        g.tag_weight = w
        g._update_edge(a, b, 1, 0, 0, 0.0)
    return g


SQUARE = [("A", "B", 1.0), ("B", "D", 1.0), ("A", "C", 1.0), ("C", "D", 1.0)]


@pytest.mark.parametrize("edges, source, target, expected", [
    ([("A", "B", 0.5), ("A", "C", 2.0), ("C", "B", 2.0)], "A", "B", ["A", "C", "B"]),
    (SQUARE, "A", "D", ["A", "B", "D"]),
    (SQUARE, "D", "A", ["D", "B", "A"]),
    (SQUARE, "B", "C", ["B", "A", "C"]),
    ([("A", "B", 1.0), ("C", "D", 1.0)], "A", "D", []),
    (SQUARE, "A", "A", ["A"]),
    (SQUARE, "A", "Z", []),
    (SQUARE, "Z", "Z", []),
])
def test_strongest_path(edges, source, target, expected):
    assert graph_of(edges).shortest_path(source, target) == expected


def test_equal_paths_depend_on_direction():
    # Two paths of three equal edges: s-a-z-t and s-y-b-t. From s, "b" is
    # settled before "z" and reaches t first; from t, "a" beats "y" at s.
    g = graph_of([("s", "a", 1.0), ("a", "z", 1.0), ("z", "t", 1.0), ("s", "y", 1.0), ("y", "b", 1.0),
                  ("b", "t", 1.0)])
    assert g.shortest_path("s", "t") == ["s", "y", "b", "t"]
    assert g.shortest_path(target_id="s", source_id="t") == ["t", "z", "a", "s"]


def test_entries_without_positive_weight_are_not_walked():
    g = graph_of([("A", "B", 1.0), ("B", "C", 1.0)])
    g.nodes["B"].neighbors["C"] = {"shared_tags": 1}
    assert g.shortest_path("A", "C") == []


@pytest.mark.parametrize("args, name, got", [((5, "A"), "source_id", "int"), (("A", None), "target_id", "NoneType")])
def test_ids_must_be_text(args, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got {got}\)$"):
        graph_of(SQUARE).shortest_path(*args)
