"""Export to files, storage-format conversion and the embedding backfill."""

import json
import logging
import os
import time

import pytest

import korvel.memory.repository as repo_module
from korvel.memory.repository import MemoryRepository
from repository_outputs_fakes import FakeEmbedder, ListBackend

import toon_format

RECORDS = [
    {"id": "a", "summary": "café", "tenant_id": "t1", "embedding": [0.5, 1e-05], "identifiers": ["V1"]},
    {"id": "b", "summary": "other", "tenant_id": "t2", "embedding_identifier": []},
]


@pytest.fixture
def make_repo(tmp_path):
    def make(records=(), backend=None, **options):
        backend = backend or ListBackend(records, memory_file=str(tmp_path / "m.json"))
        return MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False, backend=backend, **options)

    return make


def json_text(records):
    return json.dumps(records, indent=2, ensure_ascii=False)


@pytest.mark.parametrize(
    "name, fmt, expect_toon",
    [("out.json", None, False), ("out.toon", None, True), ("out.TOON", None, False),
     ("out.json", "toon", True), ("out.toon", "yaml", False)],
)
def test_export_format_choice(make_repo, tmp_path, name, fmt, expect_toon):
    path = tmp_path / name
    assert make_repo(RECORDS).export(str(path), fmt) is True
    expected = toon_format.encode(RECORDS) if expect_toon else json_text(RECORDS)
    assert path.read_text(encoding="utf-8") == expected


def test_export_scope_and_empty_store(make_repo, tmp_path):
    repo = make_repo(RECORDS)
    assert repo.export(str(tmp_path / "t2.json"), tenant_id="t2")
    assert json.loads((tmp_path / "t2.json").read_text()) == [RECORDS[1]]
    assert make_repo().export(str(tmp_path / "empty.json"))
    assert (tmp_path / "empty.json").read_text() == "[]"


def test_failed_export_keeps_the_previous_file(make_repo, tmp_path, caplog):
    target = tmp_path / "out.json"
    target.write_text("previous export")
    os.chmod(target, 0o640)
    repo = make_repo([{"id": "x", "tags": {"not", "json"}}])
    with caplog.at_level(logging.ERROR, logger="korvel.memory.repository"):
        assert repo.export(str(target)) is False
    assert target.read_text() == "previous export"
    assert sorted(os.listdir(tmp_path)) == ["out.json"]
    assert "Export failed: " in caplog.text
    assert make_repo(RECORDS).export(str(target)) is True
    assert os.stat(target).st_mode & 0o777 == 0o640  # replaced in place, mode kept


def test_export_into_a_missing_folder_fails_softly(make_repo, tmp_path, caplog):
    with caplog.at_level(logging.ERROR, logger="korvel.memory.repository"):
        assert make_repo(RECORDS).export(str(tmp_path / "missing" / "out.json")) is False
    assert "Export failed: " in caplog.text


def test_export_refusals(make_repo, tmp_path, monkeypatch):
    repo = make_repo(RECORDS)
    with pytest.raises(ValueError, match="Path traversal"):
        repo.export(str(tmp_path / "a" / ".." / "out.json"))
    with pytest.raises(TypeError, match=r"Argument 'filepath' has incorrect type \(expected str, got NoneType\)"):
        repo.export(None)
    with pytest.raises(TypeError, match="match_tenant"):  # reading the store is not a write failure
        make_repo(["not a record"]).export(str(tmp_path / "out.json"), tenant_id="t1")
    monkeypatch.setattr(repo_module, "TOON_AVAILABLE", False)
    with pytest.raises(ImportError):
        repo.export(str(tmp_path / "out.toon"))
    monkeypatch.setattr(repo_module, "TOON_AVAILABLE", True)
    monkeypatch.setattr(repo_module, "TOON_FUNCTIONAL", False)
    with pytest.raises(RuntimeError):
        repo.export(str(tmp_path / "out.json"), "toon")
    assert os.listdir(tmp_path) == []


class FailingConversion(ListBackend):
    def convert_storage_format(self, new_format, new_file=None):
        self.memory_file = "/changed/before/failing"
        raise OSError("disk full")


class Conversion(ListBackend):
    def convert_storage_format(self, new_format, new_file=None):
        self.locked_by_caller = self.repo_lock._is_owned()
        self.memory_file = new_file or "/data/m." + new_format


