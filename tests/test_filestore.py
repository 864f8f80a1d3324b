"""FileStorageBackend: the memory file, record operations, lazy mode, format
conversion and vector search."""

import json
import logging
import os
import resource
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from korvel.memory.backends import filestore
from korvel.memory.backends.filestore import FileStorageBackend
from korvel.utils.embeddings import cosine_similarity
from korvel.utils.encryption import MAGIC_HEADER, FileEncryptor

LOGGER = "korvel.memory.backends.filestore"
KEY = "7sQrA3Ue-JOsx2cTtv0yDT8rLNzQhKQ7ai-B6B3Vtb8="
OTHER_KEY = "e-1mWju0isZom6s2ZDaenbj72P6fCMQPWBDQlqEDikg="


def record(rid, embedding=None, **extra):
    rec = {"id": rid, "summary": f"summary {rid}", "tags": ["t"]}
    if embedding is not None:
        rec["embedding"] = embedding
    rec.update(extra)
    return rec


def file_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "mem.json")


@pytest.fixture
def store(path):
    return FileStorageBackend(path)


def seeded(path, records, **kwargs):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(records, f, indent=2, ensure_ascii=False)
    return FileStorageBackend(path, **kwargs)


# --- construction and the memory file ---------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, name, expected",
    [
        ((b"x.json",), {}, "memory_file", "bytes"),
        ((None,), {}, "memory_file", "NoneType"),
        ((), {"storage_format": None}, "storage_format", "NoneType"),
    ],
)
def test_constructor_refuses_non_text(args, kwargs, name, expected):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected str, got {expected}\)"):
        FileStorageBackend(*args, **kwargs)


def test_constructor_takes_settings_by_keyword_only(path):
    with pytest.raises(TypeError):
        FileStorageBackend(path, "json")
    with pytest.raises(TypeError):
        FileStorageBackend(path, colour="blue")
    with pytest.raises(ValueError, match="Path traversal"):
        FileStorageBackend("a/../b.json")


