"""A signal handler's exception that cuts a PostgreSQL write short carries a
note saying what the operation left in the table: the write made, not made,
or unknown. The table's rows, read by an independent psycopg connection, must
agree with the note at every moment the exception may come, and doing the
operation again must then leave it done."""

import ast
import re
import threading
import time

import psycopg
import pytest

from korvel.memory.backends.sqlstore import PostgresVectorBackend
from korvel.memory.repository import MemoryRepository
from raising_timer import TimerInterrupt, interrupt_after, spread

pytestmark = pytest.mark.usefixtures("lexical_embedder")
WIDTH = 8
MADE, NOT_MADE, UNKNOWN, PART = "made", "not made", "unknown", "part made"
# What a note of the backend says the table holds. A read within the
# operation (a check before its write) writes nothing.
TABLE_NOTES = {
    "raised while a PostgreSQL write was under way; the write was made, and it stands": MADE,
    "raised while a PostgreSQL write was under way; the write was not made, and the table is as it was before it":
        NOT_MADE,
    "raised while a PostgreSQL write was under way; whether the write was made is unknown": UNKNOWN,
    # A hold's work ends at its statement: all of a work of one write.
    "raised while a PostgreSQL write was under way; part of the write was made: what the work wrote up to this "
    "statement, this one included, stands": MADE,
    "raised while a PostgreSQL read was under way; the table is as it was, since a read writes nothing": NOT_MADE,
}


@pytest.fixture
def sql(postgres):
    with psycopg.connect(postgres.dsn, autocommit=True) as conn:
        yield conn


# What the repository's note says when the exception came outside the
# backend's call: before it, or after it returned.
REPOSITORY_NOTES = {
    r"\w+ ended before it wrote to the store, which is as it was": NOT_MADE,
    r"\w+ ended after its write to the store was made, and the write stands": MADE,
}


def write_outcome(error):
    """What the backend's or the repository's note says the operation left,
    or None without one. A note of the backend that does not say fails."""
    for note in getattr(error, "__notes__", []):
        said = [outcome for pattern, outcome in REPOSITORY_NOTES.items() if re.fullmatch(pattern, note)]
        if said:
            return said[0]
        if "PostgreSQL" in note:
            said = [outcome for text, outcome in TABLE_NOTES.items() if note.startswith(text)]
            assert said, f"a note that does not say what the table holds: {note}"
            return said[0]
    return None


def rows(sql, table):
    return {id: record for id, record in sql.execute(f"SELECT id, record FROM {table}")}


def memory(rid, **extra):
    return {"id": rid, "summary": f"note {rid} about the deploy pipeline", "tags": ["deploy"], **extra}


# Each operation: prepare(repo, backend, k) makes trial k's rows and returns
# the call; done(table rows, k) tells whether the call's change is in the
# table, and untouched(table rows, k) whether none of it is.
def batch_call(repo, backend, k):
    return lambda: repo.save_batch([memory(f"b{k}-{j}") for j in range(3)])


def batch_done(table, k):
    return all(f"b{k}-{j}" in table for j in range(3))


def batch_untouched(table, k):
    return not any(f"b{k}-{j}" in table for j in range(3))


def supersede_call(repo, backend, k):
    repo.save_batch([memory(f"old{k}"), memory(f"new{k}")])
    return lambda: repo.supersede(f"old{k}", f"new{k}")


def supersede_done(table, k):
    return table[f"old{k}"].get("superseded_by") == f"new{k}"


def update_call(repo, backend, k):
    repo.save(memory(f"u{k}"))
    return lambda: backend.update(f"u{k}", {"summary": f"changed {k}"})


def update_done(table, k):
    return table[f"u{k}"]["summary"] == f"changed {k}"


OPERATIONS = {
    "batch": (batch_call, batch_done, batch_untouched),
    "supersede": (supersede_call, supersede_done, lambda table, k: not supersede_done(table, k)),
    "update": (update_call, update_done, lambda table, k: not update_done(table, k)),
}


def open_store(postgres, pg_table):
    backend = PostgresVectorBackend(postgres.dsn, embedding_dim=WIDTH, table=pg_table, reset=True)
    return MemoryRepository("unused.json", embedding_dim=WIDTH, backend=backend), backend


