"""Search latency of MemoryRepository per retrieval method.

10,000 memories with 384-wide summary vectors (a third also with identifier
vectors and the path they name), tags, entities and key points, in a file
store; 200 queries, each with its own query vector. Every method is timed through `search` (median
latency over the queries) against a plain Python + numpy implementation of the
same scoring, timed in the same run over the same records and graph. The
baselines use numpy for every cosine (per node as the graph method states it,
one matrix product per query for the vector methods) and skip the validity
pass, so they only measure scoring. Last, the hybrid and embedding methods
with each query naming a path that no memory holds (every memory naming a
path is then a near miss, scored by the rest of the query) against the same
queries without it. And graph search with a provider naming the local
model's calibration (every record made under it) against the same provider
naming no calibration, as the providers whose vectors are used as made do:
the calibration costs a search nothing. (With no provider at all a graph
search scores no vectors and takes about half the time.)
"""

import os
import random
import re
import sys
import tempfile
import time
from datetime import datetime, timedelta

import numpy as np

from harness import info, median_latency, report

from korvel.memory.backends import FileStorageBackend
from korvel.memory.repository import MemoryRepository
from korvel.utils.embeddings import _local_model_calibration
from korvel.utils.text import extract_concepts, normalize_items, normalize_term

N_RECORDS = 10_000
WIDTH = 384
N_QUERIES = 200
LIMIT = 10
TARGET = 10.0
BASELINE_QUERIES = 25  # the baseline takes a quarter second per query


def unit(vector):
    return (vector / np.linalg.norm(vector)).tolist()


def build_corpus(rng):
    np_rng = np.random.default_rng(7)
    tags = [f"topic{i}" for i in range(400)]
    entities = [f"Entity{i}" for i in range(300)]
    points = [f"point{i}" for i in range(300)] + [f"long point {i}" for i in range(300)]
    now = datetime.now()
    records = []
    for i in range(N_RECORDS):
        record = {
            "id": f"m{i:05d}",
            "created_at": (now - timedelta(minutes=rng.randrange(2 * 365 * 24 * 60))).isoformat(),
            "summary": f"memory {i}",
            "tags": rng.sample(tags, 3),
            "entities": rng.sample(entities, 2),
            "key_points": rng.sample(points, 2),
            "embedding": unit(np_rng.standard_normal(WIDTH)),
            "embedding_calibration": _local_model_calibration(),
        }
        if i % 3 == 0:
            record["identifiers"] = [f"src/module{i}/handlers.py"]
            record["embedding_identifier"] = unit(np_rng.standard_normal(WIDTH))
        records.append(record)
    queries, vectors = [], {}
    for q in range(N_QUERIES):
        words = rng.sample(tags, 2) + rng.sample(entities, 1) + ["the", f"w{q}"]
        text = " ".join(words)
        near = np.asarray(records[rng.randrange(N_RECORDS)]["embedding"])
        vectors[text] = unit(near + 0.8 * np_rng.standard_normal(WIDTH) / np.sqrt(WIDTH))
        # The same query naming a path: its rest is the plain query's text.
        vectors[f"{text} src/billing/q{q}.py"] = vectors[text]
        vectors[f"{text}  "] = vectors[text]
        queries.append(text)
    return records, queries, vectors


class TableGenerator:
    calibration = None

    def __init__(self, vectors):
        self.vectors = vectors

    def generate(self, text, strict=False):
        return list(self.vectors.get(text, []))


# ---- the baseline: the same scoring in plain Python with numpy -------------

def np_cosine(a, b):
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    if a.size == 0 or b.size == 0 or a.shape != b.shape:
        return 0.0
    na, nb = np.linalg.norm(a), np.linalg.norm(b)
    return 0.0 if na == 0 or nb == 0 else float(np.dot(a, b) / (na * nb))


def decay_of(record):
    created = record.get("created_at", "")
    if not created:
        return 1.0
    try:
        parsed = datetime.fromisoformat(created.replace("Z", "+00:00"))
        days = (datetime.now(parsed.tzinfo) - parsed).days
        return max(1.0 - days / 365.0, 0.1)
    except (ValueError, TypeError, OverflowError):
        return 1.0


