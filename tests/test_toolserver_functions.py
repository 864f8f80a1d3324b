"""The plain tool functions and the supersede suggestions, over a recording
store, and the saves that must never store a wrong or a second memory."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime, timedelta

import pytest

import korvel.toolserver as ts
from toolserver_fakes import FakeStore, open_store

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ("KORVEL_TENANT_ID", "KORVEL_MAX_MEMORIES_PER_TENANT", "KORVEL_SUPERSEDE_MIN_ENTITIES", "KORVEL_ORIGIN"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def saved_records(store):
    return [call[1] for call in store.calls if call[0] == "save"]


# Saving

def test_a_summary_alone_makes_the_smallest_record():
    store = FakeStore()
    assert ts.save_memory(store, "Deploys use blue-green") == {"saved": True, "id": "m1"}
    assert saved_records(store) == [{"summary": "Deploys use blue-green", "tags": [], "entities": [], "key_points": []}]
    assert list(saved_records(store)[0]) == ["summary", "tags", "entities", "key_points"]


def test_full_record_layout_and_lists_kept_by_reference():
    store = FakeStore()
    tags = ["deploy"]
    ts.save_memory(store, "s", tags=tags, entities=None, key_points=[], user_id="u", session_id="sess",
                   tenant_id="t", valid_from="2024-01-01", valid_until="2025-01-01", origin="codex", author="alice")
    record = store.records[0]
    assert list(record) == ["summary", "tags", "entities", "key_points", "user_id", "source", "tenant_id",
                            "valid_from", "valid_until", "id"]
    assert record["tags"] is tags and record["entities"] == [] and record["key_points"] == []
    assert list(record["source"].items()) == [("session_id", "sess"), ("origin", "codex"), ("author", "alice")]


@pytest.mark.parametrize("kwargs, source", [
    ({"origin": "grok"}, {"origin": "grok"}),
    ({"session_id": ""}, None),
    ({"author": "bob", "session_id": ""}, {"author": "bob"}),
])
def test_source_holds_only_the_truthy_parts(kwargs, source):
    store = FakeStore()
    ts.save_memory(store, "s", **kwargs)
    assert store.records[0].get("source") == source


def test_empty_tenant_falls_back_to_the_default_tenant_and_its_quota(clean_env):
    clean_env.setenv("KORVEL_TENANT_ID", "team-a")
    clean_env.setenv("KORVEL_MAX_MEMORIES_PER_TENANT", "5")
    store = FakeStore()
    ts.save_memory(store, "s", tenant_id="")
    assert store.records[0]["tenant_id"] == "team-a"
    assert store.calls[0] == ("count_memories", "team-a")


@pytest.mark.parametrize("held, refused", [(2, True), (1, False)])
def test_quota(clean_env, held, refused):
    clean_env.setenv("KORVEL_MAX_MEMORIES_PER_TENANT", "2")
    store = FakeStore([{"id": f"old{i}", "tenant_id": "team-a", "entities": ["x", "y"]} for i in range(held)])
    if refused:
        with pytest.raises(ts.QuotaExceeded) as err:
            ts.save_memory(store, "s", entities=["x", "y"], tenant_id="team-a", valid_from="2024-01-01")
        assert str(err.value) == ("tenant 'team-a' reached its memory quota (2/2). Delete memories or raise "
                                  "KORVEL_MAX_MEMORIES_PER_TENANT.")
        assert store.calls == [("count_memories", "team-a")]
    else:
        assert ts.save_memory(store, "s", tenant_id="team-a")["saved"] is True


class OddCount(FakeStore):
    def __init__(self, count):
        super().__init__()
        self.count = count

    def count_memories(self, *, tenant_id=None):
        return self.count


@pytest.mark.parametrize("count, error, text", [
    (float("nan"), ValueError, "^cannot convert float NaN to integer$"),
    (float("inf"), OverflowError, "^cannot convert float infinity to integer$"),
    (None, TypeError, "^Expected int, got NoneType$"),
    ("9", TypeError, "^Expected int, got str$"),
    (2.7, ts.QuotaExceeded, r"reached its memory quota \(2/2\)"),
    (True, None, None),
], ids=repr)
def test_a_count_is_read_as_an_integer(clean_env, count, error, text):
    clean_env.setenv("KORVEL_MAX_MEMORIES_PER_TENANT", "2")
    store = OddCount(count)
    if error is None:
        assert ts.save_memory(store, "s")["saved"] is True
        return
    with pytest.raises(error, match=text):
        ts.save_memory(store, "s")
    assert store.records == []


def test_quota_without_tenant_counts_the_whole_store(clean_env):
    clean_env.setenv("KORVEL_MAX_MEMORIES_PER_TENANT", "1")
    with pytest.raises(ts.QuotaExceeded, match=r"^the store \(a save without a tenant counts every memory\) "
                                               r"reached its memory quota \(1/1\)\. "):
        ts.save_memory(FakeStore([{"id": "a", "tenant_id": "x"}]), "s")


@pytest.mark.parametrize("quota", ["0", "-3"])
def test_no_quota_means_no_count(clean_env, quota):
    clean_env.setenv("KORVEL_MAX_MEMORIES_PER_TENANT", quota)
    store = FakeStore()
    for _ in range(3):
        ts.save_memory(store, "s")
    assert [c[0] for c in store.calls if c[0] == "count_memories"] == []


def test_malformed_quota_fails_every_save(clean_env):
    clean_env.setenv("KORVEL_MAX_MEMORIES_PER_TENANT", "lots")
    store = FakeStore()
    with pytest.raises(ValueError, match="^KORVEL_MAX_MEMORIES_PER_TENANT must be an integer, got 'lots'$"):
        ts.save_memory(store, "s")
    assert store.records == []


def test_concurrent_saves_never_overrun_the_quota(clean_env):
    clean_env.setenv("KORVEL_MAX_MEMORIES_PER_TENANT", "5")
    # A slow count widens the gap between counting and storing.
    store = FakeStore(count_delay=0.01)
    outcomes = []

    def save():
        try:
            outcomes.append(ts.save_memory(store, "s", tenant_id="t")["saved"])
        except ts.QuotaExceeded:
            outcomes.append("refused")

    threads = [threading.Thread(target=save) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(store.records) == 5
    assert sorted(map(str, outcomes)) == ["True"] * 5 + ["refused"] * 3


QUOTA_WORKER = """
import os, sys, time
import korvel.toolserver as ts
repo = ts.build_repository()
while not os.path.exists(sys.argv[1]):
    time.sleep(0.001)
