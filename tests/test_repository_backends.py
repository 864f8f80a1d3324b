"""MemoryRepository over each storage backend: the same store and search
scenarios run over the memory file and over a PostgreSQL table, and must give
the same answers.
"""

import logging
import pytest

import korvel.toolserver as toolserver
from korvel.memory.backends.sqlstore import PostgresVectorBackend
from korvel.memory.repository import MemoryRepository

pytestmark = pytest.mark.usefixtures("lexical_embedder")
WIDTH = 16
BACKENDS = ["file", "postgres"]


@pytest.fixture
def open_repo(request, tmp_path, pg_table):
    """open_repo(kind): a repository over the file store or a fresh table."""

    def open_repo(kind, **options):
        backend = None
        if kind == "postgres":
            postgres = request.getfixturevalue("postgres")
            backend = PostgresVectorBackend(postgres.dsn, embedding_dim=WIDTH, table=pg_table, reset=True)
        return MemoryRepository(str(tmp_path / f"{kind}.json"), embedding_dim=WIDTH, backend=backend, **options)

    return open_repo


def day_of_work():
    return [
        {"id": "deploy", "summary": "Deploy pipeline retries flaky steps with MAX_RETRIES=5",
         "tags": ["deploy", "ci-pipeline"], "entities": ["GitHub"], "key_points": ["retries"],
         "tenant_id": "acme", "user_id": "ana", "source": {"origin": "Claude-Code ", "session_id": "s1"}},
        {"id": "migration", "summary": "Postgres migration plan for release 7.3.1",
         "tags": ["db", "migration"], "entities": ["Postgres"], "key_points": ["plan"], "tenant_id": "acme"},
        {"id": "theme-old", "summary": "User prefers the light editor theme", "tags": ["editor", "theme"],
         "entities": ["VS Code"], "tenant_id": "acme", "created_at": "2020-01-01T09:00:00"},
        {"id": "notes", "summary": "Deploy notes: café release checklist", "tags": ["deploy", "notes"],
         "entities": ["GitHub"], "tenant_id": "globex", "user_id": "ana"},
        {"id": "scratch-1", "summary": "Temporary deploy scratch", "tags": ["deploy"], "tenant_id": "scratch"},
        {"id": "typo", "summary": "Deploy typo record", "tags": ["deploy"], "tenant_id": "acme"},
    ]


def worked_store(open_repo, kind, **options):
    """A store after a day of saves, a correction and some pruning."""
    repo = open_repo(kind, **options)
    first, *rest = day_of_work()
    assert repo.save(first)
    assert repo.save_batch(rest) == len(rest)
    assert repo.save({"id": "theme", "summary": "User now prefers the dark editor theme",
                      "tags": ["editor", "theme"], "entities": ["VS Code"], "tenant_id": "acme"})
    assert repo.supersede("theme-old", "theme")
    assert repo.delete_memories(lambda r: "typo" in r["summary"], tenant_id="acme", dry_run=False)["deleted"] == 1
    repo.clear(tenant_id="scratch")
    return repo


@pytest.mark.parametrize("kind", BACKENDS)
def test_store_scenario(open_repo, kind):
    repo = worked_store(open_repo, kind)
    assert sorted(r["id"] for r in repo.memories) == ["deploy", "migration", "notes", "theme", "theme-old"]
    assert repo.count_memories() == 5 and repo.count_memories(tenant_id="acme") == 4
    old = repo.get_memory_detail("theme-old")
    assert old["superseded_by"] == "theme" and old["valid_until"] == repo.get_memory_detail("theme")["created_at"]
    assert repo.get_memory_detail("deploy")["source"] == {"origin": "claude-code", "session_id": "s1"}
    assert all(len(r["embedding"]) == WIDTH for r in repo.memories)

    page = repo.list_page("acme", limit=2, offset=0, include_superseded=True)
    current = repo.list_page("acme", limit=10, offset=0)
    assert len(page["items"]) == 2 and page["total"] == 4
    assert {r["id"] for r in current["items"]} == {"deploy", "migration", "theme"} and current["total"] == 3
    assert "embedding" not in page["items"][0]

    # a batch that repeats an id keeps its last record
    assert repo.save_batch([{"id": "ci", "summary": "CI caches", "tags": ["ci"], "tenant_id": "globex"},
                            {"id": "ci", "summary": "CI caches dependencies between deploy runs",
                             "tags": ["ci", "deploy"], "tenant_id": "globex"}]) == 2
    assert repo.get_memory_detail("ci")["summary"] == "CI caches dependencies between deploy runs"
    assert repo.count_memories(tenant_id="globex") == 2