def baseline_graph(graph, weights, query, vector, threshold=0.3, limit=LIMIT):
    terms = set(extract_concepts(query))
    qv = np.asarray(vector, dtype=float)
    candidates = []
    for node in graph.nodes.values():
        matches = len(terms & (node.tags | node.entities | node.key_points))
        if qv.size and np_cosine(qv, node.embedding) >= 0.5:
            matches += 1
        if matches:
            candidates.append((node, matches))
    hits = []
    for node, matches in candidates:
        concept = matches / (len(terms) or 1)
        density = min(node.density, 1.0)
        decay = decay_of(node.memoria)
        score = (weights.score_concept_weight * concept + weights.score_density_weight * density
                 + weights.score_temporal_weight * decay)
        if score >= threshold:
            hits.append({"memoria": node.memoria, "similaridade": score, "concept_matches": matches,
                         "graph_density": density, "temporal_decay": decay, "method": "graph"})
    hits.sort(key=lambda h: h["similaridade"], reverse=True)
    return hits[:limit]


def baseline_embedding(records, vector, threshold=0.3, limit=LIMIT):
    with_vectors = [r for r in records if r.get("embedding")]
    matrix = np.asarray([r["embedding"] for r in with_vectors], dtype=float)
    q = np.asarray(vector, dtype=float)
    scores = matrix @ q / (np.linalg.norm(matrix, axis=1) * np.linalg.norm(q))
    order = np.argsort(-scores, kind="stable")[:limit]
    hits = []
    for i in order:
        if scores[i] >= threshold:
            memoria = dict(with_vectors[i])
            hits.append({"memoria": memoria, "similaridade": float(scores[i]), "method": "embedding"})
    return hits


def baseline_hybrid(records, vector, threshold=0.3, limit=LIMIT):
    q = np.asarray(vector, dtype=float)
    qn = np.linalg.norm(q)

    def cosines(key):
        rows = [i for i, r in enumerate(records) if r.get(key)]
        out = np.zeros(len(records))
        if rows:
            m = np.asarray([records[i][key] for i in rows], dtype=float)
            out[rows] = m @ q / (np.linalg.norm(m, axis=1) * qn)
        return out

    summary, identifier = cosines("embedding"), cosines("embedding_identifier")
    best = np.where(identifier > summary, identifier, summary)
    hits = [{"memoria": r, "similaridade": float(best[i]), "sim_summary": float(summary[i]),
             "sim_identifier": float(identifier[i]), "method": "hybrid"}
            for i, r in enumerate(records) if best[i] >= threshold]
    hits.sort(key=lambda h: h["similaridade"], reverse=True)
    return hits[:limit]


SPLIT = re.compile(r"[-_\s]+")


def baseline_field(records, query, field, threshold=0.3, limit=LIMIT):
    words = [w for w in (normalize_term(p) for p in query.lower().split()) if w]
    hits = []
    for r in records:
        token_sets = []
        for item in (normalize_term(x) for x in r.get(field, [])):
            if item:
                token_sets.append({item} | {t for t in (normalize_term(p) for p in SPLIT.split(item) if p) if t})
        matches = sum(1 for w in words if any(w in s for s in token_sets))
        if matches and matches / len(words) >= threshold:
            hits.append({"memoria": r, "similaridade": matches / len(words), "method": field})
    hits.sort(key=lambda h: h["similaridade"], reverse=True)
    return hits[:limit]


def baseline_mmr(candidates, limit, diversity):
    def concepts(r):
        return normalize_items(list(r.get("tags") or []) + list(r.get("entities") or []))

    def redundancy(a, b):
        if a.get("embedding") and b.get("embedding"):
            return np_cosine(a["embedding"], b["embedding"])
        left, right = concepts(a), concepts(b)
        return len(left & right) / len(left | right) if left | right else 0.0

    max_sim = max((c["similaridade"] for c in candidates), default=0.0)
    lam = 1.0 - diversity
    pool, selected = list(candidates), []
    while pool and len(selected) < limit:
        scores = []
        for c in pool:
            red = max((redundancy(c["memoria"], s["memoria"]) for s in selected), default=0.0)
            rel = c["similaridade"] / max_sim if max_sim > 0 else 0.0
            scores.append(lam * rel - (1 - lam) * red)
        best = max(range(len(pool)), key=lambda i: (scores[i], -i))
        selected.append(pool.pop(best))
    return selected


