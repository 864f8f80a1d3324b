"""Lines on the standard streams that are no message the framework reads
(text that is no JSON, a batch, a request whose text it refuses, such as a
lone surrogate escape) are answered with a JSON-RPC error, as over HTTP,
instead of passed over in silence: a client never waits for ever on a
request that will not be served. The error carries the request's id when
the line is JSON holding one; notifications and the client's responses get
no answer.

A request whose id is already under way is refused at once, with no id
(an answer carrying it would read as the first call's), and nothing of it
runs: a confused client's second call must not write twice, nor its two
answers read as one. The id is free again once its call is answered or
cancelled. A cancellation reaches a call only while the call has not begun
its write, which then never begins; a call already writing goes on and is
answered with what it did. So a save the client cancelled is either not
made or answered as made, never made in silence."""

import contextvars
import json
import os
import sys

import anyio
from mcp.server.stdio import stdio_server
from mcp.shared.dispatcher import coerce_request_id
from mcp.shared.message import SessionMessage
from mcp_types import (INVALID_REQUEST, PARSE_ERROR, ErrorData, JSONRPCError, JSONRPCNotification, JSONRPCRequest,
                       JSONRPCResponse)
from pydantic import ValidationError

from korvel.toolserver import _REQUEST_PLACE, _WRITE_GATE
from korvel.toolserver.stdio_calls import Call
from korvel.toolserver.write_gate import WriteGate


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


def _call_id(value):
    """The id of a request, or None for one no answer could carry."""
    return value if isinstance(value, (int, str)) and not isinstance(value, bool) else None


def answer_for(error, under_way=()):
    """The error answer to a line the framework refused with `error`, or
    None when the line gets none (a notification, a response). An id of a
    call in `under_way` is not repeated: that call's client awaits its answer."""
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
    call_id = _call_id(value.get("id"))
    if call_id is not None and coerce_request_id(call_id) in under_way:
        call_id = None
    return _error(call_id, INVALID_REQUEST, f"Invalid request: {reason or 'the line is no JSON-RPC request'}")


class _Wrapped:
    """A stream of the framework's, entered and closed as it is."""

    def __init__(self, stream):
        self._stream = stream

    async def aclose(self):
        await self._stream.aclose()

    async def __aenter__(self):
        await self._stream.__aenter__()
        return self

    async def __aexit__(self, *exc_info):
        return await self._stream.__aexit__(*exc_info)


class _Answering(_Wrapped):
    """The framework's read stream, less the lines it could not read, each
    answered on the write stream, and less the requests whose id is under
    way; each request runs as a call of its own, which the write gate
    holds back from its write once cancelled."""

    def __init__(self, read_stream, write_stream, calls):
        super().__init__(read_stream)
        self._read = read_stream
        self._write = write_stream
        self._calls = calls
        self._gate = WriteGate()
        self.last_context = None

    async def _refuse(self, answer):
        await self._write.send(SessionMessage(answer))

    def _admitted(self, item):
        """Whether a message goes on to the framework (setting the context
        it is served in)."""
        message = item.message
        self.last_context = getattr(self._read, "last_context", None)
        if isinstance(message, JSONRPCRequest):
            call = self._calls[coerce_request_id(message.id)] = Call()
            context = self.last_context.copy() if self.last_context is not None else contextvars.copy_context()
            context.run(_REQUEST_PLACE.set, call)
            context.run(_WRITE_GATE.set, self._gate)
            self.last_context = context
        elif isinstance(message, JSONRPCNotification) and message.method == "notifications/cancelled":
            params = message.params if isinstance(message.params, dict) else {}
            call_id = _call_id(params.get("requestId"))
            key = None if call_id is None else coerce_request_id(call_id)
            call = self._calls.get(key)
            if call is not None:
                if not self._gate.cancel(call):
                    return False  # writing already: answered with what it did
                del self._calls[key]  # the framework answers it no more
        return True

    async def receive(self):
        while True:
            item = await self._read.receive()
            if isinstance(item, ValidationError):
                answer = answer_for(item, self._calls)
                if answer is not None:
                    await self._refuse(answer)
                continue
            message = getattr(item, "message", None)
            if isinstance(message, JSONRPCRequest) and coerce_request_id(message.id) in self._calls:
                await self._refuse(_error(None, INVALID_REQUEST, f"Invalid request: id {json.dumps(message.id)} "
                                                                 "is already under way in this session"))
                continue
            if not isinstance(item, SessionMessage) or self._admitted(item):
                return item

    def __aiter__(self):
        return self

    async def __anext__(self):
        try:
            return await self.receive()
        except anyio.EndOfStream:
            raise StopAsyncIteration from None


class _Answers(_Wrapped):
    """The framework's write stream; an answer frees its call's id."""

    def __init__(self, write_stream, calls):
        super().__init__(write_stream)
        self._calls = calls

    async def send(self, item):
        message = item.message
        if isinstance(message, (JSONRPCResponse, JSONRPCError)) and message.id is not None:
            self._calls.pop(coerce_request_id(message.id), None)
        await self._stream.send(item)


async def run_stdio(server):
    """The server's own `run_stdio_async`, its unread lines answered. A
    client that stops reading its answers ends the server in one line."""
    lowlevel = server._lowlevel_server
    try:
        async with stdio_server() as (read_stream, write_stream):
            calls = {}  # the calls under way, by id
            await lowlevel.run(_Answering(read_stream, write_stream, calls), _Answers(write_stream, calls),
                               lowlevel.create_initialization_options())
    except* BrokenPipeError:
        print("korvel-mcp: the client closed the standard output; the server ends", file=sys.stderr)
        _write_nowhere_to(sys.__stdout__)


def _open_descriptors():
    try:
        return [int(name) for name in os.listdir("/proc/self/fd")]
    except OSError:
        return range(256)


def _write_nowhere_to(stream):
    """Points every descriptor of `stream`'s pipe at the null device: the
    framework's writers to a client that left may still hold answers, which
    they would try to send once more when collected, and fail again."""
    try:
        pipe = os.fstat(stream.fileno())
    except (OSError, ValueError, AttributeError):
        return
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        for fd in _open_descriptors():
            try:
                same = fd != null and os.path.samestat(os.fstat(fd), pipe)
            except OSError:
                continue
            if same:
                os.dup2(null, fd, inheritable=os.get_inheritable(fd))
    finally:
        os.close(null)
