"""The recall-only remote store against a stand-in remote that answers each
request with the shape a case gives it: every way the remote can fail is
reported in one line that says what came back, and the settings it reads
are checked when it is built."""

import logging
import socket
import threading
import time

import pytest

from http_server import free_port
from loopback import LoopbackServer
from korvel.memory.remote import build_remote_client

TOOL_RESULT = {"content": [], "structuredContent": {"result": []}, "isError": False}


def reply(result):
    return lambda body: (200, {"jsonrpc": "2.0", "id": body["id"], "result": result}, {})


def rpc_error(code, message):
    return lambda body: (200, {"jsonrpc": "2.0", "id": body["id"], "error": {"code": code, "message": message}}, {})


def plain(status, payload=None, content_type="text/plain", **headers):
    return lambda body: (status, payload, {"content-type": content_type, **headers})


def cut_short(body):
    """An answer that promises 500 bytes and breaks off after 25."""
    def pieces():
        yield b'{"jsonrpc": "2.0", "id": '
        raise ConnectionResetError
    return 200, pieces(), {"content-type": "application/json", "content-length": "500"}


HANG, BREAK = "hang", "break"


def trickle(body):
    """An answer that keeps coming, a byte every 0.1 s, and never ends."""
    def pieces():
        for _ in range(100):
            yield b" "
            time.sleep(0.1)
    return 200, pieces(), {"content-type": "application/json"}


def header_lines(body):
    """A status line, then a header line every 0.5 s for a minute."""
    def lines():
        for n in range(120):
            yield f"x-padding-{n}", "x"
            time.sleep(0.5)
    return 200, None, lines()


def json_body(body):
    """A JSON answer whose body comes a blank every 0.5 s for a minute."""
    def pieces():
        for _ in range(120):
            yield b" "
            time.sleep(0.5)
    return 200, pieces(), {"content-type": "application/json"}


def stream_events(body):
    """An event stream that keeps the connection busy with a comment every
    0.2 s for a minute and never gives the reply."""
    def events():
        for _ in range(300):
            yield b": still working\n\n"
            time.sleep(0.2)
    return 200, events(), {"content-type": "text/event-stream"}


class StandInRemote(LoopbackServer):
    """Answers server/discover and tools/call as `answers` says; HANG holds
    the answer until the test ends, BREAK closes the connection unanswered."""

    def __init__(self, answers):
        self.answers = answers
        self._ended = threading.Event()
        super().__init__()

    def respond(self, path, headers, body):
        answer = self.answers.get(body["method"], reply(TOOL_RESULT))
        if answer == HANG:
            self._ended.wait()
            raise ConnectionError
        if answer == BREAK:
            raise ConnectionError
        return answer(body)

    def stop(self):
        self._ended.set()
        self.close()


NOT_JSON_RPC = "not a JSON-RPC reply: KORVEL_REMOTE_URL must name the remote's MCP endpoint"

