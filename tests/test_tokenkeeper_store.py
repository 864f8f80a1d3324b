"""TokenKeeper's store: the tokens file (plain and encrypted), loading and its
failures, listing and the changes, and what a failed write leaves behind."""

import ctypes
import json
import logging
import os
import stat
import subprocess
import sys
import textwrap

import pytest
from cryptography.fernet import Fernet

from korvel.auth.tokenkeeper import Token, TokenKeeper
from korvel.utils.encryption import MAGIC_HEADER, FileEncryptor, InvalidToken

KEY = "7sQrA3Ue-JOsx2cTtv0yDT8rLNzQhKQ7ai-B6B3Vtb8="
OTHER_KEY = "e-1mWju0isZom6s2ZDaenbj72P6fCMQPWBDQlqEDikg="
LOGGER = "korvel.auth.tokenkeeper"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "tokens.json")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def expected_text(keeper):
    return json.dumps({k: t.to_dict() for k, t in keeper.tokens.items()}, indent=2, ensure_ascii=False)


def stored(path, key=None):
    data = read(path)
    if key is not None:
        assert data.startswith(MAGIC_HEADER)
        data = Fernet(key.encode()).decrypt(data[len(MAGIC_HEADER):])
    return json.loads(data.decode("utf-8"))


def record_dict(token_id="tok_0000000000000001", **extra):
    return {"token_id": token_id, "name": "n", "hashed_key": "0" * 64, "created_at": "2026-12-14T10:00:00", **extra}


def test_no_file_until_the_first_change_and_an_empty_table_writes_braces(path):
    keeper = TokenKeeper(path)
    assert keeper.tokens == {} and keeper.list_tokens() == [] and not os.path.exists(path)
    keeper._save_tokens()
    assert read(path) == b"{}"


def test_the_file_is_json_dumps_of_the_stored_forms_byte_for_byte(path):
    keeper = TokenKeeper(path)
    keeper.create_token("ünïcode ✓ \"quoted\"\n", permissions=["admin"], expires_days=3, rate_limit=7,
                        metadata={"nested": {"list": [1, 2.5, None, True], "empty": [], "map": {}}, "f": 1e-07})
    keeper.create_token("second", metadata={"big": 10**30})
    text = read(path).decode("utf-8")
    assert text == expected_text(keeper)
    assert "ünïcode ✓" in text and "\\u" not in text
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


def test_a_plain_file_becomes_encrypted_at_the_next_change_and_cryptography_reads_it(path):
    plain = TokenKeeper(path)
    _, first = plain.create_token("plain")
    keeper = TokenKeeper(path, encryption_key=KEY)
    assert list(keeper.tokens) == [first.token_id]
    assert read(path).startswith(b"{")  # nothing converts it before a change
    keeper.create_token("secret")
    assert stored(path, KEY) == json.loads(expected_text(keeper))


def test_a_file_encrypted_by_cryptography_loads(path):
    table = {"tok_0000000000000001": record_dict()}
    write(path, MAGIC_HEADER + Fernet(KEY.encode()).encrypt(json.dumps(table).encode()))
    assert TokenKeeper(path, KEY).tokens["tok_0000000000000001"].to_dict() == Token.from_dict(record_dict()).to_dict()


def test_an_empty_key_means_a_plain_file_and_the_memory_key_is_never_used(path, monkeypatch):
    monkeypatch.setenv("KORVEL_ENCRYPTION_KEY", KEY)
    keeper = TokenKeeper(path, encryption_key="")
    assert keeper._encryptor is None
    keeper.create_token("x")
    assert read(path).startswith(b"{")


@pytest.mark.parametrize("content", [
    pytest.param(b"", id="empty file"),
    pytest.param(b'{"tok_1": {"token_id": "tok_1", "name": "n"', id="truncated"),
    pytest.param(b"not json", id="not json"),
    pytest.param(json.dumps({"a": record_dict(), "b": record_dict(extra=1)}).encode(), id="one record with an extra member"),
    pytest.param(json.dumps({"a": {"token_id": "a"}}).encode(), id="record without required fields"),
    pytest.param(json.dumps({"a": ["not", "an", "object"]}).encode(), id="member not an object"),
    pytest.param(None, id="encrypted, read without a key"),
])
def test_load_failures_that_are_caught(path, content, caplog):
    if content is None:
        content = FileEncryptor(key=KEY).encrypt_text(json.dumps({"a": record_dict()}))
    write(path, content)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        keeper = TokenKeeper(path)
    assert keeper.tokens == {}
    assert any(m.startswith("Error loading tokens: ") for m in caplog.messages)
    assert read(path) == content


