"""In-test stand-ins for the tool server's tests: a store that records the
calls the tool functions make, and the claims of the HTTP transport's tokens."""

import contextlib
import threading
import time

import korvel.toolserver as ts

INTROSPECTED = {"source": "introspection", "default_tenant": "team-a", "allowed_tenants": ["team-a", "team-b"],
                "subject": "alice"}
STATIC = {"source": "static"}


@contextlib.contextmanager
def claims(value):
    """Runs the block as a request carrying `value` as its token's claims."""
    reset = ts._REQUEST_CLAIMS.set(value)
    try:
        yield
    finally:
        ts._REQUEST_CLAIMS.reset(reset)


class FakeStore:
    """The store calls of the tool functions over one list of records."""

    def __init__(self, records=(), save_result=True, count_delay=0.0):
        self.records = [dict(r) for r in records]
        self.calls = []
        self.save_result = save_result
        self.count_delay = count_delay
        self.hits = []
        self._next = 0
        self._lock = threading.Lock()

    def count_memories(self, *, tenant_id=None):
        self.calls.append(("count_memories", tenant_id))
        with self._lock:
            count = sum(1 for r in self.records if tenant_id is None or r.get("tenant_id") == tenant_id)
        time.sleep(self.count_delay)
        return count

    def save(self, record):
        self.calls.append(("save", dict(record)))
        with self._lock:
            self._next += 1
            record.setdefault("id", f"m{self._next}")
            self.records.append(record)
        return self.save_result

    def list_memories(self, *, tenant_id=None, limit=50):
        self.calls.append(("list_memories", tenant_id, limit))
        return [dict(r) for r in self.records if tenant_id is None or r.get("tenant_id") == tenant_id]

    def search(self, query, **kwargs):
        self.calls.append(("search", query, kwargs))
        return self.hits

    def supersede(self, old_id, new_id, *, valid_until=None):
        self.calls.append(("supersede", old_id, new_id, valid_until))
        return True

    def get_memory_detail(self, memory_id):
        self.calls.append(("get_memory_detail", memory_id))
        return next((r for r in self.records if r.get("id") == memory_id), None)

    def get_stats(self, **kwargs):
        self.calls.append(("get_stats", kwargs))
        return {"total_memories": len(self.records)}


def open_store(kind, where, table=None, reset=False):
    """A repository over the memory file `where`, or over the PostgreSQL table
    `table` of the server `where` (a DSN), with embeddings off."""
    from korvel.memory.repository import MemoryRepository

    if kind == "file":
        return MemoryRepository(memory_file=where, enable_embeddings=False)
    from korvel.memory.backends.sqlstore import PostgresVectorBackend

    backend = PostgresVectorBackend(where, embedding_dim=4, table=table, reset=reset)
    return MemoryRepository(enable_embeddings=False, backend=backend)
