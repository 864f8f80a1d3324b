"""The facade's native walks fed callbacks that change what is being walked.

The harness: tests/hostile.py.
"""

import pytest

from hostile import case_id, hostile, run_hostile

FACADE = """
    import tempfile
    from korvel.core.config import MemoryConfig
    from korvel.core.korvel import Korvel

    class Agent:
        def chat_with_history(self, messages):
            return "ok"

    kv = Korvel(MemoryConfig(memory_file=tempfile.mkdtemp() + "/m.json", tenant_id="t"))
    for i in range(20):
        kv.save_memory({"summary": f"deploy {i}", "tags": ["deploy", f"n{i % 3}"]})
    kv._agent = Agent()
"""

CASES = [
    hostile("history: a message's get empties the history during the walk", """
        class Message(dict):
            def get(self, key, default=None):
                history.clear()
                return super().get(key, default)

        history = [{"role": "user", "content": "deploy"}, *(Message(role="assistant") for _ in range(40))]
        survive(lambda: kv.chat_with_history(history))
    """, FACADE),
    hostile("history: a message's copy replaces the history while copying", """
        class Message(dict):
            def copy(self):
                history[:] = [Message(role="user", content="deploy") for _ in range(3)]
                return dict(self)

        history = [Message(role="user", content="deploy") for _ in range(40)]
        assert kv.chat_with_history(history) == "ok"
    """, FACADE),
    hostile("batch: a record's tenant key compares by clearing the batch", """
        class Key(str):
            def __eq__(self, other):
                batch.clear()
                return str.__eq__(self, other)
            __hash__ = str.__hash__

        batch = [{Key("tenant_id"): None, "summary": f"s{i}"} for i in range(40)]
        survive(lambda: kv.save_memories_batch(batch))
    """, FACADE),
    hostile("top memories: the scope predicate empties the graph's nodes", """
        import korvel.memory.repository as repository_module

        def match(record, *scope):
            kv.graph.nodes.clear()
            return True

        repository_module._match_tenant = match
        survive(lambda: kv.get_top_memories(5))
    """, FACADE),
]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_hostile(case):
    run_hostile(case)
