"""In-test collaborators for the repository's output tests: a list-backed
storage backend and a deterministic embedding provider."""

from korvel.memory.backends.base import match_tenant


class ListBackend:
    """The StorageBackend method set over a plain list; add and add_batch
    replace a stored record of the same id, as both real backends do."""

    def __init__(self, records=(), memory_file="/nonexistent/memories.json"):
        self.records = list(records)
        self.memory_file = memory_file
        self.batches = []  # ids of each add_batch call

    def all_records(self, *, user_id=None, session_id=None, tenant_id=None):
        if user_id is None and session_id is None and tenant_id is None:
            return self.records
        return [r for r in self.records if match_tenant(r, user_id, session_id, tenant_id)]

    def add(self, record):
        for i, stored in enumerate(self.records):
            if stored["id"] == record["id"]:
                self.records[i] = record
                return
        self.records.append(record)

    def add_batch(self, records):
        self.batches.append([r["id"] for r in records])
        for record in records:
            self.add(record)
        return len(records)

    def get(self, memory_id):
        return next((r for r in self.records if r["id"] == memory_id), None)

    def stats(self, *, user_id=None, session_id=None, tenant_id=None):
        return {"count": len(self.all_records(user_id=user_id, session_id=session_id, tenant_id=tenant_id))}

    def convert_storage_format(self, new_format, new_file=None):
        raise NotImplementedError(
            "convert_storage_format is a flat-file operation; the Postgres backend has no on-disk format to convert."
        )


class FakeEmbedder:
    """generate_batch answers one 2-wide vector per text; `short_on_call`
    makes that call (1-based) answer one vector too few."""

    def __init__(self, short_on_call=None):
        self.calls = []
        self.short_on_call = short_on_call

    def generate(self, text, strict=False):
        return [float(len(text)), 1.0]

    def generate_batch(self, texts, strict=False):
        self.calls.append(list(texts))
        vectors = [[float(len(t)), 1.0] for t in texts]
        if len(self.calls) == self.short_on_call:
            vectors.pop()
        return vectors