SEARCHES = [
    ("graph", dict(query="deploy pipeline retries", threshold=0.1, tenant_id="acme")),
    ("embedding", dict(query="postgres migration", method="embedding", threshold=0.05, tenant_id="acme")),
    ("embedding-all", dict(query="deploy pipeline retries", method="embedding", threshold=0.05)),
    ("hybrid", dict(query="MAX_RETRIES=5", method="hybrid", threshold=0.05, limit=3, tenant_id="acme")),
    # a version no memory holds: the one naming 7.3.1 scored by the rest
    ("embedding-near-miss", dict(query="release 7.3.2 migration plan", method="embedding", threshold=0.05,
                                 limit=2, tenant_id="acme")),
    ("tags", dict(query="deploy ci", method="tags", threshold=0.1, limit=10, tenant_id="globex")),
    ("entities", dict(query="postgres github", method="entities", threshold=0.1, tenant_id="acme")),
    ("user", dict(query="deploy", method="tags", threshold=0.1, user_id="ana")),
    ("as-of-past", dict(query="editor theme", method="tags", threshold=0.1, as_of="2021-06-01T00:00:00",
                        tenant_id="acme")),
]


def hit_view(hits):
    # Stored vectors are single precision in PostgreSQL: scores agree to
    # about seven digits.
    return sorted((round(h["similaridade"], 5), h["memoria"]["id"], h["method"]) for h in hits)


@pytest.mark.parametrize("name, args", SEARCHES, ids=[name for name, _ in SEARCHES])
def test_search_answers_alike_over_both_backends(open_repo, name, args):
    views = {kind: hit_view(worked_store(open_repo, kind, preserve_identifiers=True).search(**args))
             for kind in BACKENDS}
    assert views["postgres"] == views["file"]
    found = {hit[1] for hit in views["file"]}
    assert found, name
    if "tenant_id" in args:
        assert found <= {"acme": {"deploy", "migration", "theme", "theme-old"},
                         "globex": {"notes", "ci"}}[args["tenant_id"]]
    if name == "as-of-past":
        assert found == {"theme-old"}
    if name == "hybrid":
        assert "deploy" in found


@pytest.mark.parametrize("kind", BACKENDS)
def test_search_paginated_and_stats(open_repo, kind):
    repo = worked_store(open_repo, kind)
    page = repo.search_paginated("deploy", page=1, page_size=1, method="tags", threshold=0.1, tenant_id="acme")
    assert page["total"] == 1 and page["results"][0]["memoria"]["id"] == "deploy"
    assert repo.get_stats(tenant_id="acme")["total_memories"] == 4


def test_tool_server_builds_its_store_on_postgres(postgres, monkeypatch, tmp_path):
    """The tool server's store from the environment, on the real server: the
    backend gets the width and the default table, and the repository over it
    saves and finds."""
    import psycopg

    import korvel.toolserver as ts

    for name, value in {"KORVEL_STORAGE_BACKEND": "postgres", "KORVEL_POSTGRES_DSN": postgres.dsn,
                        "KORVEL_EMBEDDING_DIM": str(WIDTH), "MEMORY_FILE": str(tmp_path / "unused.json"),
                        "ENABLE_EMBEDDINGS": "true"}.items():
        monkeypatch.setenv(name, value)
    try:
        repo = ts.build_repository()
        assert type(repo._backend) is PostgresVectorBackend and repo._backend._table == "kvl_memories"
        assert repo.save({"id": "a", "summary": "Deploy pipeline retries", "tags": ["deploy"], "tenant_id": "t"})
        hits = repo.search("deploy pipeline", method="embedding", threshold=0.0, tenant_id="t")
        assert [h["memoria"]["id"] for h in hits] == ["a"]
    finally:
        with psycopg.connect(postgres.dsn, autocommit=True) as conn:
            conn.execute("DROP TABLE IF EXISTS kvl_memories")