for i in range(8):
    try:
        ts.save_memory(repo, f"note {os.getpid()} {i}", tenant_id="t")
    except ts.QuotaExceeded:
        pass
"""


def test_the_quota_holds_across_processes(tmp_path):
    path, start = tmp_path / "memories.json", tmp_path / "start"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MEMORY_FILE=str(path), ENABLE_EMBEDDINGS="false",
               KORVEL_MAX_MEMORIES_PER_TENANT="10")
    workers = [subprocess.Popen([sys.executable, "-c", QUOTA_WORKER, str(start)], env=env) for _ in range(6)]
    start.touch()
    assert [w.wait(timeout=120) for w in workers] == [0] * 6
    assert len(json.loads(path.read_text())) == 10


SLOW_SAVER = """
import os, sys, time
import korvel.toolserver as ts
from toolserver_fakes import open_store

kind, where, table, marks = sys.argv[1:5]


class HeldEmbedder:
    # Embeds for as long as the test wants: until the other process saved.
    def generate(self, text, strict=False):
        open(os.path.join(marks, "embedding"), "w").close()
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(marks, "other-saved")) and time.monotonic() < deadline:
            time.sleep(0.005)
        return [1.0, 0.0, 0.0, 0.0]

    def generate_batch(self, texts, strict=False):
        return [self.generate(text) for text in texts]


