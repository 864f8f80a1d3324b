"""What one client can fill of the HTTP server is shared fairly: the open
sessions and the requests under way. Each place is held by the token that
took it and counted for each tenant that token is scoped to, and an owner
(a token, or all the tokens of one tenant) may hold at most

    capacity // (others holding places + 2)

places of a pool, so whatever one owner takes, room stays for one more.
The others counted are the principals holding places: the tenants, and the
tokens scoped to none (static and tokens-file tokens, each on its own); a
tenant's many tokens count as that tenant, and a token as the principals
it stands for, so no kind of owner is left out of another's share.
When the sessions fill up all the same (owners coming one after another),
a newcomer within its share takes the place of the oldest idle session of
the owner furthest over its own.

A request's place is free once its client has the whole reply, so a
client that sends its next call at once finds its earlier place free; when
the client went away first, the place is held until the tool call the
request started ends, and a call whose client went away before it began is
not begun, so no client leaves more work running than its share.

A session is idle, and closed once idle past its limit, only while none of
its requests or calls is under way; a session closed while some are ends
once they are answered, answering what comes after it 404."""

import asyncio
import contextlib
import contextvars
import functools
import logging
import math
import threading

import anyio

from mcp_types.version import HANDSHAKE_PROTOCOL_VERSIONS

# The place of the request being served, for the tool call it starts.
from korvel.toolserver import _REQUEST_PLACE as _PLACE

logger = logging.getLogger("uvicorn.error")

# The owners of the request being served, for the session manager's admission.
_OWNERS = contextvars.ContextVar("korvel_request_owners", default=())


class _Place:
    """A place among the requests under way, held by its request until its
    client has the whole reply (or the request ends), and by the tool call
    the request started; given back, on the loop, once neither holds it,
    and the callbacks added meanwhile run then."""

    def __init__(self, give_back):
        self._freed = [give_back]
        self._loop = asyncio.get_running_loop()
        self._holders = 1
        self._request_holds = True
        self._lock = threading.Lock()

    def held(self):
        with self._lock:
            return self._holders > 0

    def _join(self):
        """Whether a tool call may hold it: only while its request still does."""
        with self._lock:
            if not self._request_holds:
                return False
            self._holders += 1
            return True

    @contextlib.contextmanager
    def tool_call(self, refusal):
        """Held while the tool call its request started runs; raises
        `refusal` (an exception class) when the request already ended."""
        if not self._join():
            raise refusal("the client went away before the call began; nothing was done")
        try:
            yield
        finally:
            self.leave()

    def when_free(self, callback):
        """Runs `callback` on the loop once the place is given back."""
        self._freed.append(callback)

    def request_done(self):
        """The request's client has its whole reply, or the request ended:
        the first of these lets go of the place."""
        with self._lock:
            if not self._request_holds:
                return
            self._request_holds = False
        self.leave()

    def leave(self):
        with self._lock:
            self._holders -= 1
            if self._holders:
                return
        try:
            here = asyncio.get_running_loop()
        except RuntimeError:
            here = None
        if here is self._loop:
            self._free()
        else:
            # A worker thread: the pools are the loop's. A loop already
            # closed (the server stopped) has nothing left to give back to.
            with contextlib.suppress(RuntimeError):
                self._loop.call_soon_threadsafe(self._free)

    def _free(self):
        for callback in self._freed:
            callback()


def current_place():
    """The place of the request this tool call serves, None outside one."""
    return _PLACE.get()


def _principals(owners):
    """Who stands behind a request's owners: the tenants its token is scoped
    to, else the token itself; a tenant's tokens count as the tenant."""
    return owners[1:] or owners[:1]