def interruption_grid(prepare, count=40):
    """(k, delay) for trials whose moments spread over one run of the call,
    timed once its statements are prepared."""
    prepare(-1)()
    call = prepare(-2)
    started = time.perf_counter()
    call()
    duration = time.perf_counter() - started  # spreads the moments; nothing is timed
    return list(enumerate(spread(duration, count)))


@pytest.mark.parametrize("operation", OPERATIONS)
def test_the_note_of_an_interrupted_write_says_what_the_table_holds(postgres, pg_table, sql, operation):
    repo, backend = open_store(postgres, pg_table)
    prepare, done, untouched = OPERATIONS[operation]
    for k, delay in interruption_grid(lambda k: prepare(repo, backend, k)):
        call = prepare(repo, backend, k)
        cut, outcome = interrupt_after(delay, call, TimerInterrupt if k % 2 else KeyboardInterrupt)
        table = rows(sql, pg_table)
        if not cut:
            assert done(table, k)
            continue
        said = write_outcome(outcome)
        if said == MADE:
            assert done(table, k), outcome.__notes__
        elif said == NOT_MADE:
            assert untouched(table, k), outcome.__notes__
        else:
            # Raised outside the write (before it was sent, or once it had
            # returned), or its outcome unknown: all of it or none.
            assert done(table, k) or untouched(table, k), getattr(outcome, "__notes__", None)
        call()  # again, uninterrupted: safe whatever the first try left
        assert done(rows(sql, pg_table), k)


def test_an_interrupted_deletion_says_what_it_deleted(postgres, pg_table, sql):
    repo, backend = open_store(postgres, pg_table)

    def prepare(k):
        repo.save_batch([memory(f"d{k}-{j}", tenant_id=f"t{k}") for j in range(4)])
        return lambda: repo.delete_memories(tenant_id=f"t{k}", dry_run=False)

    for k, delay in interruption_grid(prepare):
        call = prepare(k)
        ids = {f"d{k}-{j}" for j in range(4)}
        cut, outcome = interrupt_after(delay, call, TimerInterrupt)
        left = ids & set(rows(sql, pg_table))
        if not cut:
            assert not left
            continue
        notes = getattr(outcome, "__notes__", [])
        progress = [re.fullmatch(r"delete_memories had deleted (\[.*?\]) before the record (.*), which this error "
                                 r"is about, and did not try (\[.*\])", n) for n in notes]
        progress = [p for p in progress if p]
        if progress:
            deleted, current, untried = (ast.literal_eval(g) for g in progress[0].groups())
            assert not left & set(deleted) and set(untried) <= left
            said = write_outcome(outcome)
            if said == MADE:
                assert current not in left
            elif said == NOT_MADE:
                assert current in left
        else:
            # Ended before the first deletion (in the read of the scope, say)
            # or after the last.
            assert left == ids if write_outcome(outcome) == NOT_MADE else left in (set(), ids), notes
        call()
        assert not ids & set(rows(sql, pg_table))


def advisory_locks_of(sql, application):
    return sql.execute("SELECT count(*) FROM pg_locks JOIN pg_stat_activity USING (pid) WHERE locktype = 'advisory' "
                       "AND granted AND application_name = %s", (application,)).fetchone()[0]


def test_an_interrupted_hold_of_the_write_lock_says_what_it_wrote_and_keeps_no_lock(postgres, pg_table, sql):
    application = f"{pg_table}_app"
    backend = PostgresVectorBackend(f"{postgres.dsn} application_name={application}", embedding_dim=WIDTH,
                                    table=pg_table, reset=True)
    other = PostgresVectorBackend(postgres.dsn, embedding_dim=WIDTH, table=pg_table)

    def prepare(k):
        return lambda: backend._run_exclusive(lambda: backend.add(memory(f"h{k}")))

    for k, delay in interruption_grid(prepare, 160):
        cut, outcome = interrupt_after(delay, prepare(k), TimerInterrupt)
        held = f"h{k}" in rows(sql, pg_table)
        said = write_outcome(outcome) if cut else MADE
        assert held if said == MADE else not held if said == NOT_MADE else True, getattr(outcome, "__notes__", None)
        # A lock the statement took for a hold that ended goes with its
        # session, which is closed: another writer gets the lock.
        deadline = time.monotonic() + 60
        while advisory_locks_of(sql, application):
            assert time.monotonic() < deadline, "the write lock is still held"
            time.sleep(0.005)
        assert other._run_exclusive(lambda: "free") == "free"


