"""The tokens-file authenticator of the HTTP transport, over files written by
the token keeper, alone and behind a real server."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import httpx
import pytest

from http_server import HttpServer, run_command, server_env
from korvel.auth import token_cli
from korvel.auth.auth import KVLAuth
from korvel.auth.tokenkeeper import TokenKeeper

TOKEN_SCRIPT = pathlib.Path(sys.executable).with_name("korvel-token")
TOKEN_COMMAND = [str(TOKEN_SCRIPT)] if TOKEN_SCRIPT.exists() else [sys.executable, "-m", "korvel.auth.token_cli"]


@pytest.fixture
def tokens(tmp_path, monkeypatch):
    monkeypatch.delenv("KORVEL_TOKENS_ENCRYPTION_KEY", raising=False)
    path = tmp_path / "korvel_tokens.json"
    keeper = TokenKeeper(str(path))
    return path, keeper


def test_accepts_only_active_unexpired_keys_and_never_writes(tokens):
    path, keeper = tokens
    reader_key, _ = keeper.create_token("reader", permissions=["read"], rate_limit=7)
    revoked_key, revoked = keeper.create_token("revoked")
    expired_key, expired = keeper.create_token("expired")
    keeper.revoke_token(revoked.token_id)
    expired.expires_at = "2000-01-01T00:00:00"
    keeper._save_tokens()
    os.chmod(path, 0o600)
    before = (path.read_bytes(), path.stat().st_mtime_ns)
    auth = KVLAuth(str(path))
    assert auth.authenticate(reader_key) == {"permissions": ["read"], "rate_limit": 7}
    for key in (revoked_key, expired_key, "kvl_unknown", "", reader_key[4:]):
        assert auth.authenticate(key) is None
    assert (path.read_bytes(), path.stat().st_mtime_ns) == before


def test_revocation_takes_effect_without_a_restart(tokens):
    path, keeper = tokens
    key, record = keeper.create_token("agent")
    auth = KVLAuth(str(path))
    assert auth.authenticate(key)
    TokenKeeper(str(path)).revoke_token(record.token_id)
    assert auth.authenticate(key) is None


@pytest.mark.parametrize("mode", [0o620, 0o602, 0o666, 0o660])
def test_refuses_a_tokens_file_others_can_write(tokens, caplog, mode):
    path, keeper = tokens
    key, _ = keeper.create_token("agent")
    os.chmod(path, mode)
    with pytest.raises(PermissionError, match=rf"{path}.*chmod 600"):
        KVLAuth(str(path))
    # Nor does the keeper admit a key of it, whether it was open before or not.
    for holder in (keeper, TokenKeeper(str(path))):
        assert holder.validate_token(key) is None
    assert caplog.messages[-1] == (f"Tokens file {path} cannot be used (it is writable by group or others, and anyone "
                                   "who can write it can grant themselves a key: restrict it with chmod 600): no key "
                                   "of it is admitted until it is mended")
    assert path.stat().st_mode & 0o777 == mode
    # korvel-token reads it as the server does.
    listed = subprocess.run([*TOKEN_COMMAND, "list", "--file", str(path)], capture_output=True, text=True,
                            timeout=60, env=server_env(path.with_name("memories.json")))
    assert (listed.returncode, listed.stdout) == (1, "") and listed.stderr == (
        f"korvel-token: {path} cannot be used: it is writable by group or others, and anyone who can write it can "
        "grant themselves a key: restrict it with chmod 600\n")


def test_encrypted_file_opens_with_the_shared_key_only(tmp_path, monkeypatch):
    from cryptography.fernet import Fernet
    secret = Fernet.generate_key().decode()
    path = tmp_path / "tokens.json"
    key, _ = TokenKeeper(str(path), secret).create_token("agent")
    monkeypatch.setenv("KORVEL_TOKENS_ENCRYPTION_KEY", secret)
    assert KVLAuth(str(path)).authenticate(key)["permissions"] == ["read", "write"]
    for value, reason in [("", "is encrypted: set KORVEL_TOKENS_ENCRYPTION_KEY"),
                          (Fernet.generate_key().decode(), "does not decrypt with the key in "
                                                           "KORVEL_TOKENS_ENCRYPTION_KEY")]:
        monkeypatch.setenv("KORVEL_TOKENS_ENCRYPTION_KEY", value)
        with pytest.raises(ValueError, match=f"^{re.escape(str(path))} {reason}"):
            KVLAuth(str(path))
        # The server refuses to start, in one line.
        done = run_command(server_env(tmp_path / "memories.json", KORVEL_TOKENS_FILE=str(path),
                                      KORVEL_TOKENS_ENCRYPTION_KEY=value), "--port", "9")
        assert done.returncode == 1 and done.stderr.startswith(f"korvel-mcp: {path} {reason}")
        assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr


# A plain read of a FIFO would wait for a writer forever; a device or folder
# others may write is no file whose rights to mend.
@pytest.mark.parametrize("make", [
    lambda path: os.mkfifo(path, 0o600),
    lambda path: os.symlink("/dev/zero", path),
    lambda path: (os.mkdir(path), os.chmod(path, 0o777)),
], ids=["fifo", "link to /dev/zero", "folder others may write"])
def test_a_tokens_file_that_is_no_regular_file_refuses_the_start(tmp_path, make):
    path = tmp_path / "tokens.json"
    make(path)
    done = run_command(server_env(tmp_path / "memories.json", KORVEL_TOKENS_FILE=str(path)), "--port", "9")
    assert done.returncode == 1 and done.stderr == f"korvel-mcp: cannot read {path}: not a regular file\n"


def test_server_takes_keys_from_the_tokens_file(tmp_path):
    path = tmp_path / "korvel_tokens.json"
    keeper = TokenKeeper(str(path))
    key, record = keeper.create_token("agent", rate_limit=3)
    server = HttpServer(tmp_path, KORVEL_TOKENS_FILE=str(path))
    try:
        statuses = [httpx.get(f"{server.url}/version", headers={"authorization": f"Bearer {key}"}).status_code
                    for _ in range(4)]
        assert statuses == [200, 200, 200, 429]
        keeper.revoke_token(record.token_id)
        assert httpx.get(f"{server.url}/t/{key}/version").status_code == 401
    finally:
        log = server.stop()
    assert key not in log



def test_a_tokens_file_behind_a_swapped_link_is_read_where_the_link_points_now(tmp_path):
    """As a mounted secret is updated: each version in a folder of its own,
    a link swapped to the new one, the old folder removed."""
    first, second = tmp_path / "v1", tmp_path / "v2"
    first.mkdir()
    second.mkdir()
    keeper = TokenKeeper(str(first / "tokens.json"))
    key, record = keeper.create_token("agent")
    shutil.copy2(first / "tokens.json", second / "tokens.json")
    later = TokenKeeper(str(second / "tokens.json"))
    later.revoke_token(record.token_id)
    new_key, _ = later.create_token("successor")
    (tmp_path / "current").symlink_to("v1")
    (tmp_path / "tokens.json").symlink_to("current/tokens.json")
    auth = KVLAuth(str(tmp_path / "tokens.json"))
    assert auth.authenticate(key) and auth.authenticate(new_key) is None
    (tmp_path / "next").symlink_to("v2")
    os.replace(tmp_path / "next", tmp_path / "current")
    shutil.rmtree(first)
    assert auth.authenticate(key) is None and auth.authenticate(new_key)

def stored(path):
    return json.loads(path.read_text())


def replace_file(path, text):
    """Writes the file as an editor saves a hand edit: whole, then renamed into place."""
    fresh = path.with_name(path.name + ".new")
    fresh.write_text(text)
    os.chmod(fresh, 0o600)
    os.replace(fresh, path)


# (the file's text, the one line after "korvel-mcp: " or "korvel-token: " with
# {path} for the file)
DAMAGED_FILES = [
    ("", "{path} is empty, not a tokens file"),
    (" \n", "{path} is empty, not a tokens file"),
    ('{"tok_a": {"token_id": "tok_a", "na', r"{path} is not a tokens file: it is not valid JSON \(Unterminated "
                                           r"string starting at: line 1 column 33 \(char 32\)\)"),
    ('{"tok_a": null}', "{path} is not a tokens file: its entry 'tok_a' is null, not a token"),
    ('{"tok_a": ["read"]}', "{path} is not a tokens file: its entry 'tok_a' is a list, not a token"),
    ('{"tok_a": {"rate_limit": ' + "9" * 5000 + "}}",
     r"{path} is not a tokens file that can be read: Exceeds the limit \(4300 digits\) for integer string "
     r"conversion: .*"),
    ('{"tok_a": {"metadata": ' + "[" * 100_000 + "]" * 100_000 + "}}",
     r"{path} is not a tokens file that can be read: maximum recursion depth exceeded.*"),
]


@pytest.mark.parametrize("text, message", DAMAGED_FILES)
def test_a_damaged_tokens_file_refuses_the_start_and_korvel_token(tmp_path, text, message):
    path = tmp_path / "tokens.json"
    path.write_text(text)
    os.chmod(path, 0o600)
    expected = message.format(path=re.escape(str(path)))
    done = run_command(server_env(tmp_path / "memories.json", KORVEL_TOKENS_FILE=str(path)), "--port", "9")
    assert done.returncode == 1 and re.fullmatch(f"korvel-mcp: {expected}\n", done.stderr), done.stderr
    listed = subprocess.run([*TOKEN_COMMAND, "list", "--file", str(path)], capture_output=True, text=True,
                            timeout=60, env=server_env(tmp_path / "memories.json"))
    assert (listed.returncode, listed.stdout) == (1, "")
    assert re.fullmatch(f"korvel-token: {expected}\n", listed.stderr), listed.stderr


def test_a_key_that_is_no_fernet_key_is_named_by_its_variable(tmp_path):
    path = tmp_path / "tokens.json"
    TokenKeeper(str(path)).create_token("agent")
    done = run_command(server_env(tmp_path / "memories.json", KORVEL_TOKENS_FILE=str(path),
                                  KORVEL_TOKENS_ENCRYPTION_KEY="not-a-key-secret"), "--port", "9")
    assert done.returncode == 1 and done.stderr == (
        "korvel-mcp: KORVEL_TOKENS_ENCRYPTION_KEY holds no usable key: Fernet key must be 32 url-safe "
        "base64-encoded bytes.\n")


# (a change to one token's stored form, the reason it is refused for)
UNSOUND_TOKENS = [
    ({"permissions": "admin"}, "permissions must be a list of permission names, not a string"),
    ({"permissions": ["read", None]}, "permissions must be a list of permission names, and one is not a string"),
    ({"is_active": "yes"}, "is_active must be true or false, not a string"),
    ({"is_active": 1}, "is_active must be true or false, not a number"),
    ({"rate_limit": -5}, "rate_limit must be 0 (no limit) or more, not -5"),
    ({"rate_limit": "60"}, "rate_limit must be a whole number of requests per minute (0: no limit), not a string"),
    ({"rate_limit": 2.5}, "rate_limit must be a whole number of requests per minute (0: no limit), not a number"),
    ({"rate_limit": True}, "rate_limit must be a whole number of requests per minute (0: no limit), not true"),
    ({"expires_at": "next week"}, "expires_at must be null or a date and time (ISO 8601, without offset)"),
    ({"expires_at": "2999-01-01T00:00:00+02:00"},
     "expires_at must be null or a date and time (ISO 8601, without offset)"),
    ({"expires_at": 4102444800}, "expires_at must be null or a date and time (ISO 8601, without offset)"),
    ({"metadata": []}, "metadata must be an object, not a list"),
    ({"name": None}, "name must be a string, not null"),
    ({"last_used": False}, "last_used must be null or a string, not false"),
    ({"hashed_key": "0" * 63}, "hashed_key must be a SHA-256 digest (64 lower-case hexadecimal digits)"),
    ({"hashed_key": None}, "hashed_key must be a SHA-256 digest (64 lower-case hexadecimal digits)"),
    ({"permissions": ["read", "dmi"]},
     "permissions must be a list of permission names (read, write, admin), and 'dmi' is none"),
    ({"permissions": ["Admin"]},
     "permissions must be a list of permission names (read, write, admin), and 'Admin' is none"),
    ({"permissions": "read,write,admin"}, "permissions must be a list of permission names, not a string"),
    ({"name": 7}, "name must be a string, not a number"),
    ({"token_id": 7}, "token_id must be a string, not a number"),
    ({"premissions": ["read"]}, "'premissions' is no field of a token"),
    ({"created_at": ...}, "it has no created_at"),
]
# Those the keeper cannot build a record of: it reads no token of the file.
UNREADABLE_BY_THE_KEEPER = ("'premissions' is no field of a token", "it has no created_at")


# The keeper's own layout is read by a faster path than any other.
@pytest.mark.parametrize("indent", [2, None], ids=["as the keeper writes it", "on one line"])
@pytest.mark.parametrize("change, reason", UNSOUND_TOKENS)
def test_a_token_of_the_wrong_shape_is_refused_and_the_others_serve(tokens, caplog, capsys, change, reason, indent):
    path, keeper = tokens
    sound_key, _ = keeper.create_token("sound", permissions=["read"])
    edited_key, edited = keeper.create_token("edited", permissions=["admin"])
    os.chmod(path, 0o600)
    good = path.read_text()
    table = stored(path)
    table[edited.token_id].update(change)
    table[edited.token_id] = {k: v for k, v in table[edited.token_id].items() if v is not ...}
    replace_file(path, json.dumps(table, indent=indent, ensure_ascii=False))
    auth = KVLAuth(str(path))
    assert auth.authenticate(sound_key) == {"permissions": ["read"], "rate_limit": 0}
    assert auth.authenticate(edited_key) is None
    assert caplog.messages == [f"Tokens file {path}: token '{edited.token_id}' is refused: {reason}"]
    assert edited.hashed_key not in caplog.text
    # The keeper and korvel-token list apply the same rule.
    caplog.clear()
    if reason in UNREADABLE_BY_THE_KEEPER:
        assert TokenKeeper(str(path)).validate_token(edited_key) is None
        assert token_cli.main(["list", "--all", "--file", str(path)]) == 1
    else:
        keeper = TokenKeeper(str(path))
        assert keeper.validate_token(edited_key) is None
        # A key whose digest the edit changed finds no token to refuse.
        assert caplog.messages == [f"Tokens file {path}: token '{edited.token_id}' is refused: {reason}"][
            :"hashed_key" not in change]
        assert keeper.validate_token(sound_key).name == "sound"
        caplog.clear()
        assert token_cli.main(["list", "--all", "--file", str(path)]) == 0
        assert caplog.messages == [f"Tokens file {path}: token '{edited.token_id}' is refused: {reason}"]
        assert re.search(rf"^{edited.token_id} .* refused ", capsys.readouterr().out, re.M)
    # Mended, the token serves from the next request on.
    replace_file(path, good)
    assert auth.authenticate(edited_key) == {"permissions": ["admin"], "rate_limit": 0}
    assert TokenKeeper(str(path)).validate_token(edited_key).permissions == ["admin"]


@pytest.mark.parametrize("indent", [2, None], ids=["as the keeper writes it", "on one line"])
@pytest.mark.parametrize("field", ["token_id", "hashed_key"])
def test_a_token_filed_under_another_id_or_sharing_a_digest_is_refused(tokens, caplog, field, indent):
    """Either edit makes the commands act on another token than the one a
    key opens: a revocation by the id listed would not stop the key."""
    path, keeper = tokens
    sound_key, sound = keeper.create_token("sound")
    edited_key, edited = keeper.create_token("edited")
    other_key, other = keeper.create_token("other", permissions=["read"])
    os.chmod(path, 0o600)
    good = path.read_text()
    table = stored(path)
    table[edited.token_id][field] = table[sound.token_id][field]
    replace_file(path, json.dumps(table, indent=indent))
    auth = KVLAuth(str(path))
    assert auth.authenticate(other_key) == {"permissions": ["read"], "rate_limit": 0}
    if field == "token_id":
        assert auth.authenticate(sound_key) and auth.authenticate(edited_key) is None
        assert caplog.messages == [f"Tokens file {path}: token '{edited.token_id}' is refused: its token_id "
                                   f"'{sound.token_id}' is not the id it is filed under"]
    else:
        assert auth.authenticate(sound_key) is None and auth.authenticate(edited_key) is None
        assert caplog.messages == [
            f"Tokens file {path}: token '{mine}' is refused: its hashed_key is that of token '{theirs}' too, so "
            f"its key would open either" for mine, theirs in ((sound.token_id, edited.token_id),
                                                               (edited.token_id, sound.token_id))]
        assert sound.hashed_key not in caplog.text
    # The keeper refuses the same tokens, in the same words.
    refusals = caplog.messages
    caplog.clear()
    keeper = TokenKeeper(str(path))
    assert [keeper.validate_token(key) is None for key in (sound_key, edited_key)] == [field == "hashed_key", True]
    assert caplog.messages and set(caplog.messages) <= set(refusals)
    replace_file(path, good)
    assert auth.authenticate(sound_key) and auth.authenticate(edited_key)


def test_a_token_without_its_optional_fields_is_read_with_the_defaults_and_listed_so(tokens, capsys):
    path, keeper = tokens
    key, record = keeper.create_token("bare", permissions=["read"], rate_limit=3, metadata={"team": "a"})
    table = stored(path)
    table[record.token_id] = {k: table[record.token_id][k] for k in ("token_id", "name", "hashed_key", "created_at")}
    replace_file(path, json.dumps(table, indent=2))
    assert token_cli.main(["list", "--file", str(path)]) == 0
    out, err = capsys.readouterr()
    assert re.search(rf"^{record.token_id}\s+bare\s+read,write \(default\)\s+never\s+yes\s+never$", out, re.M)
    assert err == (f"korvel-token: token '{record.token_id}' is read with defaults for the fields the file does not "
                   "hold: expires_at null (never expires); last_used null; permissions read,write; rate_limit 0 "
                   "(no limit); is_active true; metadata {}\n")
    assert KVLAuth(str(path)).authenticate(key) == {"permissions": ["read", "write"], "rate_limit": 0}
    read = TokenKeeper(str(path)).validate_token(key)
    assert (read.permissions, read.rate_limit, read.is_active, read.metadata) == (["read", "write"], 0, True, {})
    # Written back whole at the validation: the defaults are now the file's own.
    assert read.defaulted_fields == ("expires_at", "permissions", "rate_limit", "is_active", "metadata")
    assert TokenKeeper(str(path)).get_token(record.token_id).defaulted_fields == ()


def entries_text(entries, indent):
    """A tokens file's text holding the (id, fields) entries as given, repeats and all."""
    def members(pairs, level):
        if indent is None:
            return "{" + ", ".join(f"{json.dumps(k)}: {v}" for k, v in pairs) + "}"
        pad = " " * indent * level
        return "{\n" + ",\n".join(f"{pad}{json.dumps(k)}: {v}" for k, v in pairs) + "\n" + pad[:-indent] + "}"
    return members([(token_id, members([(k, json.dumps(v)) for k, v in fields], 2)) for token_id, fields in entries],
                   1)