@pytest.mark.parametrize("content, key, error", [
    pytest.param(b"[]", None, AttributeError, id="array at top level"),
    pytest.param(b'"text"', None, AttributeError, id="string at top level"),
    pytest.param(b"null", KEY, AttributeError, id="null at top level, with a key"),
    pytest.param(b'{"caf\xe9": 1}', None, UnicodeDecodeError, id="not UTF-8"),
    pytest.param(b'{"caf\xe9": 1}', KEY, UnicodeDecodeError, id="not UTF-8, with a key"),
    pytest.param(None, OTHER_KEY, InvalidToken, id="wrong key"),
    pytest.param(MAGIC_HEADER + b"gAAAAAtampered", KEY, InvalidToken, id="damaged envelope"),
])
def test_load_failures_that_propagate_and_leave_the_file(path, content, key, error):
    if content is None:
        content = FileEncryptor(key=KEY).encrypt_text("{}")
    write(path, content)
    with pytest.raises(error):
        TokenKeeper(path, key)
    assert read(path) == content


def test_a_directory_at_the_path_is_caught_on_load_and_fails_the_write(tmp_path, caplog):
    target = tmp_path / "dir.json"
    target.mkdir()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        keeper = TokenKeeper(str(target))
    assert keeper.tokens == {} and caplog.messages
    with pytest.raises(OSError):
        keeper.create_token("x")
    assert keeper.tokens == {} and target.is_dir() and list(target.iterdir()) == []


@pytest.mark.parametrize("content", [
    pytest.param(b'{"tok_1": {"token_id": "tok_1"', id="truncated"),
    pytest.param(json.dumps({"a": record_dict(), "b": record_dict(extra=1)}).encode(), id="record with an extra member"),
    pytest.param(None, id="encrypted, changed without the key"),
])
def test_an_unreadable_file_is_moved_aside_before_the_first_write(path, content, caplog):
    if content is None:
        content = FileEncryptor(key=KEY).encrypt_text(json.dumps({"a": record_dict()}))
    write(path, content)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    keeper = TokenKeeper(path)
    keeper.validate_token("kvl_" + "A" * 43)  # reading never moves it
    assert sorted(os.listdir(os.path.dirname(path))) == ["tokens.json", "tokens.json.lock"]
    keeper.create_token("new")
    folder = os.path.dirname(path)
    kept = [n for n in os.listdir(folder) if n.startswith("tokens.json.unreadable-")]
    assert len(kept) == 1 and read(os.path.join(folder, kept[0])) == content
    assert any(os.path.join(folder, kept[0]) in m for m in caplog.messages)
    assert list(stored(path)) == list(keeper.tokens)
    keeper.create_token("newer")  # only once
    assert len([n for n in os.listdir(folder) if ".unreadable-" in n]) == 1
    # A second unreadable file in the same second gets a name of its own.
    write(path, content)
    TokenKeeper(path).create_token("again")
    assert len([n for n in os.listdir(folder) if ".unreadable-" in n]) == 2


def test_records_keep_their_member_names_and_lose_stray_instants(path):
    write(path, json.dumps({"alias": record_dict(_request_timestamps=[1.0, 2.0])}).encode())
    keeper = TokenKeeper(path)
    assert keeper.tokens["alias"].token_id == "tok_0000000000000001"
    assert keeper.tokens["alias"]._request_timestamps == []
    keeper.revoke_token("alias")
    assert list(stored(path)) == ["alias"] and "_request_timestamps" not in stored(path)["alias"]


def test_list_get_revoke_delete(path):
    keeper = TokenKeeper(path)
    write(path, json.dumps({"tok_b": record_dict("tok_b"), "tok_a": record_dict("tok_a")}).encode())
    keeper = TokenKeeper(path)
    _, created = keeper.create_token("c", expires_days=-1)
    assert [t.token_id for t in keeper.list_tokens()] == ["tok_b", "tok_a", created.token_id]  # expired included
    assert keeper.get_token("tok_a") is keeper.tokens["tok_a"] and keeper.get_token("nope") is None

    for _ in range(2):
        before = os.stat(path).st_ino
        assert keeper.revoke_token("tok_a") is True
        assert os.stat(path).st_ino != before  # written both times
    assert [t.token_id for t in keeper.list_tokens()] == ["tok_b", created.token_id]
    assert [t.token_id for t in keeper.list_tokens(include_inactive=[1])] == ["tok_b", "tok_a", created.token_id]
    assert stored(path)["tok_a"]["is_active"] is False

    before = read(path)
    assert keeper.revoke_token("nope") is False and keeper.delete_token("nope") is False
    assert keeper.update_token("nope", name="x") is None and read(path) == before
    assert keeper.delete_token("tok_b") is True
    assert list(keeper.tokens) == ["tok_a", created.token_id] == list(stored(path))


