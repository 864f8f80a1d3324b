"""The streamable-HTTP transport: the authenticating wrapper driven directly
as an ASGI application, and real servers (`korvel-mcp serve --http`) driven
with raw HTTP and with the SDK's client."""

import asyncio
import hashlib
import io
import json
import logging
import re
import resource
import secrets
import signal
import socket
import struct
import threading
import time
import urllib.parse
from pathlib import Path

import httpx
import httpx2
import pytest
from mcp import Client
from mcp.client.streamable_http import streamable_http_client
from mcp.server.auth.middleware.bearer_auth import authorization_context
from mcp.server.transport_security import DEFAULT_MAX_REQUEST_BODY_SIZE

import korvel
import korvel.toolserver as ts
from korvel.auth.tokenkeeper import TokenKeeper
from korvel.memory.remote import build_remote_client
from korvel.toolserver.server_setup import without_server_setup
import pgserver
from http_server import HttpServer, ReopeningConnections, cpu_seconds, free_port, run_command, server_env
from token_issuer import SECRET, TokenIssuer

UNAUTHORIZED = (401, [(b"content-type", b"application/json"), (b"www-authenticate", b"Bearer")],
                b'{"error":"unauthorized"}')
RATE_LIMITED_BODY = b'{"error":"rate limit exceeded, retry later"}'
UNAVAILABLE = (503, [(b"content-type", b"application/json")], b'{"error":"token issuer unavailable, retry later"}')
VERSION_BODY = json.dumps({"name": "korvel", "version": korvel.__version__}).encode()


class Inner:
    """The framework's application: records what reaches it and the claims it sees."""

    def __init__(self):
        self.seen = []

    async def __call__(self, scope, receive, send):
        self.seen.append((scope, ts._REQUEST_CLAIMS.get()))


async def receive_request():
    return {"type": "http.request"}


def call_wrapper(scope, validate, limiter=None):
    inner, sent, asked = Inner(), [], []

    def recording_validate(token):
        asked.append(token)
        return validate(token)

    async def send(message):
        sent.append(message)

    asyncio.run(ts.auth_middleware(inner, recording_validate, limiter=limiter)(scope, receive_request, send))
    return inner.seen, sent, asked


def answer(sent):
    start, body = sent
    return start["status"], start["headers"], body["body"]


def http_scope(path, headers=(), client=("127.0.0.1", 50000)):
    return {"type": "http", "path": path, "raw_path": path.encode(), "headers": list(headers), "query_string": b"q=1",
            "client": client, "method": "POST"}


def rate_limited(seconds):
    return 429, [(b"content-type", b"application/json"), (b"retry-after", str(seconds).encode())], RATE_LIMITED_BODY


class TestWrapper:
    @pytest.mark.parametrize("path, headers, token, inner_path", [
        ("/mcp", [(b"authorization", b"bearer   good  ")], "good", "/mcp"),
        ("/t/other/mcp", [(b"Authorization", b"Bearer good")], "good", "/mcp"),
        ("/t/good/mcp", [(b"authorization", b"Basic Z29vZA==")], "good", "/mcp"),
        ("/t/good", [], "good", "/"),
        ("/t/good/", [], "good", "/"),
        # The application would redirect a trailing slash to a path without the token.
        ("/t/good/mcp/", [], "good", "/mcp"),
        ("/t/good/mcp//", [], "good", "/mcp"),
        ("/t//mcp", [], "", None),
        ("/mcp", [(b"authorization", b"Bearer   ")], "", None),
        # Only the credential's own bytes decide: undecodable, it is no token (the path's neither).
        ("/t/good/mcp", [(b"authorization", b"Bearer \xff\xfe")], "", None),
        ("/t/good/mcp", [(b"user-agent", b"caf\xe9"), (b"x-note", b"\xff")], "good", "/mcp"),
    ])
    def test_token_and_forwarded_path(self, path, headers, token, inner_path):
        scope = http_scope(path, headers)
        seen, sent, asked = call_wrapper(scope, lambda t: {"source": "static"} if t == "good" else None)
        assert asked == [token]
        if inner_path is None:
            assert seen == [] and answer(sent) == UNAUTHORIZED
            return
        (forwarded, claims), = seen
        assert (forwarded["path"], forwarded["raw_path"], forwarded["query_string"]) == (
            inner_path, inner_path.encode(), b"q=1")
        assert claims == {"source": "static"} and ts._REQUEST_CLAIMS.get() is None
        assert scope["path"] == path and "user" not in scope
        # The session owner the application records is the token's digest.
        assert authorization_context(forwarded["user"])["client_id"] == hashlib.sha256(b"good").hexdigest()

    @pytest.mark.parametrize("headers", [
        [(b"authorization", b"Bearer good"), (b"authorization", b"Bearer good")],
        [(b"Authorization", b"Bearer good"), (b"AUTHORIZATION", b"Bearer evil")],
        [(b"authorization", b"Basic Z29vZA=="), (b"x-a", b"1"), (b"authorization", b"Bearer good")],
    ])
    def test_two_authorization_headers_are_a_bad_request(self, headers):
        seen, sent, asked = call_wrapper(http_scope("/t/good/mcp", headers), lambda t: {"source": "static"})
        assert seen == [] and asked == []
        assert answer(sent) == (400, [(b"content-type", b"application/json")],
                                b'{"error":"more than one Authorization header"}')

    @pytest.mark.parametrize("path", ["/version", "/version/", "/version//", "/t/good/version"])
    def test_version_route_needs_a_token_and_counts_against_the_rate(self, path):
        limiter = ts.SlidingWindowLimiter(1)
        headers = [] if path.startswith("/t/") else [(b"authorization", b"Bearer good")]
        seen, sent, _ = call_wrapper(http_scope(path, headers), lambda t: {"source": "static"}, limiter)
        assert seen == [] and answer(sent) == (
            200, [(b"content-type", b"application/json"), (b"content-length", str(len(VERSION_BODY)).encode())],
            VERSION_BODY)
        _, sent, _ = call_wrapper(http_scope(path, headers), lambda t: {"source": "static"}, limiter)
        assert answer(sent) == rate_limited(limiter.retry_after(hashlib.sha256(b"good").hexdigest()))
        _, sent, _ = call_wrapper(http_scope("/version"), lambda t: None, limiter)
        assert answer(sent) == UNAUTHORIZED

    def test_refusals_in_their_order(self):
        def unavailable(token):
            raise ts.IntrospectionUnavailable("issuer down")

        _, sent, _ = call_wrapper(http_scope("/mcp", [(b"authorization", b"Bearer x")]), unavailable)
        assert answer(sent) == UNAVAILABLE
        _, sent, _ = call_wrapper(http_scope("/mcp", [(b"authorization", b"Bearer x")]), lambda t: {})
        assert answer(sent) == UNAUTHORIZED
        limiter = ts.SlidingWindowLimiter(1)
        call_wrapper(http_scope("/mcp", [(b"authorization", b"Bearer x")]), lambda t: None, limiter)
        assert limiter._hits == {}

    def test_tokens_file_rate_limit_is_enforced_per_token(self):
        claims = {"source": "kvlauth", "permissions": ["read"], "rate_limit": 2}
        wrapper = ts.auth_middleware(Inner(), lambda t: claims)
        statuses = []

        async def run():
            for token in ["a", "a", "a", "b"]:
                sent = []

                async def send(message):
                    sent.append(message)
                await wrapper(http_scope("/version", [(b"authorization", f"Bearer {token}".encode())]), None, send)
                statuses.append(sent[0]["status"])
        asyncio.run(run())
        assert statuses == [200, 200, 429, 200]

    def test_lifespan_passes_through_untouched(self):
        scope = {"type": "lifespan"}
        seen, sent, asked = call_wrapper(scope, lambda t: pytest.fail("validated a lifespan event"))
        assert seen == [(scope, None)] and sent == [] and asked == []

    def test_claims_are_reset_when_the_inner_application_fails(self):
        async def failing(scope, receive, send):
            assert ts._REQUEST_CLAIMS.get() == {"source": "static"}
            raise RuntimeError("inner failure")

        wrapper = ts.auth_middleware(failing, lambda t: {"source": "static"})
        with pytest.raises(RuntimeError, match="inner failure"):
            asyncio.run(wrapper(http_scope("/t/x/mcp"), receive_request, None))
        assert ts._REQUEST_CLAIMS.get() is None

    def test_the_application_reads_the_whole_body_and_then_the_connection(self):
        """The body arrives whole in one message, however many it came in;
        later reads reach the connection (a stream waiting for its end)."""
        messages = [{"type": "http.request", "body": b'{"a":', "more_body": True},
                    {"type": "http.request", "body": b"", "more_body": True},
                    {"type": "http.request", "body": b' 1}', "more_body": False},
                    {"type": "http.disconnect"}]
        read = []

        async def receive():
            return messages.pop(0)

        async def inner(scope, receive, send):
            read.extend([await receive(), await receive()])

        asyncio.run(ts.auth_middleware(inner, lambda t: {"source": "static"})(http_scope("/t/x/mcp"), receive, None))
        assert read == [{"type": "http.request", "body": b'{"a": 1}', "more_body": False}, {"type": "http.disconnect"}]

    def test_the_body_is_read_ahead_only_as_far_as_the_application_takes_one(self):
        """A larger body is the application's to refuse: the wrapper holds no more of it."""
        chunk = b" " * (1 << 20)
        sent = []

        async def receive():
            sent.append(chunk)
            return {"type": "http.request", "body": chunk, "more_body": len(sent) < 64}

        async def inner(scope, receive, send):
            first = await receive()
            seen.append((len(first["body"]), first["more_body"]))

        seen = []
        asyncio.run(ts.auth_middleware(inner, lambda t: {"source": "static"})(http_scope("/t/x/mcp"), receive, None))
        assert seen == [(len(sent) << 20, True)] and len(sent) << 20 == DEFAULT_MAX_REQUEST_BODY_SIZE + len(chunk)

    @pytest.mark.parametrize("messages", [
        [{"type": "http.disconnect"}],
        [{"type": "http.request", "body": b"{", "more_body": True}, {"type": "http.disconnect"}],
        [{"type": "http.request", "body": b"", "more_body": True}] * 3 + [{"type": "http.disconnect"}],
    ])
    def test_a_client_gone_before_its_answer_is_one_line(self, messages, caplog):
        async def receive():
            return messages.pop(0)

        seen = Inner()
        with caplog.at_level("INFO", logger="uvicorn.error"):
            asyncio.run(ts.auth_middleware(seen, lambda t: {"source": "static"})(
                http_scope("/t/secret-token/mcp", client=("10.1.2.3", 4567)), receive, None))
        assert seen.seen == [] and messages == []
        assert [r.getMessage() for r in caplog.records] == [
            '10.1.2.3:4567 - "POST /mcp" the connection closed before the request was read']