# (answers of the remote, settings, the one-line message); {where} is the
# remote's host and port.
FAILURES = [
    ({"server/discover": plain(302, b"<a href='/mcp/'>moved</a>", "text/html", location="/mcp/")}, {},
     f"the remote answered server/discover with HTTP 302 (text/html), a redirect, {NOT_JSON_RPC}"),
    ({"server/discover": plain(200, b"<html><body>Welcome</body></html>", "text/html; charset=utf-8")}, {},
     f"the remote answered server/discover with HTTP 200 (text/html), {NOT_JSON_RPC}"),
    ({"server/discover": plain(404, b"Not Found")}, {},
     f"the remote answered server/discover with HTTP 404 (text/plain), {NOT_JSON_RPC}"),
    ({"server/discover": plain(200, b"{oops", "application/json")}, {},
     f"the remote answered server/discover with HTTP 200 (application/json), {NOT_JSON_RPC}"),
    ({"tools/call": plain(200, b"event: message\ndata: {\"jsonrpc\": \"2.0\", \"id\": 999, \"result\": {}}\n\n",
                          "text/event-stream")}, {},
     f"the remote answered memory_search with HTTP 200 (text/event-stream), {NOT_JSON_RPC}"),
    ({"tools/call": rpc_error(-32601, "Method not found")}, {},
     "the remote refused memory_search: Method not found (JSON-RPC error -32601)"),
    ({"server/discover": rpc_error(-32601, "Method not found")}, {},
     "the remote refused server/discover: Method not found (JSON-RPC error -32601)"),
    ({"tools/call": reply({"content": [{"type": "text", "text": "tenant_id 'x' is not authorized for this token"}],
                           "isError": True})}, {},
     "memory_search failed on the remote: tenant_id 'x' is not authorized for this token"),
    ({"server/discover": plain(401, b'{"error":"unauthorized"}', "application/json")}, {},
     "unauthorised: the remote refused KORVEL_REMOTE_TOKEN (HTTP 401)"),
    ({"server/discover": plain(401, b'{"error":"unauthorized"}', "application/json")},
     {"KORVEL_REMOTE_TOKEN": "", "path": "/t/path-secret/mcp"},
     "unauthorised: the remote refused the token in KORVEL_REMOTE_URL's /t/<token>/ path (HTTP 401)"),
    ({"tools/call": plain(403, b"no")}, {}, "forbidden: the remote refused this request (HTTP 403)"),
    ({"tools/call": plain(429, b"{}", "application/json", **{"retry-after": "17"})}, {},
     "rate-limited by the remote (HTTP 429); retry in 17 s"),
    ({"tools/call": plain(429, b"{}", "application/json", **{"retry-after": "Wed, 21 Oct 2099 07:28:00 GMT"})}, {},
     "rate-limited by the remote (HTTP 429); retry later"),
    ({"server/discover": plain(503, b"{}", "application/json", **{"retry-after": "2.5"})}, {},
     "the remote is unavailable (HTTP 503); retry in 3 s"),
    ({"tools/call": HANG}, {"KORVEL_REMOTE_TIMEOUT": "0.3"}, "the remote did not answer within 0.3 s ({where})"),
    ({"server/discover": HANG}, {"KORVEL_REMOTE_TIMEOUT": " 1 "}, "the remote did not answer within 1 s ({where})"),
    ({"tools/call": trickle}, {"KORVEL_REMOTE_TIMEOUT": "0.5"}, "the remote did not answer within 0.5 s ({where})"),
    ({"tools/call": BREAK}, {},
     "the connection to {where} broke before the answer (Server disconnected without sending a response.)"),
    ({"tools/call": cut_short}, {}, "the connection to {where} broke before the answer (peer closed connection "
                                    "without sending complete message body (received 25 bytes, expected 500))"),
    # A proxy before the remote failing is no wrong address.
    ({"tools/call": plain(502, b"<html><h1>502 Bad Gateway</h1></html>", "text/html")}, {},
     "the remote answered memory_search with HTTP 502 (text/html), a server error; retry later"),
    ({"server/discover": plain(504, b"", "text/html", **{"retry-after": "30"})}, {},
     "the remote answered server/discover with HTTP 504 (text/html), a server error; retry in 30 s"),
    ({"tools/call": plain(200, b"", "application/json")}, {},
     f"the remote answered memory_search with HTTP 200 (application/json), {NOT_JSON_RPC}"),
    ({"tools/call": plain(200, b'{"detail": "ok"}', "application/json")}, {},
     f"the remote answered memory_search with HTTP 200 (application/json), {NOT_JSON_RPC}"),
    ({"tools/call": plain(200, b"[" * 100_000 + b"]" * 100_000, "application/json")}, {},
     f"the remote answered memory_search with HTTP 200 (application/json), {NOT_JSON_RPC}"),
    ({"tools/call": plain(200, b"junk", "application/json", **{"content-encoding": "gzip"})}, {},
     "the answer from {where} could not be read (Error -3 while decompressing data: incorrect header check)"),
    ({"tools/call": lambda body: (200, (b" " * (1 << 20) for _ in range(33)), {"content-type": "application/json"})},
     {}, "the remote's answer from {where} is larger than 32 MiB"),
    # The transport's own errors (no session, a request it does not take) name what the remote said.
    ({"tools/call": plain(404, b'{"jsonrpc":"2.0","id":"server-error","error":{"code":-32600,'
                               b'"message":"Session not found"}}', "application/json")}, {},
     "the remote refused memory_search: Session not found (JSON-RPC error -32600, HTTP 404)"),
    ({"server/discover": plain(400, b'{"jsonrpc":"2.0","id":null,"error":{"message":"Bad Request:\\n no id"}}',
                               "application/json")}, {},
     "the remote refused server/discover: Bad Request: no id (HTTP 400)"),
    # Tool results of the wrong shape, and a remote's text on one line, cut short.
    ({"tools/call": reply({"content": [], "isError": False})}, {},
     "the remote answered memory_search with a result that is not a list of memories"),
    ({"tools/call": reply({"content": [], "structuredContent": {"result": ["x"]}})}, {},
     "the remote answered memory_search with a result that is not a list of memories"),
    ({"tools/call": reply("done")}, {}, "the remote answered memory_search with a result that is no tool result"),
    ({"tools/call": reply({"isError": True, "content": ["disk\nfull"]})}, {},
     "memory_search failed on the remote: disk; full"),
    ({"tools/call": reply({"isError": True, "content": [{"type": "image"}]})}, {},
     "memory_search failed on the remote: no reason given"),
    ({"tools/call": rpc_error(-32000, "x" * 1000)}, {},
     "the remote refused memory_search: " + "x" * 299 + "… (JSON-RPC error -32000)"),
    # A remote quoting the store's own credential back, in any of its texts, as written or encoded.
    ({"tools/call": rpc_error(-32000, "token header-secret was revoked")}, {},
     "the remote refused memory_search: token *** was revoked (JSON-RPC error -32000)"),
    ({"tools/call": reply({"isError": True, "content": [{"type": "text", "text": "who is Bearer header-secret?"}]})},
     {}, "memory_search failed on the remote: who is Bearer ***?"),
    ({"server/discover": plain(400, b'{"jsonrpc":"2.0","id":null,"error":{"message":"no route /t/path+secret/mcp"}}',
                               "application/json")}, {"KORVEL_REMOTE_TOKEN": "", "path": "/t/path+secret/mcp"},
     "the remote refused server/discover: no route /t/***/mcp (HTTP 400)"),
    ({"tools/call": plain(200, b'event: message\ndata: {"jsonrpc": "2.0", "id": 2, "error": {"code": 1, "message": '
                               b'"bad token path%2Bsecret"}}\n\n', "text/event-stream")},
     {"KORVEL_REMOTE_TOKEN": "", "path": "/t/path+secret/mcp"},
     "the remote refused memory_search: bad token *** (JSON-RPC error 1)"),
]


