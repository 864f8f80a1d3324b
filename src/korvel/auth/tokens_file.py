"""The tokens file opened with the key in KORVEL_TOKENS_ENCRYPTION_KEY, for
korvel-token and for the HTTP server alike: a file that cannot be read as a
tokens file under that key is refused with one line naming the file and,
where the key is the cause, the variable."""

import os
import stat

from korvel.utils.encryption import MAGIC_HEADER, InvalidToken

KEY_VARIABLE = "KORVEL_TOKENS_ENCRYPTION_KEY"


class TokensFileError(ValueError):
    """A tokens file that cannot be used as it is; the text says why."""


def open_tokens_file(opener, path):
    """opener(path, key) with the key from the environment (unset or empty
    means a plain file), or TokensFileError."""
    key = os.environ.get(KEY_VARIABLE) or None
    # Without the key an encrypted file would load as an empty table; say so
    # instead of working on nothing.
    if key is None and _is_encrypted(path):
        raise TokensFileError(f"{path} is encrypted: set {KEY_VARIABLE} to its key")
    try:
        return opener(path, key)
    except InvalidToken as error:
        raise TokensFileError(f"{path} does not decrypt with the key in {KEY_VARIABLE}") from error
    except UnicodeDecodeError as error:
        raise TokensFileError(f"{path} is not UTF-8 text: {error}") from error
    except AttributeError as error:
        raise TokensFileError(f"{path} is not a tokens file: its JSON value is not an object") from error


def _is_encrypted(path):
    """Whether the file starts with the envelope's header (False when there is
    no file). It is opened without blocking and read only when it is a
    regular file: a FIFO in its place would hold a plain read forever."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    except OSError as error:
        raise TokensFileError(f"cannot read {path}: {error.strerror}") from error
    with open(fd, "rb") as handle:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise TokensFileError(f"cannot read {path}: not a regular file")
        try:
            return handle.read(len(MAGIC_HEADER)) == MAGIC_HEADER
        except OSError as error:
            raise TokensFileError(f"cannot read {path}: {error.strerror}") from error
