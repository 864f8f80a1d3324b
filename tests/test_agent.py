"""KnowledgeAgent against a loopback chat-completions server."""

import asyncio
import json
import os
import subprocess
import sys

import pytest
from loopback import LoopbackServer

from korvel.core.agent import ChatModelError, KnowledgeAgent

CONVERSATION = [
    {"role": "user", "content": "Deploys of billing-api fail on Fridays"},
    {"role": "assistant", "content": "Pin the runner image to 22.04", "extra": 1},
]


class ChatStub(LoopbackServer):
    """Answers queued (status, body, headers) replies and records each request."""

    def __init__(self):
        self.requests = []
        self.replies = []
        super().__init__()

    def respond(self, path, headers, body):
        self.requests.append({"path": path, "headers": dict(headers), "body": body})
        return self.replies.pop(0) if self.replies else (200, reply("ok"), {})

    def queue(self, *replies):
        self.replies.extend(r if isinstance(r, tuple) else (200, r, {}) for r in replies)


def reply(content):
    return {"choices": [{"message": {"role": "assistant", "content": content}}]}


@pytest.fixture
def clean_env(monkeypatch):
    for name in list(os.environ):
        if name.startswith(("OPENAI_", "AZURE_", "KORVEL_")):
            monkeypatch.delenv(name)
    return monkeypatch


@pytest.fixture
def stub(clean_env):
    server = ChatStub()
    clean_env.setenv("OPENAI_API_KEY", "sk-loopback-secret")
    clean_env.setenv("OPENAI_BASE_URL", server.url + "/v1/")
    yield server
    server.close()


def run(coroutine):
    return asyncio.run(coroutine)


def test_construction_needs_no_key_and_loads_no_http_client():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI_", "AZURE_"))}
    code = ("import sys; from korvel.core.agent import KnowledgeAgent; "
            "a = KnowledgeAgent(model='m', name='n'); "
            "assert 'httpx' not in sys.modules, 'httpx loaded'")
    subprocess.run([sys.executable, "-c", code], env=env, check=True)


@pytest.mark.parametrize("twin", [False, True])
def test_chat_sends_context_in_the_system_turn(stub, twin):
    stub.queue(reply("Use blue-green."), reply(None))
    agent = KnowledgeAgent(model="gpt-test", name="Memo")
    call = (lambda *a, **k: run(agent.chat_async(*a, **k))) if twin else agent.chat
    assert call("How do we deploy?", context='[{"summary": "blue-green"}]') == "Use blue-green."
    assert call("Again?", context=None) is None
    first, second = stub.requests
    assert first["path"] == "/v1/chat/completions"
    assert first["headers"]["Authorization"] == "Bearer sk-loopback-secret"
    system, user = first["body"]["messages"]
    assert first["body"]["model"] == "gpt-test"
    assert system["role"] == "system" and "Memo" in system["content"]
    assert system["content"].endswith('[{"summary": "blue-green"}]')
    assert user == {"role": "user", "content": "How do we deploy?"}
    assert "Background" not in second["body"]["messages"][0]["content"]


@pytest.mark.parametrize("twin", [False, True])
def test_chat_with_history_forwards_the_turns(stub, twin):
    stub.queue(reply("Friday freeze."))
    agent = KnowledgeAgent(model="gpt-test")
    call = (lambda m: run(agent.chat_with_history_async(m))) if twin else agent.chat_with_history
    assert call(CONVERSATION) == "Friday freeze."
    sent = stub.requests[0]["body"]["messages"]
    assert sent[0]["role"] == "system"
    assert sent[1:] == [{"role": m["role"], "content": m["content"]} for m in CONVERSATION]


@pytest.mark.parametrize("twin", [False, True])
def test_process_conversation_builds_the_record(stub, twin):
    fields = {"summary": " Billing deploys fail on Fridays ", "tags": ["deploy", " ", 3, "billing"],
              "entities": ["billing-api"], "key_points": "not a list", "sentiment": "Negative",
              "confidence": 1.7}
    stub.queue(reply(json.dumps(fields)))
    agent = KnowledgeAgent(model="gpt-test")
    args = (CONVERSATION,)
    kwargs = {"user_id": "u1", "session_id": "s1", "tenant_id": "acme"}
    record = (run(agent.process_conversation_async(*args, **kwargs)) if twin
              else agent.process_conversation(*args, **kwargs))
    assert record == {
        "summary": "Billing deploys fail on Fridays", "tags": ["deploy", "billing"],
        "entities": ["billing-api"], "key_points": [], "sentiment": "negative", "confidence": 1.0,
        "conversation": [{"role": m["role"], "content": m["content"]} for m in CONVERSATION],
        "user_id": "u1", "tenant_id": "acme", "source": {"session_id": "s1"},
    }
    body = stub.requests[0]["body"]
    assert body["response_format"] == {"type": "json_object"}
    assert "billing-api fail on Fridays" in body["messages"][-1]["content"]


