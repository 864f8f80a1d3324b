"""The knowledge agent: chats with a language model, with background memories
as context, and turns conversations into memory records.

The model is reached through an OpenAI-compatible chat-completions API whose
key and address are read as the embeddings layer reads them:

- OpenAI, when OPENAI_API_KEY is set (or when no Azure key is set either):
  key OPENAI_API_KEY; OPENAI_BASE_URL overrides the address (default
  https://api.openai.com/v1), which also serves any compatible server.
- Azure OpenAI (or Azure AI Foundry), when only AZURE_OPENAI_API_KEY or
  AZURE_FOUNDRY_KEY is set: endpoint AZURE_OPENAI_ENDPOINT or
  AZURE_FOUNDRY_ENDPOINT; deployment AZURE_OPENAI_CHAT_DEPLOYMENT (default:
  the model name); AZURE_OPENAI_API_VERSION (default 2024-10-21).

Settings are read at each call, so building an agent needs no key, no network
and does not load the HTTP client: a facade that only searches pays nothing
for it. A call without a usable model raises ChatModelError naming the
missing setting. Throttling, server errors and transport failures are retried
a few times; other failures raise ChatModelError with credentials redacted.
"""

import asyncio
import json
import logging
import math
import threading
import time
from numbers import Real
from urllib.parse import quote

from korvel.utils.embeddings import (
    _RETRY_BACKOFF_SECONDS,
    _RETRYABLE_STATUS,
    _azure_key,
    _env_value,
    _error_detail,
    _redact,
    _retry_after,
)

__all__ = ["ChatModelError", "KnowledgeAgent"]

logger = logging.getLogger("korvel.core.agent")

_DEFAULT_TIMEOUT_SECONDS = 60.0
_SENTIMENTS = frozenset({"positive", "neutral", "negative", "mixed"})

_CHAT_PROMPT = (
    "You are {name}, an assistant with a long-term memory of earlier conversations. "
    "Answer the user directly. When background memories are given, use the ones that "
    "are relevant and never invent memories that are not there."
)
_BACKGROUND_HEADING = "\n\nBackground memories:\n"
_RECORD_PROMPT = (
    "You turn a conversation into a memory record for later recall. Reply with one JSON "
    "object and nothing else, with these keys: \"summary\" (a concise text of what was "
    "discussed, decided and left open), \"tags\" (short lower-case topic labels), "
    "\"entities\" (people, projects, systems, files and other named things mentioned), "
    "\"key_points\" (the essential facts and decisions, one sentence each), "
    "\"sentiment\" (one of \"positive\", \"neutral\", \"negative\", \"mixed\") and "
    "\"confidence\" (a number from 0 to 1: how well the summary captures the conversation)."
)


class ChatModelError(RuntimeError):
    """The chat model could not be reached or gave no usable answer."""


class _Endpoint:
    """Where one chat request goes, read from the environment at call time."""

    def __init__(self, model):
        if _env_value("OPENAI_API_KEY") or not _azure_key():
            self.key = _env_value("OPENAI_API_KEY")
            self.missing = None if self.key else "OPENAI_API_KEY"
            base = (_env_value("OPENAI_BASE_URL") or "https://api.openai.com/v1").rstrip("/")
            self.url = f"{base}/chat/completions"
            self.headers = {"Authorization": f"Bearer {self.key}"}
            self.model_field = {"model": model}
            return
        self.key = _azure_key()
        endpoint = _env_value("AZURE_OPENAI_ENDPOINT") or _env_value("AZURE_FOUNDRY_ENDPOINT")
        self.missing = None if endpoint else "AZURE_OPENAI_ENDPOINT or AZURE_FOUNDRY_ENDPOINT"
        deployment = _env_value("AZURE_OPENAI_CHAT_DEPLOYMENT") or model
        version = _env_value("AZURE_OPENAI_API_VERSION") or "2024-10-21"
        self.url = (f"{(endpoint or '').rstrip('/')}/openai/deployments/{quote(deployment, safe='')}"
                    f"/chat/completions?api-version={quote(version, safe='')}")
        self.headers = {"api-key": self.key}
        self.model_field = {}  # the deployment names the model


