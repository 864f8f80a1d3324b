"""The store's writes while the HTTP server stops. Once the requests under
way had their grace, no write starts any more: the call fails saying the
server is stopping, and nothing of it is stored. The writes already under
way end, and the requests that made them deliver their replies, before the
process ends. So a stop leaves nothing stored that was not answered as
stored, however late a call reaches its write."""

import asyncio
import contextlib
import threading
import weakref

from mcp.shared.exceptions import MCPError

# The gate of the server whose request a tool call serves; None elsewhere
# (the standard streams, a script), where nothing stops writes.
from korvel.toolserver import _WRITE_GATE as _GATE
from korvel.toolserver.fair_shares import current_place

# Seconds a stop waits at most for the writes under way and their replies:
# a write is bounded by the store's own limits, this only bounds a stuck one.
WRITES_PATIENCE = 10.0

# What a call refused by a stopping server says.
NOTHING_WRITTEN = "the server is stopping: nothing was written; retry later"


# The protocol's answer to a cancelled request, which the framework gives
# when it ends the call first.
REQUEST_CANCELLED = -32800


class ServerStopping(RuntimeError):
    """The server is stopping and makes no more writes."""


class CallCancelled(MCPError):
    """The call's client cancelled it before its write began. The call may
    reach its write before the framework ends it: it is then answered as
    the framework answers a cancelled request, never as a failed tool."""

    def __init__(self):
        super().__init__(REQUEST_CANCELLED, "Request cancelled")


class WriteGate:
    """One server's gate, open until it stops; each write of a tool call
    made for one of its requests passes it."""

    def __init__(self):
        self._lock = threading.Lock()
        self._closed = False
        self._writing = 0
        # The places of the requests that wrote, while they still hold them:
        # their replies are on the way.
        self._answering = weakref.WeakSet()
        # The places of the calls cancelled before they wrote.
        self._cancelled = weakref.WeakSet()

    @contextlib.contextmanager
    def serving(self):
        """The tool calls of the request served meanwhile write through this gate."""
        reset = _GATE.set(self)
        try:
            yield
        finally:
            _GATE.reset(reset)

    def enter(self):
        """A write begins; ServerStopping once the gate is closed."""
        place = current_place()
        with self._lock:
            if self._closed:
                raise ServerStopping(NOTHING_WRITTEN)
            if place is not None and place in self._cancelled:
                raise CallCancelled()
            self._writing += 1
            if place is not None:
                self._answering.add(place)

    def leave(self):
        """The write that entered ended, made or not."""
        with self._lock:
            self._writing -= 1

    def wrote(self, place):
        """Whether the request holding `place` began a write; once the gate
        is closed, one that did not never will."""
        with self._lock:
            return place in self._answering

    def cancel(self, place):
        """The client cancels the call of the request holding `place`:
        whether it had not begun a write, which then never begins."""
        with self._lock:
            if place in self._answering:
                return False
            self._cancelled.add(place)
            return True

    def _settled(self):
        with self._lock:
            return not self._writing and not any(place.held() for place in self._answering)

    def close(self):
        """No write starts from now on."""
        with self._lock:
            self._closed = True

    async def settled(self, patience=WRITES_PATIENCE):
        """Returns once the writes under way ended and their requests
        answered, or after `patience` seconds: whether they did."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + patience
        while not self._settled():
            if loop.time() >= deadline:
                return False
            await asyncio.sleep(0.01)
        return True
