"""Korvel chat with background memory and conversation saving, with a
recording agent in place of the language model."""

import asyncio
import copy
import json
import logging
import threading

import pytest

from korvel.core.korvel import Korvel

from facade_fakes import FakeAgent, clean_env, make_facade, record  # noqa: F401 (fixtures)


@pytest.fixture
def kv(make_facade):
    facade = make_facade(tenant_id="acme")
    facade.save_memory(record("billing deploys moved to blue-green", tags=["deploy", "billing"]))
    facade.save_memory(record("other tenant deploy notes", "other", tags=["deploy"]))
    facade._agent = FakeAgent()
    return facade


def run_twin(facade, name, *args, **kwargs):
    """The synchronous operation, or its twin awaited on a fresh loop."""
    if name.endswith("_async"):
        return asyncio.run(getattr(facade, name)(*args, **kwargs))
    return getattr(facade, name)(*args, **kwargs)


@pytest.mark.parametrize("name", ["chat", "chat_async"])
def test_chat_passes_the_background_of_the_default_tenant(kv, name):
    assert run_twin(kv, name, "how do billing deploys work?") == "answer"
    (called, (message,), kwargs, _), = kv._agent.calls
    assert called == name and message == "how do billing deploys work?"
    background = json.loads(kwargs["context"])
    assert [m["summary"] for m in background] == ["billing deploys moved to blue-green"]


@pytest.mark.parametrize("name", ["chat", "chat_async"])
@pytest.mark.parametrize(
    "include_memory, enabled, message",
    [(False, True, "deploy"), (None, True, "deploy"), (True, False, "deploy"), (True, True, "no hits here")],
)
def test_chat_without_background(kv, name, include_memory, enabled, message):
    kv.config.background_memory_enabled = enabled
    assert run_twin(kv, name, message, include_memory) == "answer"
    assert kv._agent.calls[0][2] == {"context": None}


def test_chat_logs_the_hit_count_only_in_debug(kv, caplog):
    caplog.set_level(logging.DEBUG, logger="korvel.core.korvel")
    kv.chat("deploy")
    assert caplog.records == []
    kv.config.debug = True
    kv.chat("deploy")
    asyncio.run(kv.chat_async("deploy"))
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.DEBUG, "Found 1 relevant memories")] * 2


HISTORY = [
    {"role": "system", "content": "be brief"},
    {"role": "user", "content": "first question about billing"},
    {"role": "assistant", "content": "an answer"},
    {"role": "user", "content": "and the deploy?", "name": "ana"},
    {"role": "assistant", "content": "thinking"},
]


@pytest.mark.parametrize("name", ["chat_with_history", "chat_with_history_async"])
@pytest.mark.parametrize(
    "history, query, injected_at",
    [
        (HISTORY, "and the deploy?", 3),
        (HISTORY[:3], "first question about billing", 1),
        (HISTORY[:3] + [{"role": "user", "content": ""}], None, None),
        (HISTORY[:3] + [{"role": "user"}], None, None),
        ([m for m in HISTORY if m["role"] != "user"], None, None),
        ([{"role": "User", "content": "deploy"}], None, None),
        ([{"role": "user", "content": "no hits here"}], "no hits here", None),
        ([], None, None),
    ],
)
def test_history_injection(kv, name, history, query, injected_at):
    before = copy.deepcopy(history)
    searched = []
    kv.search = lambda *a, **k: searched.append(a[0]) or Korvel.search(kv, *a, **k)

    async def search_async(*a, **k):
        searched.append(a[0])
        return await Korvel.search_async(kv, *a, **k)

    kv.search_async = search_async
    run_twin(kv, name, history)
    (_, (sent,), _, _), = kv._agent.calls
    assert searched == ([query] if query else [])
    assert history == before
    if injected_at is None:
        assert sent is history
        return
    assert sent is not history and all(a is not b for a, b in zip(sent, history))
    content = sent[injected_at]["content"]
    assert content.startswith(history[injected_at]["content"] + "[")
    assert json.loads(content[len(history[injected_at]["content"]):])[0]["summary"] == \
        "billing deploys moved to blue-green"
    assert [m for i, m in enumerate(sent) if i != injected_at] == \
        [m for i, m in enumerate(history) if i != injected_at]


def test_history_without_memory_is_passed_as_is(kv):
    kv.config.background_memory_enabled = False
    kv.chat_with_history(HISTORY)
    kv.chat_with_history(HISTORY, include_memory=True)
    assert all(call[1][0] is HISTORY for call in kv._agent.calls)


@pytest.mark.parametrize("name", ["chat", "chat_async", "chat_with_history", "chat_with_history_async"])
def test_reply_type(kv, name):
    first = [{"role": "user", "content": "x"}] if "history" in name else "deploy"
    kv._agent.reply = None
    assert run_twin(kv, name, first) is None
    kv._agent.reply = 3
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        run_twin(kv, name, first)


def test_twins_search_through_search_async_and_await_the_agent_on_the_loop(kv):
    calls = []

    class Derived(Korvel):
        def search(self, *args, **kwargs):
            calls.append("search")
            return super().search(*args, **kwargs)

        def search_async(self, *args, **kwargs):
            calls.append("search_async")
            return super().search_async(*args, **kwargs)

    derived = Derived(kv.config)
    derived._agent = FakeAgent()

    async def main():
        await derived.chat_async("deploy", tenant_id="")
        await derived.chat_with_history_async([{"role": "user", "content": "deploy"}])
        return threading.get_ident()

    loop_thread = asyncio.run(main())
    assert calls == ["search_async", "search_async"]
    assert [c[3] for c in derived._agent.calls] == [loop_thread, loop_thread]