class KnowledgeAgent:
    """Chat and conversation summaries through a chat-completions model.

    `model` names the chat model (for Azure, the default deployment); `name`
    is how the assistant introduces itself to the model.
    """

    def __init__(self, model="gpt-4o-mini", name="Korvel Knowledge Assistant", *,
                 timeout=_DEFAULT_TIMEOUT_SECONDS, max_retries=2):
        self.model = model
        self.name = name
        self._timeout = timeout
        self._max_retries = max_retries
        self._client = None
        self._client_lock = threading.Lock()

    def __repr__(self):
        return f"KnowledgeAgent(model={self.model!r}, name={self.name!r})"

    # ------------------------------------------------------------ chat ---

    def chat(self, message, context=None):
        """The model's reply to one user message, with background text as context."""
        return self._complete(self._chat_messages(message, context))

    async def chat_async(self, message, context=None):
        return await self._complete_async(self._chat_messages(message, context))

    def chat_with_history(self, messages):
        """The model's reply to a conversation (role/content mappings, oldest first)."""
        return self._complete(self._history_messages(messages))

    async def chat_with_history_async(self, messages):
        return await self._complete_async(self._history_messages(messages))

    def _system(self):
        return {"role": "system", "content": _CHAT_PROMPT.format(name=self.name)}

    def _chat_messages(self, message, context):
        system = self._system()
        if context:
            system["content"] += _BACKGROUND_HEADING + context
        return [system, {"role": "user", "content": message}]

    def _history_messages(self, messages):
        return [self._system()] + [_turn(message) for message in messages]

    # ---------------------------------------------------------- records ---

    def process_conversation(self, messages, user_id=None, session_id=None, tenant_id=None):
        """A memory record summarising the conversation, or None when the
        conversation is empty or the model's answer cannot be used."""
        if not messages:
            return None
        reply = self._complete(_record_request(messages), json_reply=True)
        return self._record_from_reply(reply, messages, user_id, session_id, tenant_id)

    async def process_conversation_async(self, messages, user_id=None, session_id=None, tenant_id=None):
        if not messages:
            return None
        reply = await self._complete_async(_record_request(messages), json_reply=True)
        return self._record_from_reply(reply, messages, user_id, session_id, tenant_id)

    def build_precomputed_session_data(self, messages, summary, user_id=None, session_id=None,
                                       tenant_id=None, tags=None, entities=None, key_points=None):
        """A memory record from a summary the caller already has; no model call."""
        return _record(messages, summary, _copy_list(tags), _copy_list(entities),
                       _copy_list(key_points), {}, user_id, session_id, tenant_id)

    def _record_from_reply(self, reply, messages, user_id, session_id, tenant_id):
        try:
            fields = json.loads(reply) if isinstance(reply, str) else None
        except ValueError:
            fields = None
        summary = fields.get("summary") if isinstance(fields, dict) else None
        if not isinstance(summary, str) or not summary.strip():
            logger.warning("The chat model's conversation summary was unusable; nothing was made")
            return None
        judged = {}
        sentiment = fields.get("sentiment")
        if isinstance(sentiment, str) and sentiment.strip().lower() in _SENTIMENTS:
            judged["sentiment"] = sentiment.strip().lower()
        confidence = fields.get("confidence")
        if isinstance(confidence, Real) and not isinstance(confidence, bool) and math.isfinite(confidence):
            judged["confidence"] = min(max(float(confidence), 0.0), 1.0)
        return _record(messages, summary.strip(), _texts(fields.get("tags")),
                       _texts(fields.get("entities")), _texts(fields.get("key_points")),
                       judged, user_id, session_id, tenant_id)

    # ------------------------------------------------------------- HTTP ---

    def _request(self, messages, json_reply):
        if not self.model or not isinstance(self.model, str):
            raise ChatModelError("the chat model needs a model name (KORVEL_MODEL) to be set")
        endpoint = _Endpoint(self.model)
        if endpoint.missing:
            raise ChatModelError(f"the chat model needs {endpoint.missing} to be set")
        body = {**endpoint.model_field, "messages": messages}
        if json_reply:
            body["response_format"] = {"type": "json_object"}
            body["temperature"] = 0
        return endpoint, body

    def _complete(self, messages, json_reply=False):
        endpoint, body = self._request(messages, json_reply)
        import httpx

        client = self._http()
        attempt = 0
        while True:
            try:
                response = client.post(endpoint.url, headers=endpoint.headers, json=body)
            except httpx.HTTPError as exc:
                response = exc
            delay = self._next_step(response, attempt, endpoint)
            if delay is None:
                return _reply_text(response)
            attempt += 1
            time.sleep(delay)

    async def _complete_async(self, messages, json_reply=False):
        endpoint, body = self._request(messages, json_reply)
        import httpx

        # A client belongs to one event loop, so each call brings its own.
        async with httpx.AsyncClient(timeout=self._timeout) as client:
            attempt = 0
            while True:
                try:
                    response = await client.post(endpoint.url, headers=endpoint.headers, json=body)
                except httpx.HTTPError as exc:
                    response = exc
                delay = self._next_step(response, attempt, endpoint)
                if delay is None:
                    return _reply_text(response)
                attempt += 1
                await asyncio.sleep(delay)

    def _next_step(self, response, attempt, endpoint):
        """None when `response` is a success; else the delay before the next
        attempt, or ChatModelError when no attempt is left or worth making."""
        delay = _RETRY_BACKOFF_SECONDS * (2 ** attempt)
        if isinstance(response, Exception):
            problem = f"chat request failed: {type(response).__name__}: {response}"
        elif response.status_code < 400:
            return None
        else:
            problem = f"chat request failed (HTTP {response.status_code}): {_error_detail(response)}"
            if response.status_code not in _RETRYABLE_STATUS:
                attempt = self._max_retries
            delay = _retry_after(response, delay)
        if attempt >= self._max_retries:
            raise ChatModelError(_redact(problem, (endpoint.key,)))
        return delay

    def _http(self):
        with self._client_lock:
            if self._client is None:
                import httpx

                self._client = httpx.Client(timeout=self._timeout)
            return self._client

    def close(self):
        with self._client_lock:
            if self._client is not None:
                self._client.close()
                self._client = None