def test_a_slow_issuer_holds_up_neither_static_tokens_nor_the_default_pool(monkeypatch, tmp_path):
    issuer = TokenIssuer()
    issuer.hang()  # until the static token has its answer
    monkeypatch.setenv("KORVEL_MCP_TOKENS", "fixed")
    monkeypatch.setenv("KORVEL_TOKENS_FILE", str(tmp_path / "absent.json"))
    monkeypatch.setenv("KORVEL_TOKEN_INTROSPECTION_URL", issuer.url)
    monkeypatch.setenv("KORVEL_TOKEN_INTROSPECTION_SECRET", SECRET)
    wrapper = ts.auth_middleware(Inner(), ts.build_token_validator())
    finished = []

    async def request(token):
        sent = []

        async def send(message):
            sent.append(message)
        await wrapper(http_scope("/version", [(b"authorization", f"Bearer {token}".encode())]), receive_request, send)
        finished.append((token, sent[0]["status"], len(issuer.requests)))

    async def run():
        tokens = [f"made-up-{i}" for i in range(16)] + ["shared"] * 10
        waiting = [asyncio.create_task(request(token)) for token in tokens]
        while issuer.most_at_once < ts._INTROSPECTION_MAX_CALLS:  # every issuer call taken
            await asyncio.sleep(0.01)
        await request("fixed")
        await asyncio.get_running_loop().run_in_executor(None, finished.append, "default pool free")
        issuer.release()
        await asyncio.gather(*waiting)
    try:
        asyncio.run(run())
    finally:
        issuer.stop()
    assert finished[:2] == [("fixed", 200, finished[0][2]), "default pool free"] and finished[0][2] < 17
    assert sorted(status for _, status, _ in finished[2:]) == [401] * 26
    assert issuer.most_at_once == ts._INTROSPECTION_MAX_CALLS
    # One issuer call per token, however many requests wait for it.
    assert sorted(issuer.tokens_asked()) == sorted({f"made-up-{i}" for i in range(16)} | {"shared"})


def test_a_request_waits_for_the_issuer_only_so_long(monkeypatch, tmp_path):
    issuer = TokenIssuer({"slow-token": '{"active": true}'})
    issuer.hang()
    monkeypatch.setenv("KORVEL_TOKENS_FILE", str(tmp_path / "absent.json"))
    monkeypatch.setenv("KORVEL_TOKEN_INTROSPECTION_URL", issuer.url)
    monkeypatch.setenv("KORVEL_TOKEN_INTROSPECTION_SECRET", SECRET)
    monkeypatch.setattr(ts, "_INTROSPECTION_WAIT", 0.3)
    wrapper = ts.auth_middleware(Inner(), ts.build_token_validator())

    def version():
        sent = []

        async def send(message):
            sent.append(message)
        asyncio.run(wrapper(http_scope("/version", [(b"authorization", b"Bearer slow-token")]), receive_request, send))
        return answer(sent)
    try:
        assert version() == UNAVAILABLE
        # The call went on without the request that gave up, and its answer serves the next one.
        issuer.release()
        monkeypatch.setattr(ts, "_INTROSPECTION_WAIT", 60.0)
        assert version()[0] == 200 and issuer.tokens_asked() == ["slow-token"]
    finally:
        issuer.stop()


ALICE = {"active": True, "default_tenant": "team-a", "allowed_tenants": ["team-a"], "subject": "alice"}


@pytest.fixture
def introspection(monkeypatch, tmp_path):
    """A wrapper whose tokens only the loopback issuer knows; alice and bob
    hold real tokens, any other is made up."""
    issuer = TokenIssuer({"alice-token": json.dumps(ALICE), "bob-token": '{"active": true, "subject": "bob"}'})
    monkeypatch.setenv("KORVEL_TOKENS_FILE", str(tmp_path / "absent.json"))
    monkeypatch.setenv("KORVEL_TOKEN_INTROSPECTION_URL", issuer.url)
    monkeypatch.setenv("KORVEL_TOKEN_INTROSPECTION_SECRET", SECRET)
    validate = ts.build_token_validator()
    yield issuer, validate, ts.auth_middleware(Inner(), validate)
    issuer.stop()
    validate.close()


async def status_of(wrapper, token, client="127.0.0.1"):
    sent = []

    async def send(message):
        sent.append(message)
    await wrapper(http_scope("/version", [(b"authorization", f"Bearer {token}".encode())], client=(client, 1)),
                  receive_request, send)
    return sent[0]["status"]


def expire(validate, token):
    _, claims = validate._introspection_cache[token]
    validate._introspection_cache[token] = (time.monotonic() - 1, claims)


def wait_until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "gave up waiting"
        time.sleep(0.02)


async def until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "gave up waiting"
        await asyncio.sleep(0.01)


class TestHungIssuer:
    """The issuer stops answering while made-up tokens keep arriving."""

    def test_an_admitted_token_stands_on_its_answer_and_is_refreshed_later(self, introspection, monkeypatch):
        issuer, validate, wrapper = introspection
        # Waiting for the issuer would end in 503 after 1 s; a standing answer comes after 0.2 s.
        monkeypatch.setattr(ts, "_INTROSPECTION_WAIT", 1.0)
        monkeypatch.setattr(ts, "_INTROSPECTION_STALE_GRACE", 0.2)

        async def run():
            assert await status_of(wrapper, "alice-token") == 200
            issuer.hang()
            expire(validate, "alice-token")
            flood = [asyncio.create_task(status_of(wrapper, f"made-up-{i}", "10.6.6.6")) for i in range(40)]
            while issuer.most_at_once < ts._INTROSPECTION_MAX_CALLS:  # every issuer call taken
                await asyncio.sleep(0.01)
            admitted = [await status_of(wrapper, "alice-token") for _ in range(3)]
            never_admitted = await status_of(wrapper, "bob-token")
            return admitted, never_admitted, await asyncio.gather(*flood)

        admitted, never_admitted, made_up = asyncio.run(run())
        assert admitted == [200] * 3 and never_admitted == 503 and set(made_up) == {503}
        assert issuer.most_at_once == ts._INTROSPECTION_MAX_CALLS
        assert issuer.tokens_asked().count("alice-token") == 1
        # Once the issuer answers, the refresh queued first brings a fresh answer.
        issuer.release()
        wait_until(lambda: validate._introspection_cache["alice-token"][0] > time.monotonic())
        assert issuer.tokens_asked().count("alice-token") == 2

    def test_a_standing_answer_ends_with_the_token(self, introspection, monkeypatch):
        issuer, validate, wrapper = introspection
        # Time enough to be admitted before it, on a loaded machine too.
        carol_exp = time.time() + 5.0
        issuer.replies["carol-token"] = json.dumps({**ALICE, "exp": carol_exp})
        issuer.replies["dave-token"] = json.dumps({**ALICE, "exp": int(time.time()) - 5})

        async def run():
            first = [await status_of(wrapper, token) for token in ("carol-token", "dave-token")]
            issuer.hang()
            # Only the hung issuer is waited for briefly: the first answers may be slow in coming.
            monkeypatch.setattr(ts, "_INTROSPECTION_WAIT", 0.5)
            await asyncio.sleep(carol_exp - time.time() + 0.1)
            return first, await status_of(wrapper, "carol-token")

        first, after_exp = asyncio.run(run())
        # Active past its own exp admits nothing; a standing answer never outlives exp.
        assert first == [200, 401] and after_exp == 503

    # (the address of the flood's i-th request, bob's address): an IPv6 host
    # speaks from any address of its /64, an IPv4 one may write its address as IPv6.
    @pytest.mark.parametrize("flooding, bob_address", [
        (lambda i: "10.6.6.6", "10.7.7.7"),
        (lambda i: f"2001:db8:6:6::{i + 1:x}", "2001:db8:6:7::1"),
        (lambda i: f"2001:db8:6:6:{i:x}:1:2:3", "10.7.7.7"),
        (lambda i: "::ffff:10.6.6.6" if i % 2 else "10.6.6.6", "::ffff:10.7.7.7"),
    ], ids=["IPv4", "IPv6 /64", "IPv6 /64 beside IPv4", "IPv4 written as IPv6"])
    def test_one_address_cannot_take_every_turn(self, introspection, monkeypatch, flooding, bob_address):
        issuer, validate, wrapper = introspection
        monkeypatch.setattr(ts, "_INTROSPECTION_MAX_CALLS", 2)
        issuer.hang()

        async def run():
            flood = [asyncio.create_task(status_of(wrapper, f"made-up-{i}", flooding(i))) for i in range(12)]
            await until(lambda: issuer.most_at_once == 2)  # both calls under way, the rest of the flood queued behind them
            await asyncio.sleep(0.05)
            # Bob's call is queued before the issuer answers again; his request shares it.
            validate.pending_answer("bob-token", bob_address)
            bob = asyncio.create_task(status_of(wrapper, "bob-token", bob_address))
            # The two calls under way end; the two that take their places are held.
            issuer.let_through(2)
            await until(lambda: len(issuer.requests) == 4)
            next_round = issuer.tokens_asked()[2:]
            issuer.release()
            return next_round, await bob, await asyncio.gather(*flood)

        next_round, bob, made_up = asyncio.run(run())
        assert bob == 200 and set(made_up) == {401}
        # Bob's call came in the first round after the two under way: beside
        # one turn of the other address, not after the whole flood.
        assert "bob-token" in next_round

    @pytest.mark.parametrize("limit, clients", [
        ("_INTROSPECTION_QUEUE_PER_CLIENT", ["10.6.6.6"]),
        ("_INTROSPECTION_QUEUE", ["10.6.6.1", "10.6.6.2", "10.6.6.3"]),
    ])
    def test_unknown_tokens_beyond_the_queue_are_refused_at_once(self, introspection, monkeypatch, limit, clients):
        issuer, validate, wrapper = introspection
        monkeypatch.setattr(ts, "_INTROSPECTION_MAX_CALLS", 2)
        monkeypatch.setattr(ts, limit, 3)
        # Requests refused at once end well within half the wait, those that
        # wait well after it, on a loaded machine too.
        monkeypatch.setattr(ts, "_INTROSPECTION_WAIT", 4.0)
        issuer.hang()

        async def flood(first, count):
            requests = [asyncio.create_task(status_of(wrapper, f"made-up-{i}", clients[i % len(clients)]))
                        for i in range(first, first + count)]
            done, _ = await asyncio.wait(requests, timeout=2.0)
            return len(done), await asyncio.gather(*requests)

        async def run():
            return await flood(0, 10), await flood(10, 3)

        (early, statuses), (early_later, statuses_later) = asyncio.run(run())
        # 2 calls under way, 3 waiting, the other 5 refused without waiting; all end in 503.
        assert early == 5 and statuses == [503] * 10
        # Calls nobody waits for any more leave room for new ones.
        assert early_later == 0 and statuses_later == [503] * 3
        issuer.release()
        # The calls that waited longer than anyone waits for them are dropped unasked.
        wait_until(lambda: len(validate._introspection_cache) == 2)
        time.sleep(0.2)
        assert len(issuer.requests) == 2


    @pytest.mark.parametrize("limit", ["_INTROSPECTION_QUEUE_PER_CLIENT", "_INTROSPECTION_QUEUE"])
    @pytest.mark.parametrize("places", [0, -1, -2**70])
    def test_a_queue_without_places_refuses_every_unknown_token(self, introspection, monkeypatch, limit, places):
        issuer, _, wrapper = introspection
        monkeypatch.setattr(ts, limit, places)
        assert asyncio.run(status_of(wrapper, "made-up", "10.6.6.6")) == 503
        assert issuer.requests == []