def main():
    rng = random.Random(11)
    records, queries, vectors = build_corpus(rng)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.json")
        backend = FileStorageBackend(memory_file=path, storage_format="json", encryptor=None, lazy_load=False,
                                     enable_embeddings=True, debug=False)
        started = time.perf_counter()
        backend.add_batch(records)
        repo = MemoryRepository(memory_file=path, enable_embeddings=False, backend=backend,
                                preserve_identifiers=True)
        repo.enable_embeddings = True
        repo.embedding_generator = TableGenerator(vectors)
        graph = repo.conceptgraph  # built once, outside the timings
        weights = repo._graph_weights
        stored = repo.memories
        info("corpus", f"{len(stored)} memories, {len(graph.nodes)} graph nodes, {len(queries)} queries; "
                       f"store and graph built in {time.perf_counter() - started:.1f} s")

        cases = [
            ("graph", lambda q: repo.search(q, limit=LIMIT),
             lambda q: baseline_graph(graph, weights, q, vectors[q])),
            ("embedding", lambda q: repo.search(q, method="embedding", limit=LIMIT),
             lambda q: baseline_embedding(stored, vectors[q])),
            ("hybrid", lambda q: repo.search(q, method="hybrid", limit=LIMIT),
             lambda q: baseline_hybrid(stored, vectors[q])),
            ("tags", lambda q: repo.search(q, method="tags", limit=LIMIT),
             lambda q: baseline_field(stored, q, "tags")),
            ("entities", lambda q: repo.search(q, method="entities", limit=LIMIT),
             lambda q: baseline_field(stored, q, "entities")),
            ("graph, diversity 0.5", lambda q: repo.search(q, limit=LIMIT, diversity=0.5),
             lambda q: baseline_mmr(baseline_graph(graph, weights, q, vectors[q], limit=4 * LIMIT), LIMIT, 0.5)),
        ]
        for name, ours, baseline in cases:
            repo._query_cache.clear()
            ours(queries[0]), baseline(queries[0])  # warm both paths once
            repo._query_cache.clear()
            t_ours = median_latency(ours, queries)
            t_base = median_latency(baseline, queries[:BASELINE_QUERIES])
            report(f"search {name} (median, ours {len(queries)} / baseline {BASELINE_QUERIES} queries)",
                   t_ours, t_base, TARGET)

        naming = [f"{q} src/billing/q{i}.py" for i, q in enumerate(queries)]
        for method in ("hybrid", "embedding"):
            def search(q):
                return repo.search(q, method=method, limit=LIMIT)

            search(naming[0]), search(queries[0])
            # Alternating rounds, so a change in the machine's load meets both alike.
            t_naming = t_plain = float("inf")
            for _ in range(3):
                t_naming = min(t_naming, median_latency(search, naming))
                t_plain = min(t_plain, median_latency(search, queries))
            report(f"search {method}, query naming a path no memory holds", t_naming, t_plain, 1 / 1.2,
                   note="baseline: the same queries without the path; target: at most 1.2x slower")

        def graph_search(q, calibration):
            repo.embedding_generator.calibration = calibration
            repo._query_cache.clear()
            started = time.perf_counter()
            repo.search(q, limit=LIMIT)
            return time.perf_counter() - started

        # Query by query in turn, so a change in the machine's load meets both alike.
        t_local = t_none = float("inf")
        for _ in range(3):
            pairs = [(graph_search(q, _local_model_calibration()), graph_search(q, None)) for q in queries]
            local, plain = (sorted(times) for times in zip(*pairs))
            t_local, t_none = min(t_local, local[len(local) // 2]), min(t_none, plain[len(plain) // 2])
        report("search graph, provider of the local calibration", t_local, t_none, 1 / 1.05,
               note="baseline: the provider naming no calibration; target: at most 1.05x slower")


if __name__ == "__main__":
    sys.exit(main())
