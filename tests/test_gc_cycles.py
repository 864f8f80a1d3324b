"""Native objects in reference cycles are collected.

Each case builds a cycle through a native object, drops it, runs the
collector and checks that a marker object held inside the cycle is gone; the
harness (tests/hostile.py) also fails a case when native objects are still
alive at exit.
"""

import pytest

from hostile import case_id, hostile, run_hostile

MARKER = """
import gc, weakref
class Marker:
    pass
marker = Marker()
gone = weakref.ref(marker)
"""

CASES = [
    hostile("run_sync: an abandoned task still waiting for its call", setup=MARKER, code="""
        import asyncio, threading
        from concurrent.futures import ThreadPoolExecutor
        from korvel.utils.syncbridge import run_sync
        release = threading.Event()
        loop = asyncio.new_event_loop()
        pool = ThreadPoolExecutor(1)
        loop.set_default_executor(pool)
        task = loop.create_task(run_sync(lambda m: release.wait(), marker))
        loop.run_until_complete(asyncio.sleep(0))
        assert not task.done()
        release.set()
        pool.shutdown(wait=True)
        loop.close()  # the task stays pending: task -> call -> future -> task
        del task, loop, marker
        gc.collect()
        assert gone() is None
    """),
    hostile("concept graph: record -> node -> record, and a record that holds its graph", setup=MARKER, code="""
        from korvel.graph.conceptgraph import ConceptGraph
        g = ConceptGraph()
        record = {"id": "a", "tags": ["x"], "marker": marker}
        record["node"] = g.add_conversation(record)
        g.add_conversation({"id": "b", "tags": ["x"], "graph": g})
        g.nodes["b"].neighbors, g.edges  # the Python edge entries too
        del g, record, marker
        gc.collect()
        assert gone() is None
    """),
    hostile("repository: a record that refers back to its store", setup=MARKER, code="""
        import tempfile
        from korvel.memory.repository import MemoryRepository
        class Backend:
            def __init__(self):
                self.records = []
            def add(self, record):
                self.records.append(record)
        backend = Backend()
        repo = MemoryRepository(memory_file=tempfile.mkdtemp() + "/m.json", enable_embeddings=False,
                                backend=backend)
        assert repo.save({"id": "a", "summary": "s", "owner": repo, "marker": marker})
        del repo, backend, marker
        gc.collect()
        assert gone() is None
    """),
    hostile("file store: a record that refers back to its store", setup=MARKER, code="""
        import tempfile
        from korvel.memory.backends.filestore import FileStorageBackend
        store = FileStorageBackend(tempfile.mkdtemp() + "/m.json")
        store.add({"id": "a", "embedding": [1.0, 0.0]})
        store.memories.append({"id": "b", "store": store, "marker": marker, "embedding": [0.0, 1.0]})
        store._build_faiss_index()  # the index rows hold the vectors too
        del store, marker
        gc.collect()
        assert gone() is None
    """),
    hostile("facade: a facade and its arguments in cycles with its coroutines", setup=MARKER, code="""
        import tempfile
        from korvel.core.korvel import Korvel
        from korvel.core.config import MemoryConfig
        kv = Korvel(MemoryConfig(memory_file=tempfile.mkdtemp() + "/m.json"))
        kv.marker = marker
        history = [{"role": "user", "content": "deploys"}]
        kv.pending = [kv.search_async("q"), kv.chat_async("hi"), kv.chat_with_history_async(history),
                      kv.save_conversation_async(history, precomputed_summary="s")]
        tags = [marker]
        tags.append(kv.save_conversation_async([], precomputed_summary="s", precomputed_tags=tags))
        del kv, history, tags, marker
        gc.collect()
        assert gone() is None
    """),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_cycles_are_collected(case):
    run_hostile(case)
