"""Viewer export and summary shortening."""

import json

import pytest

from korvel.graph.conceptgraph import ConceptGraph, _short

NODE_KEYS = ["id", "summary", "created_at", "tags", "entities", "density", "centrality",
             "superseded_by", "valid_until", "author", "origin"]
EDGE_KEYS = ["source", "target", "weight", "shared_tags", "shared_entities", "shared_key_points",
             "embedding_similarity"]


def graph_of(node_ids, edges=(), centrality=None):
    """Nodes in the given order, (a, b, weight) edges, and chosen centralities."""
    g = ConceptGraph()
    for node_id in node_ids:
        g._ensure_node({"id": node_id, "summary": f"summary of {node_id}"})
    for a, b, w in edges:
        g.tag_weight = w
        g._update_edge(a, b, 1, 0, 0, 0.0)
    for node_id, value in (centrality or {}).items():
        g.nodes[node_id].centrality = value
    return g


def exported_edges(export):
    return [(e["source"], e["target"]) for e in export["edges"]]


def test_full_export_shape_and_values():
    g = ConceptGraph()
    g.add_conversation({"id": "b", "summary": "beta", "created_at": "2024-01-01", "tags": ["Zeta", "alpha"],
                        "entities": ["Bob"], "key_points": ["kp"], "embedding": [1.0, 0.0],
                        "superseded_by": "c", "valid_until": "2025", "source": {"author": "ann", "origin": "cli"}})
    g.add_conversation({"id": "a", "summary": None, "tags": ["alpha"], "key_points": ["kp"], "embedding": [1.0, 1.0]})
    g.calculate_densities()
    g.calculate_centralities()
    export = g.to_dict()
    assert list(export) == ["nodes", "edges", "total_nodes", "truncated"]
    assert [list(n) for n in export["nodes"]] == [NODE_KEYS, NODE_KEYS]
    b, a = export["nodes"]  # equal centrality: insertion order
    assert b == {"id": "b", "summary": "beta", "created_at": "2024-01-01", "tags": ["alpha", "zeta"],
                 "entities": ["bob"], "density": round(g.nodes["b"].density, 4),
                 "centrality": round(g.nodes["b"].centrality, 4), "superseded_by": "c", "valid_until": "2025",
                 "author": "ann", "origin": "cli"}
    assert a["summary"] == "" and a["created_at"] is None and a["author"] is None
    edge = g.edges[("a", "b")]
    assert export["edges"] == [{"source": "a", "target": "b", "weight": round(edge.weight, 4), "shared_tags": 1,
                                "shared_entities": 0, "shared_key_points": 1,
                                "embedding_similarity": round(edge.embedding_similarity, 4)}]
    assert list(export["edges"][0]) == EDGE_KEYS
    assert (export["total_nodes"], export["truncated"]) == (2, False)
    json.dumps(export)
    export["nodes"][0]["tags"].append("x")
    assert g.nodes["b"].tags == {"alpha", "zeta"}


def test_empty_graph():
    assert ConceptGraph().to_dict() == {"nodes": [], "edges": [], "total_nodes": 0, "truncated": False}


@pytest.mark.parametrize("max_nodes, kept, truncated", [(0, 4, False), (-2, 4, False), (4, 4, False),
                                                        (3, 3, True), (2.9, 2, True), (True, 1, True)])
def test_node_cut(max_nodes, kept, truncated):
    g = graph_of("abcd", centrality={"a": 0.1, "b": 0.5, "c": 0.5, "d": 0.9})
    export = g.to_dict(max_nodes=max_nodes)
    assert [n["id"] for n in export["nodes"]] == ["d", "b", "c", "a"][:kept]
    assert (export["total_nodes"], export["truncated"]) == (4, truncated)


def test_edges_to_dropped_nodes_are_never_exported():
    g = graph_of("abc", [("a", "c", 9.0), ("a", "b", 1.0)], centrality={"a": 0.9, "b": 0.5, "c": 0.1})
    assert exported_edges(g.to_dict(max_nodes=2)) == [("a", "b")]