repo = open_store(kind, where, table)
repo.enable_embeddings = True
repo.embedding_generator = HeldEmbedder()
assert ts.save_memory(repo, "slow", tenant_id="t")["saved"] is True
"""


@pytest.mark.parametrize("operation", ["save", "quota save", "supersede"])
@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_slow_embedder_in_one_process_holds_up_no_other(clean_env, tmp_path, request, kind, operation):
    clean_env.setenv("KORVEL_MAX_MEMORIES_PER_TENANT", "10")
    if kind == "file":
        where, table = str(tmp_path / "memories.json"), ""
    else:
        where, table = request.getfixturevalue("postgres").dsn, request.getfixturevalue("pg_table")
    repo = open_store(kind, where, table, reset=True)
    repo.save({"id": "old", "summary": "old", "tenant_id": "t"})
    repo.save({"id": "new", "summary": "new", "tenant_id": "t"})
    marks = tmp_path / "marks"
    marks.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    slow = subprocess.Popen([sys.executable, "-c", SLOW_SAVER, kind, where, table, str(marks)], env=env)
    operations = {"save": lambda: repo.save({"summary": "quick", "tenant_id": "t"}),
                  "quota save": lambda: ts.save_memory(repo, "quick", tenant_id="t"),
                  "supersede": lambda: repo.supersede("old", "new")}
    try:
        while not (marks / "embedding").exists():
            assert slow.poll() is None
            time.sleep(0.005)
        done = threading.Event()
        worker = threading.Thread(target=lambda: (operations[operation](), done.set()), daemon=True)
        worker.start()
        worker.join(timeout=15)
        # Done while the other process still embeds, under the quota's hold.
        assert done.is_set() and slow.poll() is None
    finally:
        (marks / "other-saved").touch()
        assert slow.wait(timeout=60) == 0
    summaries = {r["summary"] for r in repo.list_memories(tenant_id="t")}
    assert "slow" in summaries and ("quick" in summaries) == (operation != "supersede")


def test_a_failed_store_write_raises_its_reason(clean_env):
    store = FakeStore([{"id": "old", "entities": ["a", "b"], "summary": "old"}], save_result=False)
    with pytest.raises(RuntimeError, match="^the store did not save memory 'm1'$"):
        ts.save_memory(store, "s", entities=["a", "b"])
    store._last_save_error = lambda: OSError(28, "No space left on device", "/m.json")
    with pytest.raises(OSError, match=r"No space left on device: '/m.json'"):
        ts.save_memory(store, "s")


def test_a_failing_suggestion_scan_still_reports_the_stored_memory(clean_env, caplog):
    class BrokenListing(FakeStore):
        def list_memories(self, **kwargs):
            raise RuntimeError("listing broke")

    store = BrokenListing([{"id": "old", "entities": ["a", "b"]}])
    result = ts.save_memory(store, "s", entities=["a", "b"])
    assert result == {"saved": True, "id": "m1"}
    assert len(saved_records(store)) == 1
    assert "listing broke" in caplog.text

    clean_env.setattr(ts, "supersede_candidates", lambda repo, saved: 1 / 0)
    assert ts.save_memory(store, "t", entities=["a", "b"]) == {"saved": True, "id": "m2"}


class TimerInterrupt(Exception):
    """A signal handler's own exception."""


def _timer_handler(signum, frame):
    raise TimerInterrupt("raised by a signal handler")


