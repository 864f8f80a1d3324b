"""Node measures, rankings, statistics and density entropy."""

import pytest

from korvel.graph.conceptgraph import ConceptGraph, GraphNode, _density_entropy


def linked(*edges, total=None):
    """A graph of the given (a, b, weight) edges, nodes in order of first mention."""
    g = ConceptGraph()
    for a, b, w in edges:
        for node_id in (a, b):
            g._ensure_node({"id": node_id, "summary": node_id.upper()})
        g.tag_weight = w
        g._update_edge(a, b, 1, 0, 0, 0.0)
    if total is not None:
        g.total_conversations = total
    return g


def test_node_measures():
    g = linked(("a", "b", 1.0), ("a", "c", 3.0), total=4)
    g._ensure_node({"id": "lone"})
    g.calculate_densities()
    g.calculate_centralities()
    a, lone = g.nodes["a"], g.nodes["lone"]
    assert (a.density, a.centrality) == (2.0, 0.8)
    assert (lone.density, lone.centrality) == (0.0, 0.0)


def test_centrality_divides_by_at_least_one():
    g = linked(("a", "b", 0.5), total=0)
    g._calculate_node_centrality(g.nodes["a"])
    assert g.nodes["a"].centrality == 0.4 + 0.5 * 0.6


def test_density_sum_is_compensated():
    weights = [1.0, 1e100, 1.0, -1e100]
    node = GraphNode(session_id="x", summary="", neighbors={str(i): {"weight": w} for i, w in enumerate(weights)})
    ConceptGraph._calculate_node_density(node)
    assert node.density == sum(weights) / 4 == 0.5


def test_measures_for_a_set_of_ids():
    g = linked(("a", "b", 2.0), ("b", "c", 4.0), total=3)
    g.calculate_densities_for({"b", "missing"})
    g.calculate_centralities_for(set())
    assert [n.density for n in g.nodes.values()] == [0.0, 3.0, 0.0]
    assert all(n.centrality == 0.0 for n in g.nodes.values())
    g.calculate_centralities_for({"c"})
    assert g.nodes["c"].centrality == (0.4 + 4.0 * 0.6) / 3


@pytest.mark.parametrize("method", ["calculate_densities_for", "calculate_centralities_for"])
@pytest.mark.parametrize("value, name", [(["a"], "list"), (frozenset(["a"]), "frozenset"), (None, "NoneType")])
def test_measures_for_need_exactly_a_set(method, value, name):
    with pytest.raises(TypeError, match=rf"^Argument 'node_ids' has incorrect type \(expected set, got {name}\)$"):
        getattr(linked(("a", "b", 1.0)), method)(value)


def test_two_nodes_one_edge_stats():
    g = linked(("a", "b", 0.5), total=2)
    stats = g.get_stats()
    assert stats == {
        "total_nodes": 2, "total_edges": 1, "total_conversations": 2,
        "avg_density": 0.5, "avg_centrality": 0.35, "global_density": 1.0, "density_entropy": 0.0,
        "top_density": [("A", 0.5), ("B", 0.5)], "top_centrality": [("A", 0.35), ("B", 0.35)],
    }
    assert list(stats) == list(stats.keys())  # key order as built
    assert list(stats)[:3] == ["total_nodes", "total_edges", "total_conversations"]


@pytest.mark.parametrize("ids", [(), ("solo",)])
def test_stats_of_tiny_graphs(ids):
    g = ConceptGraph()
    for i in ids:
        g.add_conversation({"id": i, "summary": i})
    stats = g.get_stats()
    assert stats["total_nodes"] == len(ids) and stats["total_edges"] == 0
    assert stats["global_density"] == stats["density_entropy"] == stats["avg_density"] == stats["avg_centrality"] == 0.0
    assert stats["top_density"] == [(i, 0.0) for i in ids]


def test_stats_report_the_counter_not_a_recount():
    g = linked(("a", "b", 1.0), total=7)
    assert g.get_stats()["total_conversations"] == 7


@pytest.fixture
def ranked():
    # in node order a x1 b x2 c x3 d x4 e, densities 1 1 2 2 1 1 2 2 0
    g = linked(("a", "x1", 1.0), ("b", "x2", 2.0), ("c", "x3", 1.0), ("d", "x4", 2.0))
    g._ensure_node({"id": "e", "summary": "E"})
    return g


@pytest.mark.parametrize(
    "limit, expected",
    [
        (3, ["B", "X2", "D"]),
        (0, []),
        (100, ["B", "X2", "D", "X4", "A", "X1", "C", "X3", "E"]),
        (-1, ["B", "X2", "D", "X4", "A", "X1", "C", "X3"]),
        (2.7, ["B", "X2"]),
        (True, ["B"]),
    ],
)
def test_density_ranking_is_stable_and_sliced(ranked, limit, expected):
    assert [s for s, _ in ranked.get_top_density_nodes(limit)] == expected


def test_rankings_refresh_only_their_own_measure(ranked):
    top = ranked.get_top_density_nodes()
    assert top[0] == ("B", 2.0) and isinstance(top[0], tuple)
    assert all(n.centrality == 0.0 for n in ranked.nodes.values())
    ranked.nodes["a"].density = 99.0
    ranked.total_conversations = 1
    assert ranked.get_top_centrality_nodes(limit=1) == [("B", 0.4 + 2.0 * 0.6)]
    assert ranked.nodes["a"].density == 99.0


def test_ranking_limit_must_be_a_number(ranked):
    with pytest.raises(TypeError, match=r"^Argument 'limit' has incorrect type \(expected int, got str\)$"):
        ranked.get_top_centrality_nodes("3")


@pytest.mark.parametrize(
    "values, expected",
    [
        ([3.0], 0.0),
        ([0.0, 0.0], 0.0),
        ([2.0, 2.0, 2.0], 0.0),
        ([0.5, 1.0], 0.30102999566398114),
        ([1, 2, 3, 4], 0.6020599913279623),
        ([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0], 0.9397940008672035),
    ],
)
def test_density_entropy(values, expected):
    assert _density_entropy(values) == expected


def test_density_entropy_bins():
    assert _density_entropy([1.0, 2.0, 3.0, 4.0], n_bins=4.9) == _density_entropy([1.0, 2.0, 3.0, 4.0], 4)
    assert _density_entropy(values=[0.2, 1.0], n_bins=2) == 1.0
    with pytest.raises(ZeroDivisionError):
        _density_entropy([1.0, 2.0], 1)
    for bins in (0, -3):
        with pytest.raises(IndexError):
            _density_entropy([1.0, 2.0], bins)


@pytest.mark.parametrize("values, n_bins, message", [
    ((1.0, 2.0), 10, r"'values' has incorrect type \(expected list, got tuple\)"),
    ([1.0, 2.0], "10", r"'n_bins' has incorrect type \(expected int, got str\)"),
])
def test_density_entropy_arguments(values, n_bins, message):
    with pytest.raises(TypeError, match=message):
        _density_entropy(values, n_bins)
