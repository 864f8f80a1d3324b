"""Odd states a caller can reach end in an ordinary answer or error, never in
an interpreter-internal one (SystemError) or a request the server refuses.
"""

import json
import logging
import os
import unicodedata

import numpy
import pytest

import korvel.sessionhooks as hooks
import korvel.toolserver as ts
import korvel.toolserver.listening as listening
from korvel.graph.conceptgraph import ConceptGraph
from korvel.memory.backends.filestore import FileStorageBackend
from korvel.memory.backends.sqlstore import PostgresVectorBackend
from korvel.memory.origin import resolve_origin
from korvel.memory.repository import MemoryRepository
from korvel.sessionhooks import _recall
from repository_outputs_fakes import ListBackend
from toolserver_fakes import FakeStore

# --- a stored element that is not a record --------------------------------


class Provider:
    """Embeds any text; once armed, its next call puts `stray` at both ends of
    the repository's live list of records."""

    def __init__(self):
        self.repo = self.stray = None

    def generate(self, text, strict=False):
        if self.stray is not None:
            stray, self.stray = self.stray, None
            self.repo.memories.append(stray)
            self.repo.memories.insert(0, stray)
        return [1.0, 0.5, float(len(text) % 3)]

    def generate_batch(self, texts, strict=False):
        return [self.generate(t, strict) for t in texts]


@pytest.fixture
def provided_repo(tmp_path):
    repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False)
    provider = Provider()
    provider.repo = repo
    repo.enable_embeddings = True
    repo.embedding_generator = provider
    for i in range(5):
        repo.save({"summary": f"deploy billing {i}", "tags": ["deploy"], "entities": ["billing", "deploy"],
                   "tenant_id": "t"})
    return repo, provider


WALKS = {
    "search graph": lambda r: r.search("deploy billing", method="graph"),
    "search embedding": lambda r: r.search("deploy", method="embedding"),
    "search embedding in scope": lambda r: r.search("deploy", method="embedding", tenant_id="t"),
    "search hybrid": lambda r: r.search("deploy", method="hybrid"),
    "search hybrid at a time": lambda r: r.search("deploy", method="hybrid", as_of="2030-01-01T00:00:00"),
    "search tags": lambda r: r.search("deploy", method="tags"),
    "search entities": lambda r: r.search("billing", method="entities"),
    "search_paginated": lambda r: r.search_paginated("deploy", method="embedding"),
    "save": lambda r: r.save({"summary": "one more", "tags": ["deploy"]}),
    "save_batch": lambda r: r.save_batch([{"summary": "two"}, {"summary": "three"}]),
    "backfill": lambda r: r.backfill_embeddings(refresh=True),
    "list_memories": lambda r: r.list_memories(),
    "list_page": lambda r: r.list_page("t"),
    "count_memories": lambda r: r.count_memories(tenant_id="t"),
    "get_stats": lambda r: r.get_stats(),
    "export_graph": lambda r: r.export_graph("t"),
    "delete_memories": lambda r: r.delete_memories(predicate=lambda m: False, dry_run=True),
    "format_for_llm": lambda r: r.format_for_llm(r.search("deploy", method="embedding")),
    "tool save_memory": lambda r: ts.save_memory(r, "deploy billing again", entities=["billing", "deploy"]),
    "tool search_memory": lambda r: ts.search_memory(r, "deploy", method="embedding"),
    "tool memory_stats": lambda r: ts.memory_stats(r),
    "hook recall": lambda r: _recall(r, "deploy billing please", None),
}


@pytest.mark.parametrize("stray", [42, None, "text", ["a", "list"]], ids=repr)
@pytest.mark.parametrize("when", ["before the call", "while embedding"])
@pytest.mark.parametrize("walk", WALKS, ids=str)
def test_a_stored_element_that_is_no_record_is_refused_by_name(provided_repo, walk, when, stray):
    repo, provider = provided_repo
    if when == "before the call":
        repo.memories.append(stray)
    else:
        provider.stray = stray
    try:
        WALKS[walk](repo)
    except TypeError as e:  # naming what was found instead of a record
        assert f"not {type(stray).__name__}" in str(e) or f"got {type(stray).__name__}" in str(e), e
    except (ValueError, RuntimeError) as e:  # the tool server's and the hooks' own reports
        assert "record" in str(e) or "embedding" in str(e), e


