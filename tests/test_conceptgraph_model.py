"""Graph model and incremental edges."""

import pytest

from korvel.graph.conceptgraph import ConceptGraph, GraphEdge, GraphNode

ENTRY_KEYS = ["shared_tags", "shared_entities", "shared_key_points", "embedding_similarity", "weight"]


@pytest.fixture
def graph():
    return ConceptGraph()


def bare_graph(*ids, **weights):
    g = ConceptGraph(**weights)
    for i in ids:
        g._ensure_node({"id": i})
    return g


def edge_view(g, a, b):
    """The edge of a pair as (GraphEdge fields, shared entry), asserting both ends agree."""
    key = (a, b) if a < b else (b, a)
    edge = g.edges[key]
    entry = g.nodes[a].neighbors[b]
    assert entry is g.nodes[b].neighbors[a]
    assert list(entry) == ENTRY_KEYS
    fields = {k: getattr(edge, k) for k in ENTRY_KEYS}
    assert entry == fields
    return fields


def test_first_record_makes_a_lone_node(graph):
    node = graph.add_conversation({"id": "a", "summary": "s", "tags": ["x"]})
    assert graph.nodes["a"] is node
    assert node.neighbors == {} and graph.edges == {}
    assert graph.total_conversations == 1


def test_node_keeps_the_callers_record_and_vector():
    g = ConceptGraph()
    vector = [0.1, 0.2]
    record = {"id": "a", "summary": "S", "created_at": "2024", "tags": ["Carros?"], "embedding": vector}
    node = g.add_conversation(record)
    assert node.memoria is record and node.embedding is vector
    assert (node.session_id, node.summary, node.created_at) == ("a", "S", "2024")
    assert node.tags == {"carro"} and node.entities == set() and node.key_points == set()
    record["valid_until"] = "2025"
    assert node.memoria["valid_until"] == "2025"


def test_record_with_only_an_id_gets_empty_defaults(graph):
    record = {"id": "a"}
    node = graph.add_conversation(record)
    assert (node.summary, node.created_at, node.embedding) == ("", None, [])
    assert node.tags == node.entities == node.key_points == set()
    assert (node.density, node.centrality) == (0.0, 0.0)
    other = graph.add_conversation({"id": "b"})
    assert other.embedding is not node.embedding and other.tags is not node.tags


def test_shared_normalised_tag_makes_one_shared_entry(graph):
    graph.add_conversation({"id": "b", "tags": ["Carros"]})
    graph.add_conversation({"id": "a", "tags": ["carro", "other"]})
    assert list(graph.edges) == [("a", "b")]
    assert edge_view(graph, "a", "b") == {
        "shared_tags": 1, "shared_entities": 0, "shared_key_points": 0,
        "embedding_similarity": 0.0, "weight": 1.0,
    }


@pytest.mark.parametrize(
    "counts, similarity, weight",
    [
        ((1, 1, 0), 0.0, 2.2),
        ((0, 0, 1), 0.0, 1.1),
        ((0, 0, 0), 0.75, 1.875),
        ((0, 0, 0), 0.7499, None),
        ((1, 0, 0), -0.3, 1.0),
        ((2, 1, 3), 0.9, 2 * 1.0 + 1 * 1.2 + 3 * 1.1 + 0.9 * 2.5),
    ],
)
def test_edge_weight(counts, similarity, weight):
    g = bare_graph("a", "b")
    g._update_edge("a", "b", *counts, similarity)
    if weight is None:
        assert g.edges == {} and g.nodes["a"].neighbors == {} and g.nodes["b"].neighbors == {}
    else:
        fields = edge_view(g, "a", "b")
        assert fields["weight"] == weight
        assert fields["embedding_similarity"] == max(similarity, 0.0)


def test_similarity_is_a_running_maximum_but_weight_uses_this_call():
    g = bare_graph("a", "b")
    g._update_edge("a", "b", 1, 0, 0, 0.9)
    edge = g.edges[("a", "b")]
    g._update_edge("a", "b", 1, 0, 0, 0.8)
    assert g.edges[("a", "b")] is edge
    assert edge_view(g, "a", "b")["embedding_similarity"] == 0.9
    assert edge.weight == 1.0 + 0.8 * 2.5