def test_missing_file_gives_empty_store_and_resolved_path(tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    b = FileStorageBackend("./mem.json", debug=1)
    assert b.memory_file == str(tmp_path / "mem.json")
    assert b.memories == [] and b.debug is True and b.lazy_load is False
    assert f"File {tmp_path / 'mem.json'} not found. Starting fresh." in caplog.messages
    assert not os.path.exists(b.memory_file)


def test_written_file_is_exactly_json_dumps(store):
    recs = [
        record("a", [0.1, -0.0, 1e-05, 1e16, 2.5], summary="naïve café ☕ 😀", big=2**70),
        record("b", [], nested={"empty": {}, "list": [[], {}]}, ctrl="tab\tquote\"\x01"),
        {"id": "c", "z": 1, "a": 2},
    ]
    for r in recs:
        store.add(r)
    raw = open(store.memory_file, "rb").read()
    assert raw == json.dumps(recs, indent=2, ensure_ascii=False).encode("utf-8")
    reloaded = FileStorageBackend(store.memory_file)
    assert reloaded.memories == recs
    assert [list(r) for r in reloaded.memories] == [list(r) for r in recs]


def test_empty_store_writes_brackets_and_new_file_is_owner_only(store):
    store.add(record("a"))
    assert os.stat(store.memory_file).st_mode & 0o777 == 0o600
    store.delete("a")
    assert open(store.memory_file).read() == "[]"


def test_existing_file_keeps_its_mode(path):
    b = seeded(path, [record("a")])
    os.chmod(path, 0o644)
    b.add(record("b"))
    assert os.stat(path).st_mode & 0o777 == 0o644


@pytest.mark.parametrize("content", [b"", b"  \n\t\n", b"[]", "\u3000\n".encode()])
@pytest.mark.parametrize("encrypted", [False, True])
def test_empty_and_blank_files_load_silently(path, content, encrypted, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    open(path, "wb").write(content)
    b = FileStorageBackend(path, encryptor=FileEncryptor(key=KEY) if encrypted else None)
    assert b.memories == []
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


def test_debug_line_reports_count_format_and_mode(path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    seeded(path, [record("a")], storage_format="Yaml", debug=True, lazy_load=True)
    assert "Loaded 1 memories (YAML, lazy)" in caplog.messages


UNREADABLE = [
    ("syntax error", b'[{"id": "a",]'),
    ("object at top level", b'{"id": "a"}'),
    ("number at top level", b"42"),
]


@pytest.mark.parametrize("case, content", UNREADABLE, ids=[c for c, _ in UNREADABLE])
def test_unreadable_file_is_kept_and_moved_aside_before_the_first_write(path, case, content, caplog):
    open(path, "wb").write(content)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    b = FileStorageBackend(path)  # debug off: the warning is logged anyway
    assert b.memories == []
    assert any(m.startswith("Error loading file: ") and m.endswith(". Starting fresh.") for m in caplog.messages)
    assert open(path, "rb").read() == content  # loading changes nothing

    b.add(record("new"))
    backups = [n for n in os.listdir(os.path.dirname(path)) if n.startswith("mem.json.unreadable-")]
    assert len(backups) == 1
    backup = os.path.join(os.path.dirname(path), backups[0])
    assert open(backup, "rb").read() == content
    assert any(backup in m for m in caplog.messages)
    assert file_json(path) == [record("new")]
    b.add(record("newer"))  # only the first write moves the file
    assert len([n for n in os.listdir(os.path.dirname(path)) if ".unreadable-" in n]) == 1


@pytest.mark.parametrize(
    "content, encrypted, error",
    [
        (b'["caf\xe9"]', False, UnicodeDecodeError),
        (b'["caf\xe9"]', True, UnicodeDecodeError),
        (b'["\xed\xa0\x80"]', False, UnicodeDecodeError),  # an encoded surrogate
        (b'["\xc0\x80"]', False, UnicodeDecodeError),  # an overlong form
        (b'["\xf4\x90\x80\x80"]', False, UnicodeDecodeError),  # beyond U+10FFFF
        (None, True, "KORVEL_ENCRYPTION_KEY does not decrypt it: give the key it was written with"),
        (None, False, "no key was given: set KORVEL_ENCRYPTION_KEY to the key it was written with"),
    ],
)
def test_errors_that_stop_construction_leave_the_file(path, content, encrypted, error):
    if content is None:
        content = FileEncryptor(key=OTHER_KEY).encrypt_text(json.dumps([record("a")]))
    open(path, "wb").write(content)
    if isinstance(error, str):
        error = pytest.raises(filestore.EncryptedStoreError,
                              match=f"^memory file {re.escape(path)} is encrypted and {error}; it is left as it is$")
    else:
        error = pytest.raises(error, match=f"; memory file {re.escape(path)} is not UTF-8 text; it is left as it is$")
    with error:
        FileStorageBackend(path, encryptor=FileEncryptor(key=KEY) if encrypted else None)
    assert open(path, "rb").read() == content


def test_an_open_store_refuses_an_envelope_it_cannot_read_until_the_file_is_readable(path):
    b = seeded(path, [record("a")])
    envelope = FileEncryptor(key=KEY).encrypt_text(json.dumps([record("b")]))
    open(path, "wb").write(envelope)  # another process, with the key
    for operation in (lambda: b.get("b"), lambda: b.add(record("c")), lambda: b.all_records()):
        with pytest.raises(filestore.EncryptedStoreError):
            operation()
    assert open(path, "rb").read() == envelope
    assert not [n for n in os.listdir(os.path.dirname(path)) if ".unreadable-" in n]
    open(path, "w").write(json.dumps([record("d")]))
    assert b.all_records() == [record("d")]


def test_plain_file_becomes_an_envelope_at_the_next_write(path):
    enc = FileEncryptor(key=KEY)
    b = seeded(path, [record("a")], encryptor=enc)
    assert b.memories == [record("a")]
    b.add(record("b"))
    raw = open(path, "rb").read()
    assert raw[:11] == MAGIC_HEADER
    assert json.loads(enc.decrypt_text(raw)) == [record("a"), record("b")]
    again = FileStorageBackend(path, encryptor=enc)
    assert again.memories == [record("a"), record("b")]
    assert again.get_memory_detail("b") == record("b")


def test_missing_directory_fails_at_the_first_write(tmp_path):
    b = FileStorageBackend(str(tmp_path / "nope" / "mem.json"))
    with pytest.raises(FileNotFoundError):
        b.add(record("a"))
    assert b.memories == []


# --- crash safety ---------------------------------------------------------------

CHILD = textwrap.dedent(
    """
    import sys
    from korvel.memory.backends.filestore import FileStorageBackend
    b = FileStorageBackend(sys.argv[1])
    vec = [0.123456789 * i for i in range(1536)]
    print("ready", flush=True)
    i = 0
    while True:
        b.add({"id": "rec", "round": i, "embedding": vec})
        i += 1
    """
)


def test_killed_writer_leaves_old_or_new_file(path):
    seeded(path, [{"id": "rec", "round": -1, "embedding": [0.5] * 1536}] * 1 + [
        {"id": f"pad{i}", "embedding": [0.25] * 1536} for i in range(60)
    ])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for delay in (0.05, 0.2, 0.45):
        child = subprocess.Popen([sys.executable, "-c", CHILD, path], stdout=subprocess.PIPE, env=env)
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        records = file_json(path)  # parses: never a partial file
        assert len(records) == 61 and records[0]["id"] == "rec"
        assert all(len(r["embedding"]) == 1536 for r in records)


# --- record operations --------------------------------------------------------------


def test_add_replaces_by_id_in_place_and_keeps_the_callers_mapping(store):
    a, b = record("a"), record("b")
    store.add(a)
    store.add(b)
    a2 = record("a", summary="changed")
    store.add(a2)
    assert store.memories == [a2, b] and store.memories[0] is a2
    assert store.get("b") is b and store.get("zz") is None
    assert file_json(store.memory_file) == [a2, b]
    with pytest.raises(KeyError, match="id"):
        store.add({"summary": "no id"})
    with pytest.raises(TypeError, match=r"Argument 'record' has incorrect type \(expected dict, got list\)"):
        store.add([])


def test_add_batch_replaces_stored_ids_instead_of_duplicating(store):
    store.add(record("a"))
    batch = [record("b"), record("a", summary="new a"), record("c"), record("b", summary="new b")]
    assert store.add_batch(batch) == 4
    assert [(r["id"], r["summary"]) for r in store.memories] == [
        ("a", "new a"), ("b", "new b"), ("c", "summary c")]
    assert file_json(store.memory_file) == store.memories
    assert store.add_batch([]) == 0
    with pytest.raises(KeyError):
        store.add_batch([record("d"), {"summary": "no id"}])
    assert len(store.memories) == 3


def test_update_patches_top_level_keys_and_delete_removes(store):
    store.add(record("a", source={"origin": "x", "author": "me"}))
    assert store.update("a", {"tags": [], "source": {"origin": "y"}, "valid_until": "2030"}) is True
    assert store.get("a") == record("a", tags=[], source={"origin": "y"}, valid_until="2030")
    assert store.update("missing", {"tags": []}) is False
    # the id is the record's address: a patch may restate it, not change it
    assert store.update("a", {"id": "a"}) is True
    with pytest.raises(ValueError, match="update cannot change a record's id"):
        store.update("a", {"id": "b", "tags": ["lost"]})
    assert file_json(store.memory_file) == [store.get("a")]
    assert store.delete("missing") is False
    assert store.delete("a") is True and store.memories == []
    assert file_json(store.memory_file) == []


def test_all_records_is_the_live_list_and_scopes_filter(store):
    t1 = record("a", tenant_id="t1", user_id="u1", source={"session_id": "s1"})
    t2 = record("b", tenant_id="t2", user_id="u1")
    store.add_batch([t1, t2])
    live = store.all_records()
    assert live is store.all_records() is store.memories
    assert store.all_records(tenant_id="t1") == [t1]
    assert store.all_records(user_id="u1") == [t1, t2]
    assert store.all_records(session_id="s1") == [t1]
    assert store.all_records(tenant_id="") == []
    assert store.stats() == {"count": 2}
    assert store.stats(tenant_id="t2") == {"count": 1}
    assert store._scope_ids(None, None, None) is None
    allowed = set()
    assert store._scope_ids(None, None, allowed, tenant_id="t1") is allowed
    assert store._scope_ids(None, None, None, "t2") == {"b"}
    with pytest.raises(TypeError, match="Argument 'tenant_id'"):
        store.all_records(tenant_id=5)


def test_scope_test_goes_through_the_patchable_match_tenant(store, monkeypatch):
    store.add_batch([record("a"), record("b")])
    calls = []
    monkeypatch.setattr(filestore, "match_tenant", lambda r, u, s, t: calls.append((r["id"], u, s, t)) or True)
    assert len(store.all_records(tenant_id="x")) == 2
    assert calls == [("a", None, None, "x"), ("b", None, None, "x")]


def test_clear_is_written_through(path):
    b = seeded(path, [record("a", tenant_id="t1"), record("b", tenant_id="t2")])
    before = b.all_records()
    b.clear(tenant_id="t1")
    assert [r["id"] for r in b.memories] == ["b"] and len(before) == 2
    assert [r["id"] for r in FileStorageBackend(path).memories] == ["b"]
    b.clear()
    assert b.memories == [] and FileStorageBackend(path).memories == []


# --- a failed write changes nothing ------------------------------------------------


class Unwritable:
    pass


def disk_full(write):
    """Runs write while no file may grow past one byte (writes fail with EFBIG)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1, hard))
    try:
        return write()
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


@pytest.mark.parametrize(
    "operation",
    [
        lambda b: b.add(record("x", [1.0, 0.0, 0.0], bad=Unwritable())),
        lambda b: b.add(record("a", [0.0, 0.0, 1.0], bad=Unwritable())),
        lambda b: b.add_batch([record("a", [0.0, 1.0, 0.0]), record("y", bad=Unwritable())]),
        lambda b: disk_full(lambda: b.update("a", {"tags": ["new"], "extra": 1})),
        lambda b: disk_full(lambda: b.delete("a")),
        lambda b: disk_full(lambda: b.clear()),
    ],
    ids=["append", "replace", "batch", "update", "delete", "clear"],
)
def test_failed_write_leaves_list_and_index_as_they_were(tmp_path, operation):
    path = str(tmp_path / "d" / "mem.json")
    os.mkdir(tmp_path / "d")
    b = seeded(path, [record("a", [1.0, 0.0, 0.0]), record("b", [0.0, 1.0, 0.0])])
    list_before = b.memories
    snapshot = [dict(r) for r in b.memories]
    index_before = (b._faiss_index, list(b._faiss_id_map))
    file_before = open(path, "rb").read()
    with pytest.raises((TypeError, UnicodeEncodeError, OSError)):
        operation(b)
    assert b.memories is list_before and b.memories == snapshot
    assert [list(r) for r in b.memories] == [list(r) for r in snapshot]
    assert (b._faiss_index, b._faiss_id_map) == index_before and b._faiss_index.ntotal == 2
    if os.path.exists(path):
        assert open(path, "rb").read() == file_before


class RaisingHash(str):
    """A key whose hash raises from its `fail_at`-th call on, as a signal
    handler run inside it would."""

    calls = 0
    fail_at = None

    def __hash__(self):
        RaisingHash.calls += 1
        if RaisingHash.fail_at is not None and RaisingHash.calls >= RaisingHash.fail_at:
            raise HandlerError("raised inside a key's hash")
        return str.__hash__(self)

    __eq__ = str.__eq__


class HandlerError(Exception):
    pass


@pytest.mark.parametrize("fail_at", range(1, 5))
@pytest.mark.parametrize("key", ["summary", "extra"], ids=["stored-key", "new-key"])
def test_a_failed_update_is_undone_whatever_its_keys_raise(tmp_path, monkeypatch, key, fail_at):
    """The patch cannot be written; the key's own exception, when its hash
    raised, reaches the caller, and the record holds what the file holds."""
    path = str(tmp_path / "mem.json")
    b = seeded(path, [record("a", summary="kept"), record("b")])
    before, file_before = [dict(r) for r in b.memories], open(path, "rb").read()
    monkeypatch.setattr(RaisingHash, "calls", 0)
    monkeypatch.setattr(RaisingHash, "fail_at", fail_at)
    with pytest.raises((HandlerError, TypeError)) as raised:
        b.update("a", {RaisingHash(key): Unwritable()})
    assert raised.type is (HandlerError if RaisingHash.calls >= fail_at else TypeError)
    monkeypatch.setattr(RaisingHash, "fail_at", None)
    assert [list(r.items()) for r in b.memories] == [list(r.items()) for r in before]
    assert open(path, "rb").read() == file_before
    assert b.update("a", {"tags": ["later"]}) is True
    assert [r["tags"] for r in FileStorageBackend(path).memories] == [["later"], before[1]["tags"]]


def test_readers_never_see_a_record_whose_add_failed(tmp_path):
    import threading

    b = FileStorageBackend(str(tmp_path / "mem.json"))
    b.add_batch([record(f"r{i}", pad="x" * 2000) for i in range(200)])
    seen, stop = set(), threading.Event()

    def read():
        while not stop.is_set():
            seen.update(r["id"] for r in b.memories)  # the live list
            seen.update(r["id"] for r in b.all_records(tenant_id="t"))
            seen.add(b.stats()["count"])

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for i in range(10):
            with pytest.raises(OSError):
                disk_full(lambda: b.add(record(f"failed{i}")))
    finally:
        stop.set()
        reader.join()
    assert not [s for s in seen if isinstance(s, str) and s.startswith("failed")]
    assert 201 not in seen


# --- lazy mode ---------------------------------------------------------------------------

FULL = {
    "id": "a",
    "conversation": [{"role": "user", "content": "hello"}],
    "summary": "s",
    "tenant_id": "t1",
    "embedding": [0.5, 0.5],
    "valid_from": "2024-01-01T00:00:00",
    "valid_until": "2024-06-01T00:00:00",
    "superseded_by": "b",
    "updated_at": "2024-02-01",
    "custom": {"k": [1, 2.5, None]},
    "user_id": "u",
}


def test_lazy_projection_keeps_scope_and_validity_keys(path):
    b = seeded(path, [FULL, {"id": "b", "conversation": []}], lazy_load=True)
    assert filestore._LAZY_FIELDS == {
        "id", "summary", "tags", "entities", "key_points", "embedding", "created_at", "user_id", "source",
        "sentiment", "confidence", "identifiers", "embedding_identifier"}
    assert list(b.memories[0]) == [
        "id", "summary", "tenant_id", "embedding", "valid_from", "valid_until", "superseded_by", "user_id"]
    assert b.memories[1] == {"id": "b"}
    assert b.all_records(tenant_id="t1") == [b.memories[0]]
    assert b.all_records(tenant_id="t2") == []
    assert b.get_memory_detail("a") == FULL


@pytest.mark.parametrize("storage_format", ["json", "toon"])
def test_lazy_writes_round_trip_every_key(path, storage_format):
    b = FileStorageBackend(path, storage_format=storage_format)
    b.add_batch([dict(FULL), {"id": "b", "conversation": [], "other": 1}])
    lazy = FileStorageBackend(path, storage_format=storage_format, lazy_load=True)
    lazy.update("a", {"tags": ["x"], "updated_at": "2025"})
    lazy.add(record("c"))
    lazy.add(lazy.get("b"))  # the backfill's re-add of a stored projection
    full = FileStorageBackend(path, storage_format=storage_format).memories
    expected_a = dict(FULL, updated_at="2025", tags=["x"])
    assert full == [expected_a, {"id": "b", "conversation": [], "other": 1}, record("c")]
    assert list(full[0]) == list(expected_a)
    if storage_format == "json":
        assert open(path, encoding="utf-8").read() == json.dumps(full, indent=2, ensure_ascii=False)


@pytest.mark.parametrize("lazy_load", [True, False])
def test_lone_surrogates_read_from_the_file(path, lazy_load):
    rec = dict(FULL, conversation=[{"role": "user", "content": "half \ud83e"}], custom="\udc00")
    with open(path, "w", encoding="utf-8") as f:
        json.dump([rec], f)  # escaped, as json writes them
    b = FileStorageBackend(path, lazy_load=lazy_load)
    assert b.get_memory_detail("a") == rec
    # No UTF-8 text holds them: a whole-file write puts back the escapes they were read from.
    b.add(record("c"))
    after = open(path, encoding="utf-8").read()
    assert '"half \\ud83e"' in after
    assert '"\\udc00"' in after and json.loads(after) == [rec, record("c")]


def test_lazy_record_replaced_by_a_new_mapping_loses_its_old_keys(path):
    seeded(path, [FULL], lazy_load=True).add({"id": "a", "summary": "fresh"})
    assert file_json(path) == [{"id": "a", "summary": "fresh"}]


# --- TOON ----------------------------------------------------------------------------------


def test_toon_round_trip_and_single_mapping(path):
    b = FileStorageBackend(path, storage_format="toon")
    b.add(record("a", [0.5, 1.0]))
    text = open(path, encoding="utf-8").read()
    assert text == filestore.toon_encode([record("a", [0.5, 1.0])])
    assert FileStorageBackend(path, storage_format="toon").memories == [record("a", [0.5, 1.0])]
    open(path, "w").write(filestore.toon_encode(record("solo")))
    assert FileStorageBackend(path, storage_format="toon").memories == [record("solo")]
    assert FileStorageBackend(path, storage_format="TOON").memories == []  # read as JSON: unreadable


def test_toon_without_the_package(path, monkeypatch):
    monkeypatch.setattr(filestore, "TOON_AVAILABLE", False)
    b = FileStorageBackend(path, storage_format="toon")
    with pytest.raises(ImportError, match="toon-format"):
        b.add(record("a"))
    assert b.memories == [] and not os.path.exists(path)
    open(path, "w").write("[1]:\n  - id: a\n")
    with pytest.raises(ImportError):
        FileStorageBackend(path, storage_format="toon")
    monkeypatch.setattr(filestore, "TOON_AVAILABLE", True)
    b = FileStorageBackend(path, storage_format="toon")
    monkeypatch.setattr(filestore, "TOON_AVAILABLE", False)
    assert b.get_memory_detail("a") is None


# --- conversion and detail -----------------------------------------------------------------


@pytest.mark.parametrize(
    "name, new_format, expected",
    [
        ("mem.json", "toon", "mem.toon"),
        ("mem.json", "TOON", "mem.json"),
        ("memfile", "toon", "memfile.toon"),
        (".hidden/memfile", "toon", ".hidden/memfile.toon"),
        ("a.b/mem.x.json", "yaml", "a.b/mem.x.json"),
        (".korvel", "json", ".korvel.json"),
    ],
)
def test_derived_conversion_path_changes_only_the_file_extension(tmp_path, name, new_format, expected):
    os.makedirs(os.path.dirname(tmp_path / name), exist_ok=True)
    b = FileStorageBackend(str(tmp_path / name))
    b.add(record("a"))
    b.convert_storage_format(new_format)
    assert b.memory_file == str(tmp_path / expected) and b.storage_format == new_format
    reread = FileStorageBackend(b.memory_file, storage_format=new_format)
    assert reread.memories == [record("a")]


def test_conversion_keeps_the_old_file_and_switches_only_after_writing(path, tmp_path, monkeypatch):
    b = FileStorageBackend(path)
    b.add(record("a"))
    old = open(path, "rb").read()
    b.convert_storage_format("toon", "")
    assert b.memory_file.endswith("mem.toon") and open(path, "rb").read() == old
    with pytest.raises(ValueError, match="Path traversal"):
        b.convert_storage_format("json", "x/../y.json")
    with pytest.raises(FileNotFoundError):
        b.convert_storage_format("json", str(tmp_path / "missing" / "y.json"))
    monkeypatch.setattr(filestore, "TOON_AVAILABLE", False)
    with pytest.raises(ImportError):
        b.convert_storage_format("toon", str(tmp_path / "z.toon"))
    assert (b.memory_file, b.storage_format) == (str(tmp_path / "mem.toon"), "toon")
    assert not os.path.exists(tmp_path / "z.toon")


def test_encrypted_conversion_and_explicit_file_keeps_its_name(path, tmp_path):
    enc = FileEncryptor(key=KEY)
    b = FileStorageBackend(path, encryptor=enc)
    b.add(record("a"))
    b.convert_storage_format("toon", str(tmp_path / "out.json"))
    raw = open(tmp_path / "out.json", "rb").read()
    assert raw.startswith(MAGIC_HEADER)
    assert filestore.toon_decode(enc.decrypt_text(raw)) == [record("a")]


def test_memory_detail_reads_the_file(path, caplog):
    b = FileStorageBackend(path)
    assert b.get_memory_detail("a") is None
    assert any(m.startswith("Error loading memory detail: ") for m in caplog.messages)
    b.add(record("a"))
    detail = b.get_memory_detail("a")
    assert detail == record("a") and detail is not b.get("a")
    assert b.get_memory_detail("zz") is None
    with pytest.raises(TypeError, match="Argument 'memory_id'"):
        b.get_memory_detail(1)


@pytest.mark.parametrize("lazy", [False, True])
def test_memory_detail_is_always_what_the_file_holds(path, lazy):
    def file_record(id):
        return next((r for r in file_json(path) if r["id"] == id), None)

    b = seeded(path, [FULL, record("b", tags=["x"])], lazy_load=lazy)
    steps = [
        ("loaded", lambda: None),
        ("a detail changed by its caller", lambda: b.get_memory_detail("b")["tags"].append("changed")),
        ("added", lambda: b.add(record("c"))),
        ("updated", lambda: b.update("b", {"tags": ["y"]})),
        ("deleted", lambda: b.delete("c")),
        ("written by another process", lambda: open(path, "w").write(json.dumps([record("b", tags=["z"]), FULL]))),
        ("list replaced from outside", lambda: setattr(b, "memories", [record("a", tags=["only in memory"])])),
    ]
    for step, change in steps:
        change()
        for id in ("a", "b", "c"):
            assert b.get_memory_detail(id) == file_record(id), step
    assert b.get_memory_detail("a") is not b.get_memory_detail("a")


# --- vector index and search ---------------------------------------------------------------


def random_vectors(n, width, seed=3):
    rng = random.Random(seed)
    return [[rng.gauss(0, 1) for _ in range(width)] for _ in range(n)]


@pytest.fixture
def vector_store(path):
    recs = [record(f"r{i}", v, tenant_id="t1" if i % 2 else "t2") for i, v in enumerate(random_vectors(40, 16))]
    return seeded(path, recs + [record("no-vector"), record("empty", [])])


def test_index_mirrors_embedded_records(vector_store):
    assert vector_store._faiss_index.ntotal == 40 and vector_store._faiss_index.d == 16
    assert vector_store._faiss_id_map == [f"r{i}" for i in range(40)]
    vector_store.add(record("new", random_vectors(1, 16, 9)[0]))
    assert vector_store._faiss_id_map[-1] == "new" and vector_store._faiss_index.ntotal == 41
    vector_store.delete("r0")
    assert vector_store._faiss_id_map[0] == "r1" and vector_store._faiss_index.ntotal == 40


def test_faiss_path_and_exact_scan_agree(vector_store):
    everyone = {r["id"] for r in vector_store.memories}
    for query in random_vectors(5, 16, seed=11):
        fast = vector_store.vector_search(query, top_k=7, threshold=-1.0)
        exact = vector_store.vector_search(query, top_k=7, threshold=-1.0, allowed_ids=everyone)
        assert {h["method"] for h in fast} == {"embedding_faiss"}
        assert {h["method"] for h in exact} == {"embedding"}
        assert [h["id"] for h in fast] == [h["id"] for h in exact]
        for f, e in zip(fast, exact):
            assert f["score"] == pytest.approx(e["score"], abs=1e-5)
            assert e["score"] == cosine_similarity(query, vector_store.get(e["id"])["embedding"])


def test_search_restrictions_and_hits(vector_store):
    q = vector_store.get("r3")["embedding"]
    assert vector_store.vector_search([], top_k=5, threshold=0.0) == []
    assert vector_store.vector_search(q, top_k=5, threshold=0.0, allowed_ids=set()) == []
    assert vector_store.vector_search(q, top_k=0, threshold=0.0) == []
    assert vector_store.vector_search(q, top_k=-3, threshold=0.0, allowed_ids={"r3"}) == []
    scoped = vector_store.vector_search(q, top_k=50, threshold=-1.0, tenant_id="t1")
    assert {h["method"] for h in scoped} == {"embedding"} and all(h["tenant_id"] == "t1" for h in scoped)
    best = vector_store.vector_search(q, top_k=1, threshold=0.0, allowed_ids={"r3", "r4"})[0]
    assert best["id"] == "r3" and best["score"] == cosine_similarity(q, q)
    exact_threshold = vector_store.vector_search(q, top_k=5, threshold=best["score"], allowed_ids={"r3"})
    assert [h["id"] for h in exact_threshold] == ["r3"]
    best["tags"].append("shared list")
    best["summary"] = "changed copy"
    stored = vector_store.get("r3")
    assert stored["summary"] == "summary r3" and stored["tags"][-1] == "shared list"
    with pytest.raises(TypeError, match=r"Argument 'query_embedding' has incorrect type \(expected list, got tuple\)"):
        vector_store.vector_search(tuple(q), top_k=1, threshold=0.0)
    with pytest.raises(TypeError, match="Argument 'allowed_ids'"):
        vector_store.vector_search(q, top_k=1, threshold=0.0, allowed_ids=frozenset())
    with pytest.raises(TypeError, match="must be real number, not str"):
        vector_store.vector_search(q, top_k=1, threshold="0.5")


def test_exact_scan_ties_keep_list_order(store):
    store.add_batch([record("x", [1.0, 0.0]), record("y", [2.0, 0.0]), record("z", [0.0, 1.0])])
    hits = store.vector_search([3.0, 0.0], top_k=3, threshold=0.5, allowed_ids={"x", "y", "z"})
    assert [h["id"] for h in hits] == ["x", "y"]


def test_scan_sees_embeddings_replaced_after_caching(store):
    rec = record("a", [1.0, 0.0])
    store.add(rec)
    assert store.vector_search([1.0, 0.0], top_k=1, threshold=0.0)[0]["score"] == 1.0
    rec["embedding"] = [0.0, 1.0]
    store.add(rec)
    assert store.vector_search([1.0, 0.0], top_k=1, threshold=0.5) == []


@pytest.mark.parametrize("switch_off", ["faiss", "embeddings"])
def test_without_index_every_search_scans(path, monkeypatch, switch_off):
    if switch_off == "faiss":
        monkeypatch.setattr(filestore, "FAISS_AVAILABLE", False)
    recs = [record(f"r{i}", v) for i, v in enumerate(random_vectors(5, 8))]
    b = seeded(path, recs, enable_embeddings=switch_off != "embeddings")
    assert b._faiss_index is None and b._faiss_id_map == []
    hits = b.vector_search(recs[2]["embedding"], top_k=2, threshold=0.0)
    assert hits[0]["id"] == "r2" and hits[0]["method"] == "embedding"


def test_mixed_widths_never_break_the_index(path):
    b = seeded(path, [record("a", [1.0, 0.0, 0.0]), record("b", [1.0, 0.0]), record("c", [0.0, 1.0, 0.0])])
    assert b._faiss_id_map == ["a", "c"]
    b.add(record("d", [0.5, 0.5]))
    assert b._faiss_id_map == ["a", "c"] and b.get("d") is not None
    narrow = b.vector_search([1.0, 0.1], top_k=5, threshold=0.5)
    assert [h["id"] for h in narrow] == ["b", "d"] and narrow[0]["method"] == "embedding"
    assert [h["id"] for h in b.vector_search([1.0, 0.0, 0.0], top_k=1, threshold=0.5)] == ["a"]


@pytest.mark.parametrize("limit", [sys.maxsize, 2**63, 10**30])
def test_any_integer_limit_returns_every_hit_on_both_paths(vector_store, limit):
    query = random_vectors(1, 16, 5)[0]
    everyone = {r["id"] for r in vector_store.memories}
    index_hits = vector_store.vector_search(query, top_k=limit, threshold=-1.0)
    assert len(index_hits) == 40 and {h["method"] for h in index_hits} == {"embedding_faiss"}
    assert len(vector_store._faiss_search(query, -1.0, limit)) == 40
    scan_hits = vector_store.vector_search(query, top_k=limit, threshold=-1.0, allowed_ids=everyone)
    assert len(scan_hits) == 40 and {h["method"] for h in scan_hits} == {"embedding"}


def test_store_created_empty_has_no_index_until_a_rebuild(store):
    store.add(record("a", [1.0, 0.0]))
    assert store._faiss_index is None
    assert store.vector_search([1.0, 0.0], top_k=1, threshold=0.0)[0]["id"] == "a"
    store.add(record("a", [1.0, 0.0]))  # a replacement rebuilds
    assert store._faiss_id_map == ["a"]


def test_index_path_with_duplicate_ids_yields_the_last_record(path):
    b = seeded(path, [record("a", [1.0, 0.0], n=1), record("a", [0.9, 0.1], n=2)])
    hits = b.vector_search([1.0, 0.0], top_k=2, threshold=0.0)
    assert [h["n"] for h in hits] == [2, 2]


@pytest.mark.parametrize("count, width", [(300, 24), (1400, 1536)])
def test_exact_scan_equals_scoring_every_record(path, count, width):
    # Near-duplicates a float32 prefilter cannot tell apart, exact duplicates,
    # a zero vector and vectors of another width, against brute force.
    rng = random.Random(count)
    base = [rng.gauss(0, 1) for _ in range(width)]
    vectors = []
    for i in range(count):
        if i % 3 == 0:
            vectors.append([x + rng.gauss(0, 1e-9) for x in base])
        elif i % 3 == 1:
            vectors.append(list(base))
        else:
            vectors.append([rng.gauss(0, 1) for _ in range(width)])
    vectors[5] = [0.0] * width
    vectors[7] = base[:-1]
    b = seeded(path, [record(f"r{i}", v) for i, v in enumerate(vectors)])
    ids = {f"r{i}" for i in range(count)}
    scored = [(cosine_similarity(base, v), i) for i, v in enumerate(vectors)]
    for threshold in (-1.0, 0.0, 0.999999):
        for top_k in (1, 10, count):
            hits = b.vector_search(base, top_k=top_k, threshold=threshold, allowed_ids=ids)
            expected = sorted((s, i) for s, i in scored if s >= threshold)
            expected.sort(key=lambda si: -si[0])  # stable: list order among equal scores
            assert [(h["score"], h["id"]) for h in hits] == [(s, f"r{i}") for s, i in expected[:top_k]]


def _scan_ids(b, query, ids):
    return [h["id"] for h in b.vector_search(query, top_k=5, threshold=-1.0, allowed_ids=ids)]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork of a process with helper threads
def test_large_scans_still_work_in_a_forked_child(path):
    import multiprocessing

    vectors = random_vectors(800, 1536, seed=5)  # large enough to spread over helper threads
    b = seeded(path, [record(f"r{i}", v) for i, v in enumerate(vectors)])
    ids = {f"r{i}" for i in range(800)}
    expected = _scan_ids(b, vectors[3], ids)
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=lambda: queue.put(_scan_ids(b, vectors[3], ids)))
    child.start()
    child.join(timeout=60)
    if child.is_alive():
        child.kill()
    assert child.exitcode == 0, "the child hung or failed"
    assert queue.get(timeout=5) == expected


# --- rewrites and index upkeep of a changing store --------------------------------


def assert_file_is_the_list(b, encryptor=None):
    raw = open(b.memory_file, "rb").read()
    text = encryptor.decrypt_text(raw) if encryptor else raw.decode("utf-8")
    assert text == json.dumps(b.memories, indent=2, ensure_ascii=False)


@pytest.mark.parametrize("encrypted", [False, True])
def test_rewrites_stay_exact_while_vectors_change(path, encrypted):
    # Vector text is reused between writes; every write must still be exactly
    # what the list holds now.
    enc = FileEncryptor(key=KEY) if encrypted else None
    b = FileStorageBackend(path, encryptor=enc)
    recs = [record(f"r{i}", [0.1 * i, -0.0, 1e-05, float("nan")], embedding_identifier=[float(i), 2]) for i in range(4)]
    recs.append(record("odd", (1.0, 2.0), conversation=[{"embedding": [0.5, 0.25]}], embedding_identifier=[]))
    b.add_batch(recs)
    assert_file_is_the_list(b, enc)
    steps = [
        lambda: b.add(dict(b.get("r1"), embedding=[9.0, 8.0, 7.0, 6.0])),  # same length, new list
        lambda: b.add_batch([dict(b.get("r2"), embedding=[1.5] * 4), dict(b.get("r0"), embedding=[2.5, 1])]),
        lambda: b.add_batch([dict(b.get("r3"), embedding_identifier=[0.125] * 2)]),
        lambda: (b.get("r3")["embedding"].append(0.5), b.add(b.get("r3"))),  # a longer list is a new vector
        lambda: b.delete("r0"),
        lambda: b.update("r1", {"embedding": [3.0, 3.0]}),
        lambda: b.add(record("new", [1e16, 1e-7])),
    ]
    for step in steps:
        step()
        assert_file_is_the_list(b, enc)


# Number spellings a memory file may hold, written by this store or by any
# other writer: the first rewrite after a load reuses the text of loaded
# vectors only where it is what the writer itself spells.
NUMBER_TEXTS = [
    "0.0", "-0.0", "0.5", "-0.049326362366699", "100.0", "1000000000000000.0", "123456789012345.0", "0.0001",
    "0.1234567890123456", "0.30000000000000004", "1e-05", "1.5e+16", "1e+16", "5e-324", "1.7976931348623157e+308",
    "NaN", "-Infinity", "12", "-3",
    "1.50", "1E-05", "1e-5", "1.0e-05", "0.10000000000000001", "0.00001", "1e16", "10000000000000000.0", "-0",
    "0.000", "2.50e+00", "1e400", "1e-400", "9007199254740993.0", "100e-2", "1234567890123456789.5",
]


def file_with_numbers(tokens, indent, width=2):
    # A record per spelling, in our layout or another, each number spelled
    # exactly as given.
    recs = [record(f"r{j}", ["@t"] + ["@h"] * (width - 1), embedding_identifier=["@h", "@t", "@t"], scores=["@t"])
            for j in range(len(tokens))]
    recs.append(record("plain"))
    parts = json.dumps(recs, indent=indent).split('"@t"')
    text = parts[0] + "".join(tokens[j // 4] + part for j, part in enumerate(parts[1:]))
    return text.replace('"@h"', "0.5")


@pytest.mark.parametrize("lazy_load", [False, True])
@pytest.mark.parametrize("indent, tokens, width", [
    (2, NUMBER_TEXTS, 2),
    (2, ["0.125", "-2.5", "1e-05"], 500),  # the file mostly vector text, as in a store of embeddings
    (4, ["0.25"], 2),
    (None, ["0.25"], 2),
])
def test_first_rewrite_after_a_load_is_exactly_the_list(path, indent, tokens, width, lazy_load):
    text = file_with_numbers(tokens, indent, width)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    expected = json.loads(text) + [record("new", [0.75])]
    b = FileStorageBackend(path, lazy_load=lazy_load)
    b.add(expected[-1])
    assert open(path, encoding="utf-8").read() == json.dumps(expected, indent=2)
    # Another process changes one record; the reload keeps the others, whose
    # text came from the first load, lets go of the replaced vector and the
    # next writes stay exact.
    replaced = b.get("r0")["embedding"]
    FileStorageBackend(path).update("r0", {"embedding": [2.5]})
    expected[0]["embedding"] = [2.5]
    assert b.get("r0")["embedding"] == [2.5] and sys.getrefcount(replaced) == 2
    b.add(record("later"))
    b.delete("plain")
    expected = [r for r in expected if r["id"] != "plain"] + [record("later")]
    assert open(path, encoding="utf-8").read() == json.dumps(expected, indent=2)


def test_large_store_is_written_whole(path):
    # Bigger than one gathered write, and more pieces than one call takes.
    vectors = random_vectors(1200, 512, seed=8)
    b = FileStorageBackend(path)
    b.add_batch([record(f"r{i}", v) for i, v in enumerate(vectors)])
    assert os.path.getsize(path) > 12 * 2**20
    b.add(dict(b.get("r600"), embedding=vectors[0]))
    assert_file_is_the_list(b)


def index_state(b, queries):
    searches = [[(h["id"], h["score"]) for h in b.vector_search(q, top_k=6, threshold=-1.0)] for q in queries]
    index = b._faiss_index
    return (None if index is None else (index.d, index.ntotal)), list(b._faiss_id_map), searches


def test_index_kept_up_to_date_matches_a_fresh_build(path):
    # Replacing adds, batches, deletions and clears bring the index to what a
    # backend built from the written file has, row for row.
    rng = random.Random(5)
    vec = lambda width=8: [rng.gauss(0, 1) for _ in range(width)]  # noqa: E731
    queries = [vec() for _ in range(3)]
    b = FileStorageBackend(path)
    b.add_batch([record(f"r{i}") for i in range(12)])
    steps = [
        lambda: b.add_batch([dict(b.get(f"r{i}"), embedding=vec()) for i in range(4)]),  # a backfill chunk
        lambda: b.add_batch([dict(b.get(f"r{i}"), embedding=vec()) for i in range(4, 8)]),
        lambda: b.add_batch([dict(b.get("r10"), embedding=vec()), dict(b.get("r2"), embedding=vec())]),
        lambda: b.add_batch([dict(b.get("r5"), embedding=vec()), record("fresh", vec())]),
        lambda: b.add_batch([dict(b.get("r6"), embedding=[]), dict(b.get("r7"), embedding=vec(5))]),
        lambda: b.add(dict(b.get("r3"), embedding=vec())),
        lambda: b.delete("r1"),
        lambda: b.add_batch([dict(b.get("r0"), embedding=vec(5))]),  # the first vector changes width
        lambda: b.clear(tenant_id="nobody"),
        lambda: b.add_batch([dict(r, embedding=[]) for r in list(b.memories)]),
        lambda: b.add_batch([dict(b.get("r4"), embedding=vec())]),
    ]
    for step in steps:
        step()
        assert index_state(b, queries) == index_state(FileStorageBackend(path), queries)


@pytest.mark.parametrize(
    "change",
    [
        lambda b, vec: b.add(record("new", vec())),
        lambda b, vec: b.add(record("narrow", vec(5))),
        lambda b, vec: b.add_batch([record("x", vec()), dict(b.get("r1"), embedding=vec())]),
        lambda b, vec: b.add(dict(b.get("r0"), embedding=vec(5))),  # the first vector changes width
        lambda b, vec: b.delete("r2"),
        lambda b, vec: b.clear(tenant_id="t1"),
        lambda b, vec: FileStorageBackend(b.memory_file).add(record("theirs", vec())),  # another process
    ],
    ids=["append", "append-other-width", "batch", "first-width", "delete", "clear", "reload"],
)
def test_index_built_on_first_use_matches_one_built_at_load(tmp_path, change):
    # The index is built when a search first needs it; changes made before
    # that must leave it as an index built at load and kept up to date would be.
    rng = random.Random(3)
    recs = [record(f"r{i}", [rng.gauss(0, 1) for _ in range(8)], tenant_id=f"t{i % 2}") for i in range(6)]
    queries = [[rng.gauss(0, 1) for _ in range(8)] for _ in range(2)]
    states = []
    for name, build_at_load in [("first-use.json", False), ("at-load.json", True)]:
        b = seeded(str(tmp_path / name), recs)
        if build_at_load:
            b._build_faiss_index()
        vectors = random.Random(4)
        change(b, lambda width=8: [vectors.gauss(0, 1) for _ in range(width)])
        states.append(index_state(b, queries))
    assert states[0] == states[1]
