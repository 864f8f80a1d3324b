"""The recall-only remote store (KORVEL_STORAGE_BACKEND=http): searches the
memories of another `korvel-mcp serve --http` through its memory_search tool.

KORVEL_REMOTE_URL names the remote MCP endpoint (http://host:8080/mcp) and
KORVEL_REMOTE_TOKEN the bearer token sent with every request. Every other
store operation is refused with a ValueError that the tools report as a tool
error, and so is a search the remote does not answer, with the reason:
unauthorised, rate-limited, unreachable.

The process keeps one connection with the remote, opened by one discovery
request and reopened when the remote could not be reached, so a search costs
one request and the remote's per-token limit counts searches, not
handshakes. The store speaks only what a tool call needs, in MCP's
per-request form, over a blocking HTTP client in the calling thread."""

import itertools
import json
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


def _failure(reason):
    return ValueError(f"remote store: {reason}")


class _RemoteSession:
    """The connection with the remote: one HTTP client per process, and the
    remote's discovery answer, asked once and again after it was unreachable."""

    def __init__(self, url, token):
        self.url = url
        self._token = token
        self._lock = threading.Lock()
        self._owner = None  # the process the HTTP client belongs to
        self._http = None
        self._discovered = False
        self._ids = itertools.count(1)

    def call(self, tool, arguments):
        """The tool's structured result, or ValueError saying why not."""
        import httpx2

        try:
            http = self._open()
            result = self._exchange(http, "tools/call", {"name": tool, "arguments": arguments}, tool)
        except httpx2.TransportError as error:
            # The remote may come back as another server: ask it anew then.
            self._discovered = False
            # The host and port only: the path may carry a token.
            where = urlsplit(self.url).netloc.rpartition("@")[2]
            raise _failure(f"unreachable: {where} ({error or type(error).__name__})") from error
        if result.get("isError"):
            content = result.get("content") or [{}]
            raise _failure(content[0].get("text") or "the remote tool call failed")
        return result["structuredContent"]["result"]

    def _open(self):
        with self._lock:
            if self._owner != os.getpid():  # a forked child gets connections of its own
                import httpx2

                self._http = httpx2.Client(timeout=60.0, headers={
                    "authorization": f"Bearer {self._token}", "accept": "application/json, text/event-stream"})
                self._owner, self._discovered = os.getpid(), False
            if not self._discovered:
                self._exchange(self._http, "server/discover", {})
                self._discovered = True
            return self._http

    def _exchange(self, http, method, params, name=None):
        """One JSON-RPC request in per-request form: the result of its reply."""
        from mcp.shared.inbound import MCP_METHOD_HEADER, MCP_NAME_HEADER, MCP_PROTOCOL_VERSION_HEADER
        from mcp_types import CLIENT_CAPABILITIES_META_KEY, CLIENT_INFO_META_KEY, PROTOCOL_VERSION_META_KEY
        from mcp_types.version import LATEST_MODERN_VERSION

        import korvel

        headers = {MCP_PROTOCOL_VERSION_HEADER: LATEST_MODERN_VERSION, MCP_METHOD_HEADER: method}
        if name is not None:
            headers[MCP_NAME_HEADER] = name
        request_id = next(self._ids)
        meta = {PROTOCOL_VERSION_META_KEY: LATEST_MODERN_VERSION, CLIENT_CAPABILITIES_META_KEY: {},
                CLIENT_INFO_META_KEY: {"name": "korvel-remote-store", "version": korvel.__version__}}
        response = http.post(self.url, headers=headers, json={
            "jsonrpc": "2.0", "id": request_id, "method": method, "params": {**params, "_meta": meta}})
        replies = [m for m in _messages(response) if isinstance(m, dict) and m.get("id") == request_id]
        if replies and "error" in replies[0]:
            raise _failure(replies[0]["error"].get("message") or "the remote refused the request")
        if response.status_code >= 400:
            raise _failure(_STATUS_REASONS.get(response.status_code,
                                               f"the remote answered HTTP {response.status_code}"))
        if not replies:
            raise _failure(f"the remote sent no answer to {method}")
        return replies[0]["result"]


def _messages(response):
    """The JSON-RPC messages of a reply: its JSON body, or the data of each
    event of an event stream; none from a body that is neither."""
    kind = response.headers.get("content-type", "")
    try:
        if kind.startswith("text/event-stream"):
            for event in response.text.replace("\r\n", "\n").split("\n\n"):
                data = "\n".join(line[5:].removeprefix(" ") for line in event.split("\n")
                                  if line.startswith("data:"))
                if data:
                    yield json.loads(data)
        elif kind.startswith("application/json"):
            body = response.json()
            yield from body if isinstance(body, list) else [body]
    except ValueError:
        return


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