@pytest.mark.parametrize(
    "content",
    ["not json", '["summary"]', '{"tags": ["x"]}', '{"summary": "  "}', '{"summary": 5}', None],
)
def test_unusable_reply_gives_no_record(stub, content):
    stub.queue(reply(content), reply(content))
    agent = KnowledgeAgent(model="gpt-test")
    assert agent.process_conversation(CONVERSATION) is None
    assert run(agent.process_conversation_async(CONVERSATION)) is None


def test_empty_conversation_makes_no_call(stub):
    assert KnowledgeAgent().process_conversation([]) is None
    assert stub.requests == []


def test_precomputed_record_without_a_model_call(clean_env):
    agent = KnowledgeAgent(model="gpt-test")
    tags = ["a"]
    record = agent.build_precomputed_session_data(
        messages=CONVERSATION, summary="", user_id=None, session_id="s9", tenant_id=None,
        tags=tags, entities=None, key_points=None)
    assert record == {"summary": "", "tags": ["a"], "entities": [], "key_points": [],
                      "conversation": [{"role": m["role"], "content": m["content"]} for m in CONVERSATION],
                      "source": {"session_id": "s9"}}
    assert record["tags"] is not tags


@pytest.mark.parametrize(
    "settings, missing",
    [
        ({}, "OPENAI_API_KEY"),
        ({"OPENAI_BASE_URL": "http://127.0.0.1:9"}, "OPENAI_API_KEY"),
        ({"AZURE_OPENAI_API_KEY": "az"}, "AZURE_OPENAI_ENDPOINT or AZURE_FOUNDRY_ENDPOINT"),
    ],
)
def test_missing_setting_is_named_at_the_call(clean_env, settings, missing):
    for name, value in settings.items():
        clean_env.setenv(name, value)
    agent = KnowledgeAgent(model="gpt-test")
    calls = [lambda: agent.chat("hi"), lambda: agent.chat_with_history(CONVERSATION),
             lambda: agent.process_conversation(CONVERSATION),
             lambda: run(agent.chat_async("hi")),
             lambda: run(agent.process_conversation_async(CONVERSATION))]
    for call in calls:
        with pytest.raises(ChatModelError, match=f"needs {missing} to be set"):
            call()


def test_azure_deployment_address_and_key(clean_env):
    server = ChatStub()
    try:
        clean_env.setenv("AZURE_FOUNDRY_KEY", "az-key")
        clean_env.setenv("AZURE_OPENAI_ENDPOINT", server.url + "/")
        clean_env.setenv("AZURE_OPENAI_CHAT_DEPLOYMENT", "chat prod")
        server.queue(reply("hello"))
        assert KnowledgeAgent(model="gpt-test").chat("hi") == "hello"
        sent = server.requests[0]
        assert sent["path"] == "/openai/deployments/chat%20prod/chat/completions?api-version=2024-10-21"
        assert sent["headers"]["api-key"] == "az-key"
        assert "model" not in sent["body"]
    finally:
        server.close()


def test_retries_throttling_then_fails_with_the_key_redacted(stub):
    retry_now = {"Retry-After": "0"}
    stub.queue((429, {"error": {"message": "slow down"}}, retry_now), reply("after retry"))
    agent = KnowledgeAgent(model="gpt-test")
    assert agent.chat("hi") == "after retry"
    stub.queue((401, {"error": {"message": "bad key sk-loopback-secret"}}, {}))
    with pytest.raises(ChatModelError, match=r"HTTP 401\): bad key \*\*\*") as caught:
        run(agent.chat_async("hi"))
    assert "sk-loopback-secret" not in str(caught.value)
    assert len(stub.requests) == 3  # a refused key is not retried
    stub.queue((200, {"choices": []}, {}))
    with pytest.raises(ChatModelError, match="malformed"):
        agent.chat("hi")
