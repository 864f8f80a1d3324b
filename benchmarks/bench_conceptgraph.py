"""Concept graph: batch build, statistics and export against a straightforward
Python + numpy implementation of the same graph, measured in the same run."""

import math
import pathlib
import tempfile
import time

import numpy as np

from harness import best_time, info, median_latency, peak_rss_mb, report
from korvel.graph.conceptgraph import ConceptGraph
from korvel.utils.embeddings import cosine_similarity
from korvel.utils.text import normalize_items

WIDTH = 384
THRESHOLD = 0.75
WEIGHTS = dict(tag=1.0, entity=1.2, key_point=1.1, embedding=2.5)


def make_records(n, seed=11):
    """Memories in topics of ~100: tags and entities mostly from the topic's own
    vocabulary plus a few store-wide tags, unique key points with some common
    ones, and 384-wide vectors around the topic's direction (a share of the
    pairs inside a topic pass the 0.75 threshold)."""
    rng = np.random.default_rng(seed)
    topics = max(1, n // 100)
    centres = rng.normal(size=(topics, WIDTH))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    common_tags = ["Python", "testing", "docs", "deploy", "refactor", "Bug", "performance", "api"]
    topic_of = rng.integers(0, topics, size=n)
    noise = rng.normal(size=(n, WIDTH)) * (0.6 / math.sqrt(WIDTH))
    vectors = (centres[topic_of] + noise).tolist()
    records = []
    for i in range(n):
        t = int(topic_of[i])
        tags = [f"topic{t}-tag{int(k)}" for k in rng.integers(0, 12, size=rng.integers(1, 4))]
        if rng.random() < 0.15:
            tags.append(common_tags[int(rng.integers(0, len(common_tags)))])
        entities = [f"Entity{t}-{int(k)}" for k in rng.integers(0, 20, size=rng.integers(0, 3))]
        key_points = [f"point {i}-{k}" for k in range(2)]
        if rng.random() < 0.05:
            key_points.append("needs follow-up")
        records.append({"id": f"mem-{i:06d}", "summary": f"Summary of memory {i} about topic {t}",
                        "tags": tags, "entities": entities, "key_points": key_points,
                        "embedding": vectors[i], "created_at": "2025-01-01T00:00:00"})
    return records


def ours_build(records):
    g = ConceptGraph(similarity_threshold=THRESHOLD)
    g.add_conversations(records)
    return g


class BaselineGraph:
    """The graph written plainly: Python sets and dicts, numpy for the batch
    similarities (one block of rows at a time), every pair visited."""

    def __init__(self):
        self.nodes, self.edges = {}, {}

    def _ensure(self, r):
        if r["id"] not in self.nodes:
            self.nodes[r["id"]] = {"tags": normalize_items(r.get("tags", [])),
                                   "entities": normalize_items(r.get("entities", [])),
                                   "key_points": normalize_items(r.get("key_points", [])),
                                   "embedding": r.get("embedding") or [], "neighbors": {}}
        return r["id"]

    def _update(self, a, b, st, se, sk, sim):
        weight = st * WEIGHTS["tag"] + se * WEIGHTS["entity"] + sk * WEIGHTS["key_point"]
        if sim >= THRESHOLD:
            weight += sim * WEIGHTS["embedding"]
        key = (a, b) if a < b else (b, a)
        if weight > 0:
            entry = {"shared_tags": st, "shared_entities": se, "shared_key_points": sk,
                     "embedding_similarity": max(sim, self.edges.get(key, {}).get("embedding_similarity", 0.0)),
                     "weight": weight}
            self.edges[key] = entry
            self.nodes[a]["neighbors"][b] = self.nodes[b]["neighbors"][a] = entry
        elif key in self.edges:
            del self.edges[key], self.nodes[a]["neighbors"][b], self.nodes[b]["neighbors"][a]

    def add_conversation(self, r):
        a = self._ensure(r)
        na = self.nodes[a]
        for b, nb in self.nodes.items():
            if b != a:
                self._update(a, b, len(na["tags"] & nb["tags"]), len(na["entities"] & nb["entities"]),
                             len(na["key_points"] & nb["key_points"]),
                             cosine_similarity(na["embedding"], nb["embedding"]))

    def add_conversations(self, records):
        for r in records:
            self._ensure(r)
        ids = list(self.nodes)
        nodes = [self.nodes[i] for i in ids]
        matrix = np.array([n["embedding"] for n in nodes], dtype=np.float64)
        norms = np.linalg.norm(matrix, axis=1)
        norms[norms == 0] = np.inf
        unit = matrix / norms[:, None]
        n = len(ids)
        for start in range(0, n, 512):
            block = (unit[start:start + 512] @ unit.T).tolist()
            for i in range(start, min(start + 512, n)):
                row, a, na = block[i - start], ids[i], nodes[i]
                ta, ea, ka = na["tags"], na["entities"], na["key_points"]
                for j in range(i + 1, n):
                    nb = nodes[j]
                    st, se, sk = len(ta & nb["tags"]), len(ea & nb["entities"]), len(ka & nb["key_points"])
                    sim = row[j]
                    if not (st or se or sk) and not sim >= THRESHOLD and (a, ids[j]) not in self.edges \
                            and (ids[j], a) not in self.edges:
                        continue
                    self._update(a, ids[j], st, se, sk, sim)


def baseline_build(records):
    g = BaselineGraph()
    g.add_conversations(records)
    return g


def baseline_stats(g):
    """get_stats in plain Python over the same graph."""
    nodes = list(g.nodes.values())
    total = max(g.total_conversations, 1)
    dens, cents = [], []
    for node in nodes:
        weights = [e["weight"] for e in node.neighbors.values()]
        dens.append(sum(weights) / len(weights) if weights else 0.0)
        cents.append((len(weights) * 0.4 + sum(weights) * 0.6) / total)
    n = len(nodes)
    top = max(dens) if dens else 0.0
    counts = [0] * 10
    for d in dens:
        counts[min(int(d / top * 10), 9)] += 1
    entropy = -sum(c / n * math.log(c / n) for c in counts if c) / math.log(10)
    order_d = sorted(range(n), key=lambda i: dens[i], reverse=True)[:10]
    order_c = sorted(range(n), key=lambda i: cents[i], reverse=True)[:10]
    return {"total_nodes": n, "total_edges": len(g.edges), "avg_density": sum(dens) / max(n, 1),
            "avg_centrality": sum(cents) / max(n, 1), "global_density": len(g.edges) / (n * (n - 1) / 2),
            "density_entropy": entropy, "top_density": [(nodes[i].summary, dens[i]) for i in order_d],
            "top_centrality": [(nodes[i].summary, cents[i]) for i in order_c]}


def baseline_export(g, max_nodes=300, max_edges_per_node=8, summary_chars=280):
    """to_dict in plain Python over the same graph."""
    ranked = sorted(g.nodes.values(), key=lambda n: n.centrality, reverse=True)[:max_nodes]
    kept = {n.session_id for n in ranked}
    candidates = [k for k in g.edges if k[0] in kept and k[1] in kept]
    touching = {}
    for k in candidates:
        touching.setdefault(k[0], []).append(k)
        touching.setdefault(k[1], []).append(k)
    nominated = set()
    for lst in touching.values():
        lst.sort(key=lambda k: (-g.edges[k].weight, k))
        nominated.update(lst[:max_edges_per_node])
    short = lambda s: s if len(s) <= summary_chars else s[:summary_chars - 1] + "\u2026"
    out_nodes = []
    for n in ranked:
        src = n.memoria.get("source") or {}
        out_nodes.append({"id": n.session_id, "summary": short(n.summary or ""), "created_at": n.created_at,
                          "tags": sorted(n.tags), "entities": sorted(n.entities), "density": round(n.density, 4),
                          "centrality": round(n.centrality, 4), "superseded_by": n.memoria.get("superseded_by"),
                          "valid_until": n.memoria.get("valid_until"), "author": src.get("author"),
                          "origin": src.get("origin")})
    out_edges = []
    for k in candidates:
        if k in nominated:
            e = g.edges[k]
            out_edges.append({"source": k[0], "target": k[1], "weight": round(e.weight, 4),
                              "shared_tags": e.shared_tags, "shared_entities": e.shared_entities,
                              "shared_key_points": e.shared_key_points,
                              "embedding_similarity": round(e.embedding_similarity, 4)})
    return {"nodes": out_nodes, "edges": out_edges, "total_nodes": len(g.nodes), "truncated": len(ranked) < len(g.nodes)}


def build_in_child(n):
    ours_build(make_records(n))


def records_only_in_child(n):
    make_records(n)


def make_clique(n, seed=21):
    """One project: every memory carries the project's entity, tags from a
    small shared vocabulary, and 384-wide vectors around a few directions."""
    records = make_records(n, seed)
    for r in records:
        r["entities"] = ["project-korvel"]
    return records


def clique_build_in_child(n, materialise, result_path):
    """Builds the clique (with every Python edge entry made too when asked)
    and writes the time and edge count; the parent reads the peak memory."""
    records = make_clique(n)
    start = time.perf_counter()
    g = ours_build(records)
    if materialise:
        g.edges
        for node in g.nodes.values():
            node.neighbors
    seconds = time.perf_counter() - start
    pathlib.Path(result_path).write_text(f"{seconds!r} {g.get_stats()['total_edges']}")


def clique_records_in_child(n):
    make_clique(n)


def clique_run(n, materialise):
    """(seconds, edges, peak MiB) of one clique build in a fresh process."""
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "result"
        peak = peak_rss_mb(clique_build_in_child, n, materialise, str(path))
        seconds, edges = path.read_text().split()
    return float(seconds), int(edges), peak


def clique_cases():
    records_mb = peak_rss_mb(clique_records_in_child, 10000)
    seconds, edges, peak = clique_run(10000, False)
    per_edge = (peak - records_mb) * 2**20 / edges
    info("clique of 10000 memories: batch build", f"{seconds:8.3f} s  target <= 15 s "
         + ("ok" if seconds <= 15 else "MISSED"))
    info("clique of 10000 memories: peak RSS", f"{peak:8.1f} MiB (records alone {records_mb:.1f} MiB)  "
         f"{edges} edges, {per_edge:.1f} bytes per edge  target <= 2560 MiB " + ("ok" if peak <= 2560 else "MISSED"))
    ours, _, ours_peak = clique_run(3000, False)
    base, _, base_peak = clique_run(3000, True)
    report("clique of 3000: build vs build with every Python entry", ours, base, 5)
    ratio = base_peak / ours_peak
    info("clique of 3000: peak RSS vs every Python entry", f"ours {ours_peak:8.1f} MiB  baseline {base_peak:8.1f} MiB  "
         f"ratio {ratio:7.2f}x  target >= 5x " + ("ok" if ratio >= 5 else "MISSED"))


def build_time(build, records, repeat):
    """Best time of build(records) and the last graph built; graphs stay alive
    until all rounds are done, so freeing one is never timed."""
    results = []
    seconds = best_time(lambda: results.append(build(records)), repeat=repeat)
    return seconds, results[-1]


def main():
    # Peak memory first: a spawned child starts with this process's peak.
    peak = peak_rss_mb(build_in_child, 10000)
    data = peak_rss_mb(records_only_in_child, 10000)

    for n, target, ours_repeat in ((2000, None, 5), (10000, 20, 3)):
        records = make_records(n)
        ours, graph = build_time(ours_build, records, ours_repeat)
        base, base_graph = build_time(baseline_build, records, 1)
        if n == 2000 and sorted(base_graph.edges) != sorted(graph.edges):
            raise SystemExit("the baseline built other edges")
        report(f"add_conversations {n:>6} records ({len(graph.edges)} edges)", ours, base, target)
    info("peak RSS, 10000-record build", f"{peak:8.1f} MiB (records alone {data:.1f} MiB)  target < 1024 MiB "
         + ("ok" if peak < 1024 else "MISSED"))

    graph.calculate_densities()
    graph.calculate_centralities()
    report("get_stats on the 10000-node graph", best_time(graph.get_stats, repeat=3),
           best_time(lambda: baseline_stats(graph), repeat=3))
    report("to_dict on the 10000-node graph", best_time(graph.to_dict, repeat=3),
           best_time(lambda: baseline_export(graph), repeat=3))

    saves = make_records(20, seed=12)
    for i, r in enumerate(saves):
        r["id"] = f"new-{i}"
    report("add_conversation into the 10000-node graph (median)", median_latency(graph.add_conversation, saves),
           median_latency(base_graph.add_conversation, saves))
    del graph, base_graph
    clique_cases()


if __name__ == "__main__":
    main()
