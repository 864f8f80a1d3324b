"""PostgreSQL backend against psycopg 3 with pgvector's adapter running the
same SQL with the same settings, on a private server with PostgreSQL's
default durability: batch writes, gets, listings, vector search with and
without filters, and MemoryRepository.search over this backend beside the
same search over the file store. Then a shared store of 100,000 memories
(width 384, 50 tenants, clustered vectors): one tenant's listing against the
file store's, a scoped tag search against the plain statement, and the
recall of unscoped vector search against an exact ranking."""

import json
import os
import random
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import psycopg
from pgvector.psycopg import register_vector

from harness import info, report, report_delay, worst_latency_beside_slow_neighbour

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import pgserver  # noqa: E402

from korvel.memory.backends.filestore import FileStorageBackend  # noqa: E402
from korvel.memory.backends.sqlstore import PostgresVectorBackend  # noqa: E402
from korvel.memory.repository import MemoryRepository  # noqa: E402

RECORDS = 10_000
WIDTH = 1536
TENANTS = 20  # one tenant holds 5% of the rows
SETTINGS = {"maintenance_work_mem": "1GB"}
UPSERT = ("INSERT INTO {t}(id, tenant_id, user_id, session_id, summary, record, embedding) "
          "VALUES (%s, %s, %s, %s, %s, %s, %s::vector) ON CONFLICT (id) DO UPDATE SET tenant_id = EXCLUDED.tenant_id, "
          "user_id = EXCLUDED.user_id, session_id = EXCLUDED.session_id, summary = EXCLUDED.summary, "
          "record = EXCLUDED.record, embedding = EXCLUDED.embedding")
LITERAL = ("SELECT record, 1 - (embedding <=> %(q)s) AS score FROM {t} WHERE embedding IS NOT NULL{f} "
           "ORDER BY embedding <=> %(q)s LIMIT %(k)s")
EXACT = ("WITH admitted AS MATERIALIZED (SELECT id, embedding <=> %(q)s AS distance FROM {t} "
         "WHERE embedding IS NOT NULL{f}), best AS (SELECT id, distance FROM admitted ORDER BY distance, id "
         "LIMIT %(k)s) SELECT t.record, 1 - best.distance FROM best JOIN {t} AS t ON t.id = best.id "
         "ORDER BY best.distance, best.id")


def make_records(count, width, seed=7):
    rng = np.random.default_rng(seed)
    vectors = rng.normal(size=(count, width)).astype(np.float32)
    return vectors, [
        {
            "id": f"mem-{i:06d}",
            "summary": f"Résumé {i}: decisions about the deployment pipeline and its caches",
            # Few records share a tag or an entity, as in a real store: the
            # concept graph then stays sparse.
            "tags": [f"topic{i % 997}", f"area{i % 1009}"],
            "entities": [f"Service{i % 1013}"],
            "key_points": [f"decision {i}"],
            "embedding": [float(x) for x in vectors[i]],
            "created_at": "2025-03-01T10:00:00",
            "tenant_id": f"tenant-{i % TENANTS}",
            "source": {"session_id": f"s{i % 50}"},
        }
        for i in range(count)
    ]


def row_values(record):
    return (record["id"], record["tenant_id"], None, record["source"]["session_id"], record["summary"],
            json.dumps(record), str(record["embedding"]).replace(" ", ""))


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def psycopg_search(conn, table, query, k, where="", params=None, exact=False):
    """The statement our backend runs, with the settings it uses for complete results."""
    args = {"q": np.array(query, dtype=np.float32), "k": k, **(params or {})}
    with conn.transaction():
        if exact:
            return conn.execute(EXACT.format(t=table, f=where), args).fetchall()
        conn.execute("SELECT set_config('hnsw.ef_search', %s, true), "
                     "set_config('hnsw.iterative_scan', 'strict_order', true)", (str(min(1000, max(400, 4 * k))),))
        return conn.execute(LITERAL.format(t=table, f=where), args).fetchall()