# --- what a native call asks of Python code answers oddly -----------------


class Boom(Exception):
    pass


def answering(answer):
    def answer_with(*args, **kwargs):
        if isinstance(answer, Exception):
            raise answer
        return answer
    return answer_with


@pytest.mark.parametrize("answer, logged", [(1, True), ("yes", True), ("", False), (None, False)], ids=repr)
def test_a_logger_is_asked_by_the_truth_of_its_answer(monkeypatch, tmp_path, caplog, answer, logged):
    logger = logging.getLogger("korvel.memory.repository")
    monkeypatch.setattr(logger, "isEnabledFor", answering(answer))
    repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False)
    repo.memories.append(42)  # the save fails and is logged
    with caplog.at_level(logging.ERROR, logger=logger.name):
        assert repo.save({"summary": "s"}) is False
    assert ("Error saving memory" in caplog.text) == logged


def test_a_logger_that_raises_passes_its_error_on(monkeypatch, tmp_path):
    monkeypatch.setattr(logging.getLogger("korvel.memory.repository"), "isEnabledFor", answering(Boom()))
    repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False)
    repo.memories.append(42)
    with pytest.raises(Boom):
        repo.save({"summary": "s"})


@pytest.mark.parametrize("answer, refused", [(0, True), ("", True), (1, False), ("yes", False)], ids=repr)
def test_a_table_name_check_is_asked_by_the_truth_of_its_answer(monkeypatch, answer, refused):
    monkeypatch.setattr(unicodedata, "is_normalized", answering(answer))
    with pytest.raises(Exception) as raised:  # refused, or no server to reach
        PostgresVectorBackend("host=/nonexistent/kvl user=postgres dbname=postgres connect_timeout=2",
                              embedding_dim=3, table="memories")
    assert ("composed characters" in str(raised.value)) == refused, raised.value


class Lengthless:
    def strip(self):
        return self

    lower = strip


def test_an_origin_setting_without_a_length_is_a_type_error(monkeypatch):
    read = os.environ.get
    monkeypatch.setattr(os.environ, "get", lambda key, *default: Lengthless() if key == "KORVEL_ORIGIN"
                        else read(key, *default), raising=False)
    with pytest.raises(TypeError, match="Lengthless"):
        resolve_origin()


class CountingRepository(MemoryRepository):
    answer = 0

    def _backfill_identifier_embeddings(self, records, batch_size, *, refresh=False):
        return answering(self.answer)()


@pytest.mark.parametrize("answer, counted", [(2.7, 2), (True, 1), (2**80, 2**80), ("3", None), (None, None),
                                             (Boom(), None)], ids=repr)
def test_an_overridden_identifier_pass_counts_as_an_int_result(tmp_path, answer, counted):
    repo = CountingRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False)
    repo.enable_embeddings = True
    repo.embedding_generator = Provider()
    repo.answer = answer
    if counted is not None:
        assert repo.backfill_embeddings()["backfilled_identifiers"] == counted
    elif isinstance(answer, Boom):
        with pytest.raises(Boom):
            repo.backfill_embeddings()
    else:
        with pytest.raises(TypeError, match=rf"^Expected int, got {type(answer).__name__}$"):
            repo.backfill_embeddings()


# --- a store's last save error that is no exception ----------------------


class UnsavingStore(FakeStore):
    def __init__(self, reason):
        super().__init__(save_result=False)
        self.reason = reason

    def _last_save_error(self):
        return self.reason


@pytest.mark.parametrize("reason", ["", "disk full", 42, OSError, None], ids=repr)
def test_a_save_error_that_is_no_exception_gives_the_plain_failure(reason):
    with pytest.raises(RuntimeError, match=r"^the store did not save memory 'm1'$"):
        ts.save_memory(UnsavingStore(reason), "a summary")


