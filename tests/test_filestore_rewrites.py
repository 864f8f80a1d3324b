"""Another program rewriting the memory file where it stands (truncate, then
write, as `cat new > file`, open(path, "w") and many editors do): the store
never takes the file midway for an empty or damaged store, and what such a
program leaves behind costs the store nothing it held."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

from hook_process import HookRunner
from korvel.memory.backends import filestore
from korvel.memory.backends.filestore import EncryptedStoreError, FileStorageBackend
from korvel.memory.repository import MemoryRepository
from korvel.utils.encryption import FileEncryptor

KEY = FileEncryptor.generate_key()
VARIANTS = {
    "json": {},
    "toon": {"storage_format": "toon"},
    "encrypted": {"encryption_key": KEY},
    "encrypted-toon": {"encryption_key": KEY, "storage_format": "toon"},
    "lazy": {"lazy_load": True},
}
PAUSE = 0.06  # between a slow writer's pieces
# The moment a file that holds no store must stay the same, long enough here
# that a loaded machine never stalls a slow writer's pause beyond it.
SETTLE = 1.0


@pytest.fixture
def patient(monkeypatch):
    monkeypatch.setattr(filestore, "_REWRITE_SETTLE_SECONDS", SETTLE)


def store_path(folder, options):
    # The repository takes the storage format from the file name.
    return folder / ("m.toon" if options.get("storage_format") == "toon" else "m.json")


def repository(path, options):
    return MemoryRepository(str(path), enable_embeddings=False, **options)


def record(rid, **extra):
    return {"id": rid, "summary": f"note {rid} about the ledger", "tags": [rid], "conversation": f"talk {rid}",
            "tenant_id": "t", **extra}


def content_of(tmp_path, options, rids):
    """The bytes a store of these records is written as, made in a folder of its own."""
    folder = tmp_path / f"scratch-{len(os.listdir(tmp_path))}"
    folder.mkdir()
    scratch = store_path(folder, options)
    repository(scratch, options).save_batch([record(r) for r in rids])
    return scratch.read_bytes()


def stored_ids(path, options):
    return sorted(r["id"] for r in FileStorageBackend(str(path), **backend_options(options)).memories)


def backend_options(options):
    given = dict(options)
    key = given.pop("encryption_key", None)
    return given | ({"encryptor": FileEncryptor(key=key)} if key else {})


def set_aside(path):
    return sorted(p.name for p in path.parent.iterdir() if ".unreadable-" in p.name)


class SlowRewrite(threading.Thread):
    """Truncates the file where it stands and writes `content` in pieces with
    pauses between them; `started` is set once the file was truncated. One
    cut falls within the last line, where TOON text cut short still decodes."""

    def __init__(self, path, content, pieces=4, remove_first=False):
        super().__init__(daemon=True)
        self.path, self.content, self.remove_first = path, content, remove_first
        cuts = sorted({len(content) * k // pieces for k in range(1, pieces)} | {max(1, len(content) - 3)})
        self.parts = [content[a:b] for a, b in zip([0, *cuts], [*cuts, len(content)])]
        self.started = threading.Event()

    def run(self):
        if self.remove_first:  # as editors that write a new file in place of the old one
            self.path.unlink()
            self.started.set()
            time.sleep(PAUSE)
        with open(self.path, "wb") as out:
            self.started.set()
            for part in self.parts:
                time.sleep(PAUSE)
                out.write(part)
                out.flush()

    def __enter__(self):
        self.start()
        assert self.started.wait(10)
        return self

    def __exit__(self, *exc):
        self.join(10)


def save(repo):
    assert repo.save(record("new"))


def save_batch(repo):
    assert repo.save_batch([record("new"), record("new2")]) == 2


def delete(repo):
    assert repo.delete_memories(lambda r: r["id"] == "w1", dry_run=False)["deleted"] == 1


def supersede(repo):
    assert repo.supersede("w1", "w0")


def served_read_then_save(repo):
    # The long-lived store of a server reads during the rewrite and saves after it.
    assert len(repo.list_memories(tenant_id="t")) == 4
    save(repo)


def detail(repo):
    # Lazily loaded stores read the detail from the file itself.
    assert repo.get_memory_detail("w1")["conversation"] == "talk w1"


OPERATIONS = {
    "save": (save, {"w0", "w1", "w2", "w3", "new"}),
    "batch": (save_batch, {"w0", "w1", "w2", "w3", "new", "new2"}),
    "delete": (delete, {"w0", "w2", "w3"}),
    "supersede": (supersede, {"w0", "w1", "w2", "w3"}),
    "server": (served_read_then_save, {"w0", "w1", "w2", "w3", "new"}),
    "detail": (detail, {"w0", "w1", "w2", "w3"}),
}


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("variant", VARIANTS)
def test_a_write_beside_a_slow_rewrite_takes_the_rewritten_store(tmp_path, patient, variant, operation):
    options = VARIANTS[variant]
    path = store_path(tmp_path, options)
    repo = repository(path, options)
    repo.save_batch([record(f"old{i}") for i in range(3)])
    work, expected = OPERATIONS[operation]
    with SlowRewrite(path, content_of(tmp_path, options, [f"w{i}" for i in range(4)])):
        work(repo)
    assert stored_ids(path, options) == sorted(expected)
    assert sorted(r["id"] for r in repo.list_memories()) == sorted(expected)
    assert set_aside(path) == []


@pytest.mark.parametrize("variant", ["json", "encrypted"])
def test_a_save_beside_a_file_removed_and_written_anew_takes_the_new_file(tmp_path, patient, variant):
    options = VARIANTS[variant]
    path = store_path(tmp_path, options)
    repo = repository(path, options)
    repo.save(record("old"))
    with SlowRewrite(path, content_of(tmp_path, options, ["w0", "w1"]), remove_first=True):
        save(repo)
    assert stored_ids(path, options) == ["new", "w0", "w1"]


def test_a_hook_beside_a_slow_rewrite_takes_the_rewritten_store(tmp_path):
    hooks = HookRunner(tmp_path)
    path = tmp_path / "m.json"
    hooks.env["MEMORY_FILE"] = str(path)
    repository(path, {}).save(record("old"))
    transcript = tmp_path / "c-1.jsonl"
    transcript.write_text(json.dumps({"type": "user", "uuid": "u", "sessionId": "c-1", "cwd": "/p/billing",
                                      "message": {"role": "user", "content": "Fix the invoice totals"}}) + "\n")
    payload = {"session_id": "c-1", "transcript_path": str(transcript), "cwd": "/p/billing",
               "hook_event_name": "Stop", "stop_hook_active": False}
    patient_hook = ("import sys, korvel.sessionhooks as h, korvel.memory.backends.filestore as f; "
                    f"f._REWRITE_SETTLE_SECONDS = {SETTLE}; sys.exit(h.run_hook('stop'))")
    hook = subprocess.Popen([sys.executable, "-c", patient_hook], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=hooks.env)
    try:
        with SlowRewrite(path, content_of(tmp_path, {}, ["w0", "w1", "w2"]), pieces=12):
            out, err = hook.communicate(json.dumps(payload).encode(), timeout=60)
    finally:
        hook.kill()
    assert (hook.returncode, err) == (0, b"")
    assert stored_ids(path, {}) == ["claude-session-c-1", "w0", "w1", "w2"]
    assert set_aside(path) == []


def test_saves_beside_repeated_slow_rewrites_never_lose_the_rewritten_store(tmp_path, patient):
    path = tmp_path / "m.json"
    repo = repository(path, {})
    repo.save(record("first"))
    rewrites = [content_of(tmp_path, {}, [f"r{n}x{i}" for i in range(30)]) for n in range(3)]
    done = threading.Event()

    def rewrite_again_and_again():
        for content in rewrites:
            SlowRewrite(path, content).run()
        done.set()

    writer = threading.Thread(target=rewrite_again_and_again, daemon=True)
    writer.start()
    n = 0
    while not done.is_set():
        assert repo.save(record(f"s{n}"))
        n += 1
    writer.join(10)
    last = {f"r2x{i}" for i in range(30)}
    ids = set(stored_ids(path, {}))
    assert last <= ids and ids <= last | {f"s{i}" for i in range(n)}
    assert set_aside(path) == []


def empty(path, options):
    path.write_bytes(b"")


def blanks(path, options):
    path.write_bytes(b"  \n\n ")


def cut_short(path, options):
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def removed(path, options):
    path.unlink()


def cleared_by_another_store(path, options):
    repository(path, options).clear()


# What another program leaves behind -> what the long-lived store holds then,
# and whether the file is set aside before the next write.
LEFT_BEHIND = {
    "emptied": (empty, ["a", "b", "c"], False),
    "blank": (blanks, ["a", "b", "c"], False),
    "cut short": (cut_short, ["a", "b", "c"], True),
    "removed": (removed, [], False),
    "cleared by another store": (cleared_by_another_store, [], False),
}


# An envelope cut short is refused as one the key does not open (below).
@pytest.mark.parametrize("variant, left", [(v, left) for v in ("json", "toon", "encrypted", "lazy") for left in LEFT_BEHIND
                                           if (v, left) != ("encrypted", "cut short")])
def test_what_another_program_leaves_behind_costs_the_store_nothing(tmp_path, caplog, variant, left):
    options = VARIANTS[variant]
    path = store_path(tmp_path, options)
    served = repository(path, options)
    served.save_batch([record(r) for r in "abc"])
    leave, kept, aside = LEFT_BEHIND[left]
    leave(path, options)
    assert sorted(r["id"] for r in served.list_memories()) == kept
    assert served.save(record("d"))
    assert stored_ids(path, options) == kept + ["d"]
    assert len(set_aside(path)) == aside
    lazy = options.get("lazy_load")
    if kept and lazy:
        # Kept lazily loaded records are written back whole.
        [a] = [r for r in json.loads(path.read_text()) if r["id"] == "a"]
        assert a["conversation"] == "talk a"


def test_an_envelope_cut_short_and_still_is_refused_and_left_as_it_is(tmp_path):
    path = tmp_path / "m.json"
    served = repository(path, {"encryption_key": KEY})
    served.save_batch([record(r) for r in "abc"])
    cut = path.read_bytes()[:-40]
    path.write_bytes(cut)
    with pytest.raises(EncryptedStoreError, match="does not decrypt it"):
        served.save(record("d"))
    assert path.read_bytes() == cut and set_aside(path) == []