def leaving_at_once():
    """The receive of a client that sends its request and goes away."""
    messages = [{"type": "http.request", "body": b"", "more_body": False}]

    async def receive():
        return messages.pop() if messages else {"type": "http.disconnect"}
    return receive


class TestIssuerQueue:
    """Who waits for the issuer, and for how long."""

    def test_a_client_gone_stops_waiting_and_its_call_is_never_made(self, introspection, monkeypatch):
        issuer, _, wrapper = introspection
        monkeypatch.setattr(ts, "_INTROSPECTION_MAX_CALLS", 1)
        issuer.delay = 0.3

        async def gone(token, client):
            sent = []

            async def send(message):
                sent.append(message)
            await wrapper(http_scope("/version", [(b"authorization", f"Bearer {token}".encode())],
                                     client=(client, 1)), leaving_at_once(), send)
            return sent

        async def run():
            left = [asyncio.create_task(gone(f"made-up-{i}", f"10.6.6.{i}")) for i in range(6)]
            await asyncio.sleep(0.05)
            return await status_of(wrapper, "bob-token", "10.7.7.7"), await asyncio.gather(*left)

        bob, left = asyncio.run(run())
        assert bob == 200 and left == [[]] * 6
        # Only the call already under way when its client left reached the issuer.
        assert issuer.tokens_asked() == ["made-up-0", "bob-token"]

    def test_a_full_queue_makes_room_for_another_address(self, introspection, monkeypatch):
        issuer, _, wrapper = introspection
        monkeypatch.setattr(ts, "_INTROSPECTION_MAX_CALLS", 1)
        monkeypatch.setattr(ts, "_INTROSPECTION_QUEUE", 4)
        issuer.delay = 0.2

        async def run():
            flood = []
            for i in range(6):
                flood.append(asyncio.create_task(status_of(wrapper, f"made-up-{i}", "10.6.6.6")))
                await asyncio.sleep(0.01)
            bob = await status_of(wrapper, "bob-token", "10.7.7.7")
            return bob, await asyncio.gather(*flood)

        bob, made_up = asyncio.run(run())
        # One under way and four waiting: the sixth of the same address is refused at once, and
        # bob takes the place of that address's newest call, in the next turn.
        assert bob == 200 and made_up == [401] * 4 + [503] * 2
        assert issuer.tokens_asked() == ["made-up-0", "made-up-1", "bob-token", "made-up-2", "made-up-3"]

    @pytest.mark.parametrize("answer", [
        lambda: (500, b"oops", {"content-type": "text/plain"}),
        lambda: (200, b"<html>sign in</html>", {"content-type": "text/html"}),
        lambda: (200, b'{"active": tru', {}),
        lambda: (200, b'[{"active": true}]', {}),
        lambda: (200, b"null", {}),
        # A reply that never ends, a byte at a time, and one far larger than any reply.
        lambda: (200, (b" " for _ in range(10_000) if not time.sleep(0.05)), {}),
        lambda: (200, (b"[" * 65536 for _ in range(3200)), {}),
    ])
    def test_a_failing_issuer_admits_no_new_token_and_holds_no_place_for_long(self, introspection, monkeypatch,
                                                                               answer):
        issuer, validate, wrapper = introspection
        monkeypatch.setattr(ts, "_INTROSPECTION_CALL_SECONDS", 0.5)
        monkeypatch.setattr(ts, "_INTROSPECTION_MAX_CALLS", 1)
        monkeypatch.setattr(ts, "_INTROSPECTION_STALE_GRACE", 0.2)

        async def run():
            assert await status_of(wrapper, "alice-token") == 200
            expire(validate, "alice-token")
            issuer.replies.update(dict.fromkeys(["alice-token", "carol-token", "dave-token"], answer))
            started = time.monotonic()
            statuses = await asyncio.gather(*(status_of(wrapper, token, f"10.0.0.{i}") for i, token in
                                              enumerate(["alice-token", "carol-token", "dave-token"])))
            return statuses, time.monotonic() - started

        statuses, took = asyncio.run(run())
        # Alice stands on her answer; each new token's call fails, or runs out of time, in turn.
        assert statuses == [200, 503, 503] and took < 5, took


def test_the_log_mask_finds_known_tokens_in_every_shape_of_record(monkeypatch, tmp_path):
    """Tokens of every source, wherever they stand in a record: beside other
    characters, percent-encoded, spanning places, inside an object formatted
    only with the line, an exception's text or its traceback."""
    keys = TokenKeeper(str(tmp_path / "tokens.json"))
    key, _ = keys.create_token("agent")
    issuer = TokenIssuer({"issued-token-7": '{"active": true}'})
    monkeypatch.setenv("KORVEL_MCP_TOKENS", "plain-static-1, st/at=ic+tok&2 ")
    monkeypatch.setenv("KORVEL_TOKENS_FILE", str(tmp_path / "tokens.json"))
    monkeypatch.setenv("KORVEL_TOKEN_INTROSPECTION_URL", issuer.url)
    monkeypatch.setenv("KORVEL_TOKEN_INTROSPECTION_SECRET", SECRET)
    validate = ts.build_token_validator()
    try:
        assert validate("issued-token-7") and validate(key)
    finally:
        issuer.stop()
        validate.close()
    output = io.StringIO()
    handler = logging.StreamHandler(output)
    handler.addFilter(ts._log_mask(validate))
    log = logging.getLogger("korvel-test-mask")
    log.addHandler(handler)
    log.propagate = False
    try:
        for token in ["plain-static-1", "st/at=ic+tok&2", key, "issued-token-7"]:
            encoded = "".join(f"%{byte:02x}" for byte in token.encode())
            log.warning('%s - "%s %s HTTP/%s" %d', "127.0.0.1:1", "GET", f"/files/x{token}.json?p=({token})", "1.1", 401)
            log.warning('%s - "%s %s HTTP/%s" %d', "127.0.0.1:1", "GET", f"/v?q={encoded}%0A&page=2", "1.1", 401)
            log.warning("HTTP Request: %s %s", "POST", httpx.URL(f"http://h:1/t/{token}/mcp"))
            log.warning("%s and %r", token.encode(), [token])
            log.warning(ValueError(f"refused [{token}]"))
            log.warning("Tool %r failed: %r", "memory_list", f"tenant_id '{token}x' is not authorized")
            log.warning(f"Invalid Host header: {token}:8080")
            # The one argument a mapping: the record carries the mapping itself.
            log.warning("%(who)s at %(where)s", {"who": token, "where": "/t/never-admitted-1/mcp"})
            try:
                raise RuntimeError(f"issuer said no to <{token}>")
            except RuntimeError:
                log.exception("call failed")
    finally:
        log.removeHandler(handler)
    written = output.getvalue()
    for token in ["plain-static-1", "st/at=ic+tok&2", key, "issued-token-7"]:
        assert token not in written and token.encode().hex() not in written
    # Only the place that holds a token is masked, unless it spans places (then the whole text is).
    lines = written.splitlines()
    assert lines[:9] == ['127.0.0.1:1 - "GET /files/***?p=*** HTTP/1.1" 401',
                         '127.0.0.1:1 - "GET /v?q=***&page=2 HTTP/1.1" 401', "HTTP Request: POST http://h:1/t/***/mcp",
                         "b'***' and ['***']", "refused ***", "Tool 'memory_list' failed: '***'",
                         "Invalid Host header: ***:8080", "*** at /t/***/mcp", "call failed"]
    assert "never-admitted-1" not in written
    assert lines.count('127.0.0.1:1 - "GET *** HTTP/1.1" 401') == 1