def test_background_never_carries_vectors(make_facade, clean_env):
    clean_env.setenv("KORVEL_EMBEDDING_PROVIDER", "lexical")
    kv = make_facade(enable_embeddings=True, preserve_identifiers=True, embedding_dim=256)
    kv._repository.embedding_generator.calibration = "lexical/1"
    kv.save_memory(record("deploy of billing_api v2.3.1 via deploy.yaml", tags=["deploy"]))
    kv._agent = FakeAgent()
    hits = kv.search("deploy")
    stored = hits[0]["memoria"]
    assert len(stored["embedding"]) == 256 and len(stored["embedding_identifier"]) == 256
    kv.chat("deploy")
    kv.chat_with_history([{"role": "user", "content": "deploy"}])
    contexts = [kv._agent.calls[0][2]["context"], kv._agent.calls[1][1][0][0]["content"][len("deploy"):]]
    for context in contexts:
        (shown,) = json.loads(context)
        assert not {"embedding", "embedding_identifier", "embedding_calibration"} & set(shown)
        assert shown["identifiers"] and shown["summary"] == stored["summary"]
    assert stored["embedding_calibration"] == "lexical/1"  # the stored record keeps its vectors' bookkeeping
    context, = json.loads(kv.format_memory_context(hits))
    assert "embedding_identifier" in context and "embedding_calibration" not in context


# ---- conversation saving ----

CONVERSATION = [{"role": "user", "content": "deploys fail on Fridays"}]


@pytest.mark.parametrize("name", ["save_conversation", "save_conversation_async"])
@pytest.mark.parametrize(
    "origin, agent_origin, env_origin, stored",
    [
        ("  CLAUDE-CODE ", "codex", "grok", "claude-code"),
        (None, " Codex", "grok", "codex"),
        (None, None, " Grok ", "grok"),
        ("   ", "codex", "grok", "codex"),
        ("   ", None, "grok", "grok"),
        (None, "  ", "grok", "  "),
    ],
)
def test_origin_precedence(kv, clean_env, name, origin, agent_origin, env_origin, stored):
    clean_env.setenv("KORVEL_ORIGIN", env_origin)
    made = {"summary": "fridays"}
    if agent_origin is not None:
        made["source"] = {"origin": agent_origin, "session_id": "s1"}
    kv._agent.record = made
    assert run_twin(kv, name, CONVERSATION, origin=origin) is True
    saved = kv.repository.memories[-1]
    assert saved["source"]["origin"] == stored


@pytest.mark.parametrize("name", ["save_conversation", "save_conversation_async"])
def test_conversation_paths_and_scope(kv, name):
    agent = kv._agent
    assert run_twin(kv, name, CONVERSATION, "u1", "s1", precomputed_tags=["ignored"]) is True
    assert run_twin(kv, name, CONVERSATION, tenant_id="", precomputed_summary="", precomputed_key_points=["k"])
    processed, precomputed = agent.calls
    assert processed[0] == ("process_conversation_async" if name.endswith("async") else "process_conversation")
    assert processed[1] == (CONVERSATION,) and processed[1][0] is CONVERSATION
    assert processed[2] == {"user_id": "u1", "session_id": "s1", "tenant_id": "acme"}
    assert precomputed[0] == "build_precomputed_session_data"
    assert precomputed[2] == {"messages": CONVERSATION, "summary": "", "user_id": None, "session_id": None,
                              "tenant_id": "", "tags": None, "entities": None, "key_points": ["k"]}
    assert kv.memory_count == 4


@pytest.mark.parametrize("name", ["save_conversation", "save_conversation_async"])
def test_nothing_processed_nothing_saved(kv, name, caplog):
    kv._agent.record = {}
    assert run_twin(kv, name, CONVERSATION) is False
    assert caplog.records == []
    kv.config.debug = True
    assert run_twin(kv, name, CONVERSATION) is False
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.WARNING, "Failed to process conversation")]
    assert kv.memory_count == 2


def test_saved_record_is_the_agents_and_is_completed(kv):
    made = {"summary": "fridays"}
    kv._agent.process_conversation = lambda *a, **k: made
    assert kv.save_conversation(CONVERSATION) is True
    assert made["id"] and made["created_at"] and kv.repository.memories[-1] is made


def test_config_tenant_of_the_wrong_type_fails_before_the_agent(kv):
    kv.config.tenant_id = 5
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        kv.save_conversation(CONVERSATION)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        asyncio.run(kv.save_conversation_async(CONVERSATION))
    assert kv._agent.calls == []


def test_async_save_awaits_the_agent_and_saves_on_a_worker(kv):
    kv._agent.process_conversation = None  # the twin must never call it
    threads = []
    real_save = kv.repository.save
    kv._repository = type("Recorder", (), {
        "save": staticmethod(lambda data: threads.append(threading.get_ident()) or real_save(data))})()

    async def main():
        return await kv.save_conversation_async(CONVERSATION), threading.get_ident()

    saved, loop_thread = asyncio.run(main())
    assert saved is True and threads and threads[0] != loop_thread
    assert kv._agent.names() == ["process_conversation_async"]