def test_a_save_error_that_is_an_exception_is_raised():
    reason = OSError(28, "No space left on device")
    with pytest.raises(OSError) as raised:
        ts.save_memory(UnsavingStore(reason), "a summary")
    assert raised.value is reason


# --- a vector search that wants no row -------------------------------------

RECORDS = [{"id": f"r{i}", "summary": f"s{i}", "tenant_id": "t", "embedding": [1.0, float(i), 0.5, 0.25]}
           for i in range(4)]


@pytest.fixture(params=["file", "postgres"])
def vector_backend(request, tmp_path):
    if request.param == "file":
        backend = FileStorageBackend(str(tmp_path / "m.json"))
    else:
        postgres = request.getfixturevalue("postgres")
        backend = PostgresVectorBackend(postgres.dsn, embedding_dim=4, table=request.getfixturevalue("pg_table"),
                                        reset=True)
    for record in RECORDS:
        backend.add(dict(record))
    return backend


@pytest.mark.parametrize("top_k", [0, -1, -3.7, -2**31, -2**63, -2**63 - 1, -2**200, False], ids=repr)
@pytest.mark.parametrize("scope", [{}, {"tenant_id": "t"}, {"allowed_ids": {"r1", "r2"}}], ids=["all", "tenant",
                                                                                                  "allow-list"])
def test_both_backends_answer_no_row_for_a_top_k_below_one(vector_backend, top_k, scope):
    assert vector_backend.vector_search([1.0, 2.0, 0.5, 0.25], top_k=top_k, threshold=-1.0, **scope) == []
    found = vector_backend.vector_search([1.0, 2.0, 0.5, 0.25], top_k=2, threshold=-1.0, **scope)
    assert len(found) == 2


# --- vectors that no store can hold ----------------------------------------

NOT_FINITE = [float("nan"), float("inf"), float("-inf")]


@pytest.fixture
def postgres_backend(postgres, pg_table):
    backend = PostgresVectorBackend(postgres.dsn, embedding_dim=4, table=pg_table, reset=True)
    for record in RECORDS:
        backend.add(json.loads(json.dumps(record)))
    return backend


def bad_vector(value):
    return [1.0, 0.5, value, 0.25]


VECTOR_WRITES = {
    "add embedding": (lambda b, v: b.add({"id": "n", "summary": "s", "embedding": bad_vector(v)}),
                      "embedding"),
    "add identifier vector": (lambda b, v: b.add({"id": "n", "summary": "s", "embedding": [1.0] * 4,
                                                  "embedding_identifier": bad_vector(v)}), "embedding_identifier"),
    "replace with add": (lambda b, v: b.add({"id": "r1", "summary": "s", "embedding": bad_vector(v)}),
                         "embedding"),
    "batch item": (lambda b, v: b.add_batch([{"id": "n1", "summary": "s", "embedding": [1.0] * 4},
                                             {"id": "n2", "summary": "s", "embedding": tuple(bad_vector(v))}]),
                   r"records\[1\]\.embedding"),
    "update": (lambda b, v: b.update("r2", {"embedding": bad_vector(v)}), "embedding"),
    "update identifier vector": (lambda b, v: b.update("r2", {"embedding_identifier": bad_vector(v)}),
                                 "embedding_identifier"),
}


def _stored(backend):
    return sorted(backend.all_records(), key=lambda r: r["id"])


@pytest.mark.parametrize("value", NOT_FINITE, ids=repr)
@pytest.mark.parametrize("write", VECTOR_WRITES, ids=str)
def test_postgres_refuses_a_vector_that_is_not_finite_by_name_and_nothing_changes(postgres_backend, write, value):
    before = _stored(postgres_backend)
    call, field = VECTOR_WRITES[write]
    with pytest.raises(ValueError, match=f"^{field} must hold finite numbers, not {value!r}$"):
        call(postgres_backend, value)
    assert _stored(postgres_backend) == before


@pytest.mark.parametrize("value", NOT_FINITE, ids=repr)
def test_the_memory_file_keeps_a_vector_that_is_not_finite_as_its_format_spells_it(tmp_path, value):
    # The JSON memory file writes the words NaN and Infinity and reads them back.
    path = str(tmp_path / "m.json")
    backend = FileStorageBackend(path)
    for write, _ in VECTOR_WRITES.values():
        write(backend, value)
    reread = _stored(FileStorageBackend(path))
    assert json.dumps(reread) == json.dumps(_stored(backend))
    assert repr(value).replace("inf", "Infinity").replace("nan", "NaN") in open(path, encoding="utf-8").read()