def raw_request(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


async def tool_session(url, body, headers=None, mode="auto"):
    if headers:
        async with httpx2.AsyncClient(headers=headers) as http:
            async with Client(streamable_http_client(url, http_client=http), mode=mode) as client:
                return await body(client)
    async with Client(url) as client:
        return await body(client)


# The static tokens of the tests that share one server: each test has its
# own, so that what it does with them (its rate, its sessions) is nothing to
# another test, and reads what the server wrote since it began.
STATIC_TOKENS = ["tok-keep", "tok-main", "tok-rate", "tok-tools", "tok-owner", "tok-other", "tok-gone", "tok-remote",
                 "tok-recall"]
# Its tests run in one process, which starts the server once.
SHARES_STATIC_SERVER = pytest.mark.xdist_group("http_static_server")


@pytest.fixture(scope="module")
def static_server(tmp_path_factory):
    tokens = STATIC_TOKENS + FORM_TOKENS + [token for tokens in MASK_TOKENS.values() for token in tokens.values()]
    server = HttpServer(tmp_path_factory.mktemp("static"), KORVEL_MCP_TOKENS=",".join(tokens),
                        KORVEL_RATE_LIMIT_PER_MIN="30")
    yield server
    server.stop()


@SHARES_STATIC_SERVER
class TestServer:
    def test_a_kept_alive_connection_is_served_after_the_clients_own_keep_alive(self, static_server):
        """The common clients keep an idle connection 5 s: a request sent on
        it just before then is answered, not met by the server closing it."""
        request = b"GET /t/tok-keep/version HTTP/1.1\r\nHost: x\r\n\r\n"
        with socket.create_connection(("127.0.0.1", static_server.port), timeout=30) as connection:
            answers = []
            for pause in (0, 5.5):
                time.sleep(pause)
                connection.sendall(request)
                answer = b""
                while not answer.endswith(b"}"):  # the whole version object
                    received = connection.recv(65536)
                    answer += received
                    if not received:
                        break
                answers.append(answer.split(b"\r\n", 1)[0])
        assert answers == [b"HTTP/1.1 200 OK"] * 2

    def test_answers_and_path_token_kept_out_of_the_log(self, static_server):
        url, since = static_server.url, static_server.mark()
        refused = httpx.get(url + "/version")
        assert (refused.status_code, refused.content) == (401, UNAUTHORIZED[2])
        assert refused.headers["www-authenticate"] == "Bearer" and "content-length" not in refused.headers
        by_header = httpx.get(url + "/version", headers={"authorization": "Bearer tok-main"})
        by_path = httpx.get(url + "/t/tok-main/version")
        assert by_header.content == by_path.content == VERSION_BODY
        assert by_header.headers["content-length"] == str(len(VERSION_BODY))
        assert httpx.get(url + "/t/tok-main/version", headers={"authorization": "Bearer wrong"}).status_code == 401
        # Undecodable header bytes are a request without a token, not a server error.
        reply = raw_request(static_server.port, b"GET /t/tok-main/version HTTP/1.1\r\nHost: x\r\n"
                                                 b"Authorization: Bearer \xff\xfe\r\nConnection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 401 ") and reply.endswith(UNAUTHORIZED[2] + b"\r\n0\r\n\r\n")
        # The rate counts HTTP requests per token; Retry-After is when the window frees a call.
        started = time.monotonic()
        statuses = [httpx.get(url + "/t/tok-rate/version").status_code for _ in range(31)]
        assert statuses == [200] * 30 + [429]
        limited = httpx.get(url + "/version", headers={"authorization": "Bearer tok-rate"})
        assert limited.content == RATE_LIMITED_BODY
        assert 60 - (time.monotonic() - started) <= int(limited.headers["retry-after"]) <= 60
        # Without allowed hosts a foreign Host header is no reason to refuse.
        assert httpx.post(url + "/mcp", headers={"authorization": "Bearer tok-main", "host": "evil"}).status_code != 421
        # Two credentials are refused; a header that is not UTF-8 has no say in authentication.
        port = static_server.port
        reply = raw_request(port, b"GET /version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-main\r\n"
                                  b"Authorization: Bearer tok-rate\r\nConnection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 400 ")
        reply = raw_request(port, b"GET /t/tok-main/version HTTP/1.1\r\nHost: x\r\nUser-Agent: caf\xe9\r\n"
                                  b"Connection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(VERSION_BODY)
        log = static_server.output(since)
        assert "tok-main" not in log and "tok-rate" not in log
        assert '"GET /t/***/version HTTP/1.1" 200' in log and '"GET /version HTTP/1.1" 200' in log

    def test_a_tool_session_by_path_and_by_header(self, static_server):
        async def body(client):
            saved = (await client.call_tool("memory_save", {"summary": "Deploys need two approvals",
                                                            "tenant_id": "ops"})).structured_content
            got = (await client.call_tool("memory_get", {"memory_id": saved["id"]})).structured_content["result"]
            return saved, got

        saved, got = asyncio.run(tool_session(static_server.url + "/t/tok-tools/mcp", body))
        assert got["summary"] == "Deploys need two approvals" and got["tenant_id"] == "ops"
        _, got = asyncio.run(tool_session(static_server.url + "/t/tok-tools/mcp/", body))
        assert got["summary"] == "Deploys need two approvals"

        async def search(client):
            return (await client.call_tool("memory_search", {"query": "deploys approvals", "tenant_id": "ops",
                                                             "method": "tags"})).is_error
        assert asyncio.run(tool_session(static_server.url + "/mcp", search,
                                        headers={"authorization": "Bearer tok-tools"})) is False


    def test_a_session_answers_only_the_token_that_opened_it(self, static_server):
        def post(token, message, session=None):
            headers = {"authorization": f"Bearer {token}", "accept": "application/json, text/event-stream",
                       "mcp-protocol-version": "2025-06-18"}
            if session:
                headers["mcp-session-id"] = session
            return httpx.post(static_server.url + "/mcp", headers=headers, json=message)

        opened = post("tok-owner", {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})
        session = opened.headers["mcp-session-id"]
        post("tok-owner", {"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
        listing = {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}
        assert post("tok-other", listing, session).status_code == 404
        foreign_delete = httpx.delete(static_server.url + "/mcp", headers={
            "authorization": "Bearer tok-other", "mcp-session-id": session, "mcp-protocol-version": "2025-06-18"})
        assert foreign_delete.status_code == 404
        owned = post("tok-owner", listing, session)
        assert owned.status_code == 200 and "memory_search" in owned.text


def percent_encoded(text):
    return "".join(f"%{ord(c):02X}" for c in text)


# A token in each place a request can carry one: (target, headers, status,
# the target as the log shows it). {t} is the case's own token, {e} the same
# with every character percent-encoded, {E} encoded twice.
TOKEN_FORMS = [
    ("/t/{t}/version", {}, 200, "/t/***/version"),
    ("/%74/{t}/version", {}, 200, "/%74/***/version"),
    ("/t%2F{t}/version", {}, 200, "/t%2F***/version"),
    ("/t%2f{t}/version", {}, 200, "/t%2f***/version"),
    ("/%74%2f{t}/version", {}, 200, "/%74%2f***/version"),
    ("/t/{e}/version", {}, 200, "/t/***/version"),
    ("/t/{t}", {}, 404, "/t/***"),
    ("/T/{t}/version", {}, 401, "/T/***/version"),
    ("//t/{t}/version", {}, 401, "//t/***/version"),
    ("/t//{t}/version", {}, 401, "/t//***/version"),
    ("/t%252F{t}/version", {}, 401, "/***/version"),
    ("/x/{t}/version", {}, 401, "/x/***/version"),
    ("/version;{t}", {}, 401, "/***"),
    ("http://127.0.0.1/t/{t}/version", {}, 401, "http://127.0.0.1/t/***/version"),
    ("http://{t}:x@127.0.0.1/version", {}, 401, "http://***@127.0.0.1/version"),
    ("/version?token={t}", {}, 401, "/version?token=***"),
    ("/version?api_key={t}", {}, 401, "/version?api_key=***"),
    ("/version?Access-Token={t}&page=2", {}, 401, "/version?Access-Token=***&page=2"),
    ("/version?q=1;sig={e}", {}, 401, "/version?q=1;sig=***"),
    ("/version?x={t}", {}, 401, "/version?x=***"),
    ("/version?{t}", {}, 401, "/version?***"),
    ("/version?next=%2Ft%2F{t}", {}, 401, "/version?next=***"),
    ("/t/{t}/version?token={t}", {}, 200, "/t/***/version?token=***"),
    ("/version", {"Authorization": "Bearer {t}"}, 200, "/version"),
    ("/version", {"Authorization": "bearer   {t}  "}, 200, "/version"),
    ("/version", {"Authorization": "Basic {t}", "X-Api-Key": "{t}", "Cookie": "token={t}"}, 401, "/version"),
    ("/version", {"X-Forwarded-For": "{t}"}, 401, "/version"),
    # A token with other characters around it, or nested in other encodings.
    ("/files/x{t}.json", {}, 401, "/files/***"),
    ("/Bearer+{t}", {}, 401, "/***"),
    ("/version?x=%3C{t}%3E&page=2", {}, 401, "/version?x=***&page=2"),
    ("/version?x={t}%0A", {}, 401, "/version?x=***"),
    ("/version?cb=({E})", {}, 401, "/version?cb=***"),
    ("/{t}{t}", {}, 401, "/***"),
]


# A token of the static server for each form.
FORM_TOKENS = [f"tk{i:02d}{secrets.token_hex(6)}" for i in range(len(TOKEN_FORMS))]


@SHARES_STATIC_SERVER
def test_no_form_of_a_token_reaches_the_output(static_server):
    """The check reads the decoded path and so does the mask: every form of
    the prefix that admits a token, every place that names one, and any
    value that is a known token, is masked in what the server writes."""
    server, since, tokens = static_server, static_server.mark(), FORM_TOKENS
    statuses = []
    for token, (target, headers, _, _) in zip(tokens, TOKEN_FORMS):
        def fill(text):
            return (text.replace("{t}", token).replace("{e}", percent_encoded(token))
                    .replace("{E}", percent_encoded(token).replace("%", "%25")))
        lines = [f"GET {fill(target)} HTTP/1.1", "Host: x", "Connection: close"]
        lines += [f"{name}: {fill(value)}" for name, value in headers.items()]
        reply = raw_request(server.port, ("\r\n".join(lines) + "\r\n\r\n").encode())
        statuses.append(int(reply.split(b" ", 2)[1]))
    output = server.output(since)
    assert statuses == [status for _, _, status, _ in TOKEN_FORMS]
    for token in tokens:
        secret = token[4:]
        assert not any(form in output for form in (secret, percent_encoded(secret), percent_encoded(secret).lower()))
    logged = re.findall(r'^INFO: +(\S+) - "GET (\S+) HTTP/1.1" \d+', output, re.M)
    assert logged == [("127.0.0.1:" + client.split(":")[1], target)
                      for (client, _), (_, _, _, target) in zip(logged, TOKEN_FORMS)]


def encoded_times(text, times):
    for _ in range(times):
        text = "".join(f"%{byte:02X}" for byte in text.encode())
    return text


def fully_unquoted(text):
    while (decoded := urllib.parse.unquote(text)) != text:
        text = decoded
    return text


# Requests whose token the server's own reading (decoding once, cutting a
# header at 64 characters) would lose in its log line, while the line as
# written still shows it: (name, request, the longest token piece that may
# show). {t} is the case's token, {e5} the same percent-encoded five times.
LINE_AS_WRITTEN_FORMS = [
    ("escape before a query value", "GET /version?q=%4{t} HTTP/1.1\r\n"),
    ("escaped escape before a segment", "GET /files/%25{t} HTTP/1.1\r\n"),
    ("escape before a method", "%4{t} /version HTTP/1.1\r\n"),
    ("five rounds of encoding", "GET /files/{e5}/list HTTP/1.1\r\n"),
    ("session header cut at 64", "POST /mcp HTTP/1.1\r\nAuthorization: Bearer {admitted}\r\n"
                                 "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
                                 "Mcp-Protocol-Version: 2025-06-18\r\nMcp-Session-Id: {pad}{t}\r\n"),
]


# A token of the static server for each form and width.
MASK_TOKENS = {width: {name: f"{i:02d}" + secrets.token_hex(width)[:width - 2] for i, (name, _) in
                       enumerate(LINE_AS_WRITTEN_FORMS + [("tool name", None), ("date argument", None)])}
               for width in (40, 11)}


@SHARES_STATIC_SERVER
@pytest.mark.parametrize("width", [40, 11], ids=["long token", "short token"])
def test_the_mask_reads_each_line_as_written(static_server, width):
    """Each form with its own known token, and the SDK's client calling a tool
    named after one and a date argument starting with one: what the server
    writes holds no token, nor any piece of 12 characters of one, in any
    depth of decoding."""
    server, since, tokens = static_server, static_server.mark(), MASK_TOKENS[width]
    admitted = tokens["tool name"]
    for name, request in LINE_AS_WRITTEN_FORMS:
        token = tokens[name]
        head = request.format(t=token, e5=encoded_times(token, 5), admitted=admitted, pad="p" * 40)
        body = '{"jsonrpc": "2.0", "id": 1, "method": "ping"}' if head.startswith("POST") else ""
        head += f"Host: x\r\nConnection: close\r\nContent-Length: {len(body)}\r\n\r\n"
        reply = raw_request(server.port, (head + body).encode())
        assert reply.startswith(b"HTTP/1.1 4"), (name, reply[:40])

    async def calls(client):
        return [await client.call_tool(f"%4{tokens['tool name']}", {}),
                await client.call_tool("memory_save", {"summary": "x", "valid_from": f"%4{tokens['date argument']}"})]
    refused = asyncio.run(tool_session(server.url + "/mcp", calls, headers={"authorization": f"Bearer {admitted}"},
                                       mode="legacy"))
    assert all(result.is_error for result in refused)
    output = server.output(since)
    assert "Rejected request with unknown or expired session ID" in output
    readings = [output, fully_unquoted(output)]
    for name, token in tokens.items():
        piece = min(12, len(token))
        shown = [token[i:i + piece] for i in range(len(token) - piece + 1)]
        assert not any(part in reading for part in shown for reading in readings), name


# Where a request may put a key of the tokens file that was never presented
# to the server: {k} is the key, {p} the same percent-encoded, {b} the key
# without its prefix, {m} a 12-character piece of it.
UNPRESENTED_KEY_FORMS = ["GET /x?q={k} HTTP/1.1\r\n", "GET /files/{k}/list HTTP/1.1\r\n",
                         "GET /x?q={p}&n=kvl_memories HTTP/1.1\r\n",
                         "POST /mcp HTTP/1.1\r\nAuthorization: Bearer admin-token\r\nMcp-Session-Id: {k}\r\n"
                         "Accept: application/json, text/event-stream\r\nMcp-Protocol-Version: 2025-06-18\r\n",
                         "GET /x?q={b}&n=kvl_memories HTTP/1.1\r\n", "GET /files/{m}/list HTTP/1.1\r\n",
                         "GET /x?q=%4{m} HTTP/1.1\r\n", "{m} /version HTTP/1.1\r\n",
                         "POST /mcp HTTP/1.1\r\nAuthorization: Bearer admin-token\r\nMcp-Session-Id: {m}\r\n"
                         "Accept: application/json, text/event-stream\r\nMcp-Protocol-Version: 2025-06-18\r\n"]


def piece_of(key):
    """The first 12 characters after the key's prefix that mix capitals,
    small letters and other characters as a key does (not as words do)."""
    body = key[4:]
    return next(piece for piece in (body[i:i + 12] for i in range(len(body) - 11))
                if all(re.search(kind, piece) for kind in ("[A-Z]", "[a-z]", "[0-9_-]")))


def test_a_key_of_the_tokens_file_is_masked_before_it_is_presented(tmp_path):
    """A tokens-file key is known by its shape: before any request presented
    it, no line shows it or a piece of it, also without its prefix, while a
    shorter name with the keys' prefix stays."""
    keys = [TokenKeeper(str(tmp_path / "tokens.json")).create_token(f"client-{i}", permissions=["read"])[0]
            for i in range(len(UNPRESENTED_KEY_FORMS))]
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="admin-token", KORVEL_TOKENS_FILE=str(tmp_path / "tokens.json"))
    try:
        for key, form in zip(keys, UNPRESENTED_KEY_FORMS):
            head = form.format(k=key, p="".join(f"%{byte:02x}" for byte in key.encode()), b=key[4:], m=piece_of(key))
            raw_request(server.port, f"{head}Host: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n".encode())
    finally:
        output = server.stop()
    assert "Rejected request with unknown or expired session ID: ***" in output
    assert output.count("n=kvl_memories") == 2
    for key in keys:
        assert key[4:16] not in output and key[-12:] not in output and piece_of(key) not in output, output


# Lines of the server's own that hold no key: they stay whole beside a tokens file.
LINES_WITHOUT_KEYS = ["StreamableHTTP session manager started", "ConnectionResetError: [Errno 104] Connection reset",
                      "memory 550e8400-e29b-41d4-a716-446655440000 saved at 2026-12-15T14:00:00.123456Z",
                      "Created new transport with session ID: 9f3c1a2b4d5e6f708192a3b4c5d6e7f8",
                      "GET /x?q=kvl_memories&getHTTPResponse=1"]


def test_the_output_mask_hides_pieces_of_keys_never_presented(monkeypatch, tmp_path):
    """The last mask, on every line written, hides a piece of a tokens-file
    key never presented, without its prefix, as written or encoded."""
    keys = [TokenKeeper(str(tmp_path / "tokens.json")).create_token(f"agent-{i}")[0] for i in range(4)]
    monkeypatch.setenv("KORVEL_MCP_TOKENS", "admin-token")
    monkeypatch.setenv("KORVEL_TOKENS_FILE", str(tmp_path / "tokens.json"))
    mask = ts._output_mask(ts.build_token_validator())
    pieces = [piece_of(key) for key in keys]
    five_times = "".join(f"%{byte:02x}" for byte in pieces[3].encode())
    for _ in range(4):
        five_times = urllib.parse.quote(five_times, safe="")
    lines = [f"q={keys[0][4:]}\n", f"traceback: refused <{pieces[1]}>\n", f"GET /x?q=%4{pieces[2]} HTTP/1.1\n",
             f"/files/{five_times}\n"]
    written = "".join(mask(line) for line in lines)
    assert not any(piece in written for piece in pieces) and keys[0][4:] not in written, written
    assert [mask(line) for line in LINES_WITHOUT_KEYS] == LINES_WITHOUT_KEYS


# A token the server never admitted (refused, or waiting for the issuer) is
# masked by the place it stands in alone: (target, the target as the log
# shows it). Ordinary targets stay as they are.
PLACED_TOKEN_FORMS = [
    ("/t/{t}/version", "/t/***/version"),
    ("/t/./{t}/version", "/t/./***/version"),
    ("/x/../t/{t}/version", "/x/../t/***/version"),
    ("/t/%2E%2E/{t}/mcp", "/t/%2E%2E/***/mcp"),
    ("/t;v=1/{t}/version", "/***/***/version"),
    ("//{t}@127.0.0.1/version", "//***@127.0.0.1/version"),
    ("/version#access_token={t}&state=2", "/version#access_token=***&state=2"),
    ("/version?q=1#id_token={t}", "/version?q=1#id_token=***"),
    ("/version?PHPSESSID={t}", "/version?PHPSESSID=***"),
    ("/version?pw={t}&page=2", "/version?pw=***&page=2"),
    ("/version?userSid={t}", "/version?userSid=***"),
    ("/version?next=https://bot:{t}@example.com/", "/version?next=***"),
    ("/version?next=https%3A%2F%2F{t}%40example.com%2F", "/version?next=***"),
    ("/items;jsessionid={t}/version", "/items;jsessionid=***/version"),
    ("/items;v=2;api_key={t}", "/items;v=2;api_key=***"),
    ("/version?side=left&topic=pins&mode=./t", "/version?side=left&topic=pins&mode=./t"),
    ("/items;v=2/list", "/items;v=2/list"),
    ("/docs/./guide/../t.html", "/docs/./guide/../t.html"),
    ("/version?next=https://example.com/@home", "/version?next=https://example.com/@home"),
]


def test_a_token_never_admitted_is_masked_by_its_place(tmp_path):
    issuer = TokenIssuer()
    server = HttpServer(tmp_path, KORVEL_TOKEN_INTROSPECTION_URL=issuer.url, KORVEL_TOKEN_INTROSPECTION_SECRET=SECRET)
    tokens = [f"tk{i:02d}{secrets.token_hex(6)}" for i in range(len(PLACED_TOKEN_FORMS))]
    try:
        for token, (target, _) in zip(tokens, PLACED_TOKEN_FORMS):
            reply = raw_request(server.port, f"GET {target.replace('{t}', token)} HTTP/1.1\r\nHost: x\r\n"
                                             f"Connection: close\r\n\r\n".encode())
            assert reply.startswith((b"HTTP/1.1 401 ", b"HTTP/1.1 404 ")), target
    finally:
        output = server.stop()
        issuer.stop()
    assert not any(token[4:] in output for token in tokens)
    logged = re.findall(r'^INFO: +\S+ - "GET (\S+) HTTP/1.1" \d+', output, re.M)
    assert logged[1:] == [shown for _, shown in PLACED_TOKEN_FORMS]


def test_forwarded_addresses_and_quoted_headers(tmp_path):
    """Forwarded addresses are believed from the named proxies only; a known
    token in one, or in a header a log line quotes, is masked there too."""
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-fwd", KORVEL_TRUSTED_PROXIES=" 127.0.0.0/8 , ::1 ",
                        KORVEL_HTTP_ALLOWED_HOSTS="127.0.0.1:*")
    try:
        for forwarded in ["203.0.113.7", "tok-fwd"]:
            httpx.get(server.url + "/version", headers={"authorization": "Bearer tok-fwd",
                                                        "x-forwarded-for": forwarded})
        for quoted in [{"host": "tok-fwd"}, {"origin": "http://tok-fwd"}, {"mcp-session-id": "tok-fwd"}]:
            posted = httpx.post(server.url + "/mcp", json={"jsonrpc": "2.0", "id": 1, "method": "tools/list"},
                                headers={"authorization": "Bearer tok-fwd", "mcp-protocol-version": "2025-06-18",
                                         "accept": "application/json, text/event-stream", **quoted})
            assert posted.status_code in (403, 404, 421), quoted
    finally:
        output = server.stop()
    assert '203.0.113.7:0 - "GET /version HTTP/1.1" 200' in output
    assert '*** - "GET /version HTTP/1.1" 200' in output and "tok-fwd" not in output
    assert "Invalid Host header: ***" in output and "Invalid Origin header: http://***" in output


def test_out_of_descriptors_the_server_pauses_accepting_and_makes_room(tmp_path):
    """With 1024 open files at most and 1,100 connections that reopen as soon
    as they are closed (silent ones, ones stalled inside their headers, ones
    stalled inside a valid token's body), the server closes those that waited
    longest for a request, pauses accepting instead of retrying at once, and
    answers valid calls; a stalled request is still dropped after 10 s."""
    server = HttpServer(tmp_path, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)),
                        KORVEL_MCP_TOKENS="tok")
    headers = b"GET /t/tok/version HTTP/1.1\r\nHost: x\r\n"
    body = b"POST /t/tok/mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"
    crowd = ReopeningConnections(server.port, [b""] * 1000 + [headers] * 50 + [body] * 50)
    try:
        time.sleep(1.0)
        cpu_before, started = cpu_seconds(server.process.pid), time.monotonic()
        answers = []
        for _ in range(5):
            asked = time.monotonic()
            answers.append((httpx.get(server.url + "/t/tok/version", timeout=30).status_code, time.monotonic() - asked))
            time.sleep(0.5)
        cpu_share = (cpu_seconds(server.process.pid) - cpu_before) / (time.monotonic() - started)
        wait_until(lambda: crowd.reopened[headers] and crowd.reopened[body])
    finally:
        crowd.close()
        output = server.stop()
    assert [status for status, _ in answers] == [200] * 5 and max(took for _, took in answers) < 5
    # Accepting retried at once kept a core busy; paused, it takes a fraction.
    assert cpu_share < 0.5, cpu_share
    assert output.count("cannot accept new connections: Too many open files") <= 2 and "Traceback" not in output
    assert output.count("closed the connection before its answer") <= crowd.reopened[body]