def test_edge_falling_to_zero_is_forgotten():
    g = bare_graph("a", "b")
    g._update_edge("a", "b", 0, 0, 0, 0.9)
    g._update_edge("a", "b", 0, 0, 0, 0.7499)
    assert g.edges == {} and g.nodes["a"].neighbors == {} and g.nodes["b"].neighbors == {}
    g._update_edge("a", "b", 1, 0, 0, 0.1)
    assert edge_view(g, "a", "b")["embedding_similarity"] == 0.1  # the old maximum is gone


@pytest.mark.parametrize("a, b, key", [("b", "a", ("a", "b")), ("a", "B", ("B", "a")), ("é", "z", ("z", "é"))])
def test_edge_key_is_code_point_ordered(a, b, key):
    g = bare_graph(a, b)
    g._update_edge(a, b, 1, 0, 0, 0.0)
    assert list(g.edges) == [key]


def test_update_with_equal_ids_or_negative_weight_changes_nothing():
    g = bare_graph("a", "b", tag_weight=-1.0)
    g._update_edge("a", "a", 5, 5, 5, 1.0)
    g._update_edge("a", "b", 1, 0, 0, 0.0)
    assert g.edges == {} and g.nodes["a"].neighbors == {}


def test_update_keeps_key_place_when_edge_exists():
    g = bare_graph("a", "b", "c")
    g._update_edge("a", "b", 1, 0, 0, 0.0)
    g._update_edge("a", "c", 1, 0, 0, 0.0)
    g._update_edge("b", "a", 2, 0, 0, 0.0)
    assert list(g.edges) == [("a", "b"), ("a", "c")]
    assert g.edges[("a", "b")].weight == 2.0


def test_readding_an_id_keeps_the_first_node(graph):
    first = {"id": "a", "summary": "one", "tags": ["x"]}
    node = graph.add_conversation(first)
    graph.add_conversation({"id": "b", "tags": ["x"]})
    edges_before = {k: v.weight for k, v in graph.edges.items()}
    again = graph.add_conversation({"id": "a", "summary": "two", "tags": ["y"], "embedding": [1.0]})
    assert again is node and node.memoria is first and node.summary == "one" and node.tags == {"x"}
    assert graph.total_conversations == 2
    assert {k: v.weight for k, v in graph.edges.items()} == edges_before


def test_edges_follow_the_current_weights_on_readd():
    g = ConceptGraph()
    g.add_conversation({"id": "a", "tags": ["x"]})
    g.add_conversation({"id": "b", "tags": ["x"]})
    g.tag_weight = 3.0
    g.add_conversation({"id": "a"})
    assert g.edges[("a", "b")].weight == 3.0


def test_clear_empties_the_same_mappings(graph):
    graph.tag_weight = 2.0
    nodes, edges = graph.nodes, graph.edges
    held = graph.add_conversation({"id": "a", "tags": ["x"]})
    graph.add_conversation({"id": "b", "tags": ["x"]})
    graph.clear()
    assert graph.nodes is nodes and graph.edges is edges
    assert nodes == {} and edges == {} and graph.total_conversations == 0
    assert "b" in held.neighbors  # nodes held elsewhere keep their fields
    graph.add_conversation({"id": "c", "tags": ["x"]})
    graph.add_conversation({"id": "d", "tags": ["x"]})
    assert graph.edges[("c", "d")].weight == 2.0


def test_constructor_converts_weights_to_floats():
    g = ConceptGraph(1, 2, 3, 4, 5)
    values = (g.similarity_threshold, g.tag_weight, g.entity_weight, g.key_point_weight, g.embedding_weight)
    assert values == (1.0, 2.0, 3.0, 4.0, 5.0) and all(type(v) is float for v in values)
    d = ConceptGraph()
    assert (d.similarity_threshold, d.tag_weight, d.entity_weight, d.key_point_weight, d.embedding_weight) == (
        0.75, 1.0, 1.2, 1.1, 2.5)
    with pytest.raises(TypeError):
        ConceptGraph(tag_weight="heavy")


