"""KVLAuth: the HTTP transport's authenticator for keys issued with
korvel-token. It reads the tokens file with the keeper's own rules (the key
prefix, the SHA-256 digest, the active flag, the expiry), sees revocations
and expiries as soon as the file changes, and never writes the file: a server
saving it on every request would overwrite revocations made meanwhile."""

import os
import stat

from korvel.auth.tokenkeeper import TokenFileReader
from korvel.auth.tokens_file import TokensFileError, open_tokens_file


class KVLAuth:
    """authenticate(key): the accepted key's permissions and rate limit, or None."""

    def __init__(self, path):
        if type(path) is not str:
            raise TypeError(f"Argument 'path' has incorrect type (expected str, got {type(path).__name__})")
        mode = os.stat(path).st_mode
        # Told before the rights: a device or a folder others may write (/dev/zero behind a link, /tmp) holds
        # no tokens, and changing its rights is no mend.
        if not stat.S_ISREG(mode):
            raise TokensFileError(f"cannot read {path}: not a regular file")
        if mode & (stat.S_IWGRP | stat.S_IWOTH):
            raise PermissionError(f"tokens file {path!r} is writable by group or others; anyone who can write it "
                                  f"can grant themselves a key. Restrict it with: chmod 600 {path}")
        # The key setting is shared with korvel-token, and so are the refusals.
        self._reader = open_tokens_file(TokenFileReader, path)

    def authenticate(self, token):
        record = self._reader.find_valid(token)
        if record is None:
            return None
        return {"permissions": list(record.permissions), "rate_limit": record.rate_limit}

    def refusal(self, token):
        """(token id, "revoked" or "expired") for a key of a token that admits
        it no more; None for a key no token holds."""
        return self._reader.refusal(token)
