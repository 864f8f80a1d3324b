"""PostgresVectorBackend against a real PostgreSQL server with pgvector.

psycopg is the independent reader: what the backend wrote is checked in the
table itself, not through the backend.
"""

import contextlib
import itertools
import math
import os
import re
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import psycopg
import pytest

import pgserver
from file_locks import flock_waiters
from korvel.memory.backends.sqlstore import PostgresConnectionError, PostgresError, PostgresVectorBackend

NO_SERVER = "host=/nonexistent/kvl user=postgres dbname=postgres connect_timeout=2"


@pytest.fixture
def make(postgres, pg_table):
    def make(dim=4, table=pg_table, reset=True, dsn=None):
        return PostgresVectorBackend(dsn or postgres.dsn, embedding_dim=dim, table=table, reset=reset)

    return make


@pytest.fixture
def sql(postgres):
    """A connection to the tests' server. The vector type is there whichever
    test a worker runs first, as tables made here by hand may use it."""
    with psycopg.connect(postgres.dsn, autocommit=True) as conn:
        conn.execute("CREATE EXTENSION IF NOT EXISTS vector")
        yield conn


@pytest.fixture(scope="module")
def private_server():
    """A server of this module's own, for tests that stop and restart it."""
    if os.environ.get("KORVEL_TEST_POSTGRES_DSN"):
        pytest.skip("stopping the server needs the tests' own server")
    with pgserver.PostgresServer({**pgserver.FAST_SETTINGS, "log_connections": "on", "log_statement": "all"}) as server:
        yield server


def rec(id, embedding=None, **fields):
    record = {"id": id, "summary": f"summary {id}", **fields}
    if embedding is not None:
        record["embedding"] = embedding
    return record


def row(sql, table, id):
    cur = sql.execute(
        f"SELECT tenant_id, user_id, session_id, summary, record, embedding::text FROM {table} WHERE id = %s", (id,))
    return cur.fetchone()


# --- arguments --------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, text", [
    ({"embedding_dim": None}, TypeError, "Argument 'embedding_dim' has incorrect type (expected int, got NoneType)"),
    ({"embedding_dim": "8"}, TypeError, "Argument 'embedding_dim' has incorrect type (expected int, got str)"),
    ({"embedding_dim": 4, "table": None}, TypeError, "Argument 'table' has incorrect type (expected str, got NoneType)"),
    *[({"embedding_dim": 4, "table": name}, ValueError,
       f"Invalid table name {name!r}: only letters, digits and underscores may stand in it, not {bad!r}")
      for name, bad in (("a-b", "-"), ("a b", " "), ("t;drop", ";"), ("kv\udc80", "\udc80"))],
    ({"embedding_dim": 4, "table": ""}, ValueError, "Invalid table name '': it is empty"),
    ({"embedding_dim": 4, "table": "__"}, ValueError,
     "Invalid table name '__': it needs a letter or a digit besides underscores"),
    # one name typed two ways would name two tables
    *[({"embedding_dim": 4, "table": name}, ValueError,
       f"Invalid table name {name!r}: U+{mark:04X} is a combining mark; write the name with composed characters "
       "(NFC), so that it names one table however it is typed")
      for name, mark in (("cafe\u0301", 0x301), ("n\u0303o", 0x303), ("q\u0307x", 0x307))],
    *[({"embedding_dim": 4, "table": name}, ValueError,
       f"Invalid table name {name!r}: it is not written with composed characters (NFC), so the same name typed "
       "another way would name another table") for name in ("\u212bngstrom", "x\u2126")],
    # the table's row type would clash with the extension's type, or hide it
    *[({"embedding_dim": 4, "table": name}, ValueError,
       f"Invalid table name {name!r}: the name of a pgvector type, which the table's row type (named like the "
       "table) would clash with or hide") for name in ("vector", "Vector", "HALFVEC", "sparsevec")],
    # the server would cut the name (or its index names) and mix tables up
    ({"embedding_dim": 4, "table": "m" * 58}, ValueError,
     f"Invalid table name '{'m' * 58}': longer than 57 bytes (PostgreSQL cuts names at 63, and the index names "
     "add 6)"),
    ({"embedding_dim": 4, "table": "é" * 29}, ValueError,
     f"Invalid table name '{'é' * 29}': longer than 57 bytes (PostgreSQL cuts names at 63, and the index names "
     "add 6)"),
    ({"embedding_dim": 4, "table": "Select"}, ValueError, "Invalid table name 'Select': a reserved word of PostgreSQL"),
    ({"embedding_dim": 4, "table": "user"}, ValueError, "Invalid table name 'user': a reserved word of PostgreSQL"),
    ({"embedding_dim": 4, "table": "PG_memories"}, ValueError,
     "Invalid table name 'PG_memories': names beginning with pg_ belong to the server"),
    # unquoted, the server reads a leading digit as a number
    *[({"embedding_dim": 4, "table": name}, ValueError, f"Invalid table name '{name}': it begins with a digit")
      for name in ("1abc", "2024_memories", "9", "0_x", "7é")],
    *[({"embedding_dim": 4, "timeout": t}, ValueError, "timeout must be a number of seconds, 0 for no limit")
      for t in (-1, float("nan"), float("-inf"))],
])
def test_constructor_arguments_are_checked_before_connecting(kwargs, error, text):
    with pytest.raises(error) as exc:
        PostgresVectorBackend(NO_SERVER, **kwargs)
    assert str(exc.value) == text


def test_constructor_refuses_non_text_dsn_and_bad_calls():
    with pytest.raises(TypeError, match=r"Argument 'dsn' has incorrect type \(expected str, got bytes\)"):
        PostgresVectorBackend(b"host=x", embedding_dim=4)
    with pytest.raises(TypeError):
        PostgresVectorBackend(NO_SERVER)  # embedding_dim is required
    with pytest.raises(TypeError):
        PostgresVectorBackend(NO_SERVER, 4)  # and keyword-only


@pytest.mark.parametrize("call, text", [
    (lambda b: b.get(None), "Argument 'memory_id' has incorrect type (expected str, got NoneType)"),
    (lambda b: b.delete(1), "Argument 'memory_id' has incorrect type (expected str, got int)"),
    (lambda b: b.update("a", None), "Argument 'fields' has incorrect type (expected dict, got NoneType)"),
    (lambda b: b.add(None), "Argument 'record' has incorrect type (expected dict, got NoneType)"),
    (lambda b: b.add_batch(({"id": "a"},)), "Argument 'records' has incorrect type (expected list, got tuple)"),
    (lambda b: b.vector_search((1.0,), top_k=1, threshold=0),
     "Argument 'query_embedding' has incorrect type (expected list, got tuple)"),
    (lambda b: b.vector_search([1.0], top_k="3", threshold=0),
     "Argument 'top_k' has incorrect type (expected int, got str)"),
    (lambda b: b.vector_search([1.0], top_k=1, threshold=0, allowed_ids=["a"]),
     "Argument 'allowed_ids' has incorrect type (expected set, got list)"),
    (lambda b: b.vector_search([1.0], top_k=1, threshold=0, allowed_ids=frozenset()),
     "Argument 'allowed_ids' has incorrect type (expected set, got frozenset)"),
    (lambda b: b.vector_search([1.0], threshold=0), "vector_search() needs keyword-only argument top_k"),
    (lambda b: b.vector_search([1.0]), "vector_search() needs keyword-only argument top_k"),
    (lambda b: b.vector_search([1.0], top_k=1), "vector_search() needs keyword-only argument threshold"),
    (lambda b: b.all_records(tenant_id=1), "Argument 'tenant_id' has incorrect type (expected str, got int)"),
    (lambda b: b.stats(user_id=b"u"), "Argument 'user_id' has incorrect type (expected str, got bytes)"),
    (lambda b: b.clear(None, None, 5), "Argument 'session_id' has incorrect type (expected str, got int)"),
    (lambda b: b.convert_storage_format(5), "Argument 'new_format' has incorrect type (expected str, got int)"),
])
def test_method_arguments_are_checked_before_the_server(private_server, call, text):
    backend = PostgresVectorBackend(private_server.dsn, embedding_dim=4, table="args", reset=True)
    private_server.stop_process()
    try:
        with pytest.raises(TypeError) as exc:
            call(backend)
        assert str(exc.value) == text
    finally:
        private_server.start()


def test_convert_storage_format_is_refused(make):
    with pytest.raises(NotImplementedError, match=r"^convert_storage_format is a flat-file operation; the Postgres "
                                                  r"backend has no on-disk format to convert\.$"):
        make().convert_storage_format("toon", "x.toon")


def test_lazy_attribute_of_the_backends_package(monkeypatch):
    import korvel.memory.backends as backends

    assert backends.PostgresVectorBackend is PostgresVectorBackend
    # a build without libpq has no module: the lookup names what to install
    monkeypatch.delitem(backends.__dict__, "PostgresVectorBackend")
    monkeypatch.setitem(sys.modules, "korvel.memory.backends.sqlstore", None)
    with pytest.raises(ImportError, match="libpq-dev"):
        backends.PostgresVectorBackend


# --- schema -----------------------------------------------------------------

def test_schema_width_indexes_and_reset(make, sql, pg_table):
    backend = make(dim=768.9)
    assert backend._dim == 768 and backend._table == pg_table
    columns = sql.execute(
        "SELECT column_name, format_type(atttypid, atttypmod) FROM information_schema.columns "
        "JOIN pg_attribute ON attrelid = %s::regclass AND attname = column_name "
        "WHERE table_name = %s ORDER BY ordinal_position", (pg_table, pg_table)).fetchall()
    assert columns == [("id", "text"), ("tenant_id", "text"), ("user_id", "text"), ("session_id", "text"),
                       ("summary", "text"), ("record", "jsonb"), ("embedding", "vector(768)")]
    indexes = dict(sql.execute("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = %s",
                               (pg_table,)).fetchall())
    assert "(tenant_id, user_id, session_id)" in indexes[f"{pg_table}_scope"]
    assert "USING hnsw (embedding vector_cosine_ops) WITH (ef_construction='128')" in indexes[f"{pg_table}_emb"]

    backend.add(rec("a"))
    make(dim=768, reset=False)
    assert backend.stats() == {"count": 1}
    make(dim=768, reset=True)
    assert backend.stats() == {"count": 0}


def test_existing_table_of_another_width_keeps_it(make):
    make(dim=4)
    other = make(dim=3, reset=False)
    other.add(rec("plain"))
    with pytest.raises(PostgresError, match="expected 4 dimensions, not 3"):
        other.add(rec("wide", [1.0, 2.0, 3.0]))
    assert other.stats() == {"count": 1}


def test_table_name_case_folds_and_names_the_server_takes_pass(make, pg_table, sql):
    make(table=pg_table.upper()).add(rec("a"))
    assert make(table=pg_table, reset=False).get("a")["id"] == "a"
    # digits after the start, and letters or numerals of other scripts first
    for name in ("_2024_memories", "m2024", "\u0661\u0662memories", "\uff11memories", "\u00e9t\u00e9"):
        try:
            backend = make(table=name)
            backend.add(rec("b"))
            assert backend.get("b")["id"] == "b"
        finally:
            sql.execute(f'DROP TABLE IF EXISTS "{name.lower()}"')


def test_default_table_and_width_above_the_index_limit(postgres, sql):
    try:
        backend = PostgresVectorBackend(postgres.dsn, embedding_dim=4)
        assert backend._table == "kvl_memories"
        assert {r[0] for r in sql.execute("SELECT indexname FROM pg_indexes WHERE tablename = 'kvl_memories'")} \
            >= {"kvl_memories_scope", "kvl_memories_emb"}
        with pytest.raises(PostgresError, match="2000 dimensions"):
            PostgresVectorBackend(postgres.dsn, embedding_dim=2001, table="kvl_too_wide")
    finally:
        sql.execute("DROP TABLE IF EXISTS kvl_memories")
        sql.execute("DROP TABLE IF EXISTS kvl_too_wide")


def _columns(sql, table):
    return sql.execute("SELECT attname, format_type(atttypid, NULL) FROM pg_attribute WHERE attrelid = %s::regclass "
                       "AND attnum > 0 AND NOT attisdropped ORDER BY attnum", (table,)).fetchall()


