"""What keeps clients that hold connections without sending requests from
stalling the HTTP server: a deadline for each request to arrive whole, the
open-files limit raised to its ceiling at start, and, when accepting fails
for lack of file descriptors, a short pause in accepting while the
connections that have waited longest without a whole request are closed to
make room (reported at a bounded rate instead of once per attempt)."""

import asyncio
import errno
import logging
import resource
import time

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

# Seconds a connection has to deliver a whole request (headers and body),
# counted from its opening or from the end of its previous response.
REQUEST_TIMEOUT = 10.0
# Seconds an idle kept-alive connection stays open: past the 5 s for which
# common HTTP clients keep theirs, so that the client ends it, not the
# server, which would otherwise close it just as the client's next request
# is on its way (no answer, and the client cannot tell whether it ran).
KEEP_ALIVE = REQUEST_TIMEOUT
# At most one line about failing accepts per this many seconds.
ACCEPT_FAILURE_REPORT_INTERVAL = 30.0
# Seconds accepting pauses after it failed for lack of descriptors: the first
# pause, also the one after room was made; pauses with nothing to close double
# up to the longest.
ACCEPT_PAUSE = 0.1
ACCEPT_PAUSE_LONGEST = 1.0
# Connections closed to make room: this many at least, or this share of
# those waiting for a request.
ROOM_AT_LEAST = 16
ROOM_SHARE = 8

_WAITING_FOR_REQUEST = (h11.IDLE, h11.SEND_BODY)
_OUT_OF_DESCRIPTORS = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)


class _WaitingConnections:
    """The connections waiting for a request, each kind oldest first: those
    that have sent nothing of it, and those whose request stopped part-way."""

    def __init__(self):
        self._silent = {}
        self._stalled = {}

    def __len__(self):
        return len(self._silent) + len(self._stalled)

    def silent(self, protocol):
        self._stalled.pop(protocol, None)
        self._silent.pop(protocol, None)
        self._silent[protocol] = None

    def stalled(self, protocol):
        if protocol not in self._stalled:
            self._silent.pop(protocol, None)
            self._stalled[protocol] = None

    def done(self, protocol):
        self._silent.pop(protocol, None)
        self._stalled.pop(protocol, None)

    def close_oldest(self, count):
        """Closes up to `count` of them, the silent ones first; how many."""
        chosen = list(self._silent)[:count]
        chosen += list(self._stalled)[:count - len(chosen)]
        for protocol in chosen:
            self.done(protocol)
            protocol.transport.close()
        return len(chosen)


class GuardedH11Protocol(H11Protocol):
    """The HTTP/1.1 protocol, closing a connection whose request has not
    arrived whole within REQUEST_TIMEOUT seconds, and known to its loop as
    waiting for one meanwhile."""

    _deadline = None
    _waiting = None

    def connection_made(self, transport):
        super().connection_made(transport)
        self._waiting = getattr(self.loop, "waiting_connections", None)
        self._watch(silent=True)

    def data_received(self, data):
        super().data_received(data)
        self._watch(silent=False)

    def on_response_complete(self):
        super().on_response_complete()
        self._watch(silent=True)

    def connection_lost(self, exc):
        self._unwatch()
        super().connection_lost(exc)

    def _watch(self, silent):
        if self.conn.their_state not in _WAITING_FOR_REQUEST or self.transport.is_closing():
            self._unwatch()
            return
        if self._deadline is None:
            self._deadline = self.loop.call_later(REQUEST_TIMEOUT, self._expire)
        if self._waiting is not None:
            if silent:
                self._waiting.silent(self)
            else:
                self._waiting.stalled(self)

    def _unwatch(self):
        if self._deadline is not None:
            self._deadline.cancel()
            self._deadline = None
        if self._waiting is not None:
            self._waiting.done(self)

    def _expire(self):
        self._deadline = None
        if self._waiting is not None:
            self._waiting.done(self)
        if self.transport.get_protocol() is self and not self.transport.is_closing():
            self.transport.close()


class _StopAtExhaustion:
    """The listening socket as the loop's accepting sees it: once accept
    fails for lack of descriptors, it reports no more connections waiting,
    so one failure ends the round instead of one per queued connection."""

    def __init__(self, sock):
        self._sock = sock
        self.failure = None

    def accept(self):
        if self.failure is not None:
            raise BlockingIOError
        try:
            return self._sock.accept()
        except OSError as error:
            if error.errno not in _OUT_OF_DESCRIPTORS:
                raise
            self.failure = error
            raise BlockingIOError from None

    def __getattr__(self, name):
        return getattr(self._sock, name)


class _ServerLoop(asyncio.SelectorEventLoop):
    """The event loop, which pauses accepting when it runs out of
    descriptors and makes room meanwhile."""

    def __init__(self):
        super().__init__()
        self.waiting_connections = _WaitingConnections()
        self._pause = ACCEPT_PAUSE
        self._next_report = 0.0
        self._unreported = 0

    def _accept_connection(self, protocol_factory, sock, *args):
        listening = _StopAtExhaustion(sock)
        super()._accept_connection(protocol_factory, listening, *args)
        if listening.failure is not None:
            self._out_of_descriptors(listening.failure, protocol_factory, sock, *args)

    def _out_of_descriptors(self, error, protocol_factory, sock, *args):
        self._remove_reader(sock.fileno())
        waiting = len(self.waiting_connections)
        closed = self.waiting_connections.close_oldest(max(ROOM_AT_LEAST, waiting // ROOM_SHARE))
        self._pause = ACCEPT_PAUSE if closed else min(self._pause * 2, ACCEPT_PAUSE_LONGEST)
        self.call_later(self._pause, self._start_serving, protocol_factory, sock, *args)
        self._report(error, closed)

    def _report(self, error, closed):
        now = time.monotonic()
        if now < self._next_report:
            self._unreported += 1
            return
        self._next_report = now + ACCEPT_FAILURE_REPORT_INTERVAL
        logging.getLogger("uvicorn.error").error(
            "cannot accept new connections: %s (%d further failures since the last report); closed %d "
            "connections waiting longest for a request, accepting again in %.1f s",
            error.strerror or str(error), self._unreported, closed, self._pause)
        self._unreported = 0

    def _start_serving(self, protocol_factory, sock, *args, **kwargs):
        # A pause that ends after the server closed its socket resumes nothing.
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