def _reply_text(response):
    """The text of the first choice (None when the model sent none)."""
    try:
        content = response.json()["choices"][0]["message"].get("content")
    except (ValueError, KeyError, IndexError, TypeError, AttributeError):
        raise ChatModelError("chat answer is malformed") from None
    if content is not None and not isinstance(content, str):
        raise ChatModelError("chat answer is malformed")
    return content


def _turn(message):
    return {"role": message.get("role"), "content": message.get("content")}


def _record_request(messages):
    transcript = "\n".join(f"{m.get('role')}: {m.get('content')}" for m in messages)
    return [{"role": "system", "content": _RECORD_PROMPT},
            {"role": "user", "content": "Conversation:\n" + transcript}]


def _texts(value):
    """The non-blank texts of a list the model sent, stripped; anything else gives []."""
    if not isinstance(value, list):
        return []
    return [item.strip() for item in value if isinstance(item, str) and item.strip()]


def _copy_list(value):
    return [] if value is None else list(value)


def _record(messages, summary, tags, entities, key_points, judged, user_id, session_id, tenant_id):
    """A memory record: content, the verbatim turns and the scope keys; the
    session id lives only inside `source`, where the system keeps it."""
    record = {"summary": summary, "tags": tags, "entities": entities, "key_points": key_points,
              **judged, "conversation": [_turn(message) for message in messages]}
    if user_id is not None:
        record["user_id"] = user_id
    if tenant_id is not None:
        record["tenant_id"] = tenant_id
    if session_id is not None:
        record["source"] = {"session_id": session_id}
    return record