def exact_ids(vectors, query, mask, k):
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    scores = unit @ (np.asarray(query) / np.linalg.norm(query))
    order = [i for i in np.argsort(-scores, kind="stable") if mask[i]]
    return [f"mem-{i:06d}" for i in order[:k]]


def recall(hits, expected):
    return len(set(hits) & set(expected)) / max(1, len(expected))


def filtered_cases(label, backend, conn, table, vectors, ids, query):
    tenant_mask = np.array([i % TENANTS == 3 for i in range(len(ids))])
    rng = random.Random(11)
    allowed = set(rng.sample(ids, len(ids) // 50))
    allow_mask = np.array([i in allowed for i in ids])
    q = np.array(query, dtype=np.float32)
    for name, kwargs, where, params, mask in [
        ("tenant 5%", {"tenant_id": "tenant-3"}, " AND tenant_id = %(tenant)s", {"tenant": "tenant-3"}, tenant_mask),
        ("allow-list 2%", {"allowed_ids": allowed}, " AND id = ANY(%(ids)s)", {"ids": list(allowed)}, allow_mask),
    ]:
        ours = min(timed(lambda: backend.vector_search(query, top_k=10, threshold=-1, **kwargs))[0] for _ in range(5))
        theirs = min(timed(lambda: psycopg_search(conn, table, query, 10, where, params, exact=True))[0]
                     for _ in range(5))
        hits = [h["id"] for h in backend.vector_search(query, top_k=10, threshold=-1, **kwargs)]
        found = conn.execute(LITERAL.format(t=table, f=where), {"q": q, "k": 10, **params}).fetchall()
        report(f"vector_search {label} {name} top 10", ours, theirs, 1.0,
               f"recall@10 {recall(hits, exact_ids(vectors, query, mask, 10)):.2f}; "
               f"the plain index statement finds {len(found)} of 10")


def main():
    server = pgserver.PostgresServer(settings=SETTINGS)
    try:
        server.start()
        run(server)
    finally:
        server.stop()


def run(server):
    conn = psycopg.connect(server.dsn, autocommit=True)
    conn.execute("CREATE EXTENSION IF NOT EXISTS vector")
    register_vector(conn)
    def one(sql):
        return conn.execute(sql).fetchone()[0]

    settings = ", ".join(f"{name}={one(f'SHOW {name}')}" for name in
                         ("fsync", "synchronous_commit", "maintenance_work_mem", "shared_buffers"))
    version = one("SELECT version()").split(" on ")[0]
    pgvector = one("SELECT extversion FROM pg_extension WHERE extname = 'vector'")
    info("server", f"{version}; pgvector {pgvector}; {settings}")
    vectors, records = make_records(RECORDS, WIDTH)
    ids = [r["id"] for r in records]

    # add_batch into the indexed table
    ours_backend = PostgresVectorBackend(server.dsn, embedding_dim=WIDTH, table="bench_ours", reset=True)
    PostgresVectorBackend(server.dsn, embedding_dim=WIDTH, table="bench_theirs", reset=True)
    ours, _ = timed(lambda: ours_backend.add_batch(records))

    def executemany():
        with conn.transaction():
            conn.cursor().executemany(UPSERT.format(t="bench_theirs"), [row_values(r) for r in records])

    theirs, _ = timed(executemany)
    report(f"add_batch {RECORDS:,} x {WIDTH} (one transaction)", ours, theirs, 1.0)
    loop_backend = PostgresVectorBackend(server.dsn, embedding_dim=WIDTH, table="bench_loop", reset=True)
    per_record, _ = timed(lambda: [loop_backend.add(r) for r in records[:1000]])
    info("  one add per record, 1,000 records", f"{per_record:.3f} s ({per_record:.3f} ms a record)")

    # get
    sample = random.Random(3).sample(ids, 1000)
    ours = min(timed(lambda: [ours_backend.get(i) for i in sample])[0] for _ in range(3))
    theirs = min(timed(lambda: [conn.execute("SELECT record FROM bench_ours WHERE id = %s", (i,)).fetchone()[0]
                                for i in sample])[0] for _ in range(3))
    report("1,000 get calls", ours, theirs, 1.5)

    # all_records: first listing decodes every row; later ones reuse it
    cold, listed = timed(ours_backend.all_records)
    assert len(listed) == RECORDS
    del listed
    warm, _ = timed(ours_backend.all_records)
    theirs, _ = timed(lambda: conn.execute("SELECT record FROM bench_ours").fetchall())
    report(f"all_records {RECORDS:,} x {WIDTH}, first listing", cold, theirs, 1.5)
    report(f"all_records {RECORDS:,} x {WIDTH}, nothing changed since", warm, theirs)

    # vector search, no filter
    query = [float(x) for x in np.random.default_rng(5).normal(size=WIDTH)]
    for k, target in ((10, 1.0), (100, 1.2)):
        ours = min(timed(lambda: ours_backend.vector_search(query, top_k=k, threshold=-1))[0] for _ in range(10))
        theirs = min(timed(lambda: psycopg_search(conn, "bench_ours", query, k))[0] for _ in range(10))
        found = len(ours_backend.vector_search(query, top_k=k, threshold=-1))
        report(f"vector_search no filter top {k}", ours, theirs, target, f"{found} rows")
    filtered_cases(f"{RECORDS // 1000}k x {WIDTH}", ours_backend, conn, "bench_ours", vectors, ids, query)
    del ours_backend, loop_backend  # and the records they keep

    # 100,000 x 128, loaded with COPY before the backend builds its index
    big_vectors = np.random.default_rng(9).normal(size=(100_000, 128)).astype(np.float32)
    big_ids = [f"mem-{i:06d}" for i in range(100_000)]
    conn.execute("DROP TABLE IF EXISTS bench_big")
    conn.execute("CREATE TABLE bench_big (id text PRIMARY KEY, tenant_id text, user_id text, session_id text, "
                 "summary text, record jsonb NOT NULL, embedding vector(128))")
    with conn.cursor().copy("COPY bench_big (id, tenant_id, record, embedding) FROM STDIN") as copy:
        for i in range(100_000):
            copy.write_row((big_ids[i], f"tenant-{i % TENANTS}", json.dumps({"id": big_ids[i]}),
                            str(big_vectors[i].tolist()).replace(" ", "")))
    built, big_backend = timed(lambda: PostgresVectorBackend(server.dsn, embedding_dim=128, table="bench_big"))
    info("  100,000 x 128 index build at construction", f"{built:.1f} s")
    big_query = [float(x) for x in np.random.default_rng(6).normal(size=128)]
    filtered_cases("100k x 128", big_backend, conn, "bench_big", big_vectors, big_ids, big_query)

    repository_search(server, records, ids)
    slow_neighbour(server)
    del records, vectors
    shared_store(server, conn)
    conn.close()


def repository_search(server, records, ids):
    os.environ["KORVEL_EMBEDDING_PROVIDER"] = "lexical"
    with tempfile.TemporaryDirectory() as tmp:
        file_backend = FileStorageBackend(os.path.join(tmp, "memories.json"))
        file_add, _ = timed(lambda: file_backend.add_batch([dict(r) for r in records]))
        file_repo = MemoryRepository(os.path.join(tmp, "memories.json"), embedding_dim=WIDTH, backend=file_backend)
        pg_backend = PostgresVectorBackend(server.dsn, embedding_dim=WIDTH, table="bench_ours")
        pg_repo = MemoryRepository(os.path.join(tmp, "unused.json"), embedding_dim=WIDTH, backend=pg_backend)
        for method in ("graph", "embedding"):
            for repo in (file_repo, pg_repo):
                repo.search("deployment cache decisions", method=method)  # builds the graph, fills caches
            ours = min(timed(lambda: pg_repo.search("deployment cache decisions", method=method))[0]
                       for _ in range(3))
            theirs = min(timed(lambda: file_repo.search("deployment cache decisions", method=method))[0]
                         for _ in range(3))
            report(f"MemoryRepository.search {method}: postgres vs file store", ours, theirs, 1 / 3)
        scoped = min(timed(lambda: pg_repo.search("deployment cache decisions", method="embedding",
                                                  tenant_id="tenant-3"))[0] for _ in range(3))
        file_scoped = min(timed(lambda: file_repo.search("deployment cache decisions", method="embedding",
                                                         tenant_id="tenant-3"))[0] for _ in range(3))
        report("MemoryRepository.search embedding, tenant 5%", scoped, file_scoped, 1 / 3)
        allowed = set(random.Random(11).sample(ids, len(ids) // 50))
        query = records[0]["embedding"]
        file_search = min(timed(lambda: file_backend.vector_search(query, top_k=10, threshold=-1,
                                                                   allowed_ids=allowed))[0] for _ in range(5))
        info("  file store add_batch 10,000 / vector_search allow-list 2%",
             f"{file_add:.3f} s / {file_search * 1e3:.3f} ms")


SHARED = 100_000
SHARED_WIDTH = 384
SHARED_TENANTS = 50  # 2,000 memories each


def slow_neighbour(server):
    """A quota save holds the table's write lock across processes only for
    the count and the write: the neighbour's provider request is made before."""
    import korvel.toolserver as ts

    os.environ["KORVEL_MAX_MEMORIES_PER_TENANT"] = "1000000"
    backend = PostgresVectorBackend(server.dsn, embedding_dim=4, table="bench_neighbours", reset=True)
    repo = MemoryRepository(enable_embeddings=False, backend=backend)
    alone, beside = worst_latency_beside_slow_neighbour(
        lambda: ts.save_memory(repo, "a memory of mine", tenant_id="me"), "postgres", server.dsn, "bench_neighbours")
    report_delay("PostgreSQL: quota save beside a 1 s embedder elsewhere", alone, beside, 0.05)
    del os.environ["KORVEL_MAX_MEMORIES_PER_TENANT"]


def clustered_vectors(count, width, seed=21):
    """Vectors around 200 centres (within-cluster cosine near 0.9), as
    summaries of related work are."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(200, width)).astype(np.float32)
    vectors = centres[rng.integers(0, 200, size=count)]
    vectors += rng.normal(scale=0.35, size=(count, width)).astype(np.float32)
    return np.round(vectors, 4)


def shared_record(i, vector):
    return {
        "id": f"m{i:06d}",
        "summary": f"Note {i} on the rollout of Service{i % 997}",
        "tags": [f"topic{i % 101}", f"area{i % 37}"],
        "entities": [f"Service{i % 997}"],
        "key_points": [f"step {i % 13}"],
        "embedding": vector.tolist(),
        "created_at": f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:00",
        "tenant_id": f"tenant-{i % SHARED_TENANTS}",
        "source": {"session_id": f"s{i % 300}"},
    }


def shared_store(server, conn):
    table = "bench_shared"
    vectors = clustered_vectors(SHARED, SHARED_WIDTH)
    conn.execute(f"DROP TABLE IF EXISTS {table}")
    conn.execute(f"CREATE TABLE {table} (id text PRIMARY KEY, tenant_id text, user_id text, session_id text, "
                 f"summary text, record jsonb NOT NULL, embedding vector({SHARED_WIDTH}))")
    with tempfile.TemporaryDirectory() as tmp:
        memory_file = os.path.join(tmp, "memories.json")
        # One pass writes the memory file and loads the table, so the records
        # are never all held at once outside the stores.
        with open(memory_file, "w") as out, \
                conn.cursor().copy(f"COPY {table} (id, tenant_id, session_id, summary, record, embedding) "
                                   "FROM STDIN") as copy:
            out.write("[")
            for i in range(SHARED):
                record = shared_record(i, vectors[i])
                text = json.dumps(record)
                out.write(("," if i else "") + text)
                copy.write_row((record["id"], record["tenant_id"], record["source"]["session_id"],
                                record["summary"], text, str(record["embedding"]).replace(" ", "")))
            out.write("]")
        built, pg_backend = timed(lambda: PostgresVectorBackend(server.dsn, embedding_dim=SHARED_WIDTH, table=table))
        info(f"  {SHARED:,} x {SHARED_WIDTH}, {SHARED_TENANTS} tenants: index build", f"{built:.1f} s")
        file_repo = MemoryRepository(memory_file, embedding_dim=SHARED_WIDTH)
        pg_repo = MemoryRepository(os.path.join(tmp, "unused.json"), embedding_dim=SHARED_WIDTH, backend=pg_backend)

        tenant = "tenant-7"
        cold, listed = timed(lambda: pg_repo.list_memories(tenant_id=tenant, limit=50))
        assert [r["id"] for r in listed] == [r["id"] for r in file_repo.list_memories(tenant_id=tenant, limit=50)]
        ours = min(timed(lambda: pg_repo.list_memories(tenant_id=tenant, limit=50))[0] for _ in range(5))
        theirs = min(timed(lambda: file_repo.list_memories(tenant_id=tenant, limit=50))[0] for _ in range(5))
        report(f"list_memories of one tenant ({SHARED // SHARED_TENANTS:,} of {SHARED // 1000}k), postgres vs file",
               ours, theirs, 0.5, f"first call {cold * 1e3:.1f} ms")

        statement = f"SELECT record FROM {table} WHERE tenant_id = %s AND record->'tags' ? %s LIMIT 10"
        hits = pg_repo.search("topic12", method="tags", tenant_id=tenant, limit=10)
        plain = conn.execute(statement, (tenant, "topic12")).fetchall()
        assert len(hits) == len(plain)
        ours = min(timed(lambda: pg_repo.search("topic12", method="tags", tenant_id=tenant, limit=10))[0]
                   for _ in range(5))
        theirs = min(timed(lambda: conn.execute(statement, (tenant, "topic12")).fetchall())[0] for _ in range(5))
        report("tag search of one tenant vs the plain statement (psycopg)", ours, theirs, 1 / 3)
        del file_repo

        rng = np.random.default_rng(4)
        queries = vectors[rng.choice(SHARED, 200, replace=False)]
        queries = queries + rng.normal(scale=0.05, size=queries.shape).astype(np.float32)
        unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
        exact = np.argsort(-(unit @ (queries / np.linalg.norm(queries, axis=1, keepdims=True)).T), axis=0)[:10].T
        expected = [{f"m{i:06d}" for i in row} for row in exact]
        ours_recall, plain_recall, ours_time, plain_time = [], [], 0.0, 0.0
        for query, want in zip(queries, expected):
            took, hits = timed(lambda: pg_backend.vector_search(query.tolist(), top_k=10, threshold=-1))
            ours_time += took
            ours_recall.append(len({h["id"] for h in hits} & want) / 10)
            took, rows = timed(lambda: conn.execute(
                f"SELECT id FROM {table} ORDER BY embedding <=> %s LIMIT 10", (query,)).fetchall())
            plain_time += took
            plain_recall.append(len({r[0] for r in rows} & want) / 10)
        recall = float(np.mean(ours_recall))
        info("unscoped vector_search recall@10, 200 queries, clustered",
             f"{recall:.4f}  target >= 0.99 {'ok' if recall >= 0.99 else 'MISSED'}; "
             f"{ours_time / len(queries) * 1e3:.2f} ms a query; pgvector's default search width (40): recall "
             f"{np.mean(plain_recall):.4f}, {plain_time / len(queries) * 1e3:.2f} ms a query (psycopg)")
        conn.execute(f"DROP TABLE {table}")


if __name__ == "__main__":
    main()
