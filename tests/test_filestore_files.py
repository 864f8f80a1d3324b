"""The memory file as the operating system sees it: leftovers of killed
writers, long and non-UTF-8 names, a folder or a FIFO at the path."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from korvel.memory.backends.filestore import FileStorageBackend


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_leftovers_of_writers_that_are_gone_are_removed_by_the_next_writer(tmp_path):
    path = tmp_path / "memory.json"
    b = FileStorageBackend(str(path))
    b.add({"id": "a"})
    alive = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        gone = dead_pid()
        dead = tmp_path / f".memory.json.tmp-{gone}-0123abcd"
        running = tmp_path / f".memory.json.tmp-{alive.pid}-0123abcd"
        other_store = tmp_path / f".other.json.tmp-{gone}-0123abcd"
        not_ours = tmp_path / ".memory.json.tmp-notes"
        for f in (dead, running, other_store, not_ours):
            f.write_text("[]")
        b.add({"id": "b"})
        assert not dead.exists()
        assert running.exists() and other_store.exists() and not_ours.exists()
    finally:
        alive.kill()
        alive.wait()


KILLED_WRITER = textwrap.dedent(
    """
    import sys
    from korvel.memory.backends.filestore import FileStorageBackend
    b = FileStorageBackend(sys.argv[1])
    print("ready", flush=True)
    i = 0
    while True:
        b.add({"id": "rec", "round": i, "pad": "x" * 4_000_000})
        i += 1
    """
)


def test_temporaries_of_killed_writers_do_not_pile_up(tmp_path):
    path = tmp_path / "memory.json"
    for delay in (0.05, 0.15, 0.3, 0.5):
        child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(path)], stdout=subprocess.PIPE,
                                 env=child_env())
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(delay)
        child.kill()
        child.wait()
        FileStorageBackend(str(path)).add({"id": "after"})
        assert sorted(p.name for p in tmp_path.iterdir()) == ["memory.json", "memory.json.lock"]


def test_a_name_of_240_characters_is_written_reloaded_and_moved_aside(tmp_path, caplog):
    name = "m" * 235 + ".json"
    path = str(tmp_path / name)
    b = FileStorageBackend(path)
    b.add({"id": "a"})
    other = FileStorageBackend(path)
    other.add({"id": "b"})
    assert [r["id"] for r in b.all_records()] == ["a", "b"]
    with open(path, "w") as f:
        f.write("{ not json")
    broken = FileStorageBackend(path)
    broken.add({"id": "c"})
    aside = [p for p in os.listdir(tmp_path) if ".unreadable-" in p]
    assert len(aside) == 1 and len(aside[0].encode()) <= 255
    assert json.loads(open(path).read()) == [{"id": "c"}]


def test_a_name_that_is_not_utf8_loads_writes_and_converts(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/mem-\xff\xfe.json"
    path = os.fsdecode(raw)
    b = FileStorageBackend(path)
    b.add({"id": "a", "summary": "s"})
    assert os.path.exists(raw)
    assert FileStorageBackend(path).get("a") == {"id": "a", "summary": "s"}
    assert b.get_memory_detail("a") == {"id": "a", "summary": "s"}
    b.convert_storage_format("yaml")  # derives the same name with ".json"
    assert b.memory_file == path
    b.convert_storage_format("json", path[:-5] + "-copy.json")
    assert os.path.exists(raw[:-5] + b"-copy.json")


def test_a_folder_at_the_memory_path_is_refused_and_never_moved(tmp_path):
    path = tmp_path / "memory.json"
    path.mkdir()
    (path / "inside").write_text("kept")
    with pytest.raises(IsADirectoryError, match=f"^memory file {path} is a folder, not a regular file"):
        FileStorageBackend(str(path))
    assert (path / "inside").read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["memory.json"]