@pytest.mark.parametrize("method", ["graph", "embedding", "hybrid", "tags", "entities"])
def test_postgres_search_hits_are_the_callers_own(open_repo, method):
    """The repository scans the backend's cached records without copying
    them; what a caller does to a hit must not reach that cache."""
    repo = worked_store(open_repo, "postgres", preserve_identifiers=True)
    args = dict(query="deploy pipeline github", method=method, threshold=0.01, limit=10)
    for _ in range(2):  # the second search scans the cached records
        hits = repo.search(**args)
        assert hits
        for hit in hits:
            hit["memoria"]["tags"].append("changed")
            hit["memoria"]["summary"] = "changed"
            hit["memoria"].get("embedding", [0.0])[0] = 9.0
    for record in repo._backend._shared_records():
        assert "changed" not in record["tags"] and record["summary"] != "changed"
        assert record["embedding"][0] != 9.0
    assert [h["memoria"] for h in repo.search(**args)] == [repo.get_memory_detail(h["memoria"]["id"])
                                                           for h in hits]


def test_postgres_search_sees_other_writers(open_repo, postgres, pg_table):
    """Insert, update and delete by another session show in the next search."""
    import psycopg

    repo = worked_store(open_repo, "postgres")

    def found():
        return {h["memoria"]["id"] for h in repo.search("kubernetes", method="tags", threshold=0.1, limit=10)}

    assert found() == set()
    with psycopg.connect(postgres.dsn, autocommit=True) as other:
        other.execute(f"INSERT INTO {pg_table} (id, tenant_id, record) VALUES ('k8s', 'acme', "
                      """'{"id": "k8s", "summary": "Cluster", "tags": ["kubernetes"], "tenant_id": "acme"}')""")
        assert found() == {"k8s"}
        other.execute(f"""UPDATE {pg_table} SET record = record || '{{"tags": ["kubernetes", "helm"]}}' """
                      "WHERE id = 'deploy'")
        assert found() == {"k8s", "deploy"}
        other.execute(f"DELETE FROM {pg_table} WHERE id = 'k8s'")
        assert found() == {"deploy"}


def _scoped_answers(repo, tmp_path):
    """What each call that depends on the tenant 'acme' alone answers."""
    def exported():
        path = tmp_path / "acme.json"
        assert repo.export(str(path), tenant_id="acme")
        return sorted(r["id"] for r in __import__("json").loads(path.read_text()))

    def stats():
        stats = repo.get_stats(tenant_id="acme")
        return [stats[k] for k in ("total_memories", "live_memories", "superseded")] + \
            [stats["graph_stats"][k] for k in ("total_nodes", "total_edges")]

    def searched(method):
        return [(h["memoria"]["id"], round(h["similaridade"], 4))
                for h in repo.search("deploy GitHub retries", method=method, tenant_id="acme", limit=10,
                                     threshold=0.01)]

    return {
        "list": [r["id"] for r in repo.list_memories(tenant_id="acme")],
        "page": [r["id"] for r in repo.list_page("acme", limit=2, offset=1, include_superseded=True)["items"]],
        "count": repo.count_memories(tenant_id="acme"),
        "stats": stats(),
        "delete dry run": sorted(repo.delete_memories(tenant_id="acme")["ids"]),
        "export": exported(),
        "graph export": sorted(n["id"] for n in repo.export_graph("acme")["nodes"]),
        **{method: searched(method) for method in ("tags", "entities", "embedding", "hybrid")},
        "supersede suggestions": [s["id"] for s in toolserver.supersede_candidates(
            repo, {"id": "new", "entities": ["GitHub", "VS Code"], "tenant_id": "acme"})],
    }


def test_postgres_scoped_calls_read_only_their_scope(open_repo, postgres, pg_table, tmp_path, monkeypatch, caplog):
    """A row of another tenant that this reader cannot take (another program
    stored a number of 5,001 digits) is passed over by the calls that read it,
    with a warning naming it; the scoped calls answer as over the memory file."""
    import psycopg

    monkeypatch.setenv("KORVEL_SUPERSEDE_MIN_ENTITIES", "1")
    expected = _scoped_answers(worked_store(open_repo, "file", preserve_identifiers=True), tmp_path)
    repo = worked_store(open_repo, "postgres", preserve_identifiers=True)
    with psycopg.connect(postgres.dsn, autocommit=True) as other:
        other.execute(f"INSERT INTO {pg_table} (id, tenant_id, record) VALUES ('unreadable', 'elsewhere', "
                      """'{"id": "unreadable", "summary": "x", "n": 1e5000}')""")
    assert _scoped_answers(repo, tmp_path) == expected
    # The calls that read it pass it over, saying so once.
    with caplog.at_level(logging.WARNING, logger="korvel.memory.backends.sqlstore"):
        assert "unreadable" not in {r["id"] for r in repo.list_memories(limit=0)}
        assert repo.search("deploy", tenant_id="acme")
    assert [m for m in caplog.messages if "the stored record 'unreadable' cannot be read" in m
            and m.endswith("reads pass it over")] != []