# What the HTTP client takes from the environment and cannot use: said in
# one line by each search, a proxy's credentials left out.
UNUSABLE_CLIENT_SETTINGS = [
    ({"ALL_PROXY": "socks5://127.0.0.1:1"},
     "a SOCKS proxy is set in the environment (ALL_PROXY, HTTPS_PROXY or HTTP_PROXY) and the socksio package it "
     "needs is not installed"),
    ({"HTTP_PROXY": "ftp://proxy-user:secret@127.0.0.1:1"},
     "a proxy set in the environment (ALL_PROXY, HTTPS_PROXY or HTTP_PROXY) cannot be used (Unknown scheme for "
     "proxy URL URL('ftp://***@127.0.0.1:1'))"),
    ({"HTTPS_PROXY": "http://[::1"},
     "a proxy set in the environment (ALL_PROXY, HTTPS_PROXY or HTTP_PROXY) cannot be used (Invalid port: ':1')"),
    ({"SSL_CERT_FILE": "/nonexistent/ca.pem"},
     "the certificates named by SSL_CERT_FILE or SSL_CERT_DIR cannot be loaded (No such file or directory)"),
]


@pytest.fixture
def remote_env(monkeypatch):
    for name in ("KORVEL_REMOTE_URL", "KORVEL_REMOTE_TOKEN", "KORVEL_REMOTE_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.mark.parametrize("answers, settings, message", FAILURES)
def test_each_failure_says_what_came_back_in_one_line(remote_env, answers, settings, message):
    remote = StandInRemote(answers)
    settings = dict(settings)
    remote_env.setenv("KORVEL_REMOTE_URL", remote.url + settings.pop("path", "/mcp"))
    remote_env.setenv("KORVEL_REMOTE_TOKEN", "header-secret")
    for name, value in settings.items():
        remote_env.setenv(name, value)
    try:
        with pytest.raises(ValueError) as caught:
            build_remote_client().search("deploys", method="tags")
    finally:
        remote.stop()
    where = remote.url.removeprefix("http://")
    assert str(caught.value) == "remote store: " + message.format(where=where)
    assert "secret" not in str(caught.value)


@pytest.mark.parametrize("settings, message", UNUSABLE_CLIENT_SETTINGS)
def test_client_settings_of_the_environment_that_cannot_be_used_are_one_line(remote_env, settings, message):
    remote_env.setenv("KORVEL_REMOTE_URL", f"http://127.0.0.1:{free_port()}/mcp")
    remote_env.setenv("KORVEL_REMOTE_TOKEN", "header-secret")
    for name in ("ALL_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"):
        for spelling in (name, name.lower()):
            remote_env.delenv(spelling, raising=False)
    for name, value in settings.items():
        remote_env.setenv(name, value)
    store = build_remote_client()
    for _ in range(2):
        with pytest.raises(ValueError) as caught:
            store.search("deploys", method="tags")
        assert str(caught.value) == "remote store: " + message


@pytest.mark.parametrize("method", ["server/discover", "tools/call"])
@pytest.mark.parametrize("answer", [header_lines, json_body, stream_events], ids=lambda answer: answer.__name__)
def test_a_remote_that_keeps_sending_is_cut_off_at_the_time_limit(remote_env, method, answer):
    remote = StandInRemote({method: answer})
    remote_env.setenv("KORVEL_REMOTE_URL", remote.url + "/mcp")
    remote_env.setenv("KORVEL_REMOTE_TOKEN", "header-secret")
    remote_env.setenv("KORVEL_REMOTE_TIMEOUT", "1")
    store = build_remote_client()
    outcomes = []

    def search():
        try:
            outcomes.append(store.search("deploys", method="tags"))
        except ValueError as error:
            outcomes.append(str(error))

    try:
        # Three at once: those waiting for the first one's discovery are
        # told the remote did not answer too, not that it is unreachable.
        searches = [threading.Thread(target=search, daemon=True) for _ in range(3)]
        for searching in searches:
            searching.start()
        for searching in searches:
            # Far past the limit: only so that a search held without end fails here instead of hanging.
            searching.join(30)
            assert not searching.is_alive(), "the search was still waiting for the remote"
        where = remote.url.removeprefix("http://")
        assert outcomes == [f"remote store: the remote did not answer within 1 s ({where})"] * 3
        # Once the remote answers again, so does the store.
        remote.answers.clear()
        assert store.search("deploys", method="tags") == []
    finally:
        remote.stop()


def test_a_resolver_that_does_not_answer_ends_the_search_at_the_time_limit(remote_env):
    remote = StandInRemote({})
    resolving, answering = threading.Event(), threading.Event()
    real_getaddrinfo = socket.getaddrinfo

    def getaddrinfo(host, port, *args, **kwargs):
        if host == "memories.internal":
            resolving.set()
            answering.wait(30)
            host = "127.0.0.1"
        return real_getaddrinfo(host, port, *args, **kwargs)

    remote_env.setattr(socket, "getaddrinfo", getaddrinfo)
    port = remote.url.rpartition(":")[2]
    remote_env.setenv("KORVEL_REMOTE_URL", f"http://memories.internal:{port}/mcp")
    remote_env.setenv("KORVEL_REMOTE_TOKEN", "header-secret")
    remote_env.setenv("KORVEL_REMOTE_TIMEOUT", "1")
    store = build_remote_client()
    try:
        with pytest.raises(ValueError) as caught:
            store.search("deploys", method="tags")
        assert resolving.is_set()
        assert str(caught.value) == f"remote store: unreachable: memories.internal:{port} (no connection within 1 s)"
        # Once the resolver answers, so does the store.
        answering.set()
        assert store.search("deploys", method="tags") == []
    finally:
        answering.set()
        remote.stop()


@pytest.fixture
def silent_listener():
    """A port that takes connections and never says a word."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield listener.getsockname()[1]


@pytest.mark.parametrize("scheme, port_of, reason", [
    ("http", lambda remote, silent: free_port(), r"\[Errno 111\] Connection refused"),
    # TLS spoken to a plain HTTP server, and to one that never answers the handshake.
    ("https", lambda remote, silent: remote.url.rpartition(":")[2], r"\[SSL: WRONG_VERSION_NUMBER\] .*"),
    ("https", lambda remote, silent: silent, r"no connection within 0.5 s"),
])
def test_an_unreachable_remote_names_its_host_and_port_only(remote_env, silent_listener, scheme, port_of, reason):
    remote = StandInRemote({})
    port = port_of(remote, silent_listener)
    remote_env.setenv("KORVEL_REMOTE_URL", f"{scheme}://user:pw@127.0.0.1:{port}/t/path-secret/mcp")
    remote_env.setenv("KORVEL_REMOTE_TIMEOUT", "0.5")
    try:
        with pytest.raises(ValueError, match=rf"^remote store: unreachable: 127.0.0.1:{port} \({reason}\)$") as caught:
            build_remote_client().search("deploys")
    finally:
        remote.stop()
    assert "secret" not in str(caught.value) and "pw" not in str(caught.value)


@pytest.mark.parametrize("settings, message", [
    ({"KORVEL_REMOTE_URL": "http://h/mcp"}, "requires KORVEL_REMOTE_URL .* and KORVEL_REMOTE_TOKEN"),
    ({"KORVEL_REMOTE_URL": "http://h/t//mcp"}, "or a URL that carries the token as /t/<token>/mcp"),
    ({"KORVEL_REMOTE_URL": "ftp://h/mcp", "KORVEL_REMOTE_TOKEN": "a"}, "must be an http:// or https:// address"),
    ({"KORVEL_REMOTE_URL": "http://h/t/one/mcp", "KORVEL_REMOTE_TOKEN": "two"},
     "carries a token in its /t/<token>/ path and KORVEL_REMOTE_TOKEN another one"),
    # A header takes visible ASCII only, and the client would quote a wrong one whole.
    *[({"KORVEL_REMOTE_URL": "http://h/mcp", "KORVEL_REMOTE_TOKEN": token},
       "^KORVEL_REMOTE_TOKEN must be a bearer token of visible ASCII characters, without blanks or control "
       "characters.$") for token in ("tok\r\nX-Forwarded-For: 1", "two words", "caf\u00e9", "tab\tbed")],
    *[({"KORVEL_REMOTE_URL": url}, r"^KORVEL_REMOTE_URL is not a usable address \(.+\)$")
      for url in ("http://[::1/t/secret/mcp", "http://h:port/t/secret/mcp", "http://h/t/sec\x7fret/mcp")],
    *[({"KORVEL_REMOTE_URL": "http://h/mcp", "KORVEL_REMOTE_TOKEN": "a", "KORVEL_REMOTE_TIMEOUT": value},
       rf"KORVEL_REMOTE_TIMEOUT must be a positive number of seconds, at most 86400 \(a day\), got '{value}'")
      for value in ("soon", "0", "-2", "nan", "inf", "86401", "1e10", "1e300")],
])
def test_settings_are_checked_when_the_store_is_built(remote_env, settings, message):
    for name, value in settings.items():
        remote_env.setenv(name, value)
    with pytest.raises(ValueError, match=message) as caught:
        build_remote_client()
    assert "secret" not in str(caught.value)


def test_the_http_client_writes_no_credential(remote_env, caplog):
    """A process logging at INFO (the standard-streams server does) gets a
    line per request from the HTTP client, URL and all."""
    caplog.set_level(logging.INFO, logger="httpx2")
    remote = StandInRemote({})
    remote_env.setenv("KORVEL_REMOTE_URL", remote.url.replace("://", "://bot:pw-secret@") + "/t/path-secret/mcp")
    try:
        assert build_remote_client().search("deploys", method="tags") == []
    finally:
        remote.stop()
    port = remote.url.rpartition(":")[2]
    assert [r.getMessage() for r in caplog.records] == [
        f'HTTP Request: POST http://bot:***@127.0.0.1:{port}/t/***/mcp "HTTP/1.0 200 OK"'] * 2


def test_the_same_token_in_path_and_header_is_one_token(remote_env):
    remote_env.setenv("KORVEL_REMOTE_URL", "http://h/t/one/mcp")
    remote_env.setenv("KORVEL_REMOTE_TOKEN", "one")
    assert repr(build_remote_client()) == "RemoteMemoryClient('http://h')"