# An id or a field written twice: a JSON reader keeps the last, but which the
# author meant is unknown, so neither serves.
@pytest.mark.parametrize("indent", [2, None], ids=["as the keeper writes it", "on one line"])
@pytest.mark.parametrize("repeat, reason", [
    (lambda fields: [("edited", fields), ("edited", [*fields, ("is_active", False)])],
     "its id is written more than once in the file, so which entry holds is unknown"),
    (lambda fields: [("edited", [*fields, ("is_active", False)]), ("edited", fields)],
     "its id is written more than once in the file, so which entry holds is unknown"),
    (lambda fields: [("edited", [*fields, ("is_active", False), ("is_active", True)])],
     "its field 'is_active' is written more than once, so which value holds is unknown"),
    (lambda fields: [("edited", [*fields, ("permissions", ["admin"])])],
     "its field 'permissions' is written more than once, so which value holds is unknown"),
], ids=["revoked last", "revoked first", "a field twice", "permissions twice"])
def test_a_token_written_twice_is_refused_and_the_others_serve(tokens, caplog, repeat, reason, indent):
    path, keeper = tokens
    sound_key, sound = keeper.create_token("sound", permissions=["read"])
    edited_key, edited = keeper.create_token("edited", permissions=["read"])
    table = stored(path)
    fields = list(table[edited.token_id].items())
    entries = [(sound.token_id, list(table[sound.token_id].items()))]
    entries += [(edited.token_id, entry) for _, entry in repeat(fields)]
    replace_file(path, entries_text(entries, indent))
    auth = KVLAuth(str(path))
    assert auth.authenticate(sound_key) == {"permissions": ["read"], "rate_limit": 0}
    assert auth.authenticate(edited_key) is None
    assert caplog.messages == [f"Tokens file {path}: token '{edited.token_id}' is refused: {reason}"]
    listed = subprocess.run([*TOKEN_COMMAND, "list", "--all", "--file", str(path)], capture_output=True, text=True,
                            timeout=60, env=server_env(path.with_name("memories.json")))
    assert listed.returncode == 0 and f"korvel-token: Tokens file {path}: token '{edited.token_id}' is refused: " \
                                      f"{reason}" in listed.stderr
    assert re.search(rf"^{edited.token_id} .* refused ", listed.stdout, re.M)
    caplog.clear()
    keeper = TokenKeeper(str(path))
    assert keeper.validate_token(edited_key) is None and keeper.validate_token(sound_key)
    assert caplog.messages == [f"Tokens file {path}: token '{edited.token_id}' is refused: {reason}"]