def read_by_the_server(port, connection):
    """Whether the server has read all that `connection` sent it (its end's receive queue is empty)."""
    client_port = connection.getsockname()[1]
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local, remote, queues = fields[1], fields[2], fields[4]
        if int(local.rpartition(":")[2], 16) == port and int(remote.rpartition(":")[2], 16) == client_port:
            return int(queues.rpartition(":")[2], 16) == 0
    return False


@SHARES_STATIC_SERVER
def test_a_client_that_goes_away_is_one_line(static_server):
    server, since = static_server, static_server.mark()
    opening = b"POST /t/tok-gone/mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"
    gone = '"POST /mcp" the connection closed before the request was read'
    # Gone inside its headers, or after asking for an event stream: nothing to say.
    for request in [b"POST /t/tok-gone/mcp HTTP/1.1\r\nHost: x\r\nContent-Le",
                    b"GET /t/tok-gone/mcp HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n"]:
        with socket.create_connection(("127.0.0.1", server.port)) as connection:
            connection.sendall(request)
            wait_until(lambda: read_by_the_server(server.port, connection))
    # Gone inside the body, closed or reset once the server has read what came.
    for reset in (False, True, False, True):
        connection = socket.create_connection(("127.0.0.1", server.port))
        connection.sendall(opening)
        wait_until(lambda: read_by_the_server(server.port, connection))
        if reset:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
    wait_until(lambda: server.output(since).count(gone) >= 4)
    output = server.output(since)
    assert "Traceback" not in output and "ClientDisconnect" not in output
    assert output.count(gone) == 4