@pytest.mark.parametrize("raise_it", [
    lambda: signal.raise_signal(signal.SIGALRM),  # its handler raises
    lambda: signal.raise_signal(signal.SIGINT),  # KeyboardInterrupt
], ids=["a signal handler's exception", "an interrupt"])
def test_an_interrupt_of_the_suggestion_scan_ends_the_call_saying_the_memory_stands(clean_env, raise_it):
    store = FakeStore([{"id": "old", "entities": ["a", "b"]}])
    clean_env.setattr(ts, "supersede_candidates", lambda repo, saved: raise_it())
    previous = signal.signal(signal.SIGALRM, _timer_handler), signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises((TimerInterrupt, KeyboardInterrupt)) as raised:
            ts.save_memory(store, "s", entities=["a", "b"])
    finally:
        signal.signal(signal.SIGALRM, previous[0])
        signal.signal(signal.SIGINT, previous[1])
    assert raised.value.__notes__ == ["save_memory had saved the memory 'm1' before this exception, and it stands"]
    assert len(saved_records(store)) == 1


def local_offset_text(naive_text, shift_minutes):
    """The aware ISO text of the instant `shift_minutes` after the naive local time."""
    moment = datetime.fromisoformat(naive_text).astimezone() + timedelta(minutes=shift_minutes)
    return moment.isoformat()


@pytest.mark.parametrize("valid_from, valid_until, refused_argument", [
    ("next monday", None, "valid_from"),
    (None, "next friday", "valid_until"),
    (None, "2024-13-01", "valid_until"),
    ("2024-06-01", "2024-06-01", "valid_until"),
    ("2024-06-02", "2024-06-01T23:59:59", "valid_until"),
    ("2024-06-01T12:00:00+02:00", "2024-06-01T11:00:00+00:00", None),
    ("2024-06-01T12:00:00+00:00", "2024-06-01T13:00:00+02:00", "valid_until"),
    ("2024-06-01T12:00:00", local_offset_text("2024-06-01T12:00:00", 30), None),
    ("2024-06-01T12:00:00", local_offset_text("2024-06-01T12:00:00", -30), "valid_until"),
    ("", "2020-01-01", None),
])
def test_validity_bounds_must_name_instants_in_order(clean_env, valid_from, valid_until, refused_argument):
    clean_env.setenv("KORVEL_MAX_MEMORIES_PER_TENANT", "10")
    store = FakeStore()
    if refused_argument is None:
        assert ts.save_memory(store, "s", valid_from=valid_from, valid_until=valid_until)["saved"] is True
        return
    with pytest.raises(ValueError, match=refused_argument):
        ts.save_memory(store, "s", valid_from=valid_from, valid_until=valid_until)
    assert store.calls == []


def test_supersede_refuses_a_malformed_end():
    store = FakeStore()
    with pytest.raises(ValueError, match="valid_until"):
        ts.supersede_memory(store, "a", "b", valid_until="tomorrow-ish")
    assert store.calls == []
    assert ts.supersede_memory(store, "a", "b", "2024-01-01T00:00:00Z") == {"superseded": True}
    assert store.calls == [("supersede", "a", "b", "2024-01-01T00:00:00Z")]


@pytest.mark.parametrize("call, name, expected", [
    (lambda s: ts.save_memory(s, None), "summary", "str"),
    (lambda s: ts.save_memory(s, "x", tags=("a",)), "tags", "list"),
    (lambda s: ts.save_memory(s, "x", origin=5), "origin", "str"),
    (lambda s: ts.search_memory(s, "q", method=None), "method", "str"),
    (lambda s: ts.search_memory(s, "q", limit="5"), "limit", "int"),
    (lambda s: ts.get_memory(s, 3), "memory_id", "str"),
    (lambda s: ts._public([]), "record", "dict"),
])
def test_argument_types_are_tested_before_the_store(call, name, expected):
    store = FakeStore()
    with pytest.raises(TypeError) as err:
        call(store)
    assert str(err.value).startswith(f"Argument '{name}' has incorrect type (expected {expected}, got ")
    assert store.calls == []


# Search, get, stats, supersede

