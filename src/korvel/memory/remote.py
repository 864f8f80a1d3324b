"""The recall-only remote store (KORVEL_STORAGE_BACKEND=http): searches the
memories of another `korvel-mcp serve --http` through its memory_search tool.

KORVEL_REMOTE_URL names the remote MCP endpoint (http://host:8080/mcp) and
KORVEL_REMOTE_TOKEN the bearer token sent with every request. Every other
store operation is refused with a ValueError that the tools report as a tool
error."""

import asyncio
import os
import threading

_REFUSED = ("save", "supersede", "get_memory_detail", "count_memories", "list_memories", "list_page",
            "export_graph", "get_stats", "backfill_embeddings", "delete_memory", "update")


class RemoteMemoryClient:
    """A store whose only operation is `search`, answered by a remote server."""

    def __init__(self, url, token):
        self.url = url
        self._token = token

    def __repr__(self):
        return f"RemoteMemoryClient({self.url!r})"

    def search(self, query, *, method="graph", limit=None, as_of=None, user_id=None, session_id=None,
               tenant_id=None):
        """The remote memory_search hits, as the repository gives them: each
        record under "memoria" and its relevance under "similaridade"."""
        arguments = {"query": query, "method": method, "limit": limit, "as_of": as_of, "user_id": user_id,
                     "session_id": session_id, "tenant_id": tenant_id}
        hits = self._call("memory_search", {k: v for k, v in arguments.items() if v is not None})
        results = []
        for hit in hits:
            record = dict(hit)
            relevance = record.pop("relevance", 0.0)
            results.append({"memoria": record, "similaridade": relevance})
        return results

    def _call(self, tool, arguments):
        # Tools run synchronously, possibly on a thread that already runs an
        # event loop, so each call gets a loop of its own on its own thread.
        outcome = {}

        def run():
            try:
                outcome["result"] = asyncio.run(self._call_async(tool, arguments))
            except BaseException as error:  # handed to the calling thread
                outcome["error"] = error

        worker = threading.Thread(target=run, name="korvel-remote-store")
        worker.start()
        worker.join()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["result"]

    async def _call_async(self, tool, arguments):
        import httpx2
        from mcp import Client
        from mcp.client.streamable_http import streamable_http_client

        headers = {"authorization": f"Bearer {self._token}"}
        async with httpx2.AsyncClient(headers=headers, timeout=60.0) as http:
            async with Client(streamable_http_client(self.url, http_client=http)) as client:
                result = await client.call_tool(tool, arguments)
        if result.is_error:
            text = result.content[0].text if result.content else "the remote tool call failed"
            raise ValueError(f"remote store: {text}")
        return result.structured_content["result"]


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