def test_soft_open_files_limit_is_raised_to_the_hard_one(tmp_path):
    server = HttpServer(tmp_path, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 2048)),
                        KORVEL_MCP_TOKENS="tok")
    try:
        limits = Path(f"/proc/{server.process.pid}/limits").read_text()
    finally:
        server.stop()
    assert re.search(r"Max open files\s+2048\s+2048", limits)


def test_tenants_of_introspected_tokens_stay_apart(tmp_path):
    issuer = TokenIssuer({
        "alice-token": json.dumps({"active": True, "default_tenant": "team-a", "allowed_tenants": ["team-a"],
                                   "subject": "alice"}),
        "bob-token": json.dumps({"active": True, "default_tenant": "team-b", "allowed_tenants": ["team-b"],
                                 "subject": "bob"}),
    })
    server = HttpServer(tmp_path, KORVEL_TOKEN_INTROSPECTION_URL=issuer.url,
                        KORVEL_TOKEN_INTROSPECTION_SECRET=SECRET)
    try:
        ids = {"alice": [], "bob": []}
        cross_reads = []

        async def user(name, token, other, mode):
            async def body(client):
                call = client.call_tool
                for i in range(3):
                    saved = (await call("memory_save", {"summary": f"{name} fact {i} about deploys",
                                                        "tags": ["deploys"]})).structured_content
                    ids[name].append(saved["id"])
                    await asyncio.sleep(0.01)
                    for other_id in list(ids[other]):
                        if (await call("memory_get", {"memory_id": other_id})).structured_content["result"]:
                            cross_reads.append((name, other_id))
                    hits = (await call("memory_search", {"query": "deploys", "method": "tags"})).structured_content
                    cross_reads.extend((name, h["id"]) for h in hits["result"] if h.get("tenant_id") != f"team-{name[0]}")
                foreign = await call("memory_list", {"tenant_id": f"team-{other[0]}"})
                own = (await call("memory_get", {"memory_id": ids[name][0]})).structured_content["result"]
                return foreign, own
            return await tool_session(server.url + "/mcp", body, headers={"authorization": f"Bearer {token}"},
                                      mode=mode)

        async def both():
            # One session in the handshake mode, one in the per-request mode.
            return await asyncio.gather(user("alice", "alice-token", "bob", "legacy"),
                                        user("bob", "bob-token", "alice", "auto"))

        (alice_foreign, alice_own), (bob_foreign, bob_own) = asyncio.run(both())
        assert cross_reads == []
        assert alice_foreign.is_error and alice_foreign.content[0].text.endswith(
            "tenant_id 'team-b' is not authorized for this token")
        assert (alice_own["tenant_id"], alice_own["source"]["author"]) == ("team-a", "alice")
        assert (bob_own["tenant_id"], bob_own["source"]["author"]) == ("team-b", "bob")
        assert sorted(set(issuer.tokens_asked())) == ["alice-token", "bob-token"]
        assert len(issuer.requests) == 2
        # The issuer goes away: a cached acceptance still works, a new token gets 503.
        issuer.stop()
        assert httpx.get(server.url + "/t/alice-token/version").status_code == 200
        unavailable = httpx.get(server.url + "/t/carol-token/version")
        assert (unavailable.status_code, unavailable.content) == (503, UNAVAILABLE[2])
    finally:
        server.stop()
        issuer.stop()