@pytest.mark.parametrize("backend, error", [(ListBackend(), NotImplementedError), (FailingConversion(), OSError)])
def test_failed_conversion_changes_nothing(make_repo, backend, error):
    repo = make_repo(backend=backend)
    before = (repo.memory_file, repo.storage_format)
    with pytest.raises(error):
        repo.convert_storage_format("json")
    assert (repo.memory_file, repo.storage_format) == before


def test_conversion_follows_the_backend(make_repo, monkeypatch):
    repo = make_repo(backend=Conversion())
    repo._backend.repo_lock = repo._lock
    assert repo.convert_storage_format("toon") is True
    assert repo._backend.locked_by_caller  # serialised with every other write
    assert (repo.memory_file, repo.storage_format) == ("/data/m.toon", "toon")
    assert repo.get_stats()["memory_file"] == "/data/m.toon"
    monkeypatch.setattr(repo_module, "TOON_FUNCTIONAL", False)
    with pytest.raises(RuntimeError):
        repo.convert_storage_format("toon", "/data/x.toon")
    with pytest.raises(TypeError, match=r"Argument 'new_file' has incorrect type"):
        repo.convert_storage_format("json", 5)


def test_debug_lines(make_repo, tmp_path, caplog):
    repo = make_repo(RECORDS, backend=Conversion(RECORDS), debug=True)
    repo._backend.repo_lock = repo._lock
    with caplog.at_level(logging.DEBUG, logger="korvel.memory.repository"):
        repo.export(str(tmp_path / "out.json"), "json")
        repo.convert_storage_format("toon", "/data/new.toon")
    messages = [r.getMessage() for r in caplog.records]
    assert f"Exported to {tmp_path / 'out.json'} (JSON)" in messages
    assert "Converted to TOON: /data/new.toon" in messages


def test_conversion_of_the_file_store(tmp_path):
    repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False)
    repo.save({"id": "a", "summary": "hello"})
    repo.convert_storage_format("toon")
    assert repo.memory_file == str(tmp_path / "m.toon") and repo.storage_format == "toon"
    assert (tmp_path / "m.json").exists()
    assert toon_format.decode((tmp_path / "m.toon").read_text())[0]["id"] == "a"


# The memory file's mode, the export target before (None: none) -> the export's mode.
EXPORT_MODES = [
    pytest.param(True, None, None, 0o600, id="encrypted-new"),
    pytest.param(True, 0o600, 0o644, 0o600, id="encrypted-over-a-wider-file"),
    pytest.param(True, 0o640, None, 0o640, id="encrypted-group-readable"),
    pytest.param(False, 0o640, 0o666, 0o640, id="plain"),
]


@pytest.mark.parametrize("encrypted, memory_mode, target_mode, expected", EXPORT_MODES)
def test_an_export_is_no_more_readable_than_the_memory_file(tmp_path, encrypted, memory_mode, target_mode,
                                                            expected):
    from korvel.utils.encryption import FileEncryptor

    old_umask = os.umask(0o022)
    try:
        key = FileEncryptor.generate_key() if encrypted else None
        repo = MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False, encryption_key=key)
        assert repo.save({"id": "a", "summary": "secret plan"})
        if memory_mode is not None:
            os.chmod(tmp_path / "m.json", memory_mode)
        target = tmp_path / "out.json"
        if target_mode is not None:
            target.write_text("[]")
            os.chmod(target, target_mode)
        assert repo.export(str(target))
    finally:
        os.umask(old_umask)
    assert json.loads(target.read_text())[0]["summary"] == "secret plan"
    assert target.stat().st_mode & 0o777 == expected


# -- backfill ---------------------------------------------------------------


def with_embedder(repo, embedder=None):
    repo.enable_embeddings = True
    repo.embedding_generator = embedder or FakeEmbedder()
    return repo.embedding_generator


def test_backfill_needs_a_provider(make_repo):
    repo = make_repo()
    with pytest.raises(ValueError, match=r"^backfill_embeddings requires an embedding provider \(enable_embeddings=False\)\."):
        repo.backfill_embeddings()
    repo.enable_embeddings = True
    with pytest.raises(ValueError, match="requires an embedding provider"):
        repo.backfill_embeddings()


