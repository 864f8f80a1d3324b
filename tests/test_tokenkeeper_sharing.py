"""Several keepers and processes on one tokens file: changes made elsewhere
take effect at once and are never written back over, writes never leave a
partial file, and the read-only reader follows the file without writing it."""

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from korvel.auth.tokenkeeper import TokenFileReader, TokenKeeper


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "tokens.json")


def run_python(code, *args, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=60, check=True, **kwargs)


def test_a_revocation_by_another_keeper_takes_effect_and_is_never_undone(path):
    server = TokenKeeper(path)
    key, record = server.create_token("agent", rate_limit=100)
    assert server.validate_token(key) is record
    manager = TokenKeeper(path)
    assert manager.revoke_token(record.token_id)
    assert server.validate_token(key) is None
    server.create_token("another")  # its save keeps the revocation
    assert TokenKeeper(path).tokens[record.token_id].is_active is False
    assert server.tokens[record.token_id] is not record  # reloaded: the old object is stale
    assert len(server.tokens[record.token_id]._request_timestamps) == 1  # the window survives the reload


def test_changes_by_two_keepers_interleave_without_loss(path):
    a, b = TokenKeeper(path), TokenKeeper(path)
    created = []
    for i in range(10):
        created.append((a if i % 2 else b).create_token(f"t{i}")[1].token_id)
    b.delete_token(created[0])
    a.update_token(created[1], name="renamed")
    assert list(TokenKeeper(path).tokens) == created[1:]
    assert b.get_token(created[1]).name == "renamed"
    assert [t.token_id for t in a.list_tokens()] == created[1:]


def test_a_revocation_in_another_process_takes_effect(path):
    server = TokenKeeper(path)
    key, record = server.create_token("agent")
    assert server.validate_token(key) is record
    run_python("""
        import sys
        from korvel.auth.tokenkeeper import TokenKeeper
        assert TokenKeeper(sys.argv[1]).revoke_token(sys.argv[2])
    """, path, record.token_id)
    assert server.validate_token(key) is None
    server.create_token("after")
    assert TokenKeeper(path).tokens[record.token_id].is_active is False


def test_processes_creating_at_once_lose_nothing(path):
    code = """
        import sys
        from korvel.auth.tokenkeeper import TokenKeeper
        keeper = TokenKeeper(sys.argv[1])
        for i in range(40):
            keeper.create_token(sys.argv[2] + str(i))
            keeper.validate_token("kvl_" + "A" * 43)
    """
    children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), path, name]) for name in "abc"]
    assert [child.wait(timeout=60) for child in children] == [0, 0, 0]
    names = sorted(t.name for t in TokenKeeper(path).tokens.values())
    assert names == sorted(f"{n}{i}" for n in "abc" for i in range(40))


def test_a_child_forked_while_a_thread_waits_for_the_file_lock_uses_the_keeper(path):
    run_python("""
        import fcntl, os, signal, sys, threading, time, warnings
        from file_locks import flock_waiters
        from korvel.auth.tokenkeeper import TokenKeeper
        keeper = TokenKeeper(sys.argv[1])
        key, record = keeper.create_token("agent")
        lock = open(sys.argv[1] + ".lock", "a")
        fcntl.flock(lock, fcntl.LOCK_EX)  # another process is writing
        # This thread holds the keeper's in-process lock while it waits.
        waiting = threading.Thread(target=keeper.create_token, args=("waiting",))
        waiting.start()
        while not flock_waiters(lock.name):
            time.sleep(0.005)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            child = os.fork()
        if child == 0:
            signal.alarm(20)
            fcntl.flock(lock, fcntl.LOCK_UN)  # the other process is done
            os._exit(0 if keeper.validate_token(key) is not None else 1)
        status = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
        fcntl.flock(lock, fcntl.LOCK_UN)
        waiting.join()
        assert status == 0, status
        assert sorted(t.name for t in TokenKeeper(sys.argv[1]).tokens.values()) == ["agent", "waiting"]
    """, path, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


SAVER = """
    import sys
    from korvel.auth.tokenkeeper import TokenKeeper
    keeper = TokenKeeper(sys.argv[1])
    for i in range(len(keeper.tokens), 200):
        keeper.create_token("t" + str(i), metadata={"padding": "x" * 2000})
        print(len(keeper.tokens), flush=True)
"""


def test_a_keeper_killed_while_saving_leaves_the_old_or_the_new_table(path):
    rng = random.Random(15)
    bad_reads, reads = [], [0]
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                continue
            reads[0] += 1
            try:
                assert isinstance(json.loads(data), dict)
            except (ValueError, AssertionError):
                bad_reads.append(data[:80])

    watcher = threading.Thread(target=reader)
    watcher.start()
    try:
        acknowledged = 0
        for _ in range(6):
            child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SAVER), path], stdout=subprocess.PIPE,
                                     text=True)
            target = acknowledged + rng.randint(5, 25)
            for line in child.stdout:
                acknowledged = int(line)
                if acknowledged >= target:
                    break
            time.sleep(rng.random() * 0.004)
            child.send_signal(signal.SIGKILL)
            child.wait()
            for line in child.stdout:  # saves acknowledged before the kill landed
                acknowledged = int(line)
            child.stdout.close()
            count = len(TokenKeeper(path).tokens)
            assert count in (acknowledged, acknowledged + 1)
            acknowledged = count
    finally:
        stop.set()
        watcher.join()
    assert bad_reads == [] and reads[0] > 0


def test_the_reader_follows_the_file_and_never_writes_it(tmp_path):
    path = str(tmp_path / "tokens.json")
    reader = TokenFileReader(path)
    assert reader.find_valid("kvl_" + "A" * 43) is None and reader.tokens == {}
    keeper = TokenKeeper(path)
    key, record = keeper.create_token("agent", rate_limit=1, permissions=["read"])
    found = reader.find_valid(key)
    assert found.token_id == record.token_id and found.permissions == ["read"]
    before = os.stat(path)
    for _ in range(3):  # limits are the caller's; nothing is recorded or written
        assert reader.find_valid(key) is found
    assert found.last_used is None and found._request_timestamps == []
    after = os.stat(path)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    for refused in ["", key.upper(), key + "\n", key[4:]]:
        assert reader.find_valid(refused) is None
    keeper.revoke_token(record.token_id)
    assert reader.find_valid(key) is None
    old_key, old = keeper.create_token("old", expires_days=-1)
    assert reader.find_valid(old_key) is None
    assert sorted(os.listdir(tmp_path)) == ["tokens.json", "tokens.json.lock"]  # the lock file is the keeper's


def test_the_reader_reads_the_encrypted_file_with_its_key(tmp_path):
    from korvel.utils.encryption import FileEncryptor

    key_text = FileEncryptor.generate_key()
    path = str(tmp_path / "tokens.json")
    api_key, record = TokenKeeper(path, key_text).create_token("agent")
    assert TokenFileReader(path, key_text).find_valid(api_key).token_id == record.token_id
    with pytest.raises(ValueError):  # without its key it is no tokens file it can read
        TokenFileReader(path)


def test_a_change_refuses_a_lock_file_it_cannot_open(path):
    TokenKeeper(path).create_token("first")
    os.remove(path + ".lock")
    os.mkdir(path + ".lock")  # a folder where the lock file was: nobody can hold it
    before = open(path).read()
    with pytest.raises(OSError, match="the lock file cannot be opened, so this write would not be held off"):
        TokenKeeper(path).create_token("second")
    assert open(path).read() == before