class FairShares:
    """One pool of `capacity` places and who holds them."""

    def __init__(self, capacity):
        self.capacity = capacity
        self.taken = 0
        self._held = {}  # owner -> places held
        self._principals = {}  # tenant, or token of none, -> places held
        self._behind = {}  # token holding places -> its principals

    def held(self, owner):
        return self._held.get(owner, 0)

    def share(self, owner, principals=None):
        """Room for one more principal besides those holding places, however
        many tokens a tenant uses: a tenant stands for itself, a token for
        its tenants (or itself when it has none)."""
        if owner[0] == "tenant":
            own = (owner,)
        else:
            own = principals or self._behind.get(owner, (owner,))
        others = len(self._principals) - sum(principal in self._principals for principal in own)
        return max(1, self.capacity // (others + 2))

    def admits(self, owners):
        principals = _principals(owners)
        return all(self.held(owner) < self.share(owner, principals) for owner in owners)

    def take(self, owners):
        self.taken += 1
        for owner in owners:
            self._held[owner] = self.held(owner) + 1
        principals = _principals(owners)
        self._behind[owners[0]] = principals
        for principal in principals:
            self._principals[principal] = self._principals.get(principal, 0) + 1

    def give_back(self, owners):
        self.taken -= 1
        for owner in owners:
            self._held[owner] -= 1
            if not self._held[owner]:
                del self._held[owner]
        if owners[0] not in self._held:
            del self._behind[owners[0]]
        for principal in _principals(owners):
            self._principals[principal] -= 1
            if not self._principals[principal]:
                del self._principals[principal]

    def most_over_share(self):
        """The owners holding more than their share, furthest over first."""
        over = [(self.held(owner) - self.share(owner), owner) for owner in self._held]
        return [owner for excess, owner in sorted(over, reverse=True) if excess > 0]


def _hold_idle(transport):
    if transport.idle_scope is not None:
        transport.idle_scope.deadline = math.inf


def _idle_from_now(transport):
    """The session's idle time counts from now, unless a request of it is in flight."""
    if transport.idle_scope is not None and not transport._requests_in_flight:
        transport.idle_scope.deadline = anyio.current_time() + transport._idle_timeout


def _idle_end(transport):
    """When the session is closed for idleness if nothing happens in it (inf: never)."""
    return transport.idle_scope.deadline if transport.idle_scope is not None else math.inf


def _header(scope, wanted):
    for name, value in scope.get("headers") or ():
        if name.lower() == wanted:
            return value
    return None


class ServerShares:
    """The sessions and the requests under way of one server, each pool
    shared fairly; `refusal` names the pool a request is over its share of."""

    def __init__(self, sessions, requests):
        self.sessions = FairShares(sessions)
        self.requests = FairShares(requests)
        self._open = {}  # session id -> (owners, transport), oldest first
        self._busy = {}  # session id -> its requests under way
        # The sessions closed while requests of theirs were under way: their
        # ending, once the last of those is answered.
        self._ending = {}
        self._manager = None

    @staticmethod
    def owners(digest, claims):
        """The token (by its digest) and the tenants it is scoped to."""
        tenants = ()
        if isinstance(claims, dict) and claims.get("source") == "introspection":
            allowed = claims.get("allowed_tenants")
            tenants = [tenant for tenant in allowed if isinstance(tenant, str)] if isinstance(allowed, list) else ()
        return (("token", digest),) + tuple(("tenant", tenant) for tenant in dict.fromkeys(tenants))

    @staticmethod
    def opens_session(scope):
        """Whether the request would open a session: a POST of the
        handshake protocol (any version it names before the per-request
        one) without a session."""
        if scope.get("method") != "POST" or _header(scope, b"mcp-session-id") is not None:
            return False
        version = _header(scope, b"mcp-protocol-version")
        return version is None or version.decode("latin-1") in HANDSHAKE_PROTOCOL_VERSIONS

    @staticmethod
    def carries_work(scope):
        """Only a POST carries work for the server: an event stream (GET)
        waits for no reply and holds no worker, and closing a session
        (DELETE) frees what it held."""
        return scope.get("method") == "POST"

    def refusal(self, scope, owners):
        """"sessions" or "requests" when the request is over its owners'
        share of that pool, else None."""
        if self.opens_session(scope) and not self.sessions.admits(owners):
            return "sessions"
        if self.carries_work(scope) and not self.requests.admits(owners):
            return "requests"
        return None

    @contextlib.contextmanager
    def holding(self, scope, owners):
        """The request's place among those under way (None for a request
        that carries no work), and its owners known to the session manager,
        while it is served and while the tool call it started runs."""
        session = _header(scope, b"mcp-session-id")
        session = session.decode("latin-1") if session is not None else None
        place = None
        if self.carries_work(scope):
            self.requests.take(owners)
            if session is not None:
                self._busy[session] = self._busy.get(session, 0) + 1
            place = _Place(lambda: self._give_back(owners, session))
        reset = _OWNERS.set(owners), _PLACE.set(place)
        try:
            yield place
        finally:
            _PLACE.reset(reset[1])
            _OWNERS.reset(reset[0])
            if place is not None:
                place.request_done()
                if place.held() and session in self._open:
                    # The call runs on past its request: the session is not idle.
                    _hold_idle(self._open[session][1])

    def _give_back(self, owners, session):
        self.requests.give_back(owners)
        if session is not None:
            self._busy[session] -= 1
            if not self._busy[session]:
                del self._busy[session]
                ending = self._ending.pop(session, None)
                # A stopped server's sessions end with it.
                if ending is not None and self._manager._task_group is not None:
                    self._manager._task_group.start_soon(ending)
                elif session in self._open:
                    _idle_from_now(self._open[session][1])

    def install(self, manager):
        """Makes the session manager admit sessions by these shares and give
        their places back when they end."""
        admit, discard = manager._admit_session, manager._discard_session

        def admit_fairly(requestor):
            owners = _OWNERS.get()
            if not self.sessions.admits(owners):
                return None
            if self.sessions.taken >= self.sessions.capacity and not self._make_room():
                return None
            transport = admit(requestor)
            if transport is not None:
                self.sessions.take(owners)
                self._open[transport.mcp_session_id] = (owners, transport)
                transport.terminate = functools.partial(self._terminate, transport.mcp_session_id,
                                                        transport.terminate)
            return transport

        async def discard_fairly(session_id, transport):
            self._close(session_id)
            await discard(session_id, transport)

        manager._admit_session = admit_fairly
        manager._discard_session = discard_fairly
        self._manager = manager

    async def _terminate(self, session_id, terminate):
        """Ends a session: at once for every request that comes after, but
        only once the requests under way in it are answered (a save already
        writing ends whole and its client hears of it)."""
        self._manager._server_instances.pop(session_id, None)
        self._manager._session_owners.pop(session_id, None)
        if session_id in self._busy:
            self._ending[session_id] = terminate
            return
        await terminate()

    def retry_after(self, owners):
        """Seconds until enough of the owners' idle sessions are closed for
        one more to open, as far as nothing is done in them meanwhile; the
        idle limit when that hangs on a session with calls under way."""
        now = anyio.current_time()
        wait = 0.0
        for owner in owners:
            over = self.sessions.held(owner) - self.sessions.share(owner, _principals(owners)) + 1
            if over <= 0:
                continue
            ends = sorted(_idle_end(transport) for held, transport in self._open.values() if owner in held)
            wait = max(wait, ends[over - 1] - now if over <= len(ends) else math.inf)
        if math.isinf(wait):
            wait = self._manager.session_idle_timeout or 0
        return max(1, math.ceil(wait))

    def _close(self, session_id):
        held = self._open.pop(session_id, None)
        if held is not None:
            self.sessions.give_back(held[0])

    def _make_room(self):
        """Ends the oldest idle session of the owner furthest over its
        share; whether there was one."""
        for owner in self.sessions.most_over_share():
            for session_id, (owners, transport) in self._open.items():
                if owner in owners and session_id not in self._busy:
                    self._close(session_id)
                    self._manager._server_instances.pop(session_id, None)
                    self._manager._session_owners.pop(session_id, None)
                    self._manager._task_group.start_soon(transport.terminate)
                    logger.info("Closed an idle session of a token or tenant over its share of open sessions, "
                                "to make room for another")
                    return True
        return False