@pytest.mark.parametrize("definition, fault", [
    ("(id integer PRIMARY KEY, body text)", "column id is integer, not text; no column user_id"),
    ("(id text PRIMARY KEY, tenant_id integer, user_id text, session_id text, summary text, record jsonb, "
     "embedding vector(4))", "column tenant_id is integer, not text"),
    ("(id text, tenant_id text, user_id text, session_id text, summary text, record jsonb, embedding vector(4))",
     "id is not its primary key"),
])
def test_a_table_of_another_shape_is_refused_and_left_alone(make, sql, pg_table, definition, fault):
    sql.execute(f"DROP TABLE IF EXISTS {pg_table}")
    sql.execute(f"CREATE TABLE {pg_table} {definition}")
    before = _columns(sql, pg_table)
    for reset in (False, True):
        with pytest.raises(ValueError, match="exists but is not a memory table") as exc:
            make(reset=reset)
        assert fault in str(exc.value)
    assert _columns(sql, pg_table) == before
    assert not sql.execute("SELECT 1 FROM pg_indexes WHERE indexname IN (%s, %s)",
                           (f"{pg_table}_scope", f"{pg_table}_emb")).fetchall()


def test_a_table_of_the_first_schema_gains_its_tenant_column(make, sql, pg_table):
    sql.execute(f"DROP TABLE IF EXISTS {pg_table}")
    sql.execute(f"CREATE TABLE {pg_table} (id text PRIMARY KEY, user_id text, session_id text, summary text, "
                "record jsonb NOT NULL, embedding vector(4))")
    sql.execute(f"""INSERT INTO {pg_table} (id, record) VALUES ('old', '{{"id": "old"}}')""")
    backend = make(reset=False)
    assert ("tenant_id", "text") in _columns(sql, pg_table)
    assert backend.get("old") == {"id": "old"}


def test_a_prepared_table_needs_no_schema_rights(make, postgres, sql, pg_table):
    make().add(rec("a", [1, 0, 0, 0], tenant_id="t"))
    role = f"kvl_rw_{os.getpid()}"
    sql.execute(f"DROP ROLE IF EXISTS {role}")
    sql.execute(f"CREATE ROLE {role} LOGIN")
    try:
        sql.execute(f"GRANT SELECT, INSERT, UPDATE, DELETE ON {pg_table} TO {role}")
        backend = PostgresVectorBackend(f"{postgres.dsn} user={role}", embedding_dim=4, table=pg_table)
        backend.add(rec("b", [0, 1, 0, 0], tenant_id="t"))
        assert backend.update("a", {"tags": ["x"]}) and backend.delete("b")
        assert [h["id"] for h in backend.vector_search([1.0, 0, 0, 0], top_k=2, threshold=-1, tenant_id="t")] == ["a"]
        assert backend.stats(tenant_id="t") == {"count": 1}
        # the role may not change the schema: a missing index is reported, not hidden
        sql.execute(f"DROP INDEX {pg_table}_scope")
        with pytest.raises(PostgresError, match="must be owner"):
            PostgresVectorBackend(f"{postgres.dsn} user={role}", embedding_dim=4, table=pg_table)
    finally:
        sql.execute(f"DROP OWNED BY {role}")
        sql.execute(f"DROP ROLE {role}")


FIRST_OPEN = r"""
import sys
from korvel.memory.backends.sqlstore import PostgresVectorBackend
dsn, table, reset, n = sys.argv[1], sys.argv[2], sys.argv[3] == "reset", sys.argv[4]
PostgresVectorBackend(dsn, embedding_dim=4, table=table, reset=reset).add({"id": n, "summary": "s"})
"""

# name: (the extension made beforehand, each process's table, reset)
FIRST_OPENS = {
    "a new database, a table each": (False, lambda n: f"t{n}", False),
    "a new database, one table": (False, lambda n: "shared", False),
    "one new table, names spelt apart": (True, lambda n: "Shared" if n % 2 else "shared", False),
    "one table reset by each": (True, lambda n: "shared", True),
}


@pytest.mark.parametrize("case", FIRST_OPENS)
def test_processes_opening_a_new_database_or_table_at_once_all_succeed(private_server, case):
    made, table_of, reset = FIRST_OPENS[case]
    database = f"kvl_first_{list(FIRST_OPENS).index(case)}"
    with psycopg.connect(private_server.dsn, autocommit=True) as sql:
        sql.execute(f"DROP DATABASE IF EXISTS {database}")
        sql.execute(f"CREATE DATABASE {database}")
    dsn = f"{private_server.dsn} dbname={database}"
    if made:
        with psycopg.connect(dsn, autocommit=True) as sql:
            sql.execute("CREATE EXTENSION vector")
    runs = [subprocess.Popen([sys.executable, "-c", FIRST_OPEN, dsn, table_of(n), "reset" if reset else "", str(n)],
                             stderr=subprocess.PIPE, text=True) for n in range(8)]
    for process in runs:
        _, stderr = process.communicate(timeout=60)
        assert process.returncode == 0, stderr
    with psycopg.connect(dsn, autocommit=True) as sql:
        for n in range(8):
            ids = {r[0] for r in sql.execute(f"SELECT id FROM {table_of(n)}")}
            assert str(n) in ids or reset


def test_the_longest_accepted_name_keeps_its_indexes_apart(make, sql):
    name = "m" * 57
    try:
        make(table=name)
        assert {r[0] for r in sql.execute("SELECT indexname FROM pg_indexes WHERE tablename = %s", (name,))} == \
            {f"{name}_pkey"[:63], f"{name}_scope", f"{name}_emb"}
    finally:
        sql.execute(f"DROP TABLE IF EXISTS {name}")


# --- one table, one lock, one schema -----------------------------------------------

# name: (the holder's spelling, the other's, whether they name one table)
SPELLINGS = {
    "case of ASCII letters": ("Quota_T", "quota_t", True),
    "all capitals": ("QUOTA_T", "Quota_t", True),
    "other letters kept as typed": ("\u00dcber_T", "\u00dcber_t", True),
    "two tables": ("\u00dcber_t", "\u00fcber_t", False),  # the server folds ASCII letters only
}


@pytest.mark.parametrize("case", SPELLINGS)
def test_every_spelling_of_a_table_takes_its_one_write_lock(postgres, pg_table, sql, case):
    held_as, asked_as, one_table = SPELLINGS[case]
    suffix = pg_table[len("kvl_test"):]
    application = f"{pg_table}_app"
    holder_table, table = held_as + suffix, asked_as + suffix
    PostgresVectorBackend(postgres.dsn, embedding_dim=4, table=holder_table, reset=True)
    backend = PostgresVectorBackend(f"{postgres.dsn} application_name={application}", embedding_dim=4, table=table)
    try:
        with _blocked("write lock", postgres.dsn, holder_table) as hold, \
                _lock_waits(postgres.dsn, application) as waits:
            if one_table:
                hold.release_when(lambda: waits)  # free again once the other spelling was seen waiting
            # One table: the work runs only once the holder was let go.
            assert backend._run_exclusive(hold._release.is_set) is one_table
        assert bool(waits) is one_table
    finally:
        for name in {holder_table, table}:
            sql.execute(f"DROP TABLE IF EXISTS {name}")


def _indexes(sql, table):
    return dict(sql.execute("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = %s", (table,)).fetchall())


# name: the relations, made first, that bear the names the table's indexes would take
OCCUPANTS = {
    "a table named like its vector index": ["CREATE TABLE {t}_emb (a int)"],
    "a view named like its scope index": ["CREATE VIEW {t}_scope AS SELECT 1 AS a"],
    "both names, a sequence and a table": ["CREATE SEQUENCE {t}_emb", "CREATE TABLE {t}_scope (a int)"],
}


@pytest.mark.parametrize("case", OCCUPANTS)
def test_derived_names_never_collide(postgres, sql, pg_table, case):
    occupants = [statement.format(t=pg_table) for statement in OCCUPANTS[case]]
    taken = {statement.split()[2] for statement in occupants}
    drops = [f"DROP {statement.split()[1]} IF EXISTS {statement.split()[2]}" for statement in occupants]
    try:
        for statement in occupants:
            sql.execute(statement)
        backend = PostgresVectorBackend(postgres.dsn, embedding_dim=4, table=pg_table.upper())
        indexes = _indexes(sql, pg_table)
        assert len(indexes) == 3 and not taken & set(indexes)
        assert sum("USING btree (tenant_id, user_id, session_id)" in d for d in indexes.values()) == 1
        assert sum("USING hnsw (embedding vector_cosine_ops)" in d for d in indexes.values()) == 1
        # Later opens find the indexes in place and add none; a reset makes them anew.
        for reset in (False, False, True):
            PostgresVectorBackend(postgres.dsn, embedding_dim=4, table=pg_table, reset=reset)
            assert len(_indexes(sql, pg_table)) == 3
        backend.add(rec("a", [1, 0, 0, 0]))
        assert [h["id"] for h in backend.vector_search([1, 0, 0, 0], top_k=1, threshold=0)] == ["a"]
        # The table's own index names are no table names.
        with pytest.raises(ValueError, match=f"^Table {pg_table}_pkey exists but is not a memory table \\(it is an "
                                             "index\\)"):
            PostgresVectorBackend(postgres.dsn, embedding_dim=4, table=f"{pg_table}_pkey")
    finally:
        for drop in drops:
            sql.execute(drop)
        sql.execute(f"DROP TABLE IF EXISTS {pg_table}")


# name: (the password, the connection string around it, what the report
# shows, what it must not show)
SHORT_PASSWORDS = {
    "one letter, also in a path": ("x", "host=/nonexistent/xdir password=x connect_timeout=1", "/nonexistent/xdir/",
                                   None),
    "two letters of a URI, also in a path": (
        "ab", "postgresql://postgres:ab@/postgres?host=/nonexistent/abdir&connect_timeout=1", "/nonexistent/abdir/",
        None),
    "quoted by the server where it stands": (
        "x", "{dsn} password=x options='-c work_mem=password=x'", 'invalid value for parameter "work_mem": '
        '"password=********"', "password=x"),
    "percent-encoded in a URI's query": (
        "a/", "postgresql://postgres@/postgres?host={host}&password=a%2F&options=-c%20work_mem%3Dpassword%3Da%252F",
        '"password=********"', "a%2F"),
    "three characters with a blank, quoted in the DSN": (
        "a b", "{dsn} password='a b' options='-c work_mem=password=a\\\\ b'", '"password=********"',
        "password=a b"),
    "four letters are masked anywhere": ("s3cr", "host=/nonexistent/s3crdir password=s3cr connect_timeout=1",
                                         "/nonexistent/********dir/", "s3cr"),
}


@pytest.mark.parametrize("case", SHORT_PASSWORDS)
def test_short_passwords_are_masked_where_they_stand(postgres, case):
    password, form, shown, hidden = SHORT_PASSWORDS[case]
    host = postgres.dsn.split("host=")[1].split()[0]
    with pytest.raises(PostgresConnectionError) as exc:
        PostgresVectorBackend(form.format(dsn=postgres.dsn, host=host), embedding_dim=4)
    assert shown in str(exc.value)
    if hidden:
        assert hidden not in str(exc.value)


# --- rows ---------------------------------------------------------------------

def test_row_format(make, sql, pg_table):
    backend = make()
    backend.add(rec("a", [1, 0, 0, 0], tenant_id="t", user_id="u", source={"session_id": "s", "agent": "x"},
                    session_id="top-level"))
    backend.add(rec("b", [], session_id="top-level"))
    backend.add(rec("c", source={}))
    assert row(sql, pg_table, "a") == ("t", "u", "s", "summary a",
                                      {"id": "a", "summary": "summary a", "embedding": [1, 0, 0, 0],
                                       "tenant_id": "t", "user_id": "u", "session_id": "top-level",
                                       "source": {"session_id": "s", "agent": "x"}}, "[1,0,0,0]")
    # no source: no session; an empty vector is NULL while the record keeps []
    assert row(sql, pg_table, "b")[2] is None and row(sql, pg_table, "b")[4]["embedding"] == []
    assert row(sql, pg_table, "b")[5] is None and row(sql, pg_table, "c")[2] is None

    # the upsert replaces every column
    backend.add({"id": "a", "tenant_id": "t2"})
    assert row(sql, pg_table, "a") == ("t2", None, None, None, {"id": "a", "tenant_id": "t2"}, None)
    assert backend.stats() == {"count": 3}


