"""A PostgreSQL write whose answer is lost on the way back (after its
statement, its commit or the release of the write lock ran on the server)
is settled by reading back what it writes on a new connection: its error
says the write was made or not made, and the table agrees. Only a server
that stays out of reach leaves the outcome unknown, and the error then names
the ids written and never calls a save made again safe. A proxy between the
backend and the tests' server loses the answer of each statement of each
write in turn."""

import re

import psycopg
import pytest

import korvel.toolserver as ts
from answer_proxy import AnswerProxy
from korvel.memory.backends.sqlstore import PostgresConnectionError, PostgresVectorBackend
from korvel.memory.repository import MemoryRepository

pytestmark = pytest.mark.usefixtures("lexical_embedder")
WIDTH = 8
MADE, NOT_MADE, UNKNOWN, PART = "made", "not made", "unknown", "part made"
OUTCOMES = {
    "; the write was made, and it stands": MADE,
    "; the write was not made, and the table is as it was before it": NOT_MADE,
    "; it was a read, which changed nothing in the table": NOT_MADE,
    "; whether the write was made is unknown": UNKNOWN,
    "; part of the write was made": PART,
}


@pytest.fixture(scope="module")
def proxy(postgres):
    if not hasattr(postgres, "sock"):
        pytest.skip("the proxy stands before the tests' own server")
    proxy = AnswerProxy(str(postgres.sock))
    yield proxy
    proxy.close()


@pytest.fixture
def sql(postgres):
    with psycopg.connect(postgres.dsn, autocommit=True) as conn:
        yield conn


def table_rows(sql, table):
    return {id: record for id, record in sql.execute(f"SELECT id, record FROM {table}")}


def memory(rid, **extra):
    return {"id": rid, "summary": f"note {rid} about the deploy pipeline", "tags": ["deploy"], **extra}


def tool_notes(table, k):
    return [r for r in table.values() if r.get("summary") == f"tool note {k}"]


# Each write: prepare(repo, backend, k) makes trial k's rows and returns the
# call; done(rows, k) tells whether the call's change is in the table,
# untouched(rows, k) whether none of it is (nor of the statement the error
# is about), and made(rows, k) whether what the error says was made is
# (the work of a hold up to its failed statement; a deletion of several
# rows one by one, up to the one the error is about; else all of it).
def save(repo, backend, k):
    return lambda: repo.save(memory(f"s{k}"))


def tool_save(repo, backend, k):
    return lambda: ts.save_memory(repo, f"tool note {k}", tenant_id="acme")


def batch(repo, backend, k):
    return lambda: repo.save_batch([memory(f"b{k}-{j}") for j in range(3)])


def supersede(repo, backend, k):
    backend.add_batch([memory(f"old{k}"), memory(f"new{k}")])
    return lambda: repo.supersede(f"old{k}", f"new{k}")


def update(repo, backend, k):
    backend.add(memory(f"u{k}"))
    return lambda: backend.update(f"u{k}", {"summary": f"changed {k}"})


def patch(repo, backend, k):
    """The backfill's write: vectors into stored records, a stale stamp taken out."""
    backend.add_batch([memory(f"p{k}-{j}", embedding_calibration="old") for j in range(2)])
    return lambda: backend._patch_records([(f"p{k}-{j}", {"embedding": [0.5] * WIDTH}, ["embedding_calibration"])
                                           for j in range(2)])


def patched(table, k):
    return all("embedding_calibration" not in table[f"p{k}-{j}"] and "embedding" in table[f"p{k}-{j}"]
               for j in range(2))


def delete_by_id(repo, backend, k):
    backend.add(memory(f"d{k}"))
    return lambda: backend.delete(f"d{k}")


def delete_by_tenant(repo, backend, k):
    backend.add_batch([memory(f"t{k}-{j}", tenant_id=f"t{k}") for j in range(2)])
    return lambda: repo.delete_memories(tenant_id=f"t{k}", dry_run=False)


def clear(repo, backend, k):
    backend.add_batch([memory(f"c{k}-{j}", tenant_id=f"c{k}") for j in range(2)])
    return lambda: repo.clear(tenant_id=f"c{k}")


def exclusive_work(repo, backend, k):
    backend.add(memory(f"h{k}-b", summary="before"))
    return lambda: backend._run_exclusive(lambda: [backend.add(memory(f"h{k}-{j}", summary="after")) for j in "ab"])


def ids_gone(*ids):
    return lambda table, k: not any(i.format(k=k) in table for i in ids)