def test_update(path):
    keeper = TokenKeeper(path)
    _, record = keeper.create_token("ci", metadata={"a": 0, "b": 2})
    same = keeper.update_token(record.token_id, metadata={"a": 1})
    assert same is record and record.metadata == {"a": 1, "b": 2}
    keeper.update_token(record.token_id, name="renamed", permissions=[], rate_limit=2.9)
    assert (record.name, record.permissions, record.rate_limit) == ("renamed", [], 2)
    keeper.update_token(record.token_id, rate_limit=True)
    assert record.rate_limit == 1
    before = read(path)
    inode = os.stat(path).st_ino
    keeper.update_token(record.token_id)
    assert read(path) == before and os.stat(path).st_ino != inode  # rewritten, unchanged
    assert stored(path)[record.token_id]["metadata"] == {"a": 1, "b": 2}


@pytest.mark.parametrize("kwargs, argument, expected, kind", [
    ({"name": 1}, "name", "str", "int"),
    ({"permissions": "read"}, "permissions", "list", "str"),
    ({"rate_limit": "5"}, "rate_limit", "int", "str"),
    ({"metadata": []}, "metadata", "dict", "list"),
])
def test_update_checks_every_argument_before_looking(path, kwargs, argument, expected, kind):
    keeper = TokenKeeper(path)
    with pytest.raises(TypeError, match=rf"Argument '{argument}' has incorrect type \(expected {expected}, got {kind}\)"):
        keeper.update_token("unknown id", **kwargs)


def test_constructor_arguments(tmp_path):
    import pathlib

    with pytest.raises(TypeError, match="Argument 'tokens_file' has incorrect type"):
        TokenKeeper(pathlib.Path(tmp_path / "t.json"))
    with pytest.raises(TypeError, match="Argument 'encryption_key' has incorrect type"):
        TokenKeeper(str(tmp_path / "t.json"), encryption_key=b"key")
    bad = str(tmp_path / ".." / "t.json")
    with pytest.raises(ValueError, match=r"Path traversal detected in '.*'\. Use an absolute path"):
        TokenKeeper(bad)
    with pytest.raises(ValueError):
        TokenKeeper(str(tmp_path / "t.json"), encryption_key="not a fernet key")
    link = tmp_path / "link.json"
    link.symlink_to(tmp_path / "real.json")
    assert TokenKeeper(str(link)).tokens_file == str(tmp_path / "real.json")


def test_the_file_is_owner_only_from_its_creation_and_after_every_save(path):
    write(path, b"{}")
    os.chmod(path, 0o644)
    old_umask = os.umask(0)
    try:
        keeper = TokenKeeper(path)
        keeper.create_token("x")
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert [n for n in os.listdir(os.path.dirname(path)) if ".tmp" in n] == []


# A change whose write fails raises, and the table is as it was before the call.

@pytest.fixture
def poisoned(path):
    """A keeper whose next write fails: a value without a JSON form was put
    into a live record."""
    keeper = TokenKeeper(path)
    key, victim = keeper.create_token("victim", metadata={"keep": 1})
    _, poison = keeper.create_token("poison")
    before = read(path)
    poison.metadata["bad"] = object()
    return keeper, key, victim, before


def snapshot(keeper):
    return [(k, t.to_dict() if not t.metadata.get("bad") else t.name) for k, t in keeper.tokens.items()]


@pytest.mark.parametrize("change", [
    lambda k, v: k.create_token("new"),
    lambda k, v: k.revoke_token(v.token_id),
    lambda k, v: k.delete_token(v.token_id),
    lambda k, v: k.regenerate_key(v.token_id),
    lambda k, v: k.update_token(v.token_id, name="n", permissions=["admin"], rate_limit=9, metadata={"keep": 2, "x": 3}),
    lambda k, v: k._save_tokens(),
], ids=["create", "revoke", "delete", "regenerate", "update", "save"])
def test_a_failed_write_raises_and_undoes_the_change(poisoned, path, change):
    keeper, key, victim, before = poisoned
    table = snapshot(keeper)
    metadata = victim.metadata
    with pytest.raises(TypeError, match="not JSON serializable"):
        change(keeper, victim)
    assert snapshot(keeper) == table and read(path) == before
    assert victim.metadata is metadata and metadata == {"keep": 1}
    del keeper.tokens[[k for k, t in keeper.tokens.items() if "bad" in t.metadata][0]]
    assert keeper.validate_token(key) is victim  # the victim still works, and is saved
    assert TokenKeeper(path).tokens[victim.token_id].last_used == victim.last_used


