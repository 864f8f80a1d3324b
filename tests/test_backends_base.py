import sys
import time
from datetime import datetime, timedelta, timezone

import pytest

import korvel.memory.backends as backends
from korvel.memory.backends import base
from korvel.memory.backends.base import is_valid_at, match_tenant


@pytest.fixture
def berlin_time(monkeypatch):
    """Local wall clock at UTC+1 (winter), so naive and aware times differ."""
    monkeypatch.setenv("TZ", "Europe/Berlin")
    time.tzset()
    base._text_micros.cache_clear()
    yield
    monkeypatch.undo()
    time.tzset()
    base._text_micros.cache_clear()


RECORD = {
    "id": "m1",
    "tenant_id": "acme",
    "user_id": "ana",
    "session_id": "top-level-is-not-the-session",
    "source": {"origin": "api", "session_id": "s1"},
}


MATCH_CASES = [
        (RECORD, {}, True),
        (RECORD, {"tenant_id": "acme"}, True),
        (RECORD, {"tenant_id": "other"}, False),
        (RECORD, {"tenant_id": "acme", "user_id": "ana", "session_id": "s1"}, True),
        (RECORD, {"tenant_id": "acme", "user_id": "bob"}, False),
        (RECORD, {"session_id": "s1"}, True),
        (RECORD, {"session_id": "top-level-is-not-the-session"}, False),
        # an empty text is a scope of its own, not "any"
        (RECORD, {"tenant_id": ""}, False),
        ({"id": "m2", "tenant_id": ""}, {"tenant_id": ""}, True),
        # records without the keys only match unscoped
        ({"id": "m3"}, {"tenant_id": "acme"}, False),
        ({"id": "m3"}, {"user_id": "ana"}, False),
        ({"id": "m3", "source": None}, {"session_id": "s1"}, False),
        ({"id": "m3", "source": "api"}, {"session_id": "s1"}, False),
        ({"id": "m3"}, {}, True),
]


@pytest.mark.parametrize("record, scope, expected", MATCH_CASES)
def test_match_tenant(record, scope, expected):
    assert bool(match_tenant(record, **scope)) is expected


@pytest.mark.parametrize("record, scope, expected", MATCH_CASES)
def test_scans_of_the_file_store_and_the_repository_judge_scopes_as_match_tenant_does(tmp_path, record, scope,
                                                                                      expected):
    from korvel.memory.repository import MemoryRepository

    repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False)
    repo._backend.add(dict(record))
    assert (repo._backend.all_records(**scope) != []) is expected
    assert repo._backend.stats(**scope)["count"] == expected
    assert len(repo.list_memories(**scope)) == expected


def test_match_tenant_takes_the_scope_by_position():
    assert match_tenant(RECORD, "ana", "s1", "acme")
    assert not match_tenant(RECORD, None, None, "other")


@pytest.mark.parametrize("predicate", [match_tenant, is_valid_at])
def test_predicates_refuse_records_that_are_not_mappings(predicate):
    with pytest.raises(TypeError, match="memory record mapping"):
        predicate(["not", "a", "record"])


AT = datetime(2024, 6, 15, 12, 0, 0)


@pytest.mark.parametrize(
    "record, expected",
    [
        ({}, True),
        ({"valid_from": "2024-06-01", "valid_until": "2024-07-01"}, True),
        ({"valid_from": "2024-06-15T12:00:00"}, True),  # the lower bound is inclusive
        ({"valid_until": "2024-06-15T12:00:00"}, False),  # the upper bound is exclusive
        ({"valid_until": "2024-06-15T12:00:00.000001"}, True),
        ({"valid_from": "2024-06-16"}, False),
        ({"valid_until": "2024-06-01"}, False),
        # created_at stands in for a missing or empty valid_from
        ({"created_at": "2024-06-16T00:00:00"}, False),
        ({"created_at": "2024-06-01T00:00:00"}, True),
        ({"valid_from": "", "created_at": "2024-06-16T00:00:00"}, False),
        ({"valid_from": "2024-06-01", "created_at": "2024-06-16T00:00:00"}, True),
        # malformed or non-text bounds are open, never an error
        ({"valid_from": "someday", "valid_until": "never"}, True),
        ({"valid_from": 20240601, "valid_until": ["2024-06-01"]}, True),
        ({"valid_until": None, "valid_from": None}, True),
        # datetimes stored by a library caller work like their texts
        ({"valid_until": datetime(2024, 6, 15, 12)}, False),
    ],
)
def test_is_valid_at_an_instant(record, expected):
    assert bool(is_valid_at(record, AT)) is expected
    assert bool(is_valid_at(record, AT.isoformat())) is expected


