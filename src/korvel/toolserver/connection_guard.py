"""What keeps clients that hold connections without sending requests from
stalling the HTTP server: a deadline for each request to arrive whole, the
open-files limit raised to its ceiling at start, and accept failures (out of
file descriptors, say) logged at a bounded rate instead of once per attempt."""

import asyncio
import logging
import resource
import time

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

# Seconds a connection has to deliver a whole request (headers and body),
# counted from its opening or from the end of its previous response.
REQUEST_TIMEOUT = 10.0
# At most one line about failing accepts per this many seconds.
ACCEPT_FAILURE_REPORT_INTERVAL = 30.0

_WAITING_FOR_REQUEST = (h11.IDLE, h11.SEND_BODY)


class GuardedH11Protocol(H11Protocol):
    """The HTTP/1.1 protocol, closing a connection whose request has not
    arrived whole within REQUEST_TIMEOUT seconds."""

    _deadline = None

    def connection_made(self, transport):
        super().connection_made(transport)
        self._watch()

    def data_received(self, data):
        super().data_received(data)
        self._watch()

    def on_response_complete(self):
        super().on_response_complete()
        self._watch()

    def connection_lost(self, exc):
        self._unwatch()
        super().connection_lost(exc)

    def _watch(self):
        if self.conn.their_state not in _WAITING_FOR_REQUEST or self.transport.is_closing():
            self._unwatch()
        elif self._deadline is None:
            self._deadline = self.loop.call_later(REQUEST_TIMEOUT, self._expire)

    def _unwatch(self):
        if self._deadline is not None:
            self._deadline.cancel()
            self._deadline = None

    def _expire(self):
        self._deadline = None
        if self.transport.get_protocol() is self and not self.transport.is_closing():
            self.transport.close()


class _AcceptFailureReport:
    """The loop's exception handler: a failing accept is reported at most once
    per ACCEPT_FAILURE_REPORT_INTERVAL, with the count of those left out;
    everything else goes to the default handler."""

    def __init__(self):
        self._next_report = 0.0
        self._unreported = 0

    def __call__(self, loop, context):
        if context.get("message") != "socket.accept() out of system resource":
            loop.default_exception_handler(context)
            return
        now = time.monotonic()
        if now < self._next_report:
            self._unreported += 1
            return
        self._next_report = now + ACCEPT_FAILURE_REPORT_INTERVAL
        error = context.get("exception")
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        logging.getLogger("uvicorn.error").error(
            "cannot accept new connections: %s (%d further failures since the last report); retrying",
            reason, self._unreported)
        self._unreported = 0


class _ServerLoop(asyncio.SelectorEventLoop):
    """The event loop, with accept failures reported sparingly. Each failing
    accept schedules a retry a second later; the retries still due when the
    server closes its socket find nothing to listen on and do nothing."""

    def __init__(self):
        super().__init__()
        self.set_exception_handler(_AcceptFailureReport())

    def _start_serving(self, protocol_factory, sock, *args, **kwargs):
        if sock.fileno() >= 0:
            super()._start_serving(protocol_factory, sock, *args, **kwargs)


def new_event_loop():
    """The HTTP server's event loop."""
    return _ServerLoop()


def raise_open_files_limit():
    """Raises this process's soft limit on open files to its hard limit, so
    idle connections exhaust it later."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError):
            pass