@pytest.mark.parametrize("value", NOT_FINITE, ids=repr)
@pytest.mark.parametrize("kind", ["json", "postgres"])
def test_a_query_vector_that_is_not_finite_is_refused_by_name(request, tmp_path, kind, value):
    backend = (request.getfixturevalue("postgres_backend") if kind == "postgres"
               else FileStorageBackend(str(tmp_path / "m.json")))
    with pytest.raises(ValueError, match=f"^query_embedding must hold finite numbers, not {value!r}$"):
        backend.vector_search(bad_vector(value), top_k=3, threshold=-1.0)


@pytest.mark.parametrize("value", NOT_FINITE, ids=repr)
def test_postgres_refuses_a_record_number_json_cannot_spell_before_sending(postgres, pg_table, value):
    backend = PostgresVectorBackend(postgres.dsn, embedding_dim=4, table=pg_table, reset=True)
    with pytest.raises(ValueError, match="^record cannot be stored: .*not JSON compliant"):
        backend.add({"id": "n", "summary": "s", "weight": {"score": value}})
    with pytest.raises(ValueError, match="^fields cannot be stored: .*not JSON compliant"):
        backend.update("n", {"weight": value})
    assert backend.all_records() == []


class NotFiniteProvider:
    def __init__(self):
        self.value = None

    def generate(self, text, strict=False):
        return [1.0, 0.5, 0.25 if self.value is None else self.value]

    def generate_batch(self, texts, strict=False):
        return [self.generate(t, strict) for t in texts]


# A save stores what the provider gave as the memory file spells it; a search
# or a backfill refuses it, since it would rank or rewrite every record by it.
REPOSITORY_VECTOR_CALLS = {
    "backfill": (lambda r: r.backfill_embeddings(refresh=True), "embedding"),
    "search embedding": (lambda r: r.search("deploy", method="embedding"), "query_embedding"),
    "search hybrid": (lambda r: r.search("deploy PROJ-42", method="hybrid"), "query_embedding"),
    "search graph": (lambda r: r.search("deploy billing", method="graph"), "query_embedding"),
    "tool search_memory": (lambda r: ts.search_memory(r, "deploy", method="embedding"), "query_embedding"),
}


@pytest.mark.parametrize("preserve", [False, True], ids=["plain", "identifiers"])
@pytest.mark.parametrize("value", NOT_FINITE, ids=repr)
@pytest.mark.parametrize("call", REPOSITORY_VECTOR_CALLS, ids=str)
def test_a_provider_vector_that_is_not_finite_is_refused_by_name(tmp_path, call, value, preserve):
    repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False,
                            preserve_identifiers=preserve)
    provider = NotFiniteProvider()
    repo.enable_embeddings, repo.embedding_generator = True, provider
    repo.save({"summary": "deploy billing PROJ-42", "tags": ["deploy"]})
    stored = json.loads(json.dumps(repo.memories))
    with open(repo.memory_file, encoding="utf-8") as f:
        on_disk = f.read()
    provider.value = value
    run, field = REPOSITORY_VECTOR_CALLS[call]
    with pytest.raises(ValueError, match=f"^{field} must hold finite numbers, not {value!r}$"):
        run(repo)
    assert json.loads(json.dumps(repo.memories)) == stored
    with open(repo.memory_file, encoding="utf-8") as f:
        assert f.read() == on_disk


# --- a stored source that is no mapping -----------------------------------


class NoGet:
    """Truthy, and no mapping."""

    def __repr__(self):  # the same test name in every process
        return "NoGet()"


SOURCE_WALKS = {
    "export_graph of a tenant": lambda r: r.export_graph("t"),
    "export_graph of every tenant": lambda r: r.export_graph(None),
    "get_stats of a tenant": lambda r: r.get_stats(tenant_id="t"),
    "memory_graph tool": lambda r: ts.create_server(r)._tool_manager.get_tool("memory_graph").fn(tenant_id="t"),
}


