"""Fakes and builders for the facade tests: a facade on a real file store in a
temporary folder, an agent that records its calls, and a repository that
records what the facade hands it."""

import os
import threading

import pytest

from korvel.core.config import MemoryConfig
from korvel.core.korvel import Korvel


@pytest.fixture
def clean_env(monkeypatch):
    for name in list(os.environ):
        if name.startswith(("KORVEL_", "OPENAI_", "AZURE_")) or name in (
                "MEMORY_FILE", "ENABLE_EMBEDDINGS", "PRESERVE_IDENTIFIERS", "STORAGE_FORMAT"):
            monkeypatch.delenv(name)
    return monkeypatch


@pytest.fixture
def make_facade(tmp_path, clean_env):
    def make(**settings):
        settings.setdefault("memory_file", str(tmp_path / "memories.json"))
        return Korvel(MemoryConfig(**settings))

    return make


class FakeAgent:
    """Answers every call with `reply` (chats) or a copy of `record`
    (conversations), recording the calls and the thread they ran on."""

    def __init__(self, reply="answer", record=None):
        self.reply = reply
        self.record = {"summary": "billing deploys moved to blue-green"} if record is None else record
        self.calls = []

    def _note(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs, threading.get_ident()))

    def chat(self, message, context=None):
        self._note("chat", message, context=context)
        return self.reply

    async def chat_async(self, message, context=None):
        self._note("chat_async", message, context=context)
        return self.reply

    def chat_with_history(self, messages):
        self._note("chat_with_history", messages)
        return self.reply

    async def chat_with_history_async(self, messages):
        self._note("chat_with_history_async", messages)
        return self.reply

    def process_conversation(self, messages, user_id=None, session_id=None, tenant_id=None):
        self._note("process_conversation", messages, user_id=user_id, session_id=session_id, tenant_id=tenant_id)
        return dict(self.record) if isinstance(self.record, dict) else self.record

    async def process_conversation_async(self, messages, user_id=None, session_id=None, tenant_id=None):
        self._note("process_conversation_async", messages, user_id=user_id, session_id=session_id,
                   tenant_id=tenant_id)
        return dict(self.record) if isinstance(self.record, dict) else self.record

    def build_precomputed_session_data(self, **keywords):
        self._note("build_precomputed_session_data", **keywords)
        return {"summary": keywords["summary"], "tags": keywords["tags"] or []}

    def names(self):
        return [call[0] for call in self.calls]


class SpyRepository:
    """Records each call with its arguments and thread; answers `result`."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result
        self._lock = threading.RLock()

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            self.thread = threading.get_ident()
            return self.result

        return call


def record(summary, tenant=None, **fields):
    data = {"summary": summary, **fields}
    if tenant is not None:
        data["tenant_id"] = tenant
    return data