def ids_kept(*ids):
    return lambda table, k: all(i.format(k=k) in table for i in ids)


WRITES = {
    "save": (save, ids_kept("s{k}"), ids_gone("s{k}"), None),
    "tool save": (tool_save, lambda t, k: len(tool_notes(t, k)) == 1, lambda t, k: not tool_notes(t, k), None),
    "batch": (batch, ids_kept("b{k}-0", "b{k}-1", "b{k}-2"), ids_gone("b{k}-0", "b{k}-1", "b{k}-2"), None),
    "supersede": (supersede, lambda t, k: t[f"old{k}"].get("superseded_by") == f"new{k}",
                  lambda t, k: "superseded_by" not in t[f"old{k}"], None),
    "update": (update, lambda t, k: t[f"u{k}"]["summary"] == f"changed {k}",
               lambda t, k: t[f"u{k}"]["summary"] != f"changed {k}", None),
    "patch": (patch, patched, lambda t, k: all(t[f"p{k}-{j}"].get("embedding_calibration") for j in range(2)), None),
    "delete by id": (delete_by_id, ids_gone("d{k}"), ids_kept("d{k}"), None),
    "delete by tenant": (delete_by_tenant, ids_gone("t{k}-0", "t{k}-1"),
                         lambda t, k: f"t{k}-0" in t or f"t{k}-1" in t,
                         lambda t, k: f"t{k}-0" not in t or f"t{k}-1" not in t),
    "clear": (clear, ids_gone("c{k}-0", "c{k}-1"), ids_kept("c{k}-0", "c{k}-1"), None),
    "exclusive work": (exclusive_work,
                       lambda t, k: all(t.get(f"h{k}-{j}", {}).get("summary") == "after" for j in "ab"),
                       lambda t, k: f"h{k}-a" not in t and t[f"h{k}-b"]["summary"] == "before",
                       lambda t, k: t.get(f"h{k}-a", {}).get("summary") == "after"),
}


def open_store(proxy, table):
    backend = PostgresVectorBackend(proxy.dsn(), embedding_dim=WIDTH, table=table, reset=True)
    return MemoryRepository("unused.json", embedding_dim=WIDTH, backend=backend), backend


def outcome_of(error):
    said = [outcome for text, outcome in OUTCOMES.items() if text in str(error)]
    assert said, str(error)
    return said[0]


@pytest.fixture
def quota(monkeypatch):
    monkeypatch.setenv("KORVEL_MAX_MEMORIES_PER_TENANT", "1000")


@pytest.mark.usefixtures("quota")
@pytest.mark.parametrize("session", ["ended", "left open"])
@pytest.mark.parametrize("write", WRITES)
def test_a_write_whose_answer_is_lost_says_what_it_did(proxy, pg_table, sql, write, session):
    """Each answer the write waits for, lost in turn, with the server's
    session ended or left open (its transaction and locks with it): the
    error says what the table holds, and the write made again as it says
    leaves it done once."""
    repo, backend = open_store(proxy, pg_table)
    prepare, done, untouched, made = WRITES[write]

    def warmed(k):
        """Trial k's call, on a connection that has run the write before
        (its statements prepared)."""
        prepare(repo, backend, 1000 + k)()
        return prepare(repo, backend, k)

    for k in range(1, 40):  # the k-th answer the call waits for is lost
        call = warmed(k)
        cuts = proxy.cuts
        proxy.cut_after(k, keep_server=session == "left open")
        try:
            call()
            error = None
        except PostgresConnectionError as raised:
            error = raised
        finally:
            proxy.reset()
        table = table_rows(sql, pg_table)
        if error is None:
            assert done(table, k)
            if proxy.cuts == cuts:
                break  # it waited for fewer answers
            continue  # its own answers came, and a later one was lost: the lock's release
        said = outcome_of(error)
        assert said != UNKNOWN, str(error)
        assert "again is safe" not in str(error) or write not in ("save", "tool save", "batch"), str(error)
        expected = {MADE: made or done, NOT_MADE: untouched, PART: made or done}[said]
        assert expected(table, k), str(error)
        if not done(table, k):
            call()  # as the error says, what is not made is made again
        assert done(table_rows(sql, pg_table), k)
    else:
        raise AssertionError("every answer of the write was lost")
    assert k > 1


