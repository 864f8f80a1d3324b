"""korvel-token end to end, each command a real process."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

from korvel.auth.tokenkeeper import TokenFileReader, TokenKeeper
from korvel.utils.encryption import FileEncryptor

SCRIPT = pathlib.Path(sys.executable).with_name("korvel-token")
COMMAND = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "korvel.auth.token_cli"]
KEY_FORM = re.compile(r"kvl_[A-Za-z0-9_-]{43}")


@pytest.fixture
def env(tmp_path):
    env = dict(os.environ)
    env.pop("KORVEL_TOKENS_ENCRYPTION_KEY", None)
    env["KORVEL_TOKENS_FILE"] = str(tmp_path / "team_tokens.json")
    if env.get("PYTHONPATH"):  # commands also run from other folders
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, env["PYTHONPATH"].split(os.pathsep)))
    return env


def korvel_token(env, *args, cwd=None):
    return subprocess.run([*COMMAND, *args], env=env, cwd=cwd, capture_output=True, text=True, timeout=60)


def created(env, *args):
    result = korvel_token(env, "create", *args)
    assert result.returncode == 0, result.stderr
    key = result.stdout.strip()
    assert KEY_FORM.fullmatch(key)
    return key


def test_create_list_revoke_across_processes(env):
    path = env["KORVEL_TOKENS_FILE"]
    key = created(env, "ci bot", "--permissions", "read, admin", "--expires-days", "7", "--rate-limit", "30")
    keeper = TokenKeeper(path)
    record = keeper.validate_token(key)
    assert record.name == "ci bot" and record.permissions == ["read", "admin"] and record.rate_limit == 30
    assert record.expires_at is not None

    listing = korvel_token(env, "list")
    assert listing.returncode == 0
    assert record.token_id in listing.stdout and "ci bot" in listing.stdout and "read,admin" in listing.stdout
    assert key not in listing.stdout + listing.stderr and record.hashed_key not in listing.stdout + listing.stderr

    assert korvel_token(env, "revoke", record.token_id).returncode == 0
    assert keeper.validate_token(key) is None
    assert record.token_id not in korvel_token(env, "list").stdout
    assert record.token_id in korvel_token(env, "list", "--all").stdout


def test_regenerate_update_delete(env):
    path = env["KORVEL_TOKENS_FILE"]
    old_key = created(env, "agent")
    token_id = next(iter(TokenKeeper(path).tokens))
    result = korvel_token(env, "regenerate", token_id)
    new_key = result.stdout.strip()
    assert result.returncode == 0 and KEY_FORM.fullmatch(new_key) and new_key != old_key
    keeper = TokenKeeper(path)
    assert keeper.validate_token(old_key) is None and keeper.validate_token(new_key).token_id == token_id

    assert korvel_token(env, "update", token_id, "--name", "renamed", "--permissions", "read",
                        "--rate-limit", "5").returncode == 0
    record = keeper.get_token(token_id)
    assert (record.name, record.permissions, record.rate_limit) == ("renamed", ["read"], 5)
    assert korvel_token(env, "delete", token_id).returncode == 0
    assert keeper.get_token(token_id) is None


@pytest.mark.parametrize("command", ["revoke", "delete", "regenerate", "update"])
def test_an_unknown_id_exits_with_1(env, command):
    result = korvel_token(env, command, "tok_0000000000000000")
    assert result.returncode == 1 and result.stdout == ""
    assert "tok_0000000000000000" in result.stderr


@pytest.mark.parametrize("command, given", [
    ("revoke", "key"), ("delete", "key"), ("update", "key"), ("regenerate", "key"),
    ("revoke", "static-server-token-1234"), ("delete", "TOK_ABCDEF0123456789"), ("revoke", " key "),
])
def test_a_key_given_for_an_id_is_never_repeated(env, command, given):
    key = created(env, "agent")
    given = given.replace("key", key)
    result = korvel_token(env, command, given)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr == ("korvel-token: no token with the id given (ids look like tok_ and 16 hexadecimal "
                             "digits; `korvel-token list` shows them)\n")


@pytest.mark.parametrize("args", [[], ["create"], ["create", "x", "--expires-days", "0.5"], ["frobnicate"],
                                  ["list", "--bogus"]])
def test_usage_errors_exit_with_2(env, args):
    assert korvel_token(env, *args).returncode == 2


def test_file_option_environment_and_default(env, tmp_path):
    elsewhere = str(tmp_path / "other.json")
    created(env, "a", "--file", elsewhere)
    created(env, "--file", elsewhere, "b")
    assert sorted(t.name for t in TokenKeeper(elsewhere).tokens.values()) == ["a", "b"]
    assert not os.path.exists(env["KORVEL_TOKENS_FILE"])
    del env["KORVEL_TOKENS_FILE"]
    work = tmp_path / "work"
    work.mkdir()
    assert korvel_token(env, "create", "c", cwd=work).returncode == 0
    # An empty setting is an unset one, as for the server.
    assert korvel_token({**env, "KORVEL_TOKENS_FILE": ""}, "create", "d", cwd=work).returncode == 0
    assert sorted(t.name for t in TokenKeeper(str(work / "korvel_tokens.json")).tokens.values()) == ["c", "d"]


def test_encryption_key_setting(env):
    path = env["KORVEL_TOKENS_FILE"]
    secret = FileEncryptor.generate_key()
    key = created({**env, "KORVEL_TOKENS_ENCRYPTION_KEY": secret}, "agent")
    assert FileEncryptor.is_encrypted(open(path, "rb").read())
    assert TokenKeeper(path, secret).validate_token(key) is not None
    before = open(path, "rb").read()
    # Without the key the file is refused, not replaced.
    result = korvel_token(env, "create", "intruder")
    assert result.returncode == 1 and "KORVEL_TOKENS_ENCRYPTION_KEY" in result.stderr
    wrong = korvel_token({**env, "KORVEL_TOKENS_ENCRYPTION_KEY": FileEncryptor.generate_key()}, "list")
    assert wrong.returncode == 1 and "does not decrypt" in wrong.stderr
    assert open(path, "rb").read() == before
    # A key that is no Fernet key is named by its variable, never shown.
    bad = korvel_token({**env, "KORVEL_TOKENS_ENCRYPTION_KEY": "not-a-key-secret"}, "list")
    assert (bad.returncode, bad.stdout) == (1, "")
    assert bad.stderr == ("korvel-token: KORVEL_TOKENS_ENCRYPTION_KEY holds no usable key: Fernet key must be 32 "
                          "url-safe base64-encoded bytes.\n")
    # Set but empty means a plain file.
    assert korvel_token({**env, "KORVEL_TOKENS_ENCRYPTION_KEY": "", "KORVEL_TOKENS_FILE": path + ".plain"},
                        "create", "p").returncode == 0
    assert open(path + ".plain", "rb").read().startswith(b"{")


# (what is made at the tokens path, its name, the commands that fail, the
# one line after "korvel-token: ")
UNUSABLE_FILES = [
    (None, "no/such/dir.json", ["create"], r"\[Errno 2\] No such file or directory .*: '{folder}/no/such'"),
    (lambda p: p.write_text(json.dumps([1, 2])), "array.json", ["create", "list"],
     r"{path} is not a tokens file: its JSON value is not an object"),
    (lambda p: p.write_bytes(b'{"tokens": "\xff"}'), "latin.json", ["create", "list"],
     r"{path} is not UTF-8 text: 'utf-8' codec can't decode byte 0xff .*"),
    (lambda p: p.parent.write_text("a file, not a folder"), "file/x.json", ["create", "list"],
     r"cannot read {path}: Not a directory"),
]


@pytest.mark.parametrize("make, name, commands, message", UNUSABLE_FILES)
def test_an_unusable_tokens_file_is_one_line_naming_it(env, tmp_path, make, name, commands, message):
    path = tmp_path / name
    if make:
        make(path)
    for command in commands:
        args = [command, "x"] if command == "create" else [command]
        result = korvel_token(env, *args, "--file", str(path))
        assert result.returncode == 1 and result.stdout == ""
        [line] = result.stderr.splitlines()
        assert re.fullmatch("korvel-token: " + message.format(path=re.escape(str(path)),
                                                               folder=re.escape(str(tmp_path))), line), line


@pytest.mark.parametrize("make", [os.mkdir, os.mkfifo], ids=["folder", "FIFO"])
@pytest.mark.parametrize("key", [None, FileEncryptor.generate_key()], ids=["plain", "encrypted"])
@pytest.mark.parametrize("command", [["list"], ["create", "x"]])
def test_a_tokens_file_that_is_no_regular_file_is_refused_in_one_line(env, tmp_path, make, key, command):
    # A FIFO is refused at once, not read until a writer comes; a folder is
    # named, not its descriptor; with a key or without.
    path = tmp_path / "tokens.json"
    make(path)
    if key:
        env["KORVEL_TOKENS_ENCRYPTION_KEY"] = key
    result = korvel_token(env, *command, "--file", str(path))
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"korvel-token: cannot read {path}: not a regular file\n"
    assert os.listdir(tmp_path) == ["tokens.json"]


@pytest.mark.parametrize("args, message", [
    (["create", "x", "--expires-days", "-1"], "--expires-days: must be 0 or more, not -1"),
    (["create", "x", "--expires-days", "3000000"], "--expires-days: 3000000 days from now is past the last date"),
    (["create", "x", "--expires-days", "1" + "0" * 30], "days from now is past the last date, 9999-12-31"),
    (["create", "x", "--rate-limit", "-5"], "--rate-limit: must be 0 or more, not -5"),
    (["create", "x", "--permissions", "read,root,fly"], "unknown permission 'root', 'fly' (known: read, write, admin)"),
    (["update", "tok_0000000000000000", "--rate-limit", "-1"], "--rate-limit: must be 0 or more"),
    (["update", "tok_0000000000000000", "--permissions", "Read"], "unknown permission 'Read'"),
])
def test_bad_values_are_refused_with_their_reason(env, args, message):
    result = korvel_token(env, *args)
    assert result.returncode == 2 and message in result.stderr
    assert not os.path.exists(env["KORVEL_TOKENS_FILE"])


def test_list_tells_expired_keys_apart(env):
    path = env["KORVEL_TOKENS_FILE"]
    created(env, "forever", "--expires-days", "0")
    created(env, "stale", "--expires-days", "3")
    keeper = TokenKeeper(path)
    stale = next(t for t in keeper.tokens.values() if t.name == "stale")
    assert next(t for t in keeper.tokens.values() if t.name == "forever").expires_at is None
    stale.expires_at = "2000-01-01T00:00:00"
    keeper._save_tokens()
    rows = {line.split()[1]: line.split() for line in korvel_token(env, "list").stdout.splitlines()[1:]}
    assert rows["forever"][3:5] == ["never", "yes"] and rows["stale"][4] == "expired"


def test_a_token_the_server_would_refuse_is_named_until_it_is_mended(env):
    path = env["KORVEL_TOKENS_FILE"]
    created(env, "sound")
    key = created(env, "edited")
    table = json.load(open(path))
    token_id = next(i for i, t in table.items() if t["name"] == "edited")
    table[token_id]["permissions"] = "admin"
    with open(path, "w") as f:
        json.dump(table, f)
    listed = korvel_token(env, "list")
    assert listed.returncode == 0 and re.search(rf"{token_id}\s+edited\s+'admin'\s", listed.stdout)
    assert listed.stderr == (f"korvel-token: Tokens file {path}: token '{token_id}' is refused: permissions must be "
                             "a list of permission names, not a string\n")
    assert korvel_token(env, "update", token_id, "--permissions", "admin").returncode == 0
    listed = korvel_token(env, "list")
    assert listed.stderr == "" and re.search(rf"{token_id}\s+edited\s+admin\s", listed.stdout)
    assert TokenKeeper(path).validate_token(key).permissions == ["admin"]



# (a hand edit of one token's stored form, its row as listed after the id)
HAND_EDITS = [
    ({"expires_at": "2999-01-01T00:00:00+02:00"}, r"edited\s+read\s+2999-01-01T00:00:00\+02:00\s+refused"),
    ({"expires_at": 4102444800}, r"edited\s+read\s+4102444800\s+refused"),
    ({"name": "two\nlines\x1b[31m"}, r"two\\nlines\\x1b\[31m\s+read\s+never\s+yes"),
    ({"name": "lone \ud800 half"}, r"lone \\ud800 half\s+read\s+never\s+yes"),
]


@pytest.mark.parametrize("edit, row", HAND_EDITS)
def test_list_shows_each_hand_edited_token_on_one_line_with_its_state(env, edit, row):
    path = env["KORVEL_TOKENS_FILE"]
    created(env, "sound", "--permissions", "read")
    created(env, "edited", "--permissions", "read")
    table = json.load(open(path))
    token_id = next(i for i, t in table.items() if t["name"] == "edited")
    table[token_id].update(edit)
    with open(path, "w") as f:
        json.dump(table, f)
    listed = korvel_token(env, "list")
    assert listed.returncode == 0, listed.stderr
    lines = listed.stdout.splitlines()
    assert len(lines) == 3 and re.fullmatch(rf"{token_id}\s+{row}\s+never", lines[2]), listed.stdout
    assert re.fullmatch(r"tok_\w+\s+sound\s+read\s+never\s+yes\s+never", lines[1]), listed.stdout


def test_a_token_the_keeper_cannot_read_leaves_the_file_as_it_is(env):
    """A field the keeper does not know would have it set the whole file
    aside at its next write, and the server would lose every token."""
    path = env["KORVEL_TOKENS_FILE"]
    key = created(env, "sound")
    created(env, "edited")
    table = json.load(open(path))
    token_id = next(i for i, t in table.items() if t["name"] == "edited")
    table[token_id]["owner"] = "ops"
    with open(path, "w") as f:
        json.dump(table, f)
    before = open(path).read()
    for command in (["create", "third"], ["list"], ["revoke", token_id]):
        done = korvel_token(env, *command)
        assert (done.returncode, done.stdout) == (1, ""), done
        # The token and its field, then what is done: no note of the keeper's own.
        assert done.stderr == (f"korvel-token: Tokens file {path}: token '{token_id}' is refused: 'owner' is no "
                               f"field of a token\nkorvel-token: {path} cannot be read whole by korvel-token, so it "
                               "is left as it is: mend the token named above by hand (the server still serves the "
                               "others)\n")
    assert open(path).read() == before and sorted(os.listdir(os.path.dirname(path))) == [
        "team_tokens.json", "team_tokens.json.lock"]
    assert TokenFileReader(path).find_valid(key) is not None