SERVER_SET_UP = {"memory_file", "storage_format", "output_format", "toon_available"}


def test_only_a_static_token_sees_the_server_set_up(tmp_path):
    """The memory file's path and the store's formats are the operator's: a
    tenant's token, or a tokens-file key handed to a client, sees the counts
    of its own tenant and nothing of them, in the statistics (also asking by
    name) or in the text of a failure."""
    key, _ = TokenKeeper(str(tmp_path / "tokens.json")).create_token("client", permissions=["read", "write"])
    issuer = TokenIssuer({"alice-token": json.dumps(ALICE)})
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="admin-token", KORVEL_TOKENS_FILE=str(tmp_path / "tokens.json"),
                        KORVEL_TOKEN_INTROSPECTION_URL=issuer.url, KORVEL_TOKEN_INTROSPECTION_SECRET=SECRET)

    def call(token, name, arguments):
        async def body(client):
            result = await client.call_tool(name, arguments)
            return result.content[0].text if result.is_error else result.structured_content
        return asyncio.run(tool_session(server.url + "/mcp", body, headers={"authorization": f"Bearer {token}"}))

    def stats(token, arguments):
        return call(token, "memory_stats_tool", arguments)
    try:
        for tenant in ["team-a", "team-z", "team-z"]:
            call("admin-token", "memory_save", {"summary": f"a fact of {tenant}", "tenant_id": tenant})
        tokens = [("admin", "admin-token"), ("key", key), ("tenant", "alice-token")]
        shown = {(who, str(arguments)): stats(token, arguments)
                 for who, token in tokens for arguments in [{}, {"tenant_id": "team-a"}]}
        # The memory file made a folder: every save fails, saying so.
        (tmp_path / "memories.json").unlink()
        (tmp_path / "memories.json").mkdir()
        failures = {who: call(token, "memory_save", {"summary": "after", "tenant_id": "team-a"}) for who, token in tokens}
    finally:
        server.stop()
        issuer.stop()
    for (who, arguments), result in shown.items():
        assert (SERVER_SET_UP <= result.keys()) == (who == "admin"), (who, arguments)
        assert SERVER_SET_UP.isdisjoint(result) or who == "admin"
        assert str(tmp_path) not in json.dumps(result) or who == "admin"
    assert failures == {who: f"Error executing tool memory_save: IsADirectoryError: memory file {path} is a folder, "
                             f"not a regular file; it is left as it is" for who, path in [("admin", tmp_path / "memories.json"),
                                                        ("key", "<memory file>"), ("tenant", "<memory file>")]}
    # The tenant's token counts its own tenant only.
    assert [shown[(who, "{}")]["total_memories"] for who in ("admin", "key", "tenant")] == [3, 3, 1]


# Failures that name where the store lies, as a token other than the
# operator's reads them: (text, what it reads).
SET_UP_IN_FAILURES = [
    ('connection to server at "db.internal" (10.0.0.5), port 6543 failed: Connection refused',
     "connection to server at <database server> failed: Connection refused"),
    ('connection to server on socket "/run/pg/.s.PGSQL.5432" failed: No such file or directory',
     "connection to server on socket <database server> failed: No such file or directory"),
    ('could not translate host name "db.internal" to address: Name or service not known',
     "could not translate host name <database server> to address: Name or service not known"),
    ('FATAL: database "orders" does not exist', "FATAL: database <database> does not exist"),
    ('FATAL: password authentication failed for user "svc"', "FATAL: password authentication failed for user <user>"),
    ("remote store: unreachable: mem.internal:8443 (timed out)", "remote store: unreachable: <remote> (timed out)"),
    ("No such file or directory: '/srv/korvel/data'", "No such file or directory: '<memory folder>'"),
    ("cannot write /srv/korvel/data/memories.json.tmp", "cannot write <memory file>.tmp"),
    ('tenant_id "a user" is not authorized at port 5432', 'tenant_id "a user" is not authorized at port 5432'),
]


@pytest.mark.parametrize("text, shown", SET_UP_IN_FAILURES)
def test_a_failure_names_no_place_of_the_store_to_a_tenant(monkeypatch, text, shown):
    monkeypatch.setenv("KORVEL_REMOTE_URL", "https://mem.internal:8443/t/remote-token/mcp")
    assert without_server_setup(text, "/srv/korvel/data/memories.json") == shown


def test_a_tenant_reads_no_place_of_a_lost_database(tmp_path):
    """The PostgreSQL server goes away under a running HTTP server: the static
    token reads where it was, a tenant's token only that it is gone."""
    issuer = TokenIssuer({"alice-token": json.dumps(ALICE)})
    with pgserver.PostgresServer() as database:
        server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="admin-token", KORVEL_STORAGE_BACKEND="postgres",
                            KORVEL_POSTGRES_DSN=database.dsn, KORVEL_EMBEDDING_DIM="8",
                            KORVEL_TOKEN_INTROSPECTION_URL=issuer.url, KORVEL_TOKEN_INTROSPECTION_SECRET=SECRET)

        def failure(token):
            async def body(client):
                return (await client.call_tool("memory_save", {"summary": "after"})).content[0].text
            return asyncio.run(tool_session(server.url + "/mcp", body, headers={"authorization": f"Bearer {token}"}))
        try:
            database.stop_process()
            failures = {who: failure(token) for who, token in [("admin", "admin-token"), ("tenant", "alice-token")]}
        finally:
            server.stop()
            issuer.stop()
    socket_folder = database.dsn.split()[0].removeprefix("host=")
    assert socket_folder in failures["admin"]
    assert failures["tenant"] == failures["admin"].replace(f'"{socket_folder}/.s.PGSQL.5432"', "<database server>")


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_a_signal_stops_the_server_at_once_while_the_issuer_hangs(tmp_path, stop):
    """The requests waiting for a hung issuer are answered 503 as soon as the
    server stops: it waits neither the requests' patience nor the issuer's
    calls out, and ends as the signal ends a process."""
    issuer = TokenIssuer()
    issuer.hang()
    server = HttpServer(tmp_path, KORVEL_TOKEN_INTROSPECTION_URL=issuer.url, KORVEL_TOKEN_INTROSPECTION_SECRET=SECRET)
    statuses = []

    def request(i):
        statuses.append(httpx.get(f"{server.url}/t/made-up-{i}/version", timeout=60).status_code)
    # One request per issuer call: all of them have arrived once the issuer holds every call.
    waiting = [threading.Thread(target=request, args=(i,)) for i in range(ts._INTROSPECTION_MAX_CALLS)]
    try:
        for thread in waiting:
            thread.start()
        wait_until(lambda: issuer.most_at_once == ts._INTROSPECTION_MAX_CALLS, timeout=60)
        server.process.send_signal(stop)
        # Well before a waiting request would give up on its own.
        returncode = server.process.wait(timeout=ts._INTROSPECTION_WAIT / 2)
        for thread in waiting:
            thread.join()
    finally:
        output = server.stop()
        issuer.stop()
    assert returncode == -stop and statuses == [503] * ts._INTROSPECTION_MAX_CALLS
    assert output.count("Finished server process") == 1 and "Traceback" not in output


def test_allowed_hosts_turn_on_rebinding_protection(tmp_path):
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok", KORVEL_HTTP_ALLOWED_HOSTS=" alpha , ,beta ")
    try:
        def post(host):
            return httpx.post(server.url + "/mcp", headers={"authorization": "Bearer tok", "host": host,
                                                            "accept": "application/json, text/event-stream"},
                              json={"jsonrpc": "2.0", "id": 1, "method": "ping"}).status_code
        assert post(f"127.0.0.1:{server.port}") == 421
        assert post("alpha") != 421 and post("beta") != 421
    finally:
        server.stop()


