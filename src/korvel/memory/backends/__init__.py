"""Storage backends: `FileStorageBackend` (one JSON or TOON memory file) and
`PostgresVectorBackend` (a PostgreSQL table with a pgvector column).

Both are loaded on first access, so the PostgreSQL client library is only
needed by processes that choose that backend, and a missing backend is
reported when it is used rather than when the package is imported.
"""

import importlib

from korvel.memory.backends.base import StorageBackend, is_valid_at, match_tenant

# PostgresVectorBackend is left out so that a star import never needs the
# PostgreSQL client library.
__all__ = ["FileStorageBackend", "StorageBackend", "is_valid_at", "match_tenant"]

# attribute -> (module, what to install when it cannot be loaded)
_LAZY_BACKENDS = {
    "FileStorageBackend": (
        "korvel.memory.backends.filestore",
        "the korvel extension module korvel.memory.backends.filestore "
        "(reinstall or rebuild the korvel package)",
    ),
    "PostgresVectorBackend": (
        "korvel.memory.backends.sqlstore",
        "the korvel extension module korvel.memory.backends.sqlstore, built against "
        "the PostgreSQL client library (libpq, Debian package libpq-dev) with a "
        "server that has the pgvector extension",
    ),
}


def __getattr__(name):
    try:
        module_name, requirement = _LAZY_BACKENDS[name]
    except KeyError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None
    try:
        backend = getattr(importlib.import_module(module_name), name)
    except (ImportError, AttributeError) as exc:
        raise ImportError(
            f"{name} is not available: it needs {requirement}. ({exc})",
            name=module_name,
        ) from exc
    globals()[name] = backend
    return backend


def __dir__():
    return sorted(set(globals()) | set(_LAZY_BACKENDS))
