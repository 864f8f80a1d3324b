"""The recall-only remote store (KORVEL_STORAGE_BACKEND=http): searches the
memories of another `korvel-mcp serve --http` through its memory_search tool.

KORVEL_REMOTE_URL names the remote MCP endpoint (http://host:8080/mcp) and
KORVEL_REMOTE_TOKEN the bearer token sent with every request. Every other
store operation is refused with a ValueError that the tools report as a tool
error, and so is a search the remote does not answer, with the reason:
unauthorised, rate-limited, unreachable.

The process keeps one MCP session with the remote, on a thread of its own,
so a search costs one request and the remote's per-token limit counts
searches, not handshakes; a session that fails is reopened by the next
search."""

import asyncio
import concurrent.futures
import contextlib
import os
import threading
from urllib.parse import urlsplit

_REFUSED = ("save", "supersede", "get_memory_detail", "count_memories", "list_memories", "list_page",
            "export_graph", "get_stats", "backfill_embeddings", "delete_memory", "update")

_STATUS_REASONS = {
    401: "unauthorised: the remote refused KORVEL_REMOTE_TOKEN (HTTP 401)",
    403: "forbidden: the remote refused this request (HTTP 403)",
    429: "rate-limited by the remote (HTTP 429); retry later",
    503: "the remote is unavailable (HTTP 503); retry later",
}


class _RemoteSession:
    """One MCP session with the remote, opened at the first call and kept by
    one task on a thread of its own; calls from any thread queue for it."""

    def __init__(self, url, token):
        self.url = url
        self._token = token
        self._start_lock = threading.Lock()
        self._owner = None  # (process id, loop, queue) of the task keeping the session
        self._error_status = None  # the last HTTP error status the remote answered

    def call(self, tool, arguments):
        loop, requests = self._running()
        answer = concurrent.futures.Future()
        loop.call_soon_threadsafe(requests.put_nowait, (tool, arguments, answer))
        return answer.result()

    def _running(self):
        # A forked child has the parent's objects but not its thread.
        with self._start_lock:
            if self._owner is None or self._owner[0] != os.getpid():
                ready = concurrent.futures.Future()
                threading.Thread(target=asyncio.run, args=(self._keep(ready),), name="korvel-remote-store",
                                 daemon=True).start()
                self._owner = (os.getpid(), *ready.result())
            return self._owner[1:]

    async def _keep(self, ready):
        requests = asyncio.Queue()
        ready.set_result((asyncio.get_running_loop(), requests))
        request = await requests.get()
        while True:
            try:
                async with self._session() as client:
                    fresh = True
                    while await self._serve(client, request, fresh):
                        request = await requests.get()
                        fresh = False
            except Exception as error:  # the session failed: the call in hand gets why, the next one reopens
                if not request[2].done():
                    request[2].set_exception(ValueError(f"remote store: {self._reason(error)}"))
                request = await requests.get()

    @contextlib.asynccontextmanager
    async def _session(self):
        import httpx2
        from mcp import Client
        from mcp.client.streamable_http import streamable_http_client

        async def note_status(response):
            if response.status_code >= 400:
                self._error_status = response.status_code

        async with httpx2.AsyncClient(headers={"authorization": f"Bearer {self._token}"}, timeout=60.0,
                                      event_hooks={"response": [note_status]}) as http:
            async with Client(streamable_http_client(self.url, http_client=http)) as client:
                yield client

    async def _serve(self, client, request, fresh):
        """Answers one call; False when the session turned out to be gone, so
        a new one must serve the call."""
        from mcp.shared.exceptions import MCPError

        tool, arguments, answer = request
        self._error_status = None
        try:
            result = await client.call_tool(tool, arguments)
        except MCPError as error:
            if self._error_status == 404 and not fresh:
                return False
            answer.set_exception(ValueError(f"remote store: {self._reason(error)}"))
            return True
        if result.is_error:
            text = result.content[0].text if result.content else "the remote tool call failed"
            answer.set_exception(ValueError(f"remote store: {text}"))
        else:
            answer.set_result(result.structured_content["result"])
        return True

    def _reason(self, error):
        import httpx2

        while isinstance(error, BaseExceptionGroup) and error.exceptions:
            error = error.exceptions[0]
        if self._error_status is not None:
            return _STATUS_REASONS.get(self._error_status, f"the remote answered HTTP {self._error_status}")
        if isinstance(error, (httpx2.TransportError, OSError)):
            # The host and port only: a path may carry a token.
            return f"unreachable: {urlsplit(self.url).netloc.rpartition('@')[2]} ({error or type(error).__name__})"
        return str(error) or type(error).__name__


class RemoteMemoryClient:
    """A store whose only operation is `search`, answered by a remote server."""

    def __init__(self, url, token):
        self.url = url
        self._session = _RemoteSession(url, token)

    def __repr__(self):
        return f"RemoteMemoryClient({self.url!r})"

    def search(self, query, *, method="graph", limit=None, as_of=None, user_id=None, session_id=None,
               tenant_id=None):
        """The remote memory_search hits, as the repository gives them: each
        record under "memoria" and its relevance under "similaridade"."""
        arguments = {"query": query, "method": method, "limit": limit, "as_of": as_of, "user_id": user_id,
                     "session_id": session_id, "tenant_id": tenant_id}
        hits = self._session.call("memory_search", {k: v for k, v in arguments.items() if v is not None})
        results = []
        for hit in hits:
            record = dict(hit)
            relevance = record.pop("relevance", 0.0)
            results.append({"memoria": record, "similaridade": relevance})
        return results


def _refusal(operation):
    def refused(self, *args, **kwargs):
        raise ValueError(f"{operation} is not available on the recall-only remote store")
    refused.__name__ = operation
    refused.__doc__ = f"Refused: the remote store only searches ({operation} raises ValueError)."
    return refused


for _operation in _REFUSED:
    setattr(RemoteMemoryClient, _operation, _refusal(_operation))
del _operation


def build_remote_client():
    """The remote store described by KORVEL_REMOTE_URL and KORVEL_REMOTE_TOKEN."""
    url = os.environ.get("KORVEL_REMOTE_URL", "").strip()
    token = os.environ.get("KORVEL_REMOTE_TOKEN", "").strip()
    if not url or not token:
        raise ValueError("KORVEL_STORAGE_BACKEND=http requires KORVEL_REMOTE_URL (the remote server's /mcp "
                         "endpoint) and KORVEL_REMOTE_TOKEN (its bearer token).")
    return RemoteMemoryClient(url, token)