@pytest.mark.parametrize("metadata, error", [
    ({"when": object()}, TypeError),
    ({"tags": {"a", "b"}}, TypeError),
    ({"text": "\ud800"}, ValueError),
])
def test_metadata_without_a_json_form_is_refused_before_anything_changes(path, metadata, error):
    keeper = TokenKeeper(path)
    _, record = keeper.create_token("ci")
    before = read(path)
    with pytest.raises(error, match="metadata"):
        keeper.create_token("x", metadata=metadata)
    with pytest.raises(error, match="metadata"):
        keeper.update_token(record.token_id, metadata=metadata)
    circular = {}
    circular["self"] = circular
    with pytest.raises(ValueError, match="metadata"):
        keeper.update_token(record.token_id, metadata=circular)
    assert list(keeper.tokens) == [record.token_id] and record.metadata == {} and read(path) == before


def test_a_name_without_utf8_form_fails_the_write_and_changes_nothing(path):
    keeper = TokenKeeper(path)
    _, record = keeper.create_token("ci")
    before = read(path)
    with pytest.raises(UnicodeEncodeError):
        keeper.create_token("\udcff")
    with pytest.raises(UnicodeEncodeError):
        keeper.update_token(record.token_id, name="\udcff")
    assert list(keeper.tokens) == [record.token_id] and record.name == "ci" and read(path) == before


def test_a_missing_folder_fails_every_change_but_validation_answers(tmp_path, caplog):
    keeper = TokenKeeper(str(tmp_path / "gone" / "tokens.json"))
    with pytest.raises(FileNotFoundError):
        keeper.create_token("x")
    assert keeper.tokens == {}
    keeper.tokens["tok_1"] = Token.from_dict(record_dict("tok_1", hashed_key=keeper._hash_key("kvl_k")))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert keeper.validate_token("kvl_k") is keeper.tokens["tok_1"]
    assert [r.getMessage().startswith("Error saving tokens: ") for r in caplog.records] == [True]
    with pytest.raises(FileNotFoundError):
        keeper.revoke_token("tok_1")
    assert keeper.tokens["tok_1"].is_active is True


def held_to_permission_bits():
    """In a child process run by root: drops the capabilities that let root
    read and write any file, so permission bits hold for it as for anyone."""
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "cannot drop a capability")


def keeper_in_child(path, code):
    """The output of `code` run with `keeper`, a TokenKeeper of `path`, in a
    child held to permission bits."""
    script = "import sys\nfrom korvel.auth.tokenkeeper import TokenKeeper\nkeeper = TokenKeeper(sys.argv[1])\n"
    try:
        proc = subprocess.run([sys.executable, "-c", script + textwrap.dedent(code), path],
                              preexec_fn=held_to_permission_bits, capture_output=True, text=True, timeout=30)
    except subprocess.SubprocessError as exc:
        if isinstance(exc, subprocess.TimeoutExpired):
            raise
        pytest.skip("root cannot be held to permission bits here")
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("make", [
    pytest.param(os.mkfifo, id="a FIFO"),
    pytest.param(os.mkdir, id="a folder"),
    pytest.param(lambda path: (write(path, json.dumps({"a": record_dict()}).encode()), os.chmod(path, 0)),
                 id="a file without read permission"),
])
def test_a_file_that_cannot_be_read_is_never_written_over(path, make):
    make(path)
    before = os.lstat(path)
    output = keeper_in_child(path, """
        assert keeper.tokens == {}
        for attempt in range(2):
            try:
                keeper.create_token("x")
            except OSError as exc:
                print(exc)
            else:
                raise SystemExit("written over")
    """)
    assert output.count("the tokens file could not be read") == 2 and path in output
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode, after.st_size) == (before.st_ino, before.st_mode, before.st_size)
    assert not [n for n in os.listdir(os.path.dirname(path)) if ".unreadable-" in n]