def test_no_nomination_keeps_every_edge_in_map_order():
    g = graph_of("abcd", [("c", "d", 1.0), ("a", "b", 5.0), ("a", "c", 2.0), ("b", "d", 3.0)])
    assert exported_edges(g.to_dict(max_edges_per_node=0)) == [("c", "d"), ("a", "b"), ("a", "c"), ("b", "d")]


def test_star_keeps_every_leaf_edge():
    g = graph_of(["hub", "l1", "l2", "l3", "l4", "l5"], [("hub", f"l{i}", float(i)) for i in range(1, 6)])
    assert len(g.to_dict(max_edges_per_node=1)["edges"]) == 5


def test_nomination_prefers_weight_then_smaller_key():
    # node "m" nominates one edge; its leaves are saturated by stronger edges of their own.
    edges = [("m", "x", 1.0), ("m", "b", 1.0), ("m", "z", 0.9),
             ("x", "x2", 7.0), ("b", "b2", 7.0), ("z", "z2", 7.0)]
    g = graph_of(["m", "x", "b", "z", "x2", "b2", "z2"], edges)
    kept = exported_edges(g.to_dict(max_edges_per_node=1))
    assert ("b", "m") in kept and ("m", "x") not in kept and ("m", "z") not in kept


def test_weights_round_half_even_only_on_output():
    g = graph_of("abc", [("a", "b", 0.12344), ("a", "c", 0.123436), ("b", "c", 0.123456)])
    export = g.to_dict(max_edges_per_node=1)
    assert [e["weight"] for e in export["edges"]] == [0.1234, 0.1235]  # a-c loses on its unrounded weight
    assert exported_edges(export) == [("a", "b"), ("b", "c")]
    for w in (0.00005, 0.00015, 2.67485, 1.00005):
        g.nodes["a"].density = w
        assert g.to_dict()["nodes"][0]["density"] == round(w, 4)


def test_summaries_are_shortened():
    g = graph_of(["a"])
    g.nodes["a"].summary = "x" * 300
    assert g.to_dict()["nodes"][0]["summary"] == "x" * 279 + "\u2026"
    assert g.to_dict(summary_chars=0)["nodes"][0]["summary"] == "x" * 300
    assert g.to_dict(summary_chars=3)["nodes"][0]["summary"] == "xx\u2026"


@pytest.mark.parametrize("source, author, origin", [
    (None, None, None), ({}, None, None), ({"origin": "mcp"}, None, "mcp"), ({"author": "al"}, "al", None)])
def test_author_and_origin(source, author, origin):
    g = ConceptGraph()
    record = {"id": "a"}
    if source is not None:
        record["source"] = source
    g.add_conversation(record)
    node = g.to_dict()["nodes"][0]
    assert (node["author"], node["origin"]) == (author, origin)


@pytest.mark.parametrize("kwargs, name", [({"max_nodes": "5"}, "max_nodes"),
                                          ({"max_edges_per_node": None}, "max_edges_per_node"),
                                          ({"summary_chars": [1]}, "summary_chars")])
def test_export_arguments_must_be_numbers(kwargs, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected int, got \w+\)$"):
        ConceptGraph().to_dict(**kwargs)


@pytest.mark.parametrize("text, limit, expected", [
    ("abcdef", 4, "abc\u2026"), ("abcd", 4, "abcd"), ("abcdef", 1, "\u2026"), ("abcdef", 0, "abcdef"),
    ("abcdef", -3, "abcdef"), ("", 5, ""), ("ação!", 3, "aç\u2026"), ("abcdef", 2.9, "a\u2026")])
def test_short(text, limit, expected):
    assert _short(text, limit) == expected
    assert _short(text=text, limit=limit) == expected


def test_short_arguments():
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type \(expected str, got NoneType\)$"):
        _short(None, 3)
    with pytest.raises(TypeError, match=r"^Argument 'limit' has incorrect type \(expected int, got str\)$"):
        _short("abc", "3")