def _second_process(postgres, pg_table, tmp_path):
    """A repository of another process on the same table (its own connection and kept records)."""
    backend = PostgresVectorBackend(postgres.dsn, embedding_dim=WIDTH, table=pg_table)
    return MemoryRepository(str(tmp_path / "other.json"), embedding_dim=WIDTH, backend=backend)


ACME_PLAN = {"id": "x", "summary": "acme merger plan is confidential", "tags": ["plan", "merger"],
             "tenant_id": "acme"}
GLOBEX_PLAN = {"id": "x", "summary": "globex picnic plan", "tags": ["plan", "picnic"], "tenant_id": "globex"}


@pytest.mark.parametrize("method", ["graph", "embedding", "tags"])
def test_postgres_results_follow_changes_of_other_processes(open_repo, postgres, pg_table, tmp_path, method):
    """A record another process saves again or patches in place (no new id)
    makes the next search current, the graph's included."""
    repo = open_repo("postgres")
    other = _second_process(postgres, pg_table, tmp_path)
    assert repo.save(dict(ACME_PLAN))
    repo.get_stats()  # the main graph is built

    def summaries(query, tenant):
        return [h["memoria"]["summary"] for h in repo.search(query, method=method, tenant_id=tenant, threshold=0.01)]

    assert other.save(dict(GLOBEX_PLAN))
    assert summaries("plan", "globex") == ["globex picnic plan"] and summaries("plan", "acme") == []
    # a session hook refreshes the memory through the backend
    assert other._backend.update("x", {"summary": "globex picnic moved to friday", "tags": ["friday", "picnic"]})
    assert summaries("friday", "globex") == ["globex picnic moved to friday"]
    assert repo.get_memory_detail("x")["summary"] == "globex picnic moved to friday"


@pytest.mark.parametrize("method", ["graph", "embedding"])
def test_postgres_search_answers_from_the_read_its_scope_came_from(open_repo, postgres, pg_table, tmp_path, method):
    """A record moved to another tenant between the search's read of the
    scope and the ranking is returned as that read saw it, or not at all."""
    repo = open_repo("postgres")
    other = _second_process(postgres, pg_table, tmp_path)
    assert repo.save(dict(ACME_PLAN))
    repo.get_stats()
    rank = getattr(repo, f"_{method}_search")

    def moved_meanwhile(*args, **kwargs):
        assert other.save(dict(GLOBEX_PLAN))
        return rank(*args, **kwargs)

    setattr(repo, f"_{method}_search", moved_meanwhile)
    hits = repo.search("merger plan", method=method, tenant_id="acme", threshold=0.01)
    assert [(h["memoria"]["tenant_id"], h["memoria"]["summary"]) for h in hits] == \
        [("acme", "acme merger plan is confidential")]


NOT_NUMBERS = [pytest.param(["a", "b"], id="text"), pytest.param([None, 1.0], id="none-item"),
               pytest.param([[1.0], [0.5]], id="nested"), pytest.param("abc", id="a-string"),
               pytest.param(5, id="a-number"), pytest.param({"x": 1.0}, id="a-dict")]


@pytest.mark.parametrize("bad", NOT_NUMBERS)
@pytest.mark.parametrize("kind", BACKENDS)
@pytest.mark.parametrize("field", ["embedding", "embedding_identifier"])
def test_vectors_that_are_not_numbers_are_refused_and_nothing_is_stored(open_repo, kind, field, bad):
    repo = open_repo(kind, preserve_identifiers=True)
    good = {"id": "good", "summary": "Deploy pipeline retries", "tenant_id": "t"}
    assert repo.save({"id": "bad", "summary": "Deploy notes", "tenant_id": "t", field: bad}) is False
    assert str(repo._last_save_error()).startswith(f"record 'bad': {field}")
    assert repo.save_batch([good, {"id": "bad", "summary": "Deploy notes", field: bad}]) == 0
    assert f"records[1] 'bad': {field}" in str(repo._last_save_error())
    assert repo.count_memories() == 0
    assert repo.save(dict(good, embedding=[1, 2.5] + [0.0] * (WIDTH - 2)))  # ints and floats are numbers