def test_a_folder_where_no_file_can_be_made_is_named_with_the_reason(tmp_path):
    folder = tmp_path / "read-only"
    folder.mkdir()
    path = str(folder / "tokens.json")
    write(path, b"{}")
    folder.chmod(0o555)
    try:
        output = keeper_in_child(path, """
            try:
                keeper.create_token("x")
            except PermissionError as exc:
                print(exc.filename)
                print(exc)
        """)
    finally:
        folder.chmod(0o755)
    assert output.splitlines()[0] == str(folder) and "then renamed into place" in output
    assert read(path) == b"{}"


def record_text(**members):
    base = {"token_id": "tok_1", "name": "n", "hashed_key": "a" * 64, "created_at": "2026-12-14T10:00:00"}
    return json.dumps({**base, **members})


@pytest.mark.parametrize("text", [
    "{}",
    " \r\n\t{ } ",
    '{"tok_1": ' + record_text() + "}",
    '{"tok_1":' + record_text(expires_at="2027-01-01T00:00:00", last_used=None, rate_limit=-0, is_active=False) + "}",
    '{"tok_1": ' + record_text(name="caf\u00e9 \u6f22\u5b57 \U0001f511", permissions=["read", "\u00e9crire"]) + "}",
    '{"tok_1": ' + json.dumps({"token_id": "tok_1", "name": "tab\there \"quoted\" \\ back", "hashed_key": "x",
                               "created_at": "c"}) + "}",
    '{"tok_1": ' + record_text(metadata={"nested": {"deep": [1, 2.5, -3e-7, None, {"k": "v"}]}, "big": 10**40}) + "}",
    '{"tok_1": ' + record_text(permissions=["read", 7, None], rate_limit=2.5) + "}",
    '{"tok_1": ' + record_text(rate_limit=123456789012345678901234, metadata={"s": '}]\\"['}) + "}",
    '{"tok_1": ' + record_text(permissions=[], metadata={}, rate_limit=0) + ', "tok_1": ' + record_text(name="again") + "}",
    '{"alias": ' + record_text() + ', "tok_\\u0032": ' + record_text(token_id="tok_2") + "}",
    '{"tok_1": {"token_id": "tok_1", "name": "first", "name": "second", "hashed_key": "h", "created_at": "c"}}',
    '{"tok_1": {"token_id": "tok_1", "name": "n", "hashed_key": "h", "created_at": "c", "rate_limit": NaN}}',
    '{"tok_1": ' + record_text(_request_timestamps=[1.5]) + "}",
    '{"tok_1": {"token_id": 5, "name": ["n"], "hashed_key": {"a": 1}, "created_at": true}}',
], ids=lambda text: text[:40])
def test_the_file_reads_as_json_loads_and_from_dict_read_it(path, text):
    write(path, text.encode("utf-8"))
    expected = {k: Token.from_dict(v) for k, v in json.loads(text).items()}
    for key in (None, KEY):
        tokens = TokenKeeper(path, key).tokens
        assert list(tokens) == list(expected)
        assert [repr(t.to_dict()) for t in tokens.values()] == [repr(t.to_dict()) for t in expected.values()]
        assert all(type(t) is Token for t in tokens.values())
    write(path, FileEncryptor(key=KEY).encrypt_text(text))
    assert [repr(t.to_dict()) for t in TokenKeeper(path, KEY).tokens.values()] == \
        [repr(t.to_dict()) for t in expected.values()]


@pytest.mark.parametrize("text", [
    '{"tok_1": ' + record_text() + "} x",
    '{"tok_1": ' + record_text(rate_limit=1)[:-1] + ", }}",
    '{"tok_1": ' + record_text().replace('"n"', '"a\x01b"') + "}",
    '{"tok_1": ' + record_text().replace("10:00:00", "10:00:00\\x") + "}",
    '{"tok_1": ' + record_text(colour="red") + "}",
    '{"tok_1": ' + record_text(rate_limit=1).replace(": 1", ": 01") + "}",
    '{"tok_1": ' + record_text(metadata={"a": [1, 2]}).replace("[1, 2]", "[1, 2") + "}",
    '{"tok_1": {"token_id": "tok_1"}}',
])
def test_malformed_files_are_refused_as_json_loads_and_from_dict_refuse_them(path, text, caplog):
    with pytest.raises((ValueError, TypeError)) as expected:
        {k: Token.from_dict(v) for k, v in json.loads(text).items()}
    write(path, text.encode("utf-8"))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert TokenKeeper(path).tokens == {}
    assert caplog.messages == [f"Error loading tokens: {expected.value}"]