# What the error of a write whose connection ended or ran out of time says
# (a read that the operation makes first, of what it deletes, says so).
ERROR_OUTCOMES = {
    "; the write was made, and it stands": MADE,
    "; the write was not made, and the table is as it was before it": NOT_MADE,
    "; whether the write was made is unknown": UNKNOWN,
    "; it was a read, which changed nothing in the table": NOT_MADE,
    "; part of the write was made: what the work wrote before this statement stands": PART,
}


def delete_call(repo, backend, k):
    repo.save_batch([memory(f"d{k}-{j}", tenant_id=f"t{k}") for j in range(3)])
    return lambda: repo.delete_memories(tenant_id=f"t{k}", dry_run=False)


def two_writes_call(repo, backend, k):
    """A hold whose work writes two records, the second stored before."""
    backend.add(memory(f"h{k}-b", summary="before"))
    return lambda: backend._run_exclusive(
        lambda: [backend.add(memory(f"h{k}-{j}", summary="after")) for j in "ab"])


def two_writes_done(table, k):
    return all(table.get(f"h{k}-{j}", {}).get("summary") == "after" for j in "ab")


def two_writes_untouched(table, k):
    return f"h{k}-a" not in table and table[f"h{k}-b"]["summary"] == "before"


def first_write_done(table, k):
    return table.get(f"h{k}-a", {}).get("summary") == "after"


# operation: (prepare, done, untouched, what part of it is made when it is
# cut between its writes, the row its write waits for, or None for the table)
CONNECTION_ENDINGS = {
    "batch": (*OPERATIONS["batch"], None, None),
    "update": (*OPERATIONS["update"], None, None),
    "delete": (delete_call, lambda table, k: not any(f"d{k}-{j}" in table for j in range(3)),
               lambda table, k: all(f"d{k}-{j}" in table for j in range(3)), None, None),
    "supersede's check": (*OPERATIONS["supersede"], None, None),
    "supersede's write": (*OPERATIONS["supersede"], None, "old0"),
    "two writes in a hold": (two_writes_call, two_writes_done, two_writes_untouched, first_write_done, "h0-b"),
}


def blocked_session(sql, application):
    """The pid of the application's session once it waits on a lock."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        found = sql.execute("SELECT pid FROM pg_stat_activity WHERE application_name = %s AND wait_event_type = "
                            "'Lock'", (application,)).fetchall()
        if found:
            return found[0][0]
        time.sleep(0.01)
    raise AssertionError("the write never waited on the lock")


@pytest.mark.parametrize("ending", ["terminated", "time limit"])
@pytest.mark.parametrize("operation", CONNECTION_ENDINGS)
def test_a_write_whose_connection_ends_says_what_the_table_holds(postgres, pg_table, sql, operation, ending):
    application = f"{pg_table}_app"
    backend = PostgresVectorBackend(f"{postgres.dsn} application_name={application}", embedding_dim=WIDTH,
                                    table=pg_table, reset=True, timeout=2 if ending == "time limit" else 0)
    repo = MemoryRepository("unused.json", embedding_dim=WIDTH, backend=backend)
    prepare, done, untouched, part_done, locked_row = CONNECTION_ENDINGS[operation]
    call = prepare(repo, backend, 0)
    errors = []

    def run():
        try:
            call()
        except Exception as error:
            errors.append(error)

    with psycopg.connect(postgres.dsn) as locker:
        if locked_row:
            locker.execute(f"SELECT 1 FROM {pg_table} WHERE id = %s FOR UPDATE", (locked_row,))
        else:
            locker.execute(f"LOCK TABLE {pg_table} IN ACCESS EXCLUSIVE MODE")
        writer = threading.Thread(target=run)
        writer.start()
        pid = blocked_session(sql, application)
        if ending == "terminated":
            sql.execute("SELECT pg_terminate_backend(%s, 10000)", (pid,))
        writer.join()
    (error,) = errors
    said = [outcome for text, outcome in ERROR_OUTCOMES.items() if text in str(error)]
    assert said, str(error)
    table = rows(sql, pg_table)
    expected = {MADE: done, NOT_MADE: untouched, PART: part_done}.get(said[0], lambda table, k: True)
    assert expected(table, 0), str(error)
    call()  # as the error says, making it again is safe
    assert done(rows(sql, pg_table), 0)
