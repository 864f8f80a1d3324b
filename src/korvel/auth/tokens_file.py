"""The tokens file opened with the key in KORVEL_TOKENS_ENCRYPTION_KEY, for
korvel-token and for the HTTP server alike: a file that cannot be read as a
tokens file under that key is refused with one line naming the file and,
where the key is the cause, the variable."""

import json
import os
import stat

from korvel.utils.encryption import MAGIC_HEADER, FileEncryptor, InvalidToken
from korvel.utils.text import validate_file_path

KEY_VARIABLE = "KORVEL_TOKENS_ENCRYPTION_KEY"


class TokensFileError(ValueError):
    """A tokens file that cannot be used as it is; the text says why."""


def open_tokens_file(opener, path):
    """opener(path, key) with the key from the environment (unset or empty
    means a plain file), or TokensFileError."""
    key = os.environ.get(KEY_VARIABLE) or None
    if key is not None:
        try:
            FileEncryptor(key=key)
        except ValueError as error:
            # The cipher's text does not say which key it refuses; the key itself is never shown.
            raise TokensFileError(f"{KEY_VARIABLE} holds no usable key: {error}") from None
    # Refused with its own words before the file is looked at.
    validate_file_path(path)
    # Looked at first with or without a key: a file that cannot be read is
    # refused here in one line. Without the key an encrypted file would load
    # as an empty table; say so instead of working on nothing.
    encrypted = _is_encrypted(path)
    if key is None and encrypted:
        raise TokensFileError(f"{path} is encrypted: set {KEY_VARIABLE} to its key")
    try:
        return opener(path, key)
    except InvalidToken as error:
        raise TokensFileError(f"{path} does not decrypt with the key in {KEY_VARIABLE}") from error
    except UnicodeDecodeError as error:
        raise TokensFileError(f"{path} is not UTF-8 text: {error}") from error
    except AttributeError as error:
        raise TokensFileError(f"{path} is not a tokens file: its JSON value is not an object") from error
    # What only a reader that admits keys by the file raises: a keeper
    # passes these over with a warning and works on an empty table.
    except json.JSONDecodeError as error:
        if not error.doc.strip():
            raise TokensFileError(f"{path} is empty, not a tokens file") from error
        raise TokensFileError(f"{path} is not a tokens file: it is not valid JSON ({error})") from error
    except OSError as error:
        if error.errno is None:  # the reader's own refusal (rights others may write), not the system's
            raise TokensFileError(f"{path} cannot be used: {error}") from error
        raise TokensFileError(f"cannot read {path}: {error.strerror or error}") from error
    except TypeError as error:
        raise TokensFileError(f"{path} is not a tokens file: {error}") from error
    except (ValueError, RecursionError) as error:
        raise TokensFileError(f"{path} is not a tokens file that can be read: {error}") from error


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
    try:
        # Told before any read: a folder opens too, and reading it fails
        # naming the descriptor instead of the file.
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise TokensFileError(f"cannot read {path}: not a regular file")
        with open(fd, "rb", closefd=False) as handle:
            return handle.read(len(MAGIC_HEADER)) == MAGIC_HEADER
    except OSError as error:
        raise TokensFileError(f"cannot read {path}: {error.strerror}") from error
    finally:
        os.close(fd)