class _LoudInt(int):
    def __str__(self):
        return "\ud800 loud"

    __repr__ = __str__


class _LoudFloat(float):
    def __str__(self):
        return "loud"

    __repr__ = __str__


@pytest.mark.parametrize("value, text", [
    (7, "7"), (_LoudInt(7), "7"), (10 ** 30, str(10 ** 30)), (True, "true"),
    (2.5, "2.5"), (_LoudFloat(2.5), "2.5"), (-1.25, "-1.25"),
], ids=["int", "int subclass", "big int", "bool", "float", "float subclass", "negative float"])
def test_number_scope_values_are_written_as_the_record_spells_them(make, sql, pg_table, value, text):
    """A number where text is expected goes into its column as the record's
    own JSON spells it, whatever a subclass's __str__ or __repr__ says."""
    backend = make()
    backend.add(rec("a", tenant_id=value, user_id=value))
    tenant, user, _, _, record, _ = row(sql, pg_table, "a")
    assert tenant == user == text
    (from_record,) = sql.execute(f"SELECT record->>'tenant_id' FROM {pg_table} WHERE id = 'a'").fetchone()
    assert from_record == text and record["tenant_id"] == value


@pytest.mark.parametrize("record, error, text", [
    ({"summary": "no id"}, KeyError, "'id'"),
    (rec("a", source={"session_id": 42}), TypeError, "Expected str, got int"),
    (rec("a", source="text"), AttributeError, "get"),
    (rec("a", value=object()), TypeError, "not JSON serializable"),
    (rec("a", [1.0, "x", 0, 0]), TypeError, r"^record 'a': embedding\[1\] must be an int or a float, not str$"),
    (rec("a", value=float("nan")), ValueError, "^record cannot be stored: .*JSON compliant: nan$"),
    (rec("a", [1.0, 2.0]), PostgresError, "expected 4 dimensions"),
    (rec("a", [math.inf, 0, 0, 0]), ValueError, "^embedding must hold finite numbers, not inf$"),
    # text without a UTF-8 form, in a column and in the record alone
    (rec("a", tenant_id="t\ud800"), UnicodeEncodeError, "surrogates not allowed"),
    (rec("a", tags=["x\udcff"]), UnicodeEncodeError, "surrogates not allowed"),
])
def test_add_refuses_what_cannot_be_stored_and_writes_nothing(make, record, error, text):
    backend = make()
    with pytest.raises(error, match=text):
        backend.add(record)
    assert backend.stats() == {"count": 0}
    backend.add(rec("ok"))  # the connection stays usable
    assert backend.stats() == {"count": 1}


def test_static_helpers():
    assert PostgresVectorBackend._session_id({"source": {"session_id": "s"}, "session_id": "x"}) == "s"
    assert PostgresVectorBackend._session_id({"source": None}) is None
    assert PostgresVectorBackend._embedding_or_none({"embedding": []}) is None
    assert PostgresVectorBackend._embedding_or_none({"embedding": [1.0]}) == [1.0]
    with pytest.raises(TypeError, match=r"expected dict, got list"):
        PostgresVectorBackend._session_id([])


def test_scores_read_the_same_under_a_comma_decimal_locale(make, comma_decimal_locale):
    backend = make()
    backend.add(rec("a", [1, 0, 0, 0]))
    backend.add(rec("b", [1, 1, 0, 0]))
    hits = backend.vector_search([1, 0, 0, 0], top_k=2, threshold=0.5)
    assert [(h["id"], round(h["score"], 4)) for h in hits] == [("a", 1.0), ("b", 0.7071)]


def test_every_read_hands_out_a_fresh_record(make):
    backend = make()
    backend.add(rec("a", [1, 0, 0, 0], tags=["x"]))
    first, second = backend.get("a"), backend.get("a")
    assert first == second and first is not second
    first["tags"].append("changed")
    hit = backend.vector_search([1, 0, 0, 0], top_k=1, threshold=0)[0]
    hit["tags"].append("changed")
    for _ in range(2):  # listed records come from a cache after the first listing
        listed = backend.all_records()
        listed[0]["tags"].append("changed")
        listed[0]["embedding"][0] = 5
    assert backend.get("a")["tags"] == ["x"]
    assert backend.all_records() == [backend.get("a")] == [rec("a", [1, 0, 0, 0], tags=["x"])]
    assert backend.get("nope") is None


def test_non_mapping_record_is_passed_over_by_get(make, sql, pg_table):
    backend = make()
    sql.execute(f"INSERT INTO {pg_table} (id, record) VALUES ('x', '[1, 2]')")
    assert backend.get("x") is None


def test_update_delete_and_absent_rows(make):
    backend = make()
    backend.add(rec("a", source={"session_id": "s", "agent": "x"}, tags=["t"]))
    assert backend.update("a", {"source": {"agent": "y"}, "tags": None, "new": 1}) is True
    # A null where a list belongs reads as absent.
    assert backend.get("a") == {"id": "a", "summary": "summary a", "source": {"agent": "y"}, "new": 1}
    assert backend.update("a", {}) is True
    assert backend.update("nope", {"x": 1}) is False
    # the row is addressed by the id: a patch may restate it, not change it
    assert backend.update("a", {"id": "a", "n": 2}) is True
    for other in ("b", 7, None):
        with pytest.raises(ValueError, match="update cannot change a record's id"):
            backend.update("a", {"id": other})
    assert backend.get("a")["id"] == "a" and backend.get("a")["n"] == 2
    assert backend.delete("a") is True and backend.delete("a") is False
    assert backend.all_records() == [] and backend.stats() == {"count": 0}


def test_clear_by_scope_and_the_empty_tenant(make):
    backend = make()
    backend.add_batch([rec("e", tenant_id=""), rec("t", tenant_id="t", user_id="u"), rec("n"),
                       rec("s", tenant_id="t", source={"session_id": "s1"})])
    backend.clear(tenant_id="")
    assert sorted(r["id"] for r in backend.all_records()) == ["n", "s", "t"]
    backend.clear("t", None, "s1")  # positional order: tenant, user, session
    assert sorted(r["id"] for r in backend.all_records()) == ["n", "t"]
    assert backend.stats(tenant_id="t", user_id="u") == {"count": 1}
    backend.clear(tenant_id=None)
    assert backend.stats() == {"count": 0}


# --- vector search ------------------------------------------------------------

def test_vector_hits(make, sql, pg_table):
    backend = make()
    backend.add_batch([
        rec("same", [1, 0, 0, 0], tenant_id="a", score="stored", method="stored"),
        rec("near", [1, 1, 0, 0], tenant_id="b"),
        rec("far", [0, 1, 0, 0], tenant_id="a"),
        rec("flat", None, tenant_id="a"),
    ])
    hits = backend.vector_search([1, 0, 0, 0], top_k=10, threshold=0.0)
    assert [(h["id"], h["method"]) for h in hits] == [("same", "embedding"), ("near", "embedding"), ("far", "embedding")]
    assert [h["score"] for h in hits] == [1.0, pytest.approx(math.sqrt(0.5)), 0.0]
    assert type(hits[0]["score"]) is float
    assert backend.get("same")["score"] == "stored"
    # the threshold is inclusive, and applies after the limit
    assert [h["id"] for h in backend.vector_search([1, 0, 0, 0], top_k=10, threshold=1.0)] == ["same"]
    assert [h["id"] for h in backend.vector_search([1, 0, 0, 0], top_k=2, threshold=0.9)] == ["same"]
    assert backend.vector_search([1, 0, 0, 0], top_k=10, threshold=1.5) == []
    assert backend.vector_search([1, 0, 0, 0], top_k=0, threshold=0) == []
    assert [h["id"] for h in backend.vector_search([1, 0, 0, 0], top_k=2.9, threshold=0)] == ["same", "near"]
    # scope, and an allow-list that overrides it
    assert [h["id"] for h in backend.vector_search([1, 0, 0, 0], top_k=10, threshold=0, tenant_id="a")] == ["same", "far"]
    assert [h["id"] for h in backend.vector_search([1, 0, 0, 0], top_k=10, threshold=0, tenant_id="a",
                                                   allowed_ids={"near", "flat", "gone"})] == ["near"]
    with pytest.raises(PostgresError, match="different vector dimensions 2 and 4"):
        backend.vector_search([1, 0], top_k=1, threshold=0)
    assert backend.vector_search([1, 0, 0, 0], top_k=-1, threshold=0) == []
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        backend.vector_search([1, 0, 0, 0], top_k=1, threshold=0, allowed_ids={"near", "x\ud800"})


def test_empty_query_and_empty_allow_list_never_touch_the_server(private_server):
    backend = PostgresVectorBackend(private_server.dsn, embedding_dim=4, table="quiet", reset=True)
    private_server.stop_process()
    try:
        assert backend.vector_search([], top_k=3, threshold=0) == []
        assert backend.vector_search([1.0, 0, 0, 0], top_k=3, threshold=0, tenant_id="x", allowed_ids=set()) == []
    finally:
        private_server.start()


# --- connection life ------------------------------------------------------------

def test_server_restart_and_outage(private_server):
    backend = PostgresVectorBackend(private_server.dsn, embedding_dim=4, table="restart", reset=True)
    backend.add(rec("a"))
    private_server.stop_process()
    private_server.start()
    assert backend.get("a")["id"] == "a"  # the dropped connection is replaced

    private_server.stop_process()
    try:
        for call in (lambda: backend.get("a"), lambda: backend.add(rec("b")), backend.all_records,
                     lambda: backend.vector_search([1.0, 0, 0, 0], top_k=1, threshold=0)):
            with pytest.raises(PostgresConnectionError):
                call()
    finally:
        private_server.start()
    assert backend.stats() == {"count": 1}
    assert backend._ext_ensured is True


@pytest.mark.parametrize("form", [
    "host={host} user=postgres password={secret} connect_timeout=2",
    "host={host} password={secret} junk",
    "postgresql://postgres:{secret}@/postgres?host={host}&bogus=1",
    "postgresql:///postgres?host={host}&pass%77ord={secret}%zz",  # libpq cannot read it
    "postgresql:///postgres?host={host}&pass%77ord={secret}&connect_timeout=2",
    "postgresql://postgres:{encoded}@/postgres?host={host}",
    "host={host} sslpassword={secret} password='{secret} x'",
])
def test_errors_never_show_the_password(tmp_path, form):
    secret = "s3cr3t-pw"
    dsn = form.format(host=tmp_path, secret=secret, encoded="s3cr3t%2Dpw")
    with pytest.raises(PostgresConnectionError) as exc:
        PostgresVectorBackend(dsn, embedding_dim=4)
    assert secret not in str(exc.value) and "s3cr3t" not in repr(exc.value) and str(exc.value)


def test_the_connection_string_stays_out_of_attributes(postgres, pg_table):
    secret = "s3cr3t-pw"
    backend = PostgresVectorBackend(f"{postgres.dsn} password={secret}", embedding_dim=4, table=pg_table, reset=True)
    shown = backend._dsn
    assert secret not in shown and "password=********" in shown and "user=postgres" in shown
    assert secret not in repr(backend) and not any(secret in str(getattr(backend, a, "")) for a in dir(backend))


def _server_pid(sql, application):
    return sql.execute("SELECT pid FROM pg_stat_activity WHERE application_name = %s", (application,)).fetchone()[0]


# Far longer than any wait below takes when it is bounded (1 or 2 s, a
# signal after 0.3 s), even on a loaded machine or under the sanitizers, and
# far shorter than an unbounded one (a lock held, a server frozen, until the
# call returns; a patient limit of 60 s).
BOUNDED_WAIT = 20


