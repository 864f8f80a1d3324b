"""Plain-Python token keeper: the baseline of bench_tokenkeeper.

The same rules as korvel.auth.tokenkeeper (records, keys, validation, the
tokens file) with the same safeguards: a change check and an advisory lock
file around every change, a reload that keeps request windows, writes through
a temporary file (mode 0600, fsync, rename), failed writes undone and raised,
unreadable files moved aside, request instants older than 60 s dropped.
"""

import base64
import copy
import dataclasses
import fcntl
import hashlib
import json
import logging
import os
import secrets
import tempfile
import time
from datetime import datetime, timedelta

from korvel.utils.encryption import FileEncryptor

logger = logging.getLogger("korvel.auth.tokenkeeper.reference")
WINDOW = 60.0


@dataclasses.dataclass
class Token:
    token_id: str
    name: str
    hashed_key: str
    created_at: str
    expires_at: str | None = None
    last_used: str | None = None
    permissions: list = dataclasses.field(default_factory=lambda: ["read", "write"])
    rate_limit: int = 0
    is_active: bool = True
    metadata: dict = dataclasses.field(default_factory=dict)
    _request_timestamps: list = dataclasses.field(default_factory=list, repr=False)

    __hash__ = None

    def is_expired(self):
        return self.expires_at is not None and datetime.now() > datetime.fromisoformat(self.expires_at)

    def has_permission(self, permission):
        return permission in self.permissions or "admin" in self.permissions

    def is_rate_limited(self):
        if self.rate_limit <= 0:
            return False
        now = time.monotonic()
        self._request_timestamps = [t for t in self._request_timestamps if now - t < WINDOW]
        return len(self._request_timestamps) >= self.rate_limit

    def record_request(self):
        now = time.monotonic()
        self._request_timestamps = [t for t in self._request_timestamps if now - t < WINDOW]
        self._request_timestamps.append(now)

    def to_dict(self):
        return {f.name: copy.deepcopy(getattr(self, f.name)) for f in dataclasses.fields(self)
                if f.name != "_request_timestamps"}

    @classmethod
    def from_dict(cls, data):
        return cls(**{k: v for k, v in data.items() if k != "_request_timestamps"})


def _stamp(path):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


class TokenKeeper:
    TOKEN_PREFIX = "kvl_"

    def __init__(self, tokens_file="korvel_tokens.json", encryption_key=None):
        self.tokens_file = os.path.realpath(tokens_file)
        self.tokens = {}
        self._encryptor = FileEncryptor(key=encryption_key) if encryption_key else None
        self._lock_fd = None
        self._seen = None
        self._unreadable = False
        self.tokens = self._read()

    # The file.

    def _read(self):
        stamp = _stamp(self.tokens_file)
        self._seen, self._unreadable = stamp, False
        if stamp is None:
            return {}
        try:
            with open(self.tokens_file, "rb") as f:
                raw = f.read()
            if self._encryptor and FileEncryptor.is_encrypted(raw):
                text = self._encryptor.decrypt_text(raw)
            else:
                text = raw.decode("utf-8")
            return {k: Token.from_dict(v) for k, v in json.loads(text).items()}
        except (json.JSONDecodeError, OSError, KeyError, TypeError) as error:
            logger.warning("Error loading tokens: %s", error)
            self._unreadable = True
            return {}

    def _refresh(self):
        if _stamp(self.tokens_file) == self._seen:
            return
        old = self.tokens
        self.tokens = self._read()
        for token_id, token in self.tokens.items():
            if token_id in old:
                token._request_timestamps = old[token_id]._request_timestamps

    def _write(self, table):
        text = json.dumps({k: t.to_dict() for k, t in table.items()}, indent=2, ensure_ascii=False)
        data = self._encryptor.encrypt_text(text) if self._encryptor else text.encode("utf-8")
        if self._unreadable and _stamp(self.tokens_file) == self._seen:
            os.rename(self.tokens_file, self.tokens_file + time.strftime(".unreadable-%Y%m%dT%H%M%SZ", time.gmtime()))
        self._unreadable = False
        folder = os.path.dirname(self.tokens_file)
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tokens-")
        try:
            with os.fdopen(fd, "wb") as f:
                os.fchmod(f.fileno(), 0o600)
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.rename(tmp, self.tokens_file)
        except BaseException:
            os.unlink(tmp)
            raise
        self._seen = _stamp(self.tokens_file)

    def _lock(self):
        if self._lock_fd is None:
            self._lock_fd = os.open(self.tokens_file + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(self._lock_fd, fcntl.LOCK_EX)

    def _unlock(self):
        fcntl.flock(self._lock_fd, fcntl.LOCK_UN)

    # Keys.

    def _hash_key(self, api_key):
        return hashlib.sha256(api_key.encode("utf-8")).hexdigest()

    def _generate_key(self):
        return self.TOKEN_PREFIX + base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()

    def _generate_token_id(self):
        return "tok_" + secrets.token_hex(8)

    # Operations.

    def create_token(self, name, permissions=None, expires_days=None, rate_limit=0, metadata=None):
        days = None if expires_days is None else int(expires_days)
        if days == 0 and expires_days:
            raise ValueError("expires_days must be 0 (never) or at least one whole day")
        json.dumps(metadata)
        expires_at = (datetime.now() + timedelta(days=days)).isoformat() if days else None
        self._lock()
        try:
            self._refresh()
            key, token_id = self._generate_key(), self._generate_token_id()
            token = Token(token_id, name, self._hash_key(key), datetime.now().isoformat(), expires_at,
                          permissions=permissions or ["read", "write"], rate_limit=int(rate_limit),
                          metadata=metadata or {})
            self._write({**self.tokens, token_id: token})
            self.tokens[token_id] = token
            return key, token
        finally:
            self._unlock()

    def validate_token(self, api_key):
        if not api_key or not api_key.startswith(self.TOKEN_PREFIX):
            return None
        digest = self._hash_key(api_key)
        self._lock()
        try:
            self._refresh()
            for token in self.tokens.values():
                if token.hashed_key == digest:
                    break
            else:
                return None
            if not token.is_active or token.is_expired() or token.is_rate_limited():
                return None
            token.record_request()
            token.last_used = datetime.now().isoformat()
            try:
                self._write(self.tokens)
            except Exception as error:
                logger.error("Error saving tokens: %s", error)
            return token
        finally:
            self._unlock()

    def get_token(self, token_id):
        self._refresh()
        return self.tokens.get(token_id)

    def update_token(self, token_id, name=None, permissions=None, rate_limit=None, metadata=None):
        json.dumps(metadata)
        self._lock()
        try:
            self._refresh()
            token = self.tokens.get(token_id)
            if token is None:
                return None
            before = (token.name, token.permissions, token.rate_limit, dict(token.metadata))
            if name is not None:
                token.name = name
            if permissions is not None:
                token.permissions = permissions
            if rate_limit is not None:
                token.rate_limit = int(rate_limit)
            if metadata is not None:
                token.metadata.update(metadata)
            try:
                self._write(self.tokens)
            except BaseException:
                token.name, token.permissions, token.rate_limit = before[:3]
                token.metadata.clear()
                token.metadata.update(before[3])
                raise
            return token
        finally:
            self._unlock()