def test_search_entries_are_public_records_with_relevance_last(clean_env):
    clean_env.setenv("KORVEL_TENANT_ID", "team-a")
    store = FakeStore()
    record = {"id": "a", "summary": "s", "embedding": [0.1], "embedding_identifier": [0.2], "relevance": "old",
              "embedding_calibration": "e5/1", "tenant_id": "team-a"}
    store.hits = [{"memoria": record, "similaridade": 0.98765, "method": "graph", "concept_matches": 2}]
    assert ts.search_memory(store, "q", limit=7.9) == [
        {"id": "a", "summary": "s", "relevance": 0.9877, "tenant_id": "team-a"}]
    assert list(ts.search_memory(store, "q")[0]) == ["id", "summary", "relevance", "tenant_id"]
    assert "embedding" in record
    assert store.calls[0] == ("search", "q", {"method": "graph", "limit": 7, "as_of": None, "user_id": None,
                                              "session_id": None, "tenant_id": "team-a"})
    store.hits = [{"memoria": {"id": "b"}}]
    with pytest.raises(KeyError, match="similaridade"):
        ts.search_memory(store, "q")
    store.hits = []
    assert ts.search_memory(store, "q") == []


def test_get_memory_and_stats():
    store = FakeStore([{"id": "a", "summary": "s", "embedding": [1.0]}, {"id": "empty"}])
    assert ts.get_memory(store, "a") == {"id": "a", "summary": "s"}
    assert ts.get_memory(store, "missing") is None
    assert ts.memory_stats(store, include_superseded="yes") == {"total_memories": 2}
    assert store.calls[-1] == ("get_stats", {"tenant_id": None, "include_superseded": True})

    class Foreign(FakeStore):
        def get_memory_detail(self, memory_id):
            return ["not", "a", "record"]

        def get_stats(self, **kwargs):
            return "stats"

    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        ts.get_memory(Foreign(), "a")
    with pytest.raises(TypeError, match="^Expected dict, got str$"):
        ts.memory_stats(Foreign())


def test_supersede_on_a_real_repository(tmp_path):
    from korvel.memory.repository import MemoryRepository
    repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False)
    with pytest.raises(ValueError, match="^A memory cannot supersede itself$"):
        ts.supersede_memory(repo, "a", "a")
    first = ts.save_memory(repo, "old fact")["id"]
    assert ts.supersede_memory(repo, first, "missing") == {"superseded": False}
    second = ts.save_memory(repo, "new fact")["id"]
    assert ts.supersede_memory(repo, first, second) == {"superseded": True}
    assert ts.get_memory(repo, first)["superseded_by"] == second


# Supersede suggestions

def listing(*records):
    return FakeStore(records)


def ids(suggestions):
    return [s["id"] for s in suggestions]


@pytest.mark.parametrize("value, expected", [
    (None, 2), ("", 2), ("0", 2), ("-1", 2), ("abc", 2), ("2.5", 2), (" 3 ", 3), ("1", 1), ("1_0", 10)])
def test_minimum_shared_entities_setting(clean_env, value, expected):
    if value is not None:
        clean_env.setenv("KORVEL_SUPERSEDE_MIN_ENTITIES", value)
    assert ts._supersede_min_shared() == expected


def test_too_few_entities_never_consult_the_store():
    store = listing({"id": "x", "entities": ["A"]})
    assert ts.supersede_candidates(store, {"id": "new", "entities": ["A"]}) == []
    assert store.calls == []
    assert ts.supersede_candidates(object(), {"id": "new", "entities": ["A", "B"]}) == []


def test_entities_match_exactly_and_count_once():
    store = listing({"id": "x", "entities": ["A", "a", "A"], "summary": "old"})
    assert ts.supersede_candidates(store, {"id": "new", "entities": ["A", "a", "A", ""]}) == [
        {"id": "x", "summary": "old", "shared_entities": ["A", "a"], "created_at": None}]
    assert store.calls == [("list_memories", None, 0)]


