"""What every storage backend shares: the scope and validity predicates and the
method set the repository relies on.

`match_tenant` and `is_valid_at` run once per record in every scan (listings,
counts, search filtering), so both are kept to a few dictionary lookups; time
texts are parsed once and remembered.
"""

import time
from datetime import datetime, timezone
from functools import lru_cache
from typing import Any, Protocol, runtime_checkable

__all__ = ["StorageBackend", "is_valid_at", "match_tenant"]


def match_tenant(record, user_id=None, session_id=None, tenant_id=None):
    """True when `record` lies in the scope given by the values that are not None.

    The tenant and the user are the record's top-level `tenant_id` and
    `user_id`; the session is `source.session_id`, where the system writes it.
    Values compare as given: an empty text is a scope of its own.
    """
    try:
        get = record.get
    except AttributeError:
        raise TypeError(
            f"match_tenant expects a memory record mapping, got {type(record).__name__}"
        ) from None
    if tenant_id is not None and get("tenant_id") != tenant_id:
        return False
    if user_id is not None and get("user_id") != user_id:
        return False
    if session_id is not None:
        source = get("source")
        stored = source.get("session_id") if isinstance(source, dict) else None
        if stored != session_id:
            return False
    return True


_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
_ONE_MICROSECOND = datetime.resolution


def _datetime_micros(moment):
    """Microseconds since the epoch, exact; a naive value is local wall-clock time."""
    if moment.tzinfo is None or moment.utcoffset() is None:
        try:
            whole_seconds = moment.replace(microsecond=0).timestamp()
            return int(whole_seconds) * 1_000_000 + moment.microsecond
        except (ValueError, OverflowError, OSError):
            # Beyond what the platform's local-time conversion covers (the
            # first and last days of the calendar): the zone offset no longer
            # matters there, so read it as UTC.
            moment = moment.replace(tzinfo=timezone.utc)
    return (moment - _EPOCH) // _ONE_MICROSECOND


@lru_cache(maxsize=1 << 16)
def _text_micros(text):
    """The instant an ISO 8601 text names, or None when it names none."""
    try:
        return _datetime_micros(datetime.fromisoformat(text.strip()))
    except ValueError:
        return None


def _bound(value):
    """A stored validity bound as microseconds, or None for an open bound.

    Missing, empty, malformed and non-time values are all open: a bad time in
    one stored record must not break every scan that reads it.
    """
    if type(value) is str:
        return _text_micros(value)
    if isinstance(value, datetime):
        return _datetime_micros(value)
    return None


# A search asks about one instant once per record.
_instant_datetime_micros = lru_cache(maxsize=256)(_datetime_micros)


def _instant_micros(instant):
    if isinstance(instant, datetime):
        return _instant_datetime_micros(instant)
    if isinstance(instant, str):
        micros = _text_micros(instant)
        if micros is None:
            raise ValueError(f"instant must be an ISO 8601 date-time, got {instant!r}")
        return micros
    raise TypeError(
        f"instant must be an ISO 8601 text or a datetime, got {type(instant).__name__}"
    )


def is_valid_at(record, instant=None):
    """True when `record` is valid at `instant`.

    With an instant: `valid_from` (lacking it, `created_at`) <= instant <
    `valid_until`, a missing bound being open. Without one: valid unless
    `valid_until` has passed. Naive times are local wall-clock times; aware
    ones are compared by the moment they name, so both kinds mix safely.
    """
    try:
        get = record.get
    except AttributeError:
        raise TypeError(
            f"is_valid_at expects a memory record mapping, got {type(record).__name__}"
        ) from None
    until = get("valid_until")
    if until is not None:
        until = _bound(until)
    if instant is None:
        return until is None or time.time_ns() // 1000 < until
    at = _instant_micros(instant)
    if until is not None and at >= until:
        return False
    start = get("valid_from") or get("created_at")
    if start is None:
        return True
    start = _bound(start)
    return start is None or start <= at


def _runtime_protocol(cls):
    """runtime_checkable, except that an exception raised while it reads the
    members (a signal handler's, say) reaches the importer as itself:
    runtime_checkable reports any as a TypeError naming the member."""
    try:
        return runtime_checkable(cls)
    except TypeError as exc:
        if exc.__cause__ is None:
            raise
        raise exc.__cause__ from None


@_runtime_protocol
class StorageBackend(Protocol):
    """The method set shared by the file and PostgreSQL backends.

    The two backends share no base class; this protocol only names what the
    repository and the session hooks call on either of them. Scope values
    always travel by keyword.
    """

    def add(self, record: dict) -> Any: ...

    def add_batch(self, records: list) -> int: ...

    def get(self, memory_id: str) -> dict | None: ...

    def update(self, memory_id: str, fields: dict) -> bool: ...

    def delete(self, memory_id: str) -> bool: ...

    def vector_search(self, query_embedding: list, top_k: int = 5, threshold: float = 0.0,
                      user_id: str | None = None, session_id: str | None = None,
                      tenant_id: str | None = None, allowed_ids: set | None = None) -> list: ...

    def all_records(self, *, user_id: str | None = None, session_id: str | None = None,
                    tenant_id: str | None = None) -> list: ...

    def stats(self, *, user_id: str | None = None, session_id: str | None = None,
              tenant_id: str | None = None) -> dict: ...

    def clear(self, user_id: str | None = None, session_id: str | None = None,
              tenant_id: str | None = None) -> None: ...

    def convert_storage_format(self, new_format: str, new_file: str | None = None) -> Any: ...