def test_backfill_of_an_empty_store_touches_nothing(make_repo):
    repo = make_repo()
    embedder = with_embedder(repo)
    repo._graph_dirty = False
    repo._query_cache["q"] = 1
    assert repo.backfill_embeddings() == {"backfilled": 0, "skipped_no_summary": 0, "total": 0, "backfilled_identifiers": 0}
    assert embedder.calls == [] and repo._graph_dirty is False and repo._query_cache == {"q": 1}


def test_backfill_selects_and_chunks(make_repo):
    records = [{"id": f"r{i}", "summary": f"s{i}", "embedding": []} for i in range(130)]
    records += [{"id": "no-summary"}, {"id": "done", "summary": "x", "embedding": [1.0]}]
    repo = make_repo(records)
    embedder = with_embedder(repo)
    repo._graph_dirty = False
    repo._query_cache["q"] = 1
    result = repo.backfill_embeddings()
    assert result == {"backfilled": 130, "skipped_no_summary": 1, "total": 132, "backfilled_identifiers": 0}
    assert [len(call) for call in embedder.calls] == [64, 64, 2]
    assert [len(batch) for batch in repo._backend.batches] == [130]  # a quick run writes once, at its end
    assert records[0]["embedding"] == [2.0, 1.0] and records[131]["embedding"] == [1.0]
    assert "identifiers" not in records[0] and "embedding_identifier" not in records[0]
    assert repo._graph_dirty is True and repo._query_cache == {}


def test_a_long_backfill_writes_every_few_seconds_and_at_its_end(make_repo):
    """Vectors wait for a write at most two seconds or so, so a crash costs
    no more; writes are not made per chunk, which rewrites the whole file."""
    class SlowEmbedder(FakeEmbedder):
        def generate_batch(self, texts, strict=False):
            time.sleep(0.7)
            return super().generate_batch(texts, strict)

    repo = make_repo([{"id": f"r{i}", "summary": f"s{i}"} for i in range(4)])
    with_embedder(repo, SlowEmbedder())
    assert repo.backfill_embeddings(1)["backfilled"] == 4
    assert [len(batch) for batch in repo._backend.batches] == [3, 1]


@pytest.mark.parametrize("batch_size, error", [(0, ValueError), ("64", TypeError), (None, TypeError)])
def test_backfill_batch_size_errors(make_repo, batch_size, error):
    repo = make_repo([{"id": "a", "summary": "s"}])
    embedder = with_embedder(repo)
    with pytest.raises(error):
        repo.backfill_embeddings(batch_size)
    assert embedder.calls == [] and "embedding" not in repo._backend.records[0]


def test_backfill_truncates_and_ignores_negative_sizes(make_repo):
    repo = make_repo([{"id": f"r{i}", "summary": "s"} for i in range(5)])
    embedder = with_embedder(repo)
    assert repo.backfill_embeddings(-1)["backfilled"] == 0
    assert repo.backfill_embeddings(2.9)["backfilled"] == 5
    assert [len(call) for call in embedder.calls] == [2, 2, 1]


def test_backfill_takes_sizes_beyond_64_bits(make_repo):
    repo = make_repo([{"id": f"r{i}", "summary": "s", "embedding_identifier": []} for i in range(3)])
    embedder = with_embedder(repo)
    assert repo.backfill_embeddings(10**30)["backfilled"] == 3
    assert repo.backfill_embeddings(-(10**30))["backfilled"] == 0
    assert [len(call) for call in embedder.calls] == [3]


def test_backfill_resumes_after_a_provider_failure(tmp_path):
    path = str(tmp_path / "m.json")
    repo = MemoryRepository(memory_file=path, enable_embeddings=False)
    repo.save_batch([{"id": f"r{i}", "summary": f"summary {i}"} for i in range(130)])
    with_embedder(repo, FakeEmbedder(short_on_call=2))
    with pytest.raises(RuntimeError) as failure:
        repo.backfill_embeddings()
    assert str(failure.value) == (
        "embedding generation failed after 64 records: the provider answered 63 vectors for the 64 texts of "
        "records 'r64' to 'r127'; rerun to resume."
    )
    on_disk = json.loads(open(path, encoding="utf-8").read())
    assert [bool(r.get("embedding")) for r in on_disk] == [True] * 64 + [False] * 66

    reopened = MemoryRepository(memory_file=path, enable_embeddings=False)
    embedder = with_embedder(reopened)
    assert reopened.backfill_embeddings()["backfilled"] == 66
    assert [len(call) for call in embedder.calls] == [64, 2]
    on_disk = json.loads(open(path, encoding="utf-8").read())
    assert len(on_disk) == 130 and all(r["embedding"] for r in on_disk)