@pytest.mark.parametrize("write, ids", [
    ("save", r"the id 's0'"),
    ("tool save", r"the id '[0-9a-f-]{36}'"),
    ("batch", r"the ids 'b0-0', 'b0-1', 'b0-2'"),
])
def test_a_save_whose_server_stays_out_of_reach_names_its_ids(proxy, pg_table, sql, write, ids):
    """The answer of the save's statement lost and the server out of reach
    after it: the outcome is unknown, the error names the ids to look for,
    and never calls a save made again safe (a tool save makes a new id)."""
    repo, backend = open_store(proxy, pg_table)
    prepare, done, untouched, _ = WRITES[write]
    prepare(repo, backend, 1000)()  # its statements prepared
    before = len(proxy.answered)
    prepare(repo, backend, 1001)()
    answered = proxy.answered[before:]
    # The answer of the upsert, or of a batch's commit.
    written = next(i for i, tags in enumerate(answered, 1) if tags in ("INSERT 0 1", "COMMIT"))
    call = prepare(repo, backend, 0)
    proxy.cut_after(written, refuse=True)
    try:
        with pytest.raises(PostgresConnectionError) as raised:
            call()
    finally:
        proxy.reset()
    message = str(raised.value)
    assert outcome_of(message) == UNKNOWN and "again is safe" not in message, message
    assert re.search(rf"; look for {ids} before writing again, since what is saved again under new ids is stored "
                     r"twice$", message), message
    assert done(table_rows(sql, pg_table), 0)  # the statement ran to its end: only its answer was lost


def test_a_connection_that_fails_before_anything_is_sent_says_nothing_was_written(pg_table, sql, proxy):
    repo, backend = open_store(proxy, pg_table)
    backend.add(memory("kept"))
    proxy.cut_after(1, refuse=True)  # the next answer, then no connection at all
    try:
        with pytest.raises(PostgresConnectionError):
            backend.get("kept")  # a read loses the connection
        for call in (lambda: backend.add(memory("a")), lambda: backend.delete("kept"),
                     lambda: backend.clear(tenant_id="x"), lambda: backend.update("kept", {"summary": "x"}),
                     lambda: backend.add_batch([memory("b")]), lambda: backend._run_exclusive(lambda: None),
                     lambda: backend._patch_records([("kept", {"summary": "x"}, [])])):
            with pytest.raises(PostgresConnectionError) as raised:
                call()
            assert str(raised.value).endswith("; the write was not made, and the table is as it was before it")
    finally:
        proxy.reset()
    assert set(table_rows(sql, pg_table)) == {"kept"}


def test_a_wait_for_a_lock_held_elsewhere_says_so(postgres, pg_table, sql):
    backend = PostgresVectorBackend(postgres.dsn, embedding_dim=WIDTH, table=pg_table, reset=True, timeout=1)
    backend.add(memory("a"))
    with psycopg.connect(postgres.dsn) as other:
        other.execute(f"SELECT 1 FROM {pg_table} WHERE id = 'a' FOR UPDATE")
        with pytest.raises(PostgresConnectionError) as raised:
            backend.update("a", {"summary": "x"})
        other.execute("SELECT pg_advisory_lock(hashtextextended('korvel writes ' || %s, 0))", (pg_table,))
        with pytest.raises(PostgresConnectionError) as held:
            backend._run_exclusive(lambda: None)
    for error in (raised.value, held.value):
        assert str(error).startswith(f"the statement waited past its time limit for a lock on table {pg_table} that "
                                     "another session holds (canceling statement due to lock timeout"), str(error)
        assert str(error).endswith("; the write was not made, and the table is as it was before it")


@pytest.mark.parametrize("work_reads", [False, True], ids=["the lock's answer", "a read of the hold"])
def test_a_session_left_holding_the_write_lock_is_ended(proxy, pg_table, work_reads):
    """The client's side of the connection lost while the server's session
    lives on with the write lock: the next hold gets the lock at once."""
    backend = PostgresVectorBackend(proxy.dsn(), embedding_dim=WIDTH, table=pg_table, reset=True, timeout=3)
    backend.add(memory("a"))
    work = (lambda: backend.get("a")) if work_reads else (lambda: None)
    backend._run_exclusive(work)  # its statements prepared
    proxy.cut_after(2 if work_reads else 1, keep_server=True)
    try:
        with pytest.raises(PostgresConnectionError) as lost:
            backend._run_exclusive(work)
    finally:
        proxy.reset()
    assert outcome_of(lost.value) == NOT_MADE, str(lost.value)
    assert backend._run_exclusive(lambda: "free") == "free"
