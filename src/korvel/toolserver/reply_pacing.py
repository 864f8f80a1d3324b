"""Replies handed out as their clients take them. A connection is handed
the next piece of a reply (CONNECTION_BUFFER bytes) only once the last one
left the server, so a client that does not read holds no copy of its reply
in the server's buffers; and a reply counts as taken once its client has
acknowledged all of it but a piece at most. Until then the request sending
it waits, and keeps its place among the requests under way (or until its
client is gone). The bytes of all replies not yet taken are counted: past
`limit` no new call starts until some are taken. A client that takes
nothing of its reply for `stall` seconds loses its connection, in one line
of the log."""

import asyncio
import contextlib
import fcntl
import logging
import struct
import termios

from korvel.toolserver.connection_guard import GuardedH11Protocol

logger = logging.getLogger("uvicorn.error")

# Bytes of a reply handed to a connection at a time.
CONNECTION_BUFFER = 64 * 1024


def _unacknowledged(transport):
    """Bytes the system still holds for the connection's peer (sent or not,
    not yet acknowledged); 0 where it cannot tell."""
    sock = transport.get_extra_info("socket")
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
    except (OSError, AttributeError, ValueError):
        return 0


class Replies:
    """The bytes of the server's replies not yet taken by their clients, and
    the connections waiting for their clients to take some."""

    def __init__(self, limit, stall):
        self.limit = limit
        self.stall = stall
        self.pending = 0
        self.waiting = set()  # the protocols waiting for their clients
        self._room = None

    def add(self, size):
        self.pending += size

    def taken(self, size):
        self.pending -= size
        if self._room is not None and self.pending < self.limit:
            self._room.set()
            self._room = None

    async def room(self):
        """Returns once the replies not yet taken are below the limit."""
        while self.pending >= self.limit:
            if self._room is None:
                self._room = asyncio.Event()
            await self._room.wait()

    def close_waiting(self):
        """Closes the connections whose clients have not taken their replies;
        how many."""
        waiting = [protocol for protocol in self.waiting if not protocol.transport.is_closing()]
        for protocol in waiting:
            protocol.transport.abort()
        return len(waiting)


class PacedH11Protocol(GuardedH11Protocol):
    """The guarded HTTP/1.1 protocol sending each response body piece by
    piece as its client takes it (see the module's text)."""

    replies = None  # set by `paced`
    _progress = None

    def connection_made(self, transport):
        super().connection_made(transport)
        # Paused as long as anything waits in the transport's buffer.
        transport.set_write_buffer_limits(high=0)
        self._progress = asyncio.Event()

    def data_received(self, data):
        # What the client sends acknowledges what it took.
        self._progress.set()
        super().data_received(data)

    def resume_writing(self):
        super().resume_writing()
        self._progress.set()

    def connection_lost(self, exc):
        super().connection_lost(exc)
        self._progress.set()

    def handle_events(self):
        super().handle_events()
        cycle = self.cycle
        # A new request's response cycle, its task not yet begun: its
        # messages go through the pacing.
        if cycle is not None and "send" not in vars(cycle):
            send = cycle.send

            async def paced(message):
                await self._send_paced(cycle, send, message)
            cycle.send = paced

    async def _send_paced(self, cycle, send, message):
        if message["type"] != "http.response.body" or cycle.disconnected:
            await send(message)
            return
        body = memoryview(message.get("body", b""))
        more = message.get("more_body", False)
        # The whole message is the server's until its client has it: the
        # application holds it until this send returns.
        self.replies.add(len(body))
        try:
            if not body:
                await send(message)
            for start in range(0, len(body), CONNECTION_BUFFER):
                if not await self._taken(cycle, whole=False):
                    return
                piece = body[start:start + CONNECTION_BUFFER]
                await send({"type": "http.response.body", "body": piece,
                            "more_body": more or start + len(piece) < len(body)})
            # The message is the client's once no more than a piece of it
            # waits for its client, here or in the system's buffers.
            await self._taken(cycle, whole=True)
        finally:
            self.replies.taken(len(body))

    async def _taken(self, cycle, whole):
        """Waits until the transport's buffer is empty and, for a `whole`
        message, the client acknowledged all but a piece of it; whether
        the client is still there. A client that takes nothing for the
        stall time loses its connection."""
        last = since = None
        pause = 0.002
        while not cycle.disconnected:
            buffered = self.transport.get_write_buffer_size()
            held = buffered + _unacknowledged(self.transport) if whole or buffered else 0
            if not buffered and (not whole or held <= CONNECTION_BUFFER):
                return True
            now = self.loop.time()
            if last is None or held < last:
                last, since = held, now
            elif now - since >= self.replies.stall:
                logger.info('%s - "%s %s" the client took nothing of its reply for %g s; connection closed',
                            "%s:%d" % tuple(self.client) if self.client else "-", cycle.scope.get("method"),
                            cycle.scope.get("path"), self.replies.stall)
                # Aborted: closing would wait for the client to take what is buffered.
                self.transport.abort()
                return False
            self._progress.clear()
            self.replies.waiting.add(self)
            try:
                # The system says nothing when the client acknowledges: asked
                # again and again, less often the longer it takes.
                with contextlib.suppress(TimeoutError):
                    await asyncio.wait_for(self._progress.wait(), min(pause, since + self.replies.stall - now))
            finally:
                self.replies.waiting.discard(self)
            pause = min(pause * 2, 0.1)
        return False


def paced(replies):
    """The protocol class pacing its replies with `replies`."""
    return type("PacedH11Protocol", (PacedH11Protocol,), {"replies": replies})