def test_ordering_by_shared_count_then_newest():
    records = [{"id": f"two{i}", "entities": ["e1", "e2", "z"], "created_at": f"2024-01-0{i}T10:00:00",
                "tenant_id": "t"} for i in range(1, 5)]
    records.append({"id": "three", "entities": ["e1", "e2", "e3"], "created_at": "2020-01-01", "tenant_id": "t"})
    records.append({"id": "other-tenant", "entities": ["e1", "e2", "e3"], "tenant_id": "u"})
    saved = {"id": "new", "entities": ["e1", "e2", "e3"], "tenant_id": "t"}
    assert ids(ts.supersede_candidates(listing(*records), saved)) == ["three", "two4", "two3"]


def test_missing_time_ranks_last_and_missing_summary_is_empty():
    store = listing({"id": "untimed", "entities": ["a", "b"]},
                    {"id": "timed", "entities": ["a", "b"], "created_at": "2024-01-01"})
    result = ts.supersede_candidates(store, {"id": "new", "entities": ["a", "b"]})
    assert ids(result) == ["timed", "untimed"]
    assert result[1] == {"id": "untimed", "summary": "", "shared_entities": ["a", "b"], "created_at": None}


def test_itself_and_superseded_records_are_never_suggested(clean_env):
    clean_env.setenv("KORVEL_SUPERSEDE_MIN_ENTITIES", "1")
    records = [{"id": "new", "entities": ["k"]}, {"id": "gone", "entities": ["k"], "superseded_by": "x"},
               {"id": "expired", "entities": ["k"], "valid_until": "2000-01-01"}]
    records += [{"id": f"r{i}", "entities": ["k", "other"], "created_at": f"2024-0{i}-01"} for i in range(1, 5)]
    assert ids(ts.supersede_candidates(listing(*records), {"id": "new", "entities": ["k"]})) == ["r4", "r3", "r2"]
    assert ids(ts.supersede_candidates(listing(*records[:3]), {"id": "new", "entities": ["k"]})) == ["expired"]


def test_shared_entities_are_sorted_and_nothing_changes():
    saved = {"id": "new", "entities": ["zeta", "alpha", "mid"]}
    record = {"id": "x", "entities": ["mid", "zeta", "other"]}
    store = listing(record)
    before = (dict(saved), [dict(r) for r in store.records])
    assert ts.supersede_candidates(store, saved)[0]["shared_entities"] == ["mid", "zeta"]
    assert (saved, store.records) == before


@pytest.mark.parametrize("saved", [None, [], type("Record", (dict,), {})()])
def test_saved_must_be_exactly_a_dict(saved):
    with pytest.raises(TypeError, match=r"^Argument 'saved' has incorrect type \(expected dict, got "):
        ts.supersede_candidates(FakeStore(), saved)


def test_a_repository_gets_the_same_suggestions_as_its_listing(tmp_path, clean_env):
    from korvel.memory.repository import MemoryRepository
    clean_env.setenv("KORVEL_SUPERSEDE_MIN_ENTITIES", "1")
    repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False)
    times = ["2024-03-01T10:00:00", "2024-03-01T10:00:00", None, "", "2024-01-01", "2024-03-01T10:00:00"]
    for i, created in enumerate(times):
        for tenant in ("t", "u"):
            repo.save({"id": f"{tenant}{i}", "summary": f"s{i}", "entities": ["a", "b"][: 1 + i % 2],
                       "tenant_id": tenant, "created_at": created})
    repo.save({"id": "t-gone", "entities": ["a", "b"], "tenant_id": "t", "superseded_by": "x"})

    class Listing:
        def list_memories(self, **kwargs):
            return repo.list_memories(**kwargs)

    for saved in ({"id": "t0", "entities": ["a", "b"], "tenant_id": "t"}, {"id": "new", "entities": ["b", "a"]}):
        assert ts.supersede_candidates(repo, saved) == ts.supersede_candidates(Listing(), saved)
    assert ids(ts.supersede_candidates(repo, {"id": "new", "entities": ["a", "b"], "tenant_id": "t"})) == [
        "t1", "t5", "t3"]