@pytest.mark.parametrize("source", ["text", ["a", "list"], 42, NoGet()], ids=lambda s: type(s).__name__)
@pytest.mark.parametrize("walk", SOURCE_WALKS, ids=str)
def test_a_stored_source_that_is_no_mapping_is_refused_by_name(tmp_path, walk, source):
    repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False)
    for summary in ("deploy billing", "deploy checkout"):
        repo.save({"summary": summary, "tags": ["deploy"], "tenant_id": "t"})
    repo.memories[0]["source"] = source
    with pytest.raises(Exception, match=f"stored source must be a mapping, not {type(source).__name__}$"):
        SOURCE_WALKS[walk](repo)


@pytest.mark.parametrize("record, shown", [
    (None, "stored record must be a mapping, not NoneType"),
    ("text", "stored record must be a mapping, not str"),
    ({"source": ["a"]}, "stored source must be a mapping, not list"),
    ({"source": NoGet()}, "stored source must be a mapping, not NoGet"),
], ids=repr)
def test_a_graph_export_names_a_node_record_that_is_no_mapping(record, shown):
    graph = ConceptGraph()
    graph.add_conversations([{"id": "a", "tags": ["x"], "summary": "s"}, {"id": "b", "tags": ["x"], "summary": "t"}])
    graph.nodes["a"].memoria = record
    with pytest.raises(TypeError, match=f"^{shown}$"):
        graph.to_dict()


# --- a backend's count ------------------------------------------------------


class CountingBackend(ListBackend):
    def __init__(self, count):
        super().__init__()
        self.count = count

    def stats(self, **scope):
        return {"count": self.count}


@pytest.mark.parametrize("count, counted", [
    (3, 3), (2.9, 2), (True, 1), (2**80, 2**80), (numpy.int64(4), 4),
    (float("nan"), ValueError("cannot convert float NaN to integer")),
    ("5", TypeError("Expected int, got str")), (None, TypeError("Expected int, got NoneType")),
], ids=repr)
def test_a_backend_count_is_read_as_an_integer(tmp_path, count, counted):
    repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False,
                            backend=CountingBackend(count))
    if isinstance(counted, Exception):
        with pytest.raises(type(counted), match=f"^{counted}$"):
            repo.count_memories(tenant_id="t")
    else:
        answer = repo.count_memories(tenant_id="t")
        assert type(answer) is int and answer == counted


# --- counts past the 64-bit range ------------------------------------------


@pytest.mark.parametrize("window, wait", [(1e300, 2**63 - 1), (float("inf"), 2**63 - 1), (0.5, 1), (90.2, 91)],
                         ids=repr)
def test_a_limiter_window_past_any_count_waits_as_long_as_a_count_says(window, wait):
    limiter = ts.SlidingWindowLimiter(1, window=window)
    assert limiter.allow("k", now=0.0) and not limiter.allow("k", now=0.0)
    assert limiter.retry_after("k", now=0.0) == wait


@pytest.mark.parametrize("ratio, cut", [(1e300, "one two. three four…"), (float("nan"), "one two. three four…"),
                                        (float("-inf"), "one two."), (0.6, "one two. three…")], ids=repr)
def test_a_truncation_floor_past_any_count_is_compared_as_it_is(monkeypatch, ratio, cut):
    monkeypatch.setattr(hooks, "_MIN_TRUNCATE_RATIO", ratio)
    assert hooks.truncate_at_boundary("one two. three four five six", 19) == cut


# --- a host that names more than it says ----------------------------------


@pytest.mark.parametrize("host", ["127.0.0.1\x00evil", "\x00", "::1\x00", "localhost\x00127.0.0.1"], ids=repr)
def test_serve_http_refuses_a_host_with_a_nul(monkeypatch, host):
    bound = []
    monkeypatch.setattr(listening, "bind", lambda *args, **kwargs: bound.append(args))
    with pytest.raises(ValueError, match="^host contains a NUL character$"):
        ts.serve_http(host, 0)
    assert bound == []