def sealed_with_another_key(path, text):
    from korvel.utils.encryption import FileEncryptor
    replace_file(path, "")
    path.write_bytes(FileEncryptor(key=FileEncryptor.generate_key()).encrypt_text(text))


OTHERS_MAY_WRITE = ("it is writable by group or others, and anyone who can write it can grant themselves a key: "
                    "restrict it with chmod 600")


# What makes a whole file unusable while the server runs: no key of it is
# admitted, one line says why, and the next request after the mend reads it.
@pytest.mark.parametrize("spoil, mend, reason", [
    (lambda path, text: os.chmod(path, 0o666), lambda path, text: os.chmod(path, 0o600), OTHERS_MAY_WRITE),
    (lambda path, text: os.chmod(path, 0o620), lambda path, text: os.chmod(path, 0o400), OTHERS_MAY_WRITE),
    (sealed_with_another_key, replace_file, "it is encrypted, and no key was given to open it"),
], ids=["others may write it", "its group may write it", "encrypted with a key not given"])
def test_a_served_tokens_file_that_turns_unusable_admits_no_key_until_mended(tokens, caplog, spoil, mend, reason):
    path, keeper = tokens
    key, _ = keeper.create_token("agent")
    os.chmod(path, 0o600)
    good = path.read_text()
    auth = KVLAuth(str(path))
    assert auth.authenticate(key)
    spoil(path, good)
    assert [auth.authenticate(key) for _ in range(3)] == [None] * 3
    assert caplog.messages == [f"Tokens file {path} cannot be used ({reason}): no key of it is admitted until it is "
                               "mended"]
    mend(path, good)
    assert auth.authenticate(key)