@pytest.mark.parametrize("bad", NOT_NUMBERS)
@pytest.mark.parametrize("kind", ["json", "toon", "postgres"])
def test_a_stored_vector_that_is_not_numbers_is_passed_over_by_search(open_repo, postgres, pg_table, kind, bad):
    """A record another program wrote with such a vector scores as one without
    a vector: every search method keeps answering, here and after a reload."""
    import json

    import psycopg

    options = {"storage_format": kind} if kind != "postgres" else {}
    repo = open_repo("postgres" if kind == "postgres" else "file", preserve_identifiers=True, **options)
    records = [{"id": "bad", "summary": "Deploy pipeline notes", "tags": ["deploy"], "tenant_id": "t"},
               {"id": "good", "summary": "Deploy pipeline retries", "tags": ["deploy"], "tenant_id": "t"}]
    assert repo.save_batch(records) == 2
    if kind == "postgres":
        with psycopg.connect(postgres.dsn, autocommit=True) as other:
            other.execute(f"UPDATE {pg_table} SET record = record || %s::jsonb WHERE id = 'bad'",
                          (json.dumps({"embedding_identifier": bad}),))
    else:
        other = MemoryRepository(repo.memory_file, embedding_dim=WIDTH, storage_format=kind)
        other._backend.memories[0].update(embedding=bad, embedding_identifier=bad)
        other._backend._save_to_file()
    for method in ("embedding", "hybrid", "graph"):
        for scope in ({}, {"tenant_id": "t"}):
            hits = repo.search("deploy pipeline retries", method=method, threshold=0.0, **scope)
            assert "good" in [h["memoria"]["id"] for h in hits], (method, scope)


def _odd_numbers():
    from decimal import Decimal
    from fractions import Fraction

    import numpy
    return [pytest.param(Fraction(1, 3), "Fraction", id="Fraction"),
            pytest.param(Decimal("0.5"), "decimal.Decimal", id="Decimal"),
            pytest.param(numpy.float32(0.5), "numpy.float32", id="numpy.float32"),
            pytest.param(numpy.int8(1), "numpy.int8", id="numpy.int8")]


@pytest.mark.parametrize("odd, type_name", _odd_numbers())
@pytest.mark.parametrize("rid", ["bad", "bad\x00tail", "bad\ud800", "it's\n"])
@pytest.mark.parametrize("kind", BACKENDS)
def test_a_store_refuses_numbers_it_cannot_write_naming_the_record_whole(open_repo, kind, rid, odd, type_name):
    """Both stores write records as JSON, which holds ints and floats: another
    real number in a vector is refused by save, batch and update alike with
    the record's vector error, the id spelled out whole as repr() does."""
    repo = open_repo(kind)
    vector = [0.0, odd] + [0.0] * (WIDTH - 2)
    said = f"embedding[1] must be an int or a float, not {type_name}"
    assert repo.save({"id": rid, "summary": "Deploy notes", "tenant_id": "t", "embedding": vector}) is False
    if "\ud800" in rid:  # refused first for the id, which has no UTF-8 form
        assert isinstance(repo._last_save_error(), UnicodeEncodeError)
        assert kind != "file" or repo.memory_file in str(repo._last_save_error())
    else:
        assert str(repo._last_save_error()) == f"record {rid!r}: {said}"
    assert repo.save_batch([{"id": "good", "summary": "x"}, {"id": rid, "summary": "y", "embedding": vector}]) == 0
    if "\ud800" not in rid:
        assert str(repo._last_save_error()) == f"records[1] {rid!r}: {said}"
    assert repo.save({"id": "good", "summary": "Deploy pipeline retries", "tenant_id": "t"})
    with pytest.raises(TypeError, match=r"^record 'good': embedding\[1\] must be an int or a float"):
        repo._backend.update("good", {"embedding": vector})
    assert repo.count_memories() == 1 and repo.get_memory_detail("good").get("embedding") != vector