def test_waits_are_bounded_and_interruptible(postgres, pg_table, sql):
    application = f"kvl_wait_{os.getpid()}"
    dsn = f"{postgres.dsn} application_name={application}"
    backend = PostgresVectorBackend(dsn, embedding_dim=4, table=pg_table, reset=True, timeout=1)
    backend.add(rec("a"))

    # A lock held elsewhere: the server's lock timeout ends the wait, the
    # connection stays, and the error says what was waited for.
    with psycopg.connect(postgres.dsn) as locker:
        locker.execute(f"LOCK TABLE {pg_table} IN ACCESS EXCLUSIVE MODE")
        started = time.monotonic()
        with pytest.raises(PostgresConnectionError) as exc:
            backend.get("a")
        assert exc.value.sqlstate == "55P03" and time.monotonic() - started < BOUNDED_WAIT
        assert str(exc.value).startswith(f"the statement waited past its time limit for a lock on table {pg_table} "
                                         "that another session holds")
    assert backend.get("a")["id"] == "a"

    # A frozen server: the client's own bound ends the wait.
    pid = _server_pid(sql, application)
    os.kill(pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        with pytest.raises(PostgresConnectionError, match="did not answer within 2 s"):
            backend.get("a")
        assert time.monotonic() - started < BOUNDED_WAIT
    finally:
        os.kill(pid, signal.SIGCONT)
    assert backend.get("a")["id"] == "a"  # on a new connection

    # Ctrl-C while a patient backend waits on a frozen server.
    patient = PostgresVectorBackend(dsn + "_patient", embedding_dim=4, table=pg_table, timeout=60)
    patient.get("a")
    pid = _server_pid(sql, application + "_patient")
    os.kill(pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        _interrupting(lambda: _main_thread_in(POLL_CALLS), signal.SIGINT, _press_ctrl_c, KeyboardInterrupt,
                      patient.get, "a")
        assert time.monotonic() - started < BOUNDED_WAIT
    finally:
        os.kill(pid, signal.SIGCONT)
    assert patient.get("a")["id"] == "a"


# name: (the session's own settings from the DSN, the backend's timeout): the
# shorter of its lock limit and the backend's ends a wait for a lock, whichever
# it is, and a statement limit of the session's own that is shorter holds too.
SESSION_LIMITS = {
    "the DSN's shorter lock limit": ("-c lock_timeout=1000", 60),
    "the DSN's shorter statement limit": ("-c statement_timeout=2000", 60),
    "the backend's shorter limit": ("-c lock_timeout=600000 -c statement_timeout=600000", 1),
}


@pytest.mark.parametrize("case", SESSION_LIMITS)
def test_the_shorter_of_the_sessions_limits_and_the_backends_holds(postgres, pg_table, case):
    options, timeout = SESSION_LIMITS[case]
    backend = PostgresVectorBackend(f"{postgres.dsn} options='{options}'", embedding_dim=4, table=pg_table,
                                    reset=True, timeout=timeout)
    backend.add(rec("a"))
    with psycopg.connect(postgres.dsn) as locker:
        locker.execute(f"LOCK TABLE {pg_table} IN ACCESS EXCLUSIVE MODE")
        started = time.monotonic()
        with pytest.raises(PostgresConnectionError, match="canceling statement due to (lock|statement) timeout"):
            backend.get("a")
        assert time.monotonic() - started < BOUNDED_WAIT
    assert backend.get("a")["id"] == "a"


POLL_CALLS, FUTEX_CALLS = {7, 271}, {202}  # poll, ppoll; futex (a lock's wait), on x86-64


def _main_thread_in(calls):
    """Whether the main thread is in one of the system calls `calls`."""
    with open(f"/proc/self/task/{threading.main_thread().native_id}/syscall") as current:
        return current.read().split()[0] in {str(call) for call in calls}


def _press_ctrl_c():
    signal.default_int_handler(signal.SIGINT, None)


def _interrupting(waiting, signum, interrupt, error, call, *args):
    """Calls `call(*args)`, which must end with `error`; returns the
    ExceptionInfo. Once the call is under way and `waiting()` holds, `signum`
    comes every few milliseconds (one that comes just before the wait is
    followed by others during it), and the first handled runs `interrupt()`,
    which raises. Handled before the call began or after it ended, the
    signal does nothing: its exception would escape where nothing expects it."""
    main = threading.main_thread().ident
    armed = raised = False

    def handle(number, frame):
        nonlocal raised
        if armed and not raised:
            raised = True
            interrupt()

    previous = signal.signal(signum, handle)
    try:
        with _again_and_again(lambda: signal.pthread_kill(main, signum), ready=lambda: armed and waiting()), \
                pytest.raises(error) as exc:
            armed = True
            try:
                call(*args)
            finally:
                armed = False
    finally:
        signal.signal(signum, previous)
    return exc


# --- signals during a wait --------------------------------------------------------

# Signals these tests deliver to the main thread; their helper threads block them.
TEST_SIGNALS = {signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGCHLD, signal.SIGPROF, signal.SIGINT}


def _helper(target):
    """A daemon thread that leaves the tests' signals to the main thread."""
    def run():
        signal.pthread_sigmask(signal.SIG_BLOCK, TEST_SIGNALS)
        target()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


@contextlib.contextmanager
def _again_and_again(action, ready=lambda: True):
    """Runs `action()` from a helper thread every few milliseconds, from the
    moment `ready()` holds until the block ends."""
    ended = threading.Event()

    def repeat():
        _wait_for(lambda: ended.is_set() or ready())
        while not ended.is_set():
            action()
            ended.wait(0.005)

    thread = _helper(repeat)
    try:
        yield
    finally:
        ended.set()
        thread.join()


def _sessions_of(sql, application):
    return {pid for (pid,) in sql.execute("SELECT pid FROM pg_stat_activity WHERE application_name = %s",
                                          (application,))}


def _waiting_sessions(sql, application):
    """The sessions of `application` waiting for a lock (a table's or the write lock)."""
    return {pid for (pid,) in sql.execute("SELECT pid FROM pg_stat_activity WHERE application_name = %s "
                                          "AND wait_event_type = 'Lock'", (application,))}


def _wait_for(condition, seconds=60):
    """Returns once `condition()` holds; fails after `seconds` (a hang, not a slow machine)."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "gave up waiting"
        time.sleep(0.005)


@contextlib.contextmanager
def _signals(source, handler, handled=None):
    """Signals from `source` reach the main thread every few milliseconds and
    run `handler`, for as long as the block lasts; yields the list of those
    handled (`handled` when given). Each source aims at the main thread, so
    no other thread of the test process takes them."""
    signum = {"timer": signal.SIGALRM, "thread": signal.SIGUSR1, "profiler": signal.SIGPROF,
              "children": signal.SIGCHLD}[source]
    handled = [] if handled is None else handled
    main = threading.main_thread().ident
    running = False

    def handle(number, frame):
        # One that comes while the handler runs is left out: the interpreter
        # would run the handler inside itself, and a backend the outer run
        # waits in would refuse the inner run's call.
        nonlocal running
        if running:
            return
        running = True
        try:
            handled.append(number)
            handler()
        finally:
            running = False

    previous = signal.signal(signum, handle)
    try:
        with contextlib.ExitStack() as sources:
            if source == "timer":
                signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
                sources.callback(signal.setitimer, signal.ITIMER_REAL, 0)
            elif source == "children":
                # Each stop and continue of a child is a SIGCHLD for the thread
                # that started it: the main thread. (One started by another
                # thread would signal that thread, and the kernel passes a
                # blocked signal on to any thread of the process.)
                child = sources.enter_context(subprocess.Popen(["sleep", "600"]))
                sources.callback(child.kill)
                changes = itertools.cycle((signal.SIGSTOP, signal.SIGCONT))
                sources.enter_context(_again_and_again(lambda: os.kill(child.pid, next(changes))))
            else:
                sources.enter_context(_again_and_again(lambda: signal.pthread_kill(main, signum)))
            yield handled
    finally:
        signal.signal(signum, previous)


class _Hold:
    """A lock held by another session until `release()` (or the end of the block)."""

    def __init__(self):
        self.held, self.released, self._release = threading.Event(), threading.Event(), threading.Event()

    def release(self):
        self._release.set()

    def release_when(self, condition):
        """Releases it, from a helper thread, once `condition()` holds."""
        _helper(lambda: (_wait_for(condition), self.release()))

    def keep(self):
        # Bounded, so that a test that never lets go fails instead of hanging.
        self._release.wait(120)


@contextlib.contextmanager
def _blocked(kind, dsn, table):
    """The table locked by another session (or the write lock held by another
    instance) until the hold it yields is released, or the block ends."""
    hold = _Hold()

    def run():
        try:
            if kind == "write lock":
                holder = PostgresVectorBackend(dsn, embedding_dim=4, table=table)
                holder._run_exclusive(lambda: (hold.held.set(), hold.keep()))
            else:
                with psycopg.connect(dsn) as conn:
                    conn.execute(f"LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE")
                    hold.held.set()
                    hold.keep()
        finally:
            hold.released.set()

    thread = _helper(run)
    assert hold.held.wait(60)
    try:
        yield hold
    finally:
        hold.release()
        thread.join()


def _then_signals(waits, handled, count=3):
    """A condition: the call was seen waiting, and `count` signals were handled since."""
    seen_at = []

    def condition():
        if waits and not seen_at:
            seen_at.append(len(handled))
        return bool(seen_at) and len(handled) >= seen_at[0] + count

    return condition


@contextlib.contextmanager
def _lock_waits(dsn, application):
    """Every (session, statement start) of `application` seen waiting for a
    table's lock or the write lock. A write's other brief waits (for the
    table's pages, a row) are left out: a statement's later step may show
    them with a start of its own."""
    seen, stop = set(), threading.Event()

    def waiting(conn):
        return conn.execute("SELECT pid, query_start FROM pg_stat_activity WHERE application_name = %s "
                            "AND wait_event_type = 'Lock' AND wait_event IN ('relation', 'advisory')",
                            (application,)).fetchall()

    def watch():
        with psycopg.connect(dsn, autocommit=True) as conn:
            while not stop.is_set():
                # The view reads a session's wait as it is now, but its statement
                # start from a copy taken when the query began, which may predate
                # the wait (the previous, idle statement's). Starts are read from
                # a copy taken once the wait was seen under way, by a query of
                # its own: a wait seen again then is the same, or a second one.
                if waiting(conn):
                    seen.update(waiting(conn))
                stop.wait(0.002)

    thread = _helper(watch)
    try:
        yield seen
    finally:
        stop.set()
        thread.join()


# name: (the call, what it waits for, its check afterwards on the table's rows
# or the work's runs; "done": the call completed, else it was ended first)
WAITING_CALLS = {
    "read": (lambda b, runs: b.get("a")["id"], "table lock", lambda rows, runs, done: rows == {"a"}),
    "insert": (lambda b, runs: b.add(rec("b")), "table lock",
               lambda rows, runs, done: rows == ({"a", "b"} if done else {"a"})),
    "delete": (lambda b, runs: b.delete("a"), "table lock",
               lambda rows, runs, done: rows == (set() if done else {"a"})),
    "write lock": (lambda b, runs: b._run_exclusive(lambda: runs.append(1) or "held"), "write lock",
                   lambda rows, runs, done: runs == ([1] if done else [])),
}
EXPECTED = {"read": "a", "insert": None, "delete": True, "write lock": "held"}


def _waiting_backend(postgres, pg_table, application):
    backend = PostgresVectorBackend(f"{postgres.dsn} application_name={application}", embedding_dim=4,
                                    table=pg_table, reset=True)
    backend.add(rec("a"))
    # Each statement is prepared once, before the table is locked.
    backend.get("a"), backend.delete("none"), backend._run_exclusive(lambda: None)
    return backend


@pytest.mark.parametrize("call", WAITING_CALLS)
@pytest.mark.parametrize("source", ["timer", "thread", "children", "profiler"])
def test_a_handled_signal_during_a_wait_changes_nothing(postgres, pg_table, sql, source, call):
    application = f"{pg_table}_app"
    backend = _waiting_backend(postgres, pg_table, application)
    (session,) = _sessions_of(sql, application)
    run, blocker, check = WAITING_CALLS[call]
    runs = []
    with _blocked(blocker, postgres.dsn, pg_table) as hold, _lock_waits(postgres.dsn, application) as waits, \
            _signals(source, lambda: None) as handled:
        # Free again once the call has waited through signals.
        hold.release_when(_then_signals(waits, handled))
        result = run(backend, runs)
    assert result == EXPECTED[call]
    assert check(set(_table_records(sql, pg_table)), runs, True)
    assert len(handled) >= 3  # the wait was cut short again and again
    # one run of the statement, on the one session, which stays open
    assert len(waits) == 1 and {pid for pid, _ in waits} == {session}
    assert _sessions_of(sql, application) == {session}


def test_a_signal_handler_may_use_another_instance_meanwhile(postgres, pg_table, sql):
    application = f"{pg_table}_app"
    backend = _waiting_backend(postgres, pg_table, application)
    other = PostgresVectorBackend(postgres.dsn, embedding_dim=4, table=pg_table + "_other", reset=True)
    seen = []
    with _blocked("write lock", postgres.dsn, pg_table) as hold, _lock_waits(postgres.dsn, application) as waits, \
            _signals("timer", lambda: seen.append(other.stats()["count"])) as handled:
        hold.release_when(_then_signals(waits, handled))
        assert backend._run_exclusive(lambda: "held") == "held"
    assert len(seen) == len(handled) >= 3 and set(seen) == {0}
    assert len(_sessions_of(sql, application)) == 1


class TimerError(Exception):
    pass


def _raise_timer_error():
    raise TimerError("the caller's own deadline")


# name: (the signal, a handler given the backend, the exception that ends the wait)
INTERRUPTS = {
    "Ctrl-C": (signal.SIGINT, lambda backend: _press_ctrl_c(), KeyboardInterrupt),
    "timer handler raising": (signal.SIGALRM, lambda backend: _raise_timer_error(), TimerError),
    "handler calling the waiting backend": (signal.SIGUSR2, lambda backend: backend.get("a"), RuntimeError),
}


@pytest.mark.parametrize("call", WAITING_CALLS)
@pytest.mark.parametrize("interrupt", INTERRUPTS)
def test_an_exception_from_a_signal_handler_cancels_the_statement(postgres, pg_table, sql, interrupt, call):
    application = f"{pg_table}_app"
    backend = _waiting_backend(postgres, pg_table, application)
    (session,) = _sessions_of(sql, application)
    signum, handler, error = INTERRUPTS[interrupt]
    run, blocker, check = WAITING_CALLS[call]
    runs = []
    # The signal comes while the call waits; the lock is held until the call has ended.
    with _blocked(blocker, postgres.dsn, pg_table), _lock_waits(postgres.dsn, application) as waits:
        exc = _interrupting(lambda: waits, signum, lambda: handler(backend), error, run, backend, runs)
    # The handler's own exception, which tells what the call left in the
    # table and what the server said became of the statement: cancelled.
    # Nothing of it ran once the lock was free, and the session, idle again,
    # stays.
    left = ("read was under way; the table is as it was, since a read writes nothing" if call == "read" else
            "write was under way; the write was not made, and the table is as it was before it")
    assert exc.value.__notes__ == [f"raised while a PostgreSQL {left} (the statement under way was asked to stop, "
                                   f"and it was cancelled)"]
    assert check(set(_table_records(sql, pg_table)), runs, False)
    assert backend.get("a")["id"] == "a" and _sessions_of(sql, application) == {session}


def test_ctrl_c_ends_a_wait_for_another_threads_statement(postgres, pg_table, sql):
    application = f"{pg_table}_app"
    backend = PostgresVectorBackend(f"{postgres.dsn} application_name={application}", embedding_dim=4,
                                    table=pg_table, reset=True)
    backend.add(rec("a"))
    # The lock is held until the call has ended.
    with _blocked("table lock", postgres.dsn, pg_table):
        other = _helper(lambda: backend.get("a"))
        _wait_for(lambda: _waiting_sessions(sql, application))  # it holds the connection lock meanwhile
        _interrupting(lambda: _main_thread_in(FUTEX_CALLS), signal.SIGINT, _press_ctrl_c, KeyboardInterrupt,
                      backend.stats)
    other.join()
    assert backend.stats() == {"count": 1}


def test_a_signal_while_connecting_keeps_the_one_attempt(private_server):
    log = private_server.root / "server.log"
    before = log.read_text().count("connection received")
    postmaster = private_server.process.pid
    os.kill(postmaster, signal.SIGSTOP)
    # The server answers once the connection's wait has been cut short again
    # and again (two signals at most come before the attempt starts).
    handled = []
    resume = _helper(lambda: (_wait_for(lambda: len(handled) >= 5), os.kill(postmaster, signal.SIGCONT)))
    try:
        with _signals("timer", lambda: None, handled):
            backend = PostgresVectorBackend(private_server.dsn, embedding_dim=4, table="connecting", reset=True)
    finally:
        resume.join()
        os.kill(postmaster, signal.SIGCONT)
    assert backend.stats() == {"count": 0} and len(handled) >= 3
    assert log.read_text().count("connection received") - before == 1


# --- what the caller is told matches what happened ---------------------------------

def _native_threads():
    return len(os.listdir("/proc/self/task"))


# name: whether the frozen session answers once the client, out of time, has
# asked to cancel the statement (which cannot reach the server), or only once
# the call has ended
LATE_ANSWERS = {"answers once asked to cancel": True, "answers after the call ended": False}


@pytest.mark.parametrize("case", LATE_ANSWERS)
def test_a_statement_is_told_cancelled_only_when_the_server_says_so(private_server, case):
    answers_in_time = LATE_ANSWERS[case]
    table, application = "late", f"kvl_late_{answers_in_time}"
    # The table is made, and connections are opened, under no tight limit
    # (a loaded machine): the limit tested is the frozen statement's.
    PostgresVectorBackend(private_server.dsn, embedding_dim=4, table=table, reset=True)
    backend = PostgresVectorBackend(f"{private_server.dsn} application_name={application} connect_timeout=60",
                                    embedding_dim=4, table=table, timeout=1)
    backend.add(rec("a"))  # its statements are prepared before the session is frozen
    postmaster = private_server.process.pid
    threads = _native_threads()

    def resume_once_asked():
        _wait_for(lambda: _native_threads() > threads + 1)  # the thread that sends the cancel request
        os.kill(session, signal.SIGCONT)

    # Opened first: it needs no postmaster afterwards.
    with psycopg.connect(private_server.dsn, autocommit=True) as sql:
        (session,) = _sessions_of(sql, application)
        # The session has not read the statement yet, and the cancel request
        # cannot reach the server: neither can it say the statement was
        # cancelled.
        os.kill(postmaster, signal.SIGSTOP)
        os.kill(session, signal.SIGSTOP)
        try:
            try:
                if answers_in_time:
                    resumer = _helper(resume_once_asked)
                    backend.add(rec("b"))  # done, later than asked: it stands
                    resumer.join()
                else:
                    with pytest.raises(PostgresConnectionError) as exc:
                        backend.add(rec("b"))
                    # Nor can a new connection read back what it did.
                    assert str(exc.value) == (
                        "the PostgreSQL server did not answer within 2 s; the statement was asked to stop, and "
                        "whether it took effect is unknown, as the server did not answer; the connection was closed; "
                        "whether the write was made is unknown, as the server did not answer before the connection "
                        "ended, and what the write did could not be read back (could not connect to the PostgreSQL "
                        "server within 2 s); look for the id 'b' before writing again, since what is saved again under "
                        "new ids is stored twice")
            finally:
                os.kill(session, signal.SIGCONT)
            # Stored: "cancelled" would have been untrue. (The cancel request
            # reaches the server only after this.)
            _wait_for(lambda: set(_table_records(sql, table)) == {"a", "b"})
        finally:
            os.kill(postmaster, signal.SIGCONT)
        _wait_for(lambda: _native_threads() == threads)  # the cancel request was heard, and found nothing to stop
        _wait_for(lambda: _sessions_of(sql, application) == ({session} if answers_in_time else set()))
    assert backend.stats() == {"count": 2}


class DeadlineError(TimeoutError):
    """A timer handler's own deadline: an OSError, which a save otherwise reports by its result."""


@contextlib.contextmanager
def _store_held(kind, postgres, repo, table):
    """The store held by another writer until the block ends; yields a
    condition that holds once a write of `repo` is seen waiting for it."""
    if kind == "postgres":
        application = f"{table}_app"
        with _blocked("table lock", postgres.dsn, table), _lock_waits(postgres.dsn, application) as waits:
            yield lambda: bool(waits)
    else:
        import fcntl
        lock_path = repo.memory_file + ".lock"
        with open(lock_path, "a") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            yield lambda: flock_waiters(lock_path)


def _store(kind, postgres, table, tmp_path):
    from korvel.memory.repository import MemoryRepository
    backend = None
    if kind == "postgres":
        backend = PostgresVectorBackend(f"{postgres.dsn} application_name={table}_app", embedding_dim=4, table=table,
                                        reset=True)
    repo = MemoryRepository(str(tmp_path / "memories.json"), embedding_dim=4, enable_embeddings=False,
                            backend=backend)
    repo.save({"id": "first", "summary": "first"})  # the lock file is made; each statement is prepared
    return repo


# name: a call that reports an OSError by its result, and waits for the
# store (an export reads the file store without its lock file)
WAITING_SAVES = {
    "save": lambda repo: repo.save({"id": "n", "summary": "new"}),
    "batch": lambda repo: repo.save_batch([{"id": "n", "summary": "new"}]),
    "quota save": lambda repo: repo._save_exclusive({"id": "n", "summary": "new"}, lambda: None),
    "export": lambda repo: repo.export(repo.memory_file + ".export"),
}


@pytest.mark.parametrize("kind, save", [(kind, save) for kind in ("postgres", "file") for save in WAITING_SAVES
                                        if not (kind == "file" and save == "export")])
def test_a_signal_handlers_exception_reaches_the_saver_as_itself(postgres, pg_table, tmp_path, kind, save):
    repo = _store(kind, postgres, pg_table, tmp_path)
    raised = []

    def miss_the_deadline():
        raised.append(DeadlineError("the caller's own deadline"))
        raise raised[-1]

    with _store_held(kind, postgres, repo, pg_table) as waiting:
        exc = _interrupting(waiting, signal.SIGALRM, miss_the_deadline, DeadlineError, WAITING_SAVES[save], repo)
    assert exc.value is raised[0] and repo._last_save_error() is None
    assert [r["id"] for r in repo._backend.all_records()] == ["first"]  # stopped before it was stored


FORKING_PROCESS = r"""
import os, signal, sys, threading
from korvel.memory.backends.sqlstore import PostgresVectorBackend

backend = PostgresVectorBackend(sys.argv[1], embedding_dim=4, table=sys.argv[2])
how, waits_for = sys.argv[3], sys.argv[4]
parent, children, armed = os.getpid(), [], False


def handle(number, frame):
    # Once, and only inside the call: the signal comes again and again, and
    # may come before the call.
    global armed
    if not armed:
        return
    armed = False
    child = os.fork()
    if child:
        children.append(child)
        print(child, flush=True)
        return
    if how == "exit":
        sys.exit(7)
    if how == "raise":
        raise LookupError("the child's own")


def hold_the_connection():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})  # the main thread's to handle
    backend.get("a")


signal.signal(signal.SIGUSR1, handle)
if waits_for == "the connection lock":
    threading.Thread(target=hold_the_connection).start()  # waits for the locked table meanwhile
print("ready", flush=True)
if waits_for == "the connection lock":
    sys.stdin.readline()  # once that thread's statement waits: it holds the connection
try:
    armed = True
    found = backend.stats()
except BaseException as error:
    if os.getpid() != parent:  # the child leaves here, whatever its wait ended with
        os._exit(3 if "stays with the parent" in str(error) or isinstance(error, (SystemExit, LookupError)) else 4)
    raise
if os.getpid() != parent:
    os._exit(5)
print(found["count"], os.waitstatus_to_exitcode(os.waitpid(children[0], 0)[1]), flush=True)
"""


@pytest.mark.parametrize("waits_for", ["the server", "the connection lock"])
@pytest.mark.parametrize("how", ["exit", "raise", "return"])
def test_a_child_forked_by_a_handler_never_stops_its_parents_statement(postgres, pg_table, sql, how, waits_for):
    """The parent goes on waiting and its statement runs; the child's wait,
    which was the parent's, ends there (status 3) without a word to the server."""
    application = f"{pg_table}_app"
    PostgresVectorBackend(postgres.dsn, embedding_dim=4, table=pg_table, reset=True).add(rec("a"))
    with _blocked("table lock", postgres.dsn, pg_table) as hold:
        process = subprocess.Popen([sys.executable, "-c", FORKING_PROCESS, f"{postgres.dsn} application_name="
                                    f"{application}", pg_table, how, waits_for], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        assert process.stdout.readline() == "ready\n"
        _wait_for(lambda: _waiting_sessions(sql, application))
        if waits_for == "the connection lock":  # the main thread's call may begin
            process.stdin.write("go\n")
            process.stdin.flush()
        with _again_and_again(lambda: os.kill(process.pid, signal.SIGUSR1)):
            child = int(process.stdout.readline())
        # The child has ended (a zombie until the parent, still waiting, reaps it).
        _wait_for(lambda: open(f"/proc/{child}/stat").read().rsplit(")", 1)[1].split()[0] == "Z")
        hold.release()
        out, _ = process.communicate(timeout=60)
    assert process.returncode == 0 and out == "1 3\n"


def test_a_handler_that_saves_while_another_thread_saves_is_refused_not_deadlocked(postgres, pg_table, sql,
                                                                                   tmp_path):
    """The main thread holds the connection while it waits; another thread
    saves, holding the repository's lock while it waits for the connection.
    A handler that saves then would wait for that thread, which waits for
    the main thread: the save is refused at once instead."""
    repo = _store("postgres", postgres, pg_table, tmp_path)
    backend = repo._backend
    tried, refused, saved = [], [], []

    def handle(number, frame):
        # Once: a signal that comes while the handler saves would run it
        # again inside itself.
        if tried:
            return
        tried.append(number)
        try:
            repo.save({"id": "from the handler", "summary": "h"})
        except RuntimeError as error:
            refused.append(str(error))

    main = threading.main_thread().ident
    previous = signal.signal(signal.SIGUSR2, handle)
    try:
        with _blocked("table lock", postgres.dsn, pg_table) as hold:
            def other_saver():
                _wait_for(lambda: _waiting_sessions(sql, f"{pg_table}_app"))  # the main thread holds the connection
                saved.append(repo.save({"id": "from a thread", "summary": "t"}))

            saver = _helper(other_saver)

            def signal_then_release():
                # Once the repository's lock is held by the other saver; again
                # and again: one that comes just before the main thread's wait
                # is followed by others during it.
                with _again_and_again(lambda: signal.pthread_kill(main, signal.SIGUSR2),
                                      ready=lambda: saver.is_alive() and not repo._lock.acquire(blocking=False) or
                                      repo._lock.release()):
                    _wait_for(lambda: tried)
                hold.release()

            _helper(signal_then_release)
            assert backend.get("first")["id"] == "first"
            saver.join(60)
    finally:
        signal.signal(signal.SIGUSR2, previous)
    assert saved == [True] and len(refused) == 1 and "the call was refused rather than left to deadlock" in refused[0]
    assert sorted(r["id"] for r in repo._backend.all_records()) == ["first", "from a thread"]


def test_a_handler_that_saves_while_the_file_store_waits_for_its_lock_file_is_refused(tmp_path):
    """The save waits for the lock file inside the store's own lock: a
    handler's save must not enter the store's half-begun write."""
    import fcntl
    from korvel.memory.repository import MemoryRepository
    repo = MemoryRepository(str(tmp_path / "memories.json"), embedding_dim=4, enable_embeddings=False)
    repo.save({"id": "first", "summary": "first"})
    refused = []

    def handle(number, frame):
        try:
            repo.save({"id": "from the handler", "summary": "h"})
        except RuntimeError as error:
            refused.append(str(error))

    lock_path = repo.memory_file + ".lock"
    main = threading.main_thread().ident
    previous = signal.signal(signal.SIGUSR2, handle)
    try:
        with open(lock_path, "a") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)

            def signal_then_release():
                _wait_for(lambda: flock_waiters(lock_path))
                signal.pthread_kill(main, signal.SIGUSR2)
                _wait_for(lambda: refused)
                fcntl.flock(holder, fcntl.LOCK_UN)

            _helper(signal_then_release)
            assert repo.save({"id": "second", "summary": "s"}) is True
    finally:
        signal.signal(signal.SIGUSR2, previous)
    assert len(refused) == 1 and "rather than left to deadlock" in refused[0]
    reopened = MemoryRepository(str(tmp_path / "memories.json"), embedding_dim=4, enable_embeddings=False)
    assert sorted(r["id"] for r in reopened._backend.all_records()) == ["first", "second"]


EXITING_PROCESS = r"""
import signal, sys, threading, time
from korvel.memory.backends.sqlstore import PostgresVectorBackend

backend = PostgresVectorBackend(sys.argv[1], embedding_dim=4, table=sys.argv[2])
signal.signal(signal.SIGALRM, lambda number, frame: None)
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)


def work(n):
    for i in range(10 ** 6):
        backend.add({"id": f"{n}-{i % 5}", "summary": "s"})
        backend._run_exclusive(lambda: backend.get(f"{n}-0"))


for n in range(4):
    threading.Thread(target=work, args=(n,), daemon=True).start()
time.sleep(0.3)
signal.setitimer(signal.ITIMER_REAL, 0)  # its default action at exit would end the process
"""


def test_a_process_ends_with_daemon_threads_waiting_on_the_server(postgres, pg_table):
    """The main thread returns, after a timer's signals cut their waits short
    again and again, while daemon threads wait on the server, on the
    connection lock and on the write lock: the process ends with the
    program's status."""
    PostgresVectorBackend(postgres.dsn, embedding_dim=4, table=pg_table, reset=True)
    runs = [subprocess.Popen([sys.executable, "-c", EXITING_PROCESS, postgres.dsn, pg_table],
                             stderr=subprocess.PIPE, text=True) for _ in range(3)]
    for process in runs:
        _, stderr = process.communicate(timeout=60)
        assert process.returncode == 0 and "leaked" not in stderr, stderr


@pytest.mark.parametrize("timeout, setting, server_limit", [
    (25 * 86400, "", "2147483647"),  # past 2**31 milliseconds: the server's longest
    (365 * 86400, "", "2147483647"),
    (10 * 365 * 86400, "", "2147483647"),  # longer ones, even without end, alike
    (float("inf"), "", "2147483647"),
    (30, " connect_timeout=3000000", "30000"),
])
def test_time_limits_are_held_to_the_servers_range(private_server, timeout, setting, server_limit):
    log = private_server.root / "server.log"
    start = len(log.read_bytes())
    table, application = "limits", "kvl_limits"
    backend = PostgresVectorBackend(f"{private_server.dsn} application_name={application}{setting}", embedding_dim=4,
                                    table=table, reset=True, timeout=timeout)
    backend.add(rec("a"))
    assert f"Parameters: $1 = '{server_limit}'" in log.read_bytes()[start:].decode(errors="replace")
    # A wait under such a limit lasts until the lock is free.
    with _blocked("table lock", private_server.dsn, table) as hold, \
            _lock_waits(private_server.dsn, application) as waits:
        hold.release_when(lambda: waits)
        assert backend.get("a")["id"] == "a"


# --- the write lock and its session -----------------------------------------------

def _terminate(sql, application):
    (pid,) = _sessions_of(sql, application)
    assert sql.execute("SELECT pg_terminate_backend(%s, 10000)", (pid,)).fetchone()[0]


def _reconnect_from_another_thread(backend):
    thread = threading.Thread(target=backend.get, args=("a",))
    thread.start()
    thread.join()


def _add_ignoring_errors(backend):
    with contextlib.suppress(PostgresConnectionError):
        backend.add(rec("after"))


# name: (the work after the locked session was terminated, the end of the
# message; none: every statement of the work ran under the lock, and the
# work's result stands, with a warning)
LOSSES = {
    "a write after the loss": (lambda backend: backend.add(rec("after")),
                               "; this statement was not sent; part of the write was made: what the work wrote "
                               "before this statement stands, and this statement wrote nothing"),
    "a refused write swallowed": (_add_ignoring_errors,
                                  "; work() returned all the same after a statement of it failed for that reason: "
                                  "what it wrote before that statement stands"),
    "nothing after the loss": (lambda backend: None, None),
    "another thread reconnects": (_reconnect_from_another_thread, None),
}


@pytest.mark.parametrize("loss", LOSSES)
def test_a_write_lock_lost_with_its_session_fails_the_hold_only_with_statements_left(postgres, pg_table, sql,
                                                                                      caplog, loss):
    application = f"{pg_table}_app"
    backend = PostgresVectorBackend(f"{postgres.dsn} application_name={application}", embedding_dim=4,
                                    table=pg_table, reset=True)
    backend.add(rec("a"))
    after_loss, ending = LOSSES[loss]

    def work():
        backend.add(rec("before"))
        _terminate(sql, application)
        after_loss(backend)
        return "done"

    reason = "terminating connection due to administrator command"
    if ending:
        with pytest.raises(PostgresConnectionError) as exc:
            backend._run_exclusive(work)
        assert str(exc.value) == (f"lost the write lock on table {pg_table}: the connection it was held on is gone "
                                  f"({reason}){ending}")
    else:
        assert backend._run_exclusive(work) == "done"
        assert f"Lost the write lock on table {pg_table} after the work's last statement: {reason}; every " \
               "statement of the work ran under it, and the work's result stands" in caplog.text
    assert set(_table_records(sql, pg_table)) == {"a", "before"}  # nothing written without the lock
    # The next hold takes the lock on a new session and gives it back.
    assert backend._run_exclusive(lambda: "again") == "again"
    other = PostgresVectorBackend(postgres.dsn, embedding_dim=4, table=pg_table)
    assert other._run_exclusive(lambda: "free") == "free"


def _restart(server, session):
    server.stop_process()
    server.start()


def _stop_answering(server, session):
    os.kill(session, signal.SIGSTOP)


def _kill(server, session):
    # What was committed is written out before the crash (commits do not wait for it here).
    with psycopg.connect(server.dsn, autocommit=True) as sql:
        sql.execute("CHECKPOINT")
    log = server.root / "server.log"
    start = len(log.read_bytes())
    os.kill(session, signal.SIGKILL)
    # The server recovers from the crash.
    _wait_for(lambda: b"database system is ready to accept connections" in log.read_bytes()[start:])


def _idle_past_the_limit(server, session):
    # The server ends the idle session on its own.
    _wait_for(lambda: not _alive(session))


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


# name: (settings added to the DSN, the backend's timeout, what ends the
# locked session, the statement the work then makes, the reason given)
LOSS_CAUSES = {
    "the server restarted": ("", 30, _restart, lambda b: b.add(rec("after")),
                             "terminating connection due to administrator command"),
    "the session idled too long": (" options='-c idle_session_timeout=300'", 30, _idle_past_the_limit,
                                   lambda b: b.add(rec("after")),
                                   "terminating connection due to idle-session timeout"),
    "a wait given up at the time limit": ("", 0.3, _stop_answering, lambda b: b.get("a"),
                                          "the PostgreSQL server did not answer within 0.600 s"),
    # the client library's report, which spans lines, is given on one
    "the session was killed": ("", 30, _kill, lambda b: b.add(rec("after")),
                               "server closed the connection unexpectedly; This probably means the server terminated"),
}


@pytest.mark.parametrize("cause", LOSS_CAUSES)
def test_every_end_of_the_locked_session_is_a_lost_lock(private_server, cause):
    settings, timeout, end_session, statement, reason = LOSS_CAUSES[cause]
    table, application = "losses", f"kvl_losses_{list(LOSS_CAUSES).index(cause)}"
    backend = PostgresVectorBackend(f"{private_server.dsn} application_name={application}{settings}",
                                    embedding_dim=4, table=table, reset=True, timeout=timeout)
    backend.add(rec("a"))
    with psycopg.connect(private_server.dsn, autocommit=True) as sql:
        backend._run_exclusive(lambda: None)  # a fresh session, not yet idle
        (session,) = _sessions_of(sql, application)

    def work():
        backend.add(rec("before"))
        end_session(private_server, session)
        statement(backend)

    try:
        with pytest.raises(PostgresConnectionError, match=re.escape(
                f"lost the write lock on table {table}: the connection it was held on is gone ({reason}")) as exc:
            backend._run_exclusive(work)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(session, signal.SIGCONT)
    assert "\n" not in str(exc.value)
    with psycopg.connect(private_server.dsn, autocommit=True) as sql:
        assert set(_table_records(sql, table)) == {"a", "before"}
    assert backend._run_exclusive(lambda: "again") == "again"


# name: (the backend's time limit, the signal that cuts the give-back short
# and its handler, the exception the hold then ends with; none: the work's
# result stands and a warning says why the lock was not given back)
GIVE_BACKS_CUT_SHORT = {
    "no answer in time": (0.5, None, None, None),
    "Ctrl-C": (30, signal.SIGINT, _press_ctrl_c, KeyboardInterrupt),
    "a timer handler raising": (30, signal.SIGALRM, _raise_timer_error, TimerError),
}


def _called_from(frame, code):
    while frame is not None:
        if frame.f_code is code:
            return True
        frame = frame.f_back
    return False


@pytest.mark.parametrize("cut", GIVE_BACKS_CUT_SHORT)
def test_a_give_back_cut_short_ends_the_session_that_may_keep_the_lock(postgres, pg_table, sql, caplog, cut):
    timeout, signum, handler, error = GIVE_BACKS_CUT_SHORT[cut]
    application = f"{pg_table}_app"
    backend = PostgresVectorBackend(f"{postgres.dsn} application_name={application}", embedding_dim=4,
                                    table=pg_table, reset=True, timeout=timeout)
    (pid,) = _sessions_of(sql, application)
    main = threading.main_thread().ident

    # The signal comes again and again, and raises once the work has
    # returned: while the lock is being given back.
    raised, sending = False, contextlib.ExitStack()

    def handle(number, frame):
        nonlocal raised
        if not raised and not _called_from(frame, work.__code__):
            raised = True
            handler()

    def work():
        backend.add(rec("saved"))
        os.kill(pid, signal.SIGSTOP)  # the server stops answering once the work is done
        if signum:
            sending.enter_context(_again_and_again(lambda: signal.pthread_kill(main, signum)))
        return "done"

    previous = signal.signal(signum, handle) if signum else None
    try:
        if error:
            with pytest.raises(error):
                backend._run_exclusive(work)
        else:
            assert backend._run_exclusive(work) == "done"
            assert f"Could not give back the write lock on table {pg_table}: the PostgreSQL server did not " \
                   f"answer" in caplog.text
    finally:
        os.kill(pid, signal.SIGCONT)
        sending.close()
        if signum:
            signal.signal(signum, previous)
    # The session, which may still hold the lock, was closed: other sessions take it at once.
    _wait_for(lambda: not _sessions_of(sql, application))
    other = PostgresVectorBackend(postgres.dsn, embedding_dim=4, table=pg_table, timeout=5)
    assert other._run_exclusive(lambda: "free") == "free"
    assert set(_table_records(sql, pg_table)) == {"saved"}
    assert backend._run_exclusive(lambda: "again") == "again"


@pytest.mark.parametrize("timer, signum", [(signal.ITIMER_REAL, signal.SIGALRM), (signal.ITIMER_PROF, signal.SIGPROF)])
def test_signals_between_waits_keep_the_session_and_its_lock(postgres, pg_table, sql, timer, signum):
    """A signal that arrives while the connection is checked before use says
    nothing about the connection: no new session, no lost lock."""
    application = f"{pg_table}_app"
    backend = PostgresVectorBackend(f"{postgres.dsn} application_name={application}", embedding_dim=4,
                                    table=pg_table, reset=True)
    backend.add(rec("a"))
    (session,) = _sessions_of(sql, application)
    handled = []
    previous = signal.signal(signum, lambda number, frame: handled.append(number))
    signal.setitimer(timer, 0.0001, 0.0001)
    try:
        # Two seconds of calls at least, and until more than a hundred signals came.
        least = time.monotonic() + 2
        while time.monotonic() < least or len(handled) <= 100:
            assert backend._run_exclusive(lambda: backend.get("a")["id"]) == "a"
            assert backend.stats() == {"count": 1}
            assert time.monotonic() < least + 120, "gave up waiting for signals"
    finally:
        signal.setitimer(timer, 0)
        signal.signal(signum, previous)
    assert len(handled) > 100
    assert _sessions_of(sql, application) == {session}


def test_threads_of_one_instance_hold_the_write_lock_in_turn(make):
    backend = make()
    inside, overlaps = [], []

    def work():
        overlaps.append(len(inside))
        inside.append(1)
        time.sleep(0.02)
        # a hold asked for again from within runs inside it
        assert backend._run_exclusive(lambda: "nested") == "nested"
        inside.pop()

    threads = [threading.Thread(target=backend._run_exclusive, args=(work,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert overlaps == [0, 0, 0, 0]


def test_server_notices_stay_off_stderr(make, capfd):
    make()
    make(reset=False)  # "extension already exists", "relation already exists"
    assert capfd.readouterr().err == ""


def test_two_instances_share_one_table(make, pg_table, sql):
    first, second = make(), make(reset=False)
    first.add_batch([rec("a", [1, 0, 0, 0], tenant_id="t"), rec("b", tenant_id="t")])
    assert len(first.all_records()) == len(first.all_records(tenant_id="t")) == 2
    second.update("a", {"tags": ["x"]})
    second.add(rec("c", tenant_id="t"))
    assert first.get("a")["tags"] == ["x"]
    # listings see every change another writer committed since the last one
    assert {r["id"]: r.get("tags") for r in first.all_records(tenant_id="t")} == {"a": ["x"], "b": None, "c": None}
    second.delete("a")
    sql.execute(f"UPDATE {pg_table} SET record = record || '{{\"v\": 2}}' WHERE id = 'b'")
    assert sorted((r["id"], r.get("v")) for r in first.all_records()) == [("b", 2), ("c", None)]
    second.update("b", {"tenant_id": "u"})
    assert [r["id"] for r in first.all_records(tenant_id="t")] == ["c"]
    assert [r["tenant_id"] for r in first.all_records(tenant_id="u")] == ["u"]


def test_run_exclusive_holds_the_table_against_other_sessions(make, postgres, pg_table, sql):
    application = f"{pg_table}_second"
    first, second = make(), make(reset=False, dsn=f"{postgres.dsn} application_name={application}")
    order = []

    def wait_for_first():
        order.append(second._run_exclusive(lambda: "second"))

    def work():
        waiting = threading.Thread(target=wait_for_first)
        waiting.start()
        _wait_for(lambda: _waiting_sessions(sql, application))  # the other session waits for the lock
        order.append("first")
        return waiting

    first._run_exclusive(work).join(timeout=30)
    assert order == ["first", "second"]

    # A failed work lets go of the lock too.
    with pytest.raises(ZeroDivisionError):
        first._run_exclusive(lambda: 1 / 0)
    done = threading.Thread(target=lambda: order.append(second._run_exclusive(lambda: "again")))
    done.start()
    done.join(timeout=30)
    assert order[-1] == "again"


def _table_records(sql, table, tenant=None):
    """The records as reads take them: the tenant as the row's column says."""
    where, args = ("WHERE tenant_id = %s", (tenant,)) if tenant else ("", ())
    rows = sql.execute(f"SELECT id, record, tenant_id FROM {table} {where}", args)
    return {id: dict(record, tenant_id=column) if column else record for id, record, column in rows}


def test_listings_see_every_change_other_sessions_commit(make, postgres, pg_table, sql):
    """The listing cache is checked against the table before each reuse: each
    step below changes the table from other sessions, and the next listing
    must show exactly the table, while rows nobody touched are not fetched
    again."""
    backend = make()
    backend.add_batch([rec(f"r{i}", tenant_id="t" if i % 2 else "u", v=0) for i in range(6)])
    late = psycopg.connect(postgres.dsn, autocommit=True)  # commits after a listing ran
    t = pg_table

    def bump(id):
        return f"UPDATE {t} SET record = record || jsonb_build_object('v', (record->>'v')::int + 1) WHERE id = '{id}'"

    def begin_late(*statements):
        late.execute("BEGIN")
        for statement in statements:
            late.execute(statement)

    steps = [
        ("insert", lambda: sql.execute(f"INSERT INTO {t} (id, tenant_id, record) VALUES ('n1', 't', "
                                       "'{\"id\": \"n1\", \"tenant_id\": \"t\"}')")),
        ("update", lambda: sql.execute(bump("r1"))),
        ("delete", lambda: sql.execute(f"DELETE FROM {t} WHERE id = 'r2'")),
        ("delete and insert in one transaction, count unchanged", lambda: sql.execute(
            f"WITH gone AS (DELETE FROM {t} WHERE id = 'r3') INSERT INTO {t} (id, tenant_id, record) "
            "VALUES ('n2', 'u', '{\"id\": \"n2\"}')")),
        ("move to another tenant", lambda: sql.execute(f"UPDATE {t} SET tenant_id = 'u' WHERE id = 'r5'")),
        # A transaction that began before the next listing and commits after it:
        # its row versions carry an older transaction id than the listed ones.
        ("open an older transaction", lambda: begin_late(bump("r0"))),
        ("a younger one commits meanwhile", lambda: sql.execute(bump("r4"))),
        ("the older one commits", lambda: late.execute("COMMIT")),
        ("update inside a savepoint of a late transaction",
         lambda: begin_late("SAVEPOINT s", bump("r1"), "RELEASE SAVEPOINT s")),
        ("listed while it runs, committed after", lambda: late.execute("COMMIT")),
        ("rewrite of the whole table", lambda: sql.execute(f"VACUUM FULL {t}")),
    ]
    before = {r["id"]: r for r in backend._shared_records()}
    sql.execute(bump("r0"))
    after = {r["id"]: r for r in backend._shared_records()}
    assert after["r0"]["v"] == before["r0"]["v"] + 1
    assert all(after[id] is before[id] for id in after if id != "r0")
    try:
        for step, change in steps:
            change()
            for tenant in (None, "t"):
                expected = _table_records(sql, t, tenant)
                assert {r["id"]: r for r in backend.all_records(tenant_id=tenant)} == expected, step
                assert {r["id"]: r for r in backend._shared_records(tenant_id=tenant)} == expected, step
    finally:
        late.close()


def test_generation_moves_with_other_writers_changes_only(make, sql, pg_table):
    mine, other = make(), make(reset=False)
    mine.add(rec("a", tenant_id="t"))
    mine.add_batch([rec("b", tenant_id="t"), rec("c", tenant_id="t")])
    mine.update("a", {"tags": ["x"]})
    mine.delete("c")
    assert mine._reload_if_changed() == 0  # its own writes only
    mine.clear(tenant_id="nobody")
    mine.add(rec("d"))
    mine.update("b", {"n": 1})
    assert mine._reload_if_changed() == 0 and len(mine.all_records(tenant_id="t")) == 2
    changes = [lambda: other.add(rec("e", tenant_id="t")),
               lambda: other.update("a", {"tags": ["y"]}),  # a changed row, no new id
               lambda: other.delete("b"),
               lambda: sql.execute(f"UPDATE {pg_table} SET tenant_id = 'u' WHERE id = 'a'")]
    for change in changes:
        before = mine._generation
        change()
        mine.all_records(tenant_id="t")  # a scoped listing notices as well
        assert mine._generation > before
        seen = mine._reload_if_changed()
        assert mine._reload_if_changed() == seen  # nothing changed since


def test_threads_share_one_instance(make):
    backend = make()
    errors = []

    def work(n):
        try:
            for i in range(20):
                backend.add(rec(f"{n}-{i}", [1.0, n, i, 0]))
                assert backend.get(f"{n}-{i}")["id"] == f"{n}-{i}"
                backend.vector_search([1.0, n, i, 0], top_k=3, threshold=0)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and backend.stats() == {"count": 80}


# --- mended faults ----------------------------------------------------------------

def _sessions(sql):
    return {pid for (pid,) in sql.execute(
        "SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()")}


def _fork(child):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads alive
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if child() else 1
        finally:
            os._exit(code)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


def test_forked_child_leaves_the_parent_session_alone(make, sql):
    backend = make()
    backend.add(rec("a"))
    before = _sessions(sql)
    assert backend._conn_pid == os.getpid()

    assert _fork(lambda: backend.get("a")["id"] == "a" and backend._conn_pid == os.getpid()) == 0
    assert _sessions(sql) >= before  # the parent's session survived the child's call
    backend.add(rec("b"))
    assert backend.stats() == {"count": 2} and _sessions(sql) == before


def test_child_forked_while_a_thread_holds_the_lock_does_not_deadlock(make, postgres, sql, pg_table):
    application = f"{pg_table}_app"
    backend = make(dsn=f"{postgres.dsn} application_name={application}")
    backend.add(rec("a"))
    blocker = psycopg.connect(sql.info.dsn)
    blocker.execute(f"LOCK TABLE {pg_table} IN ACCESS EXCLUSIVE MODE")
    waiting = threading.Thread(target=backend.get, args=("a",))
    waiting.start()  # holds the connection lock while the table is locked
    _wait_for(lambda: _waiting_sessions(sql, application))
    releaser = threading.Timer(1.0, blocker.rollback)
    try:
        releaser.start()
        assert _fork(lambda: backend.stats() == {"count": 1}) == 0
    finally:
        releaser.join()
        blocker.close()
        waiting.join()


# What a thread of the parent holds when the process forks, until the
# child's thread is seen waiting for the same lock (`waiting()`: how many
# sessions of the backend's wait for a lock).
def _hold_the_write_lock(backend, held, waiting, dsn, table):
    backend._run_exclusive(lambda: (held.set(), _wait_for(lambda: waiting() >= 1, 30)))


def _wait_on_a_locked_table(backend, held, waiting, dsn, table):
    with _blocked("table lock", dsn, table) as hold:
        thread = threading.Thread(target=backend.get, args=("a",))
        thread.start()  # holds the connection lock while the table is locked
        _wait_for(lambda: waiting() >= 1)
        held.set()
        _wait_for(lambda: waiting() >= 2, 30)
        hold.release()
    thread.join()


@pytest.mark.parametrize("held_at_fork", [_hold_the_write_lock, _wait_on_a_locked_table])
def test_a_childs_new_threads_are_not_taken_for_the_parents(make, postgres, pg_table, held_at_fork):
    """In a child only the forking thread lives on; a thread the child starts
    (which may get the id of one of the parent's) holds nothing of the parent's."""
    application = f"{pg_table}_app"
    backend = make(dsn=f"{postgres.dsn} application_name={application}")
    backend.add(rec("a"))
    held = threading.Event()
    watcher = psycopg.connect(postgres.dsn, autocommit=True)

    def waiting():
        return len(_waiting_sessions(watcher, application))

    parent = threading.Thread(target=held_at_fork, args=(backend, held, waiting, postgres.dsn, pg_table))
    parent.start()
    assert held.wait(20)

    def child():
        results = []

        def use():
            results.append(backend._run_exclusive(lambda: backend.get("a")["id"]))
            results.append(backend.get("a")["id"])

        thread = threading.Thread(target=use)
        thread.start()
        thread.join(15)
        return results == ["a", "a"]

    try:
        assert _fork(child) == 0
    finally:
        parent.join()
        watcher.close()


def test_update_moves_the_scope_columns_with_the_record(make, sql, pg_table):
    backend = make()
    backend.add(rec("m", [1, 0, 0, 0], tenant_id="old", user_id="u", source={"session_id": "s1"}))
    assert backend.update("m", {"tenant_id": "new", "summary": "moved", "source": {"session_id": "s2"}})
    assert row(sql, pg_table, "m")[:4] == ("new", "u", "s2", "moved")
    assert backend.all_records(tenant_id="old") == [] and backend.stats(tenant_id="old") == {"count": 0}
    assert [r["id"] for r in backend.all_records(tenant_id="new", session_id="s2")] == ["m"]
    assert backend.vector_search([1, 0, 0, 0], top_k=5, threshold=0, tenant_id="old") == []
    backend.clear(tenant_id="old")
    assert backend.stats() == {"count": 1}

    # the vector follows the record; an empty one clears it; a wrong width changes nothing
    backend.update("m", {"embedding": [0, 1, 0, 0]})
    assert backend.vector_search([0, 1, 0, 0], top_k=1, threshold=0)[0]["score"] == 1.0
    with pytest.raises(PostgresError, match="expected 4 dimensions"):
        backend.update("m", {"embedding": [1, 0], "tenant_id": "other"})
    assert row(sql, pg_table, "m")[0] == "new" and row(sql, pg_table, "m")[5] == "[0,1,0,0]"
    backend.update("m", {"embedding": []})
    assert row(sql, pg_table, "m")[5] is None
    assert backend.vector_search([0, 1, 0, 0], top_k=1, threshold=0) == []
    with pytest.raises(TypeError, match="Expected str, got int"):
        backend.update("m", {"source": {"session_id": 7}})


# Sorting is priced out for these sessions, so the planner serves ORDER BY
# distance from the HNSW index even for small filters: the results must not
# depend on the plan.
INDEX_FIRST = " options='-c enable_sort=off'"


CROWDED = 7500
BIG = 6000  # above the exact ranking's limit of 5,000 rows


def crowded_table(postgres, table):
    """7,500 rows of width 8: tenant 'small' holds 5%, 'big' 80%; both lean
    away from the query, so the index meets other rows first."""
    rng = np.random.default_rng(7)
    vectors = rng.normal(size=(CROWDED, 8))
    tenants = np.array(["small"] * 375 + ["big"] * BIG + ["other"] * (CROWDED - 375 - BIG))
    query = [1.0] + [0.0] * 7
    vectors[:375 + BIG, 0] -= 1.5  # small and big lean away from the query
    # Loaded without the vector index, which the second construction builds
    # in bulk: much faster than inserting row by row into it.
    loader = PostgresVectorBackend(postgres.dsn, embedding_dim=8, table=table, reset=True)
    with psycopg.connect(postgres.dsn, autocommit=True) as conn:
        conn.execute(f"DROP INDEX {table}_emb")
    loader.add_batch([{"id": f"r{i:04d}", "tenant_id": str(tenants[i]), "embedding": vectors[i].tolist()}
                      for i in range(CROWDED)])
    backend = PostgresVectorBackend(postgres.dsn + INDEX_FIRST, embedding_dim=8, table=table)
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    return backend, query, tenants, unit @ np.array(query)


@pytest.fixture(scope="module")
def crowded(postgres):
    table = f"kvl_crowded_{os.getpid()}"
    backend, query, tenants, scores = crowded_table(postgres, table)
    yield backend, table, query, tenants, scores
    with psycopg.connect(postgres.dsn, autocommit=True) as conn:
        conn.execute(f"DROP TABLE {table}")


def _exact(scores, mask, k):
    order = [i for i in np.argsort(-scores, kind="stable") if mask[i]]
    return [f"r{i:04d}" for i in order[:k]]


def test_crowded_fixture_defeats_the_plain_index_scan(crowded, sql):
    backend, table, query, tenants, scores = crowded
    sql.execute("SET enable_sort = off")
    found = sql.execute(
        f"SELECT id FROM {table} WHERE embedding IS NOT NULL AND tenant_id = 'small' "
        "ORDER BY embedding <=> %s::vector LIMIT 10", (str(query).replace(" ", ""),)).fetchall()
    assert len(found) < 10


@pytest.mark.parametrize("filter_kind, top_k", [("tenant", 10), ("allow", 10), ("allow", 60), ("none", 100)])
def test_filtered_and_wide_searches_are_complete_and_exact(crowded, filter_kind, top_k):
    backend, table, query, tenants, scores = crowded
    if filter_kind == "tenant":
        mask = tenants == "small"
        kwargs = dict(tenant_id="small")
    elif filter_kind == "allow":
        mask = np.zeros(CROWDED, bool)
        mask[::50] = True  # 2% of the rows, spread over every tenant
        kwargs = dict(tenant_id="nobody", allowed_ids={f"r{i:04d}" for i in np.flatnonzero(mask)})
    else:
        mask = np.ones(CROWDED, bool)
        kwargs = {}
    expected = _exact(scores, mask, top_k)
    for _ in range(2):  # a scope searched before is planned from its remembered size
        hits = backend.vector_search(query, top_k=top_k, threshold=-1, **kwargs)
        assert len(hits) == min(top_k, int(mask.sum()))
        if filter_kind != "none":
            assert [h["id"] for h in hits] == expected
        else:  # the index ranks approximately, but returns every row asked for
            assert len(set(h["id"] for h in hits) & set(expected)) >= 0.9 * top_k
        assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)


@pytest.mark.parametrize("iterative_scan", [True, False])  # False: pgvector before 0.8
def test_a_scope_above_the_exact_limit_fills_top_k_and_is_exact_once_it_shrinks(postgres, pg_table, sql,
                                                                                   iterative_scan):
    backend, query, tenants, scores = crowded_table(postgres, pg_table)
    backend._iterative_scan = iterative_scan
    expected = _exact(scores, tenants == "big", 50)
    for _ in range(2):  # counted by ranking, then by a count
        hits = backend.vector_search(query, top_k=50, threshold=-1, tenant_id="big")
        assert len(hits) == 50 and {h["tenant_id"] for h in hits} == {"big"}
        assert len(set(h["id"] for h in hits) & set(expected)) >= 40
    # Another session leaves the scope under the limit: it is ranked exactly again.
    sql.execute(f"DELETE FROM {pg_table} WHERE tenant_id = 'big' AND id > 'r4000'")
    remaining = (tenants == "big") & (np.arange(CROWDED) <= 4000)
    hits = backend.vector_search(query, top_k=50, threshold=-1, tenant_id="big")
    assert [h["id"] for h in hits] == _exact(scores, remaining, 50)


def test_add_batch_is_all_or_nothing(make):
    backend = make()
    backend.add(rec("keep"))
    cases = [
        ([rec("a"), {"summary": "no id"}, rec("c")], KeyError),
        ([rec("a"), "not a record", rec("c")], TypeError),
        ([rec("a"), rec("b", [1.0, 2.0])], PostgresError),  # the server refuses the second
        ([rec("a"), rec("b", value=float("inf"))], ValueError),
        ([rec("a"), rec("b\0x")], ValueError),
    ]
    for records, error in cases:
        with pytest.raises(error):
            backend.add_batch(records)
        assert [r["id"] for r in backend.all_records()] == ["keep"], records
    assert backend.add_batch([]) == 0


def test_add_batch_keeps_the_last_record_of_a_repeated_id(make):
    backend = make()
    batch = [rec("a", [1, 0, 0, 0], v=1), rec("b", v=1), rec("a", None, v=2)] + [rec(f"n{i}") for i in range(1200)]
    assert backend.add_batch(batch) == len(batch)
    assert backend.get("a")["v"] == 2 and "embedding" not in backend.get("a")
    assert backend.vector_search([1, 0, 0, 0], top_k=5, threshold=0) == []
    assert backend.stats() == {"count": 1202}


@pytest.mark.parametrize("call, name", [
    (lambda b: b.get("a\0tail"), "memory_id"),
    (lambda b: b.delete("a\0tail"), "memory_id"),
    (lambda b: b.update("a\0tail", {"x": 1}), "memory_id"),
    (lambda b: b.update("a", {"x": "y\0z"}), "fields"),
    (lambda b: b.add(rec("a\0tail")), "id"),
    (lambda b: b.add(rec("n", tags=["x\0y"])), "record"),
    (lambda b: b.add(rec("n", **{"k\0": 1})), "record"),
    (lambda b: b.all_records(tenant_id="t\0"), "tenant_id"),
    (lambda b: b.stats(session_id="s\0"), "session_id"),
    (lambda b: b.clear(tenant_id="a\0tail"), "tenant_id"),
    (lambda b: b.vector_search([1, 0, 0, 0], top_k=1, threshold=0, allowed_ids={"a\0tail"}), "allowed_ids"),
    (lambda b: b.vector_search([1, 0, 0, 0], top_k=1, threshold=0, user_id="u\0"), "user_id"),
])
def test_nul_characters_are_refused_not_cut(make, call, name):
    backend = make()
    backend.add(rec("a", [1, 0, 0, 0], tenant_id="a"))
    with pytest.raises(ValueError, match=f"^{name} contains a NUL character"):
        call(backend)
    assert backend.get("a") == rec("a", [1, 0, 0, 0], tenant_id="a")
    assert backend.stats() == {"count": 1}