def test_a_tokens_file_gone_while_served_is_said_once_and_read_again_when_back(tokens, caplog):
    path, keeper = tokens
    key, _ = keeper.create_token("agent")
    os.chmod(path, 0o600)
    auth = KVLAuth(str(path))
    assert auth.authenticate(key)
    os.rename(path, path.with_name("aside.json"))
    assert [auth.authenticate(key) for _ in range(3)] == [None] * 3
    assert caplog.messages == [f"Tokens file {path} is gone: no key is admitted until it is back"]
    os.rename(path.with_name("aside.json"), path)
    assert auth.authenticate(key)

def test_a_running_server_admits_no_key_of_a_damaged_file_until_it_is_mended(tmp_path):
    path = tmp_path / "tokens.json"
    keeper = TokenKeeper(str(path))
    key, _ = keeper.create_token("agent")
    wrong_key, wrong = keeper.create_token("wrong")
    table = stored(path)
    table[wrong.token_id]["permissions"] = "admin"
    replace_file(path, json.dumps(table, indent=2, ensure_ascii=False))
    good = path.read_text()

    def status(token):
        return httpx.get(f"{server.url}/version", headers={"authorization": f"Bearer {token}"}).status_code

    server = HttpServer(tmp_path, KORVEL_TOKENS_FILE=str(path))
    try:
        assert (status(key), status(wrong_key)) == (200, 401)
        replace_file(path, good[:-20])
        assert [status(key) for _ in range(3)] == [401] * 3
        replace_file(path, good)
        assert status(key) == 200
    finally:
        log = server.stop()
    assert f"Tokens file {path}: token '{wrong.token_id}' is refused: permissions must be a list of permission " \
           f"names, not a string" in log
    # One line for the damage, however many requests found it.
    assert log.count(f"Tokens file {path} cannot be used (") == 1
    assert key not in log and wrong_key not in log and table[wrong.token_id]["hashed_key"] not in log