def test_records_plain_types():
    edge = GraphEdge()
    assert (edge.shared_tags, edge.shared_entities, edge.shared_key_points, edge.embedding_similarity, edge.weight) == (
        0, 0, 0, 0.0, 0.0)
    a, b = GraphNode(session_id="a", summary="s"), GraphNode(session_id="b", summary="s")
    assert a.tags == set() and a.tags is not b.tags and a.neighbors is not b.neighbors
    a.memoria, a.embedding = {"slim": True}, None
    assert a.memoria == {"slim": True} and a.embedding is None


class Mapping(dict):
    pass


@pytest.mark.parametrize("method", ["add_conversation", "_ensure_node"])
@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), ([], "list"), (Mapping(id="a"), "Mapping")])
def test_record_must_be_exactly_a_dict(graph, method, value, type_name):
    with pytest.raises(TypeError, match=rf"^Argument 'memoria' has incorrect type \(expected dict, got {type_name}\)$"):
        getattr(graph, method)(value)
    assert graph.nodes == {}


def test_bad_records_change_nothing(graph):
    with pytest.raises(KeyError, match="'id'"):
        graph.add_conversation({"summary": "no id"})
    with pytest.raises(TypeError, match=r"^Argument 'items' has incorrect type \(expected list, got NoneType\)$"):
        graph.add_conversation({"id": "a", "tags": ["ok"], "entities": None})
    with pytest.raises(TypeError, match=r"expected list, got tuple"):
        graph.add_conversation({"id": "a", "key_points": ("x",)})
    assert graph.nodes == {} and graph.total_conversations == 0


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, "b", 0, 0, 0, 0.0), r"^Argument 'session_a' has incorrect type \(expected str, got int\)$"),
        (("a", None, 0, 0, 0, 0.0), r"^Argument 'session_b' has incorrect type \(expected str, got NoneType\)$"),
        (("a", "b", "1", 0, 0, 0.0), r"^Argument 'shared_tags' has incorrect type \(expected int, got str\)$"),
        (("a", "b", 0, 0, [], 0.0), r"^Argument 'shared_key_points' has incorrect type \(expected int, got list\)$"),
        (("a", "b", 1, 0, 0, "0.9"), "real number"),
    ],
)
def test_update_edge_refuses_bad_arguments(args, message):
    g = bare_graph("a", "b")
    with pytest.raises(TypeError, match=message):
        g._update_edge(*args)
    assert g.edges == {}


def test_update_edge_truncates_counts():
    g = bare_graph("a", "b")
    g._update_edge(session_a="a", session_b="b", shared_tags=2.9, shared_entities=True, shared_key_points=0,
                   embedding_similarity=0)
    assert edge_view(g, "a", "b")["weight"] == 2 * 1.0 + 1 * 1.2


def test_failure_inside_the_pairing_loop_keeps_earlier_work(graph):
    for i in "abc":
        graph.add_conversation({"id": i, "tags": ["x"]})
    graph.nodes["b"].embedding = [10**400]  # a number no float holds
    with pytest.raises(OverflowError):
        graph.add_conversation({"id": "d", "tags": ["x"]})
    assert list(graph.nodes) == ["a", "b", "c", "d"] and graph.total_conversations == 4
    assert ("a", "d") in graph.edges and ("b", "d") not in graph.edges and ("c", "d") not in graph.edges


def test_record_id_that_is_not_text_fails_its_pairings(graph):
    graph.add_conversation({"id": "a"})
    with pytest.raises(TypeError, match=r"^Argument 'session_a' has incorrect type \(expected str, got int\)$"):
        graph.add_conversation({"id": 7})
    assert 7 in graph.nodes and graph.total_conversations == 2