def test_identifier_pass(make_repo):
    records = [
        {"id": "vector-only", "summary": "bump to 7.3.1", "embedding": [1.0],
         "conversation": [{"role": "assistant", "content": "set MAX_RETRIES=5 for 7.3.1"}]},
        {"id": "nothing-found", "summary": "plain words", "embedding": [1.0]},
        {"id": "kept", "summary": "s", "embedding": [1.0], "identifiers": ["KEEP_ME"]},
        {"id": "done", "summary": "s", "embedding": [1.0], "embedding_identifier": []},
    ]
    repo = make_repo(records, preserve_identifiers=True)
    embedder = with_embedder(repo)
    scanned = []
    extract = repo._extract_identifiers
    repo._extract_identifiers = lambda data: scanned.append(data["id"]) or extract(data)
    repo._graph_dirty = False
    result = repo.backfill_embeddings()
    assert (result["backfilled"], result["backfilled_identifiers"]) == (0, 3)
    assert scanned == ["vector-only", "nothing-found"]
    assert records[0]["identifiers"] and records[0]["embedding_identifier"]
    assert records[1]["identifiers"] == [] and records[1]["embedding_identifier"] == []
    assert records[2]["identifiers"] == ["KEEP_ME"] and records[2]["embedding_identifier"] == [float(len("s KEEP_ME")), 1.0]
    assert len(embedder.calls) == 1 and repo._backend.batches == [["vector-only", "nothing-found", "kept"]]
    assert repo._graph_dirty is True


def test_refresh_replaces_every_vector_it_can(make_repo):
    """After a change of model every stored vector is stale: refresh embeds
    each summary and identifier text again, keeps the identifiers found
    before, and leaves a vector it has no text to remake from."""
    records = [
        {"id": "stale", "summary": "old vector", "embedding": [0.5, 0.5], "identifiers": ["v1.2.3"],
         "embedding_identifier": [0.5, 0.5]},
        {"id": "missing", "summary": "abc"},
        {"id": "no-summary", "embedding": [0.5, 0.5], "embedding_identifier": [0.5, 0.5]},
    ]
    repo = make_repo(records, preserve_identifiers=True)
    embedder = with_embedder(repo)
    result = repo.backfill_embeddings(2, refresh=True)
    assert result == {"backfilled": 2, "skipped_no_summary": 1, "total": 3, "backfilled_identifiers": 3}
    assert [r["embedding"] for r in records] == [[10.0, 1.0], [3.0, 1.0], [0.5, 0.5]]
    assert [r["embedding_identifier"] for r in records] == [[17.0, 1.0], [], []]
    assert records[0]["identifiers"] == ["v1.2.3"]
    assert embedder.calls == [["old vector", "abc"], ["old vector v1.2.3"]]
    assert repo._backend.batches == [["stale", "missing"], ["stale", "missing", "no-summary"]]  # one write a pass
    with pytest.raises(TypeError):
        repo.backfill_embeddings(2, True)  # a switch that rewrites every record is never positional


def test_identifier_pass_failure_reports_progress(make_repo):
    records = [{"id": f"r{i}", "summary": "s", "embedding": [1.0], "identifiers": ["ID_X"]} for i in range(3)]
    repo = make_repo(records, preserve_identifiers=True)
    with_embedder(repo, FakeEmbedder(short_on_call=2))
    with pytest.raises(RuntimeError, match=r"^identifier embedding generation failed after 2 records"):
        repo.backfill_embeddings(2)
    assert [("embedding_identifier" in r) for r in records] == [True, True, False]
    with pytest.raises(TypeError, match=r"Argument 'records' has incorrect type \(expected list, got tuple\)"):
        repo._backfill_identifier_embeddings((), 2)
