"""The HTTP server's listening sockets, bound before the server starts: an
address that cannot be had (a port in use or reserved, an address not on
this machine, a name that does not resolve) stops the start with one line
naming it, before the server has started or said anything."""

import contextlib
import logging
import signal
import socket
import sys
import threading

import uvicorn
from sse_starlette.sse import AppStatus
from uvicorn.config import STARTUP_FAILURE

logger = logging.getLogger("uvicorn.error")

# The signals that stop the server gracefully: an interrupt, a termination,
# and a hang-up (the terminal or the session that started it went away),
# which would otherwise end the process at once, mid-request and unsaid.
_STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _where(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def bind(host, port):
    """Sockets bound to every address `host` names, as the event loop binds
    them for a host and a port; OSError naming the address otherwise."""
    # The resolver would take a larger number modulo 65536: another port.
    if not 0 <= port <= 65535:
        raise ValueError(f"port must be 0 to 65535 (0: any free port), not {port}")
    where = _where(host, port)
    try:
        infos = socket.getaddrinfo(host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror as error:
        raise OSError(f"cannot listen on {where}: {error.strerror}") from error
    sockets = []
    try:
        for family, kind, proto, _, address in dict.fromkeys(infos):
            sock = socket.socket(family, kind, proto)
            sockets.append(sock)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                sock.bind(address)
            except OSError as error:
                named = "" if address[0] == host else f" ({_where(address[0], port)})"
                raise OSError(f"cannot listen on {where}{named}: {error.strerror}") from error
    except BaseException:
        for sock in sockets:
            sock.close()
        raise
    return sockets


# Seconds a stopping server waits for its connections to close once the
# application let its requests finish (their last bytes on the way); what
# is still running then is cancelled.
_CLOSING_SECONDS = 1.0


class _NothingToEnd:
    """The application's lifespan at a stop: nothing to end."""

    async def shutdown(self):
        pass


class _Server(uvicorn.Server):
    """The server on sockets bound beforehand, saying where it listens once
    it has started; `on_stop` is awaited as soon as it starts stopping,
    still listening (the application finishing what is under way and
    refusing the rest), before it closes its sockets and connections. When
    it answers that requests are still running (past their grace), the
    server ends without waiting for anything more: a tool call blocked in a
    worker thread cannot hold the stop."""

    def __init__(self, config, on_stop=None):
        super().__init__(config)
        self._on_stop = on_stop

    @contextlib.contextmanager
    def capture_signals(self):
        """Each stopping signal stops the server gracefully; once it has
        stopped, the process ends as that signal ends a process, with its
        status, and waits for nothing more (an issuer call still hanging)."""
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        previous = {sig: signal.signal(sig, self.handle_exit) for sig in _STOPPING_SIGNALS}
        try:
            yield
        finally:
            for sig, handler in previous.items():
                signal.signal(sig, handler)
        if self._captured_signals:
            sys.stdout.flush()
            sys.stderr.flush()
            signal.signal(self._captured_signals[0], signal.SIG_DFL)
            signal.raise_signal(self._captured_signals[0])

    async def shutdown(self, sockets=None):
        if self._on_stop is not None and not await self._on_stop():
            self.force_exit = True
        # Its requests answered, the application has nothing left to write
        # (each save is written whole when it is made), and the process ends
        # as the signal ends one right after: closing its open sessions one
        # by one would only hold the stop (seconds for ten thousand).
        self.lifespan = _NothingToEnd()
        await super().shutdown(sockets=sockets)

    async def startup(self, sockets=None):
        await super().startup(sockets=sockets)
        if self.started:
            for sock in sockets or ():
                host, port = sock.getsockname()[:2]
                logger.info("korvel MCP server listening on http://%s (Press CTRL+C to quit)", _where(host, port))


class _Starting:
    """The application with its start watched: whatever cuts its start
    short (a signal's exception, say) fails the server's start and is kept,
    so the server never listens without what the application starts (its
    sessions' task group). The application's end is never awaited (see
    `_Server.shutdown`): a cancellation as the loop closes is no failure to
    report."""

    def __init__(self, app):
        self._app = app
        self.failure = None

    async def __call__(self, scope, receive, send):
        if scope.get("type") != "lifespan":
            await self._app(scope, receive, send)
            return
        said = set()

        async def told(message):
            kind = message["type"]
            # The failure is said once, as what cut the start short.
            await send({"type": kind} if kind.endswith(".failed") else message)
            said.add(kind)
        try:
            await self._app(scope, receive, told)
        except BaseException as error:
            if "lifespan.startup.complete" in said:
                return
            self.failure = error
            if "lifespan.startup.failed" not in said:
                await send({"type": "lifespan.startup.failed"})


def serve(app, sockets, on_stop=None, **settings):
    """Serves `app` on `sockets` with uvicorn `settings` until the server
    stops, awaiting `on_stop` when it starts stopping; the sockets are
    closed then. What cut the application's start short is raised as
    itself."""
    starting = _Starting(app)
    server = _Server(uvicorn.Config(starting, timeout_graceful_shutdown=_CLOSING_SECONDS, lifespan="on", **settings),
                     on_stop=on_stop)
    # The application ends its event streams itself once their replies are
    # out; the library would end every one at the signal, replies and all.
    AppStatus.disable_automatic_graceful_drain()
    try:
        server.run(sockets=sockets)
    except SystemExit:
        # The server's own word for a start cut short: what cut it is said instead.
        if starting.failure is None:
            raise
    finally:
        AppStatus.enable_automatic_graceful_drain_mode()
        for sock in sockets:
            sock.close()
    failure, starting.failure = starting.failure, None
    if failure is not None:
        # Raised without a cycle through this frame, so what the failed start
        # held goes with it rather than at the interpreter's very end.
        try:
            raise failure
        finally:
            del failure
    if not server.started:
        sys.exit(STARTUP_FAILURE)