@pytest.mark.parametrize("settings, message", [
    ({}, "HTTP mode requires authentication"),
    ({"KORVEL_MCP_TOKENS": "tok", "KORVEL_TRUSTED_PROXIES": "10.0.0.1, proxy.local"},
     "KORVEL_TRUSTED_PROXIES: 'proxy.local' is neither an IP address nor a network"),
    ({"KORVEL_MCP_TOKENS": "tok", "KORVEL_TOKEN_INTROSPECTION_URL": "http://127.0.0.1:9/"},
     "KORVEL_TOKEN_INTROSPECTION_URL requires KORVEL_TOKEN_INTROSPECTION_SECRET"),
    ({"KORVEL_MCP_TOKENS": "tok", "KORVEL_HTTP_STOP_GRACE": "soon"},
     "KORVEL_HTTP_STOP_GRACE must be a number of at least 0, got 'soon'"),
    ({"KORVEL_MCP_TOKENS": "tok", "KORVEL_HTTP_STOP_GRACE": "-1"},
     "KORVEL_HTTP_STOP_GRACE must be a number of at least 0, got '-1'"),
    ({"KORVEL_MCP_TOKENS": "tok", "KORVEL_HTTP_STOP_GRACE": "inf"},
     "KORVEL_HTTP_STOP_GRACE must be a number of at least 0, got 'inf'"),
    ({"KORVEL_MCP_TOKENS": "tok", "KORVEL_HTTP_MAX_SESSIONS": "0"},
     "KORVEL_HTTP_MAX_SESSIONS must be a whole number of at least 1, got '0'"),
    ({"KORVEL_MCP_TOKENS": "tok", "KORVEL_HTTP_MAX_REQUESTS": "2.5"},
     "KORVEL_HTTP_MAX_REQUESTS must be a whole number of at least 1, got '2.5'"),
])
def test_start_up_refusals(tmp_path, settings, message):
    done = run_command(server_env(tmp_path / "memories.json", **settings), "--port", "9")
    assert done.returncode == 1 and done.stderr.startswith(f"korvel-mcp: {message}")
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr


@pytest.fixture
def taken_port():
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        yield holder.getsockname()[1]


# (arguments, the one line after "korvel-mcp: "); {port} is a port another
# program listens on, {free} one nobody does.
UNUSABLE_ADDRESSES = [
    (["--port", "{port}"], r"cannot listen on 127\.0\.0\.1:{port}: Address already in use"),
    # A name: the address of it that is taken is named too.
    (["--host", "localhost", "--port", "{port}"],
     r"cannot listen on localhost:{port} \(127\.0\.0\.1:{port}\): Address already in use"),
    # Not this machine's: a documentation address of each family.
    (["--host", "192.0.2.1", "--port", "{free}"], r"cannot listen on 192\.0\.2\.1:{free}: .+"),
    (["--host", "2001:db8::1", "--port", "{free}"], r"cannot listen on \[2001:db8::1\]:{free}: .+"),
    # The resolver would wrap these around to another port.
    (["--port", "70000"], r"port must be 0 to 65535 \(0: any free port\), not 70000"),
    (["--port", "-1"], r"port must be 0 to 65535 \(0: any free port\), not -1"),
]


@pytest.mark.parametrize("args, message", UNUSABLE_ADDRESSES)
def test_an_address_that_cannot_be_had_stops_the_start_in_one_line(tmp_path, taken_port, args, message):
    free = free_port()
    args = [a.format(port=taken_port, free=free) for a in args]
    done = run_command(server_env(tmp_path / "memories.json", KORVEL_MCP_TOKENS="tok"), *args)
    assert done.returncode == 1, done.stderr
    assert re.fullmatch("korvel-mcp: " + message.format(port=taken_port, free=free), done.stderr.rstrip("\n")), \
        done.stderr


def test_the_server_says_where_it_listens_and_leaves_nothing_at_its_end(tmp_path):
    server = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok")
    output = server.stop()
    assert f"korvel MCP server listening on http://127.0.0.1:{server.port} (Press CTRL+C to quit)" in output
    assert "Traceback" not in output and "leaked" not in output


@SHARES_STATIC_SERVER
def test_remote_store_recalls_through_our_own_server(static_server, monkeypatch):
    async def seed(client):
        saved = await client.call_tool("memory_save", {"summary": "Backups run nightly at two", "tenant_id": "ops",
                                                       "tags": ["backups"]})
        return saved.structured_content["id"]

    saved_id = asyncio.run(tool_session(static_server.url + "/t/tok-remote/mcp", seed))
    monkeypatch.setenv("KORVEL_REMOTE_URL", static_server.url + "/mcp")
    monkeypatch.setenv("KORVEL_REMOTE_TOKEN", "tok-remote")
    monkeypatch.setenv("KORVEL_STORAGE_BACKEND", "http")
    store = ts.build_repository()
    hits = store.search("backups", method="tags", tenant_id="ops")
    assert [h["memoria"]["id"] for h in hits] == [saved_id] and hits[0]["similaridade"] > 0
    assert store.search("backups", method="tags", tenant_id="elsewhere") == []

    # The token may travel in the URL's path instead.
    monkeypatch.setenv("KORVEL_REMOTE_URL", static_server.url + "/t/tok-remote/mcp")
    monkeypatch.delenv("KORVEL_REMOTE_TOKEN")
    assert [h["memoria"]["id"] for h in ts.build_repository().search("backups", method="tags", tenant_id="ops")] == [
        saved_id]

    async def local(client):
        found = await client.call_tool("memory_search", {"query": "backups", "method": "tags", "tenant_id": "ops"})
        refused = {name: await client.call_tool(name, arguments) for name, arguments in {
            "memory_save": {"summary": "x", "tenant_id": "ops"}, "memory_get": {"memory_id": saved_id},
            "memory_supersede": {"old_id": saved_id, "new_id": saved_id}, "memory_list": {"tenant_id": "ops"},
            "memory_stats_tool": {"tenant_id": "ops"}, "memory_graph": {"tenant_id": "ops"}}.items()}
        return found, refused

    found, refused = asyncio.run(tool_session_in_process(store, local))
    assert [h["id"] for h in found.structured_content["result"]] == [saved_id]
    # Each refusal names the tool the client called.
    for name, result in refused.items():
        assert result.is_error and result.content[0].text.endswith(
            f": {name} is not available on the recall-only remote store"), name

    monkeypatch.delenv("KORVEL_REMOTE_URL")
    with pytest.raises(ValueError, match="KORVEL_STORAGE_BACKEND=http requires KORVEL_REMOTE_URL"):
        build_remote_client()


@SHARES_STATIC_SERVER
def test_a_server_recalling_from_another_writes_no_token_of_it(static_server, tmp_path):
    """Its HTTP client would write a line per search, the URL's path token in it."""
    second = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok-second", KORVEL_STORAGE_BACKEND="http",
                        KORVEL_REMOTE_URL=static_server.url + "/t/tok-recall/mcp")
    try:
        async def search(client):
            return await client.call_tool("memory_search", {"query": "backups", "method": "tags"})
        assert not asyncio.run(tool_session(second.url + "/t/tok-second/mcp", search)).is_error
    finally:
        output = second.stop()
    assert "tok-recall" not in output and "tok-second" not in output and "HTTP Request" not in output


async def tool_session_in_process(store, body):
    async with Client(ts.create_server(store)) as client:
        return await body(client)


def test_remote_store_keeps_one_session_and_says_why_it_fails(tmp_path, monkeypatch):
    """Eleven searches fit a limit of 12 requests a minute only when the
    connection is kept; each failure names its cause in the tool error, and
    a remote that restarts, or comes back, is reached again."""
    remote = HttpServer(tmp_path, KORVEL_MCP_TOKENS="tok", KORVEL_RATE_LIMIT_PER_MIN="12")
    monkeypatch.setenv("KORVEL_STORAGE_BACKEND", "http")
    monkeypatch.setenv("KORVEL_REMOTE_URL", remote.url + "/mcp")

    def searches(token, count):
        monkeypatch.setenv("KORVEL_REMOTE_TOKEN", token)

        async def body(client):
            return [await client.call_tool("memory_search", {"query": "x", "method": "tags"})
                    for _ in range(count)]
        results = asyncio.run(tool_session_in_process(ts.build_repository(), body))
        return [r.content[0].text if r.is_error else "ok" for r in results]

    try:
        outcomes = searches("tok", 13)
        assert outcomes[:11] == ["ok"] * 11
        waits = [re.fullmatch(r".*remote store: rate-limited by the remote \(HTTP 429\); retry in (\d+) s", text)
                 for text in outcomes[11:]]
        assert all(wait and 1 <= int(wait[1]) <= 60 for wait in waits), outcomes[11:]
        assert searches("wrong", 1)[0].endswith(
            "remote store: unauthorised: the remote refused KORVEL_REMOTE_TOKEN (HTTP 401)")
        monkeypatch.setenv("KORVEL_REMOTE_TOKEN", "tok")
        store = ts.build_repository()
        remote.stop()
        remote = HttpServer(tmp_path, port=remote.port, KORVEL_MCP_TOKENS="tok")
        assert store.search("x", method="tags") == []
        remote.stop()
        with pytest.raises(ValueError, match=rf"^remote store: unreachable: 127.0.0.1:{remote.port} \("):
            store.search("x", method="tags")
        remote = HttpServer(tmp_path, port=remote.port, KORVEL_MCP_TOKENS="tok")
        assert store.search("x", method="tags") == []
    finally:
        log = remote.stop()
    assert log.count('"POST /mcp HTTP/1.1" 200') == 2  # the discovery and the search
