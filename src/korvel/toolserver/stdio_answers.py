"""Lines on the standard streams that are no message the framework reads
(text that is no JSON, a batch, a request whose text it refuses, such as a
lone surrogate escape) are answered with a JSON-RPC error, as over HTTP,
instead of passed over in silence: a client never waits for ever on a
request that will not be served. The error carries the request's id when
the line is JSON holding one; notifications and the client's responses get
no answer."""

import json
import sys

import anyio
from mcp.server.stdio import stdio_server
from mcp.shared.message import SessionMessage
from mcp_types import INVALID_REQUEST, PARSE_ERROR, ErrorData, JSONRPCError
from pydantic import ValidationError


_UNKNOWN = object()


def _kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return json.dumps(value)
    return "a string" if isinstance(value, str) else "a number"


def _error(call_id, code, message):
    return JSONRPCError(jsonrpc="2.0", id=call_id, error=ErrorData(code=code, message=message))


def _line_value(errors):
    """The JSON value of a line the framework's parser read but refused as
    a message: the input of an error about the whole value, or about a
    field missing from it."""
    for error in errors:
        if len(error["loc"]) == 1 or (error["type"] == "missing" and len(error["loc"]) == 2):
            return error["input"]
    return _UNKNOWN


def answer_for(error):
    """The error answer to a line the framework refused with `error`, or
    None when the line gets none (a notification, a response)."""
    errors = error.errors()
    text_refused = next((e for e in errors if e["type"] == "json_invalid"), None)
    if text_refused is not None:
        try:
            value = json.loads(text_refused["input"])
        except (ValueError, RecursionError):
            return _error(None, PARSE_ERROR, f"Parse error: {text_refused['msg']}")
        reason = text_refused["msg"]
    else:
        value = _line_value(errors)
        reason = "; ".join(f"{'.'.join(map(str, e['loc'][1:]))}: {e['msg']}" for e in errors
                           if e["loc"][:1] == ("JSONRPCRequest",) and len(e["loc"]) > 1)
    if value is _UNKNOWN:
        return _error(None, INVALID_REQUEST, "Invalid request: the line is no JSON-RPC message")
    if isinstance(value, list):
        return _error(None, INVALID_REQUEST,
                      "Invalid request: batches are not supported; send one JSON-RPC message per line")
    if not isinstance(value, dict):
        return _error(None, INVALID_REQUEST,
                      f"Invalid request: a line must be a JSON-RPC message (a JSON object), not {_kind(value)}")
    if "id" not in value and "method" in value:
        return None  # a notification: nothing waits for an answer
    if "method" not in value and ("result" in value or "error" in value):
        return None  # a response of the client's, which is never answered
    call_id = value.get("id")
    if not isinstance(call_id, (int, str)) or isinstance(call_id, bool):
        call_id = None
    return _error(call_id, INVALID_REQUEST, f"Invalid request: {reason or 'the line is no JSON-RPC request'}")


class _Answering:
    """The framework's read stream, less the lines it could not read, each
    answered on the write stream."""

    def __init__(self, read_stream, write_stream):
        self._read = read_stream
        self._write = write_stream

    @property
    def last_context(self):
        return getattr(self._read, "last_context", None)

    async def receive(self):
        while True:
            item = await self._read.receive()
            if not isinstance(item, ValidationError):
                return item
            answer = answer_for(item)
            if answer is not None:
                await self._write.send(SessionMessage(answer))

    def __aiter__(self):
        return self

    async def __anext__(self):
        try:
            return await self.receive()
        except anyio.EndOfStream:
            raise StopAsyncIteration from None

    async def aclose(self):
        await self._read.aclose()

    async def __aenter__(self):
        await self._read.__aenter__()
        return self

    async def __aexit__(self, *exc_info):
        return await self._read.__aexit__(*exc_info)


async def run_stdio(server):
    """The server's own `run_stdio_async`, its unread lines answered. A
    client that stops reading its answers ends the server in one line."""
    lowlevel = server._lowlevel_server
    try:
        async with stdio_server() as (read_stream, write_stream):
            await lowlevel.run(_Answering(read_stream, write_stream), write_stream,
                               lowlevel.create_initialization_options())
    except* BrokenPipeError:
        print("korvel-mcp: the client closed the standard output; the server ends", file=sys.stderr)
