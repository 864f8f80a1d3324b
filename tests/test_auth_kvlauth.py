"""The tokens-file authenticator of the HTTP transport, over files written by
the token keeper, alone and behind a real server."""

import os
import re

import httpx
import pytest

from http_server import HttpServer, run_command, server_env
from korvel.auth.auth import KVLAuth
from korvel.auth.tokenkeeper import TokenKeeper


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


@pytest.mark.parametrize("mode", [0o620, 0o602, 0o666])
def test_refuses_a_tokens_file_others_can_write(tokens, mode):
    path, keeper = tokens
    keeper.create_token("agent")
    os.chmod(path, mode)
    with pytest.raises(PermissionError, match=rf"{path}.*chmod 600"):
        KVLAuth(str(path))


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


def test_a_tokens_file_that_is_no_regular_file_refuses_the_start(tmp_path):
    # A plain read of a FIFO would wait for a writer forever.
    path = tmp_path / "tokens.json"
    os.mkfifo(path, 0o600)
    done = run_command(server_env(tmp_path / "memories.json", KORVEL_TOKENS_FILE=str(path)), "--port", "9", timeout=20)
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