@pytest.mark.parametrize(
    "record, expected",
    [
        ({}, True),
        ({"valid_until": "2000-01-01"}, False),
        ({"valid_until": "9999-12-31T23:59:59"}, True),
        ({"valid_until": "0001-01-01"}, False),
        ({"valid_until": "garbage"}, True),
        # without an instant only the end of the window counts
        ({"valid_from": "9999-01-01", "created_at": "9999-01-01"}, True),
    ],
)
def test_is_valid_now(record, expected):
    assert bool(is_valid_at(record)) is expected
    assert bool(is_valid_at(record, None)) is expected


def test_is_valid_now_reads_the_clock_at_each_call(monkeypatch):
    end = datetime(2030, 1, 1, tzinfo=timezone.utc)
    record = {"valid_until": "2030-01-01T00:00:00Z"}
    for now, expected in ((end - timedelta(microseconds=1), True), (end, False)):
        monkeypatch.setattr(time, "time_ns", lambda now=now: int(now.timestamp()) * 10**9
                            + now.microsecond * 1000)
        assert bool(is_valid_at(record)) is expected


@pytest.mark.parametrize(
    "record, instant, expected",
    [
        # 12:30 in Berlin is 11:30 UTC
        ({"valid_until": "2024-01-10T11:45:00Z"}, datetime(2024, 1, 10, 12, 30), True),
        ({"valid_until": "2024-01-10T11:15:00+00:00"}, datetime(2024, 1, 10, 12, 30), False),
        # naive record bounds are local time, compared with an aware instant
        ({"valid_until": "2024-01-10T12:45:00"},
         datetime(2024, 1, 10, 11, 30, tzinfo=timezone.utc), True),
        ({"valid_from": "2024-01-10T12:45:00"},
         datetime(2024, 1, 10, 11, 30, tzinfo=timezone.utc), False),
        # the same moment written in two zones is the same bound
        ({"valid_until": "2024-01-10T13:30:00+02:00"}, "2024-01-10T11:30:00Z", False),
        ({"valid_from": "2024-01-10T13:30:00+02:00"}, "2024-01-10T12:30:00", True),
    ],
)
def test_is_valid_at_mixes_naive_and_aware_times(berlin_time, record, instant, expected):
    assert bool(is_valid_at(record, instant)) is expected


@pytest.mark.parametrize(
    "instant, error",
    [("not a date", ValueError), (20240101, TypeError), (AT.date(), TypeError)],
)
def test_is_valid_at_refuses_a_bad_instant(instant, error):
    with pytest.raises(error, match="instant"):
        is_valid_at({"valid_until": "2024-07-01"}, instant)


def test_storage_backend_names_the_shared_method_set():
    methods = ["add", "add_batch", "get", "update", "delete", "vector_search",
               "all_records", "stats", "clear", "convert_storage_format"]
    complete = type("Complete", (), {m: (lambda self, *a, **k: None) for m in methods})()
    partial = type("Partial", (), {m: (lambda self, *a, **k: None) for m in methods[:-1]})()
    assert isinstance(complete, backends.StorageBackend)
    assert not isinstance(partial, backends.StorageBackend)


@pytest.fixture
def unloaded_backends(monkeypatch):
    """The backends package as if no backend had been loaded yet, with a
    stand-in file backend module; restored afterwards."""
    lazy = ("FileStorageBackend", "PostgresVectorBackend")
    saved = {name: backends.__dict__.pop(name) for name in lazy if name in backends.__dict__}
    filestore = type(sys)("korvel.memory.backends.filestore")
    filestore.FileStorageBackend = type("FileStorageBackend", (), {})
    monkeypatch.setitem(sys.modules, "korvel.memory.backends.filestore", filestore)
    monkeypatch.delitem(sys.modules, "korvel.memory.backends.sqlstore", raising=False)
    yield
    for name in lazy:
        backends.__dict__.pop(name, None)
    backends.__dict__.update(saved)


def test_backends_load_on_first_access(unloaded_backends, monkeypatch):
    assert "korvel.memory.backends.sqlstore" not in sys.modules
    sqlstore = type(sys)("korvel.memory.backends.sqlstore")
    sqlstore.PostgresVectorBackend = type("PostgresVectorBackend", (), {})
    monkeypatch.setitem(sys.modules, "korvel.memory.backends.sqlstore", sqlstore)

    from korvel.memory.backends import FileStorageBackend, PostgresVectorBackend

    assert PostgresVectorBackend is sqlstore.PostgresVectorBackend
    assert FileStorageBackend is sys.modules["korvel.memory.backends.filestore"].FileStorageBackend


def test_missing_postgres_backend_names_what_to_install(unloaded_backends, monkeypatch):
    # None in sys.modules makes the import fail the way a missing module does
    monkeypatch.setitem(sys.modules, "korvel.memory.backends.sqlstore", None)
    with pytest.raises(ImportError, match="libpq") as info:
        backends.PostgresVectorBackend
    assert info.value.name == "korvel.memory.backends.sqlstore"
    namespace = {}
    exec("from korvel.memory.backends import *", namespace)  # never needs the PostgreSQL backend
    assert namespace["match_tenant"] is match_tenant
    with pytest.raises(AttributeError):
        backends.NoSuchBackend
