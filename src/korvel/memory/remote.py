"""The recall-only remote store (KORVEL_STORAGE_BACKEND=http): searches the
memories of another `korvel-mcp serve --http` through its memory_search tool.

KORVEL_REMOTE_URL names the remote MCP endpoint (http://host:8080/mcp) and
KORVEL_REMOTE_TOKEN the bearer token sent with every request; a URL whose
path carries the token (http://host:8080/t/<token>/mcp) needs no
KORVEL_REMOTE_TOKEN. KORVEL_REMOTE_TIMEOUT bounds each search as a whole
(15 s by default): the name's lookup, connecting, the answer's headers, its
body or stream. Every other store operation is refused with a ValueError
that the tools report as a tool error, and so is a search the remote does
not answer, with what happened: the refused token, the rate limit and when
to retry, the HTTP status and content type of an answer that is no JSON-RPC
reply, the error the remote gave the tool, no answer in time, no connection.

The process keeps one connection with the remote, opened by one discovery
request and reopened when the remote could not be reached, so a search costs
one request and the remote's per-token limit counts searches, not
handshakes. The store speaks only what a tool call needs, in MCP's
per-request form, over a blocking HTTP client in the calling thread."""

import concurrent.futures
import contextvars
import ipaddress
import itertools
import json
import logging
import math
import os
import re
import socket
import threading
import time
from urllib.parse import quote, unquote, urlsplit

from korvel.utils.text import one_line

_REFUSED = ("save", "supersede", "get_memory_detail", "count_memories", "list_memories", "list_page",
            "export_graph", "get_stats", "backfill_embeddings", "delete_memory", "update")

DEFAULT_TIMEOUT = 15.0
# The longest search allowed: far past any wait a user means, and well within
# what sockets and locks take as a timeout (about 292 years in nanoseconds).
LONGEST_TIMEOUT = 86400.0
# The largest answer read from the remote: more is no answer to a search.
ANSWER_LIMIT = 32 * 1024 * 1024
# What is kept of a text the remote wrote (an error, a refusal).
QUOTED_CHARS = 300


def _failure(reason):
    return ValueError(f"remote store: {reason}")


def _quoted(text):
    """A text of the remote's on one line, cut to QUOTED_CHARS."""
    line = one_line(str(text))
    return line if len(line) <= QUOTED_CHARS else line[:QUOTED_CHARS - 1] + "…"


def _masked(text, secrets):
    """`text` with each of `secrets`, as written or percent-encoded, read "***"."""
    forms = {form for secret in secrets if secret for form in (secret, quote(secret, safe=""), quote(secret))}
    for form in sorted(forms, key=len, reverse=True):
        text = text.replace(form, "***")
    return text


def _credentials(url, token):
    """What of the URL and the token is secret: the token, the URL's path
    token, and the userinfo's password, or its user name when it has none
    (https://<token>@host/); a remote, or a proxy before it, may quote any."""
    parts = urlsplit(url)
    path_token = _path_token(url)
    found = [token, path_token, path_token and unquote(path_token), parts.password or parts.username]
    return {secret for secret in found if secret}


class _CredentialMask(logging.Filter):
    """The HTTP client's lines (a request line names the URL, path token and
    all) with the credentials of every remote store of the process masked."""

    def __init__(self):
        super().__init__()
        self.secrets = set()

    def filter(self, record):
        secrets = tuple(self.secrets)
        if secrets:
            text = record.getMessage()
            safe = _masked(text, secrets)
            if safe != text:
                record.msg, record.args = safe, ()
        return True


_LOG_MASK = _CredentialMask()
logging.getLogger("httpx2").addFilter(_LOG_MASK)


def _path_token(url):
    """The token of a /t/<token>/ path prefix, or None."""
    path = urlsplit(url).path
    if not path.startswith("/t/"):
        return None
    return path[3:].partition("/")[0] or None


def _seconds(value):
    return f"{value:g} s"


class _TooLarge(Exception):
    """The answer grew past ANSWER_LIMIT."""


# When the search under way in this thread must be done (monotonic seconds),
# or None outside one.
_DEADLINE = contextvars.ContextVar("korvel_remote_deadline", default=None)


def _time_left(timeout, operation):
    """The wait one network operation ("connect", "read" or "write") may
    take: its own timeout, cut to what is left of the search; a read
    timeout once nothing is, whatever the operation: the time went on
    answers awaited (another search's discovery, say), so the remote did not
    answer in time, which no connection that failed would tell."""
    deadline = _DEADLINE.get()
    if deadline is None:
        return timeout
    left = deadline - time.monotonic()
    if left <= 0:
        import httpcore2

        raise httpcore2.ReadTimeout(f"the time for the search ran out before the {operation}")
    return left if timeout is None else min(timeout, left)


class _DeadlineStream:
    """A connection of the HTTP client whose every read, write and TLS
    handshake ends by the deadline of the search under way."""

    def __init__(self, stream):
        self._stream = stream

    def read(self, max_bytes, timeout=None):
        return self._stream.read(max_bytes, _time_left(timeout, "read"))

    def write(self, buffer, timeout=None):
        return self._stream.write(buffer, _time_left(timeout, "write"))

    def close(self):
        return self._stream.close()

    def start_tls(self, ssl_context, server_hostname=None, timeout=None):
        return _DeadlineStream(self._stream.start_tls(ssl_context, server_hostname, _time_left(timeout, "connect")))

    def get_extra_info(self, info):
        return self._stream.get_extra_info(info)


def _addresses(host, port, wait):
    """The host's addresses, in the resolver's order, asked of it for at most
    `wait` seconds: its own retries can outlast any search. An address
    stands for itself."""
    import httpcore2

    try:
        return [str(ipaddress.ip_address(host))]
    except ValueError:
        pass
    answer = concurrent.futures.Future()

    def resolve():
        try:
            answer.set_result(socket.getaddrinfo(host, port, type=socket.SOCK_STREAM))
        except Exception as error:
            answer.set_exception(error)

    # Left to finish on its own when it is late: nothing waits for it then.
    threading.Thread(target=resolve, name="korvel-remote-resolver", daemon=True).start()
    try:
        found = answer.result(wait)
    except concurrent.futures.TimeoutError:
        raise httpcore2.ConnectTimeout(f"the resolver gave no address for {host} in time") from None
    except OSError as error:
        raise httpcore2.ConnectError(error) from error
    return list(dict.fromkeys(info[4][0] for info in found))


class _DeadlineBackend:
    """The HTTP client's network backend with every connection it opens
    bounded by the deadline: the client's timeouts bound each read alone,
    so a remote that trickles header lines or events would hold a search
    for as long as it kept sending."""

    def __init__(self, inner):
        self._inner = inner

    def connect_tcp(self, host, port, timeout=None, local_address=None, socket_options=None):
        import httpcore2

        failure = None
        for address in _addresses(host, port, _time_left(timeout, "connect")):
            try:
                return _DeadlineStream(self._inner.connect_tcp(address, port, _time_left(timeout, "connect"),
                                                               local_address, socket_options))
            except (httpcore2.ConnectError, httpcore2.ConnectTimeout) as error:
                failure = error  # the next address may answer
        raise failure

    def connect_unix_socket(self, path, timeout=None, socket_options=None):
        return _DeadlineStream(self._inner.connect_unix_socket(path, _time_left(timeout, "connect"), socket_options))

    def sleep(self, seconds):
        self._inner.sleep(seconds)


def _import_client():
    import httpcore2  # noqa: F401
    import httpx2  # noqa: F401
    import mcp.shared.inbound  # noqa: F401
    import mcp_types.version  # noqa: F401


def _setup_failure(error):
    """Why no HTTP client could be made from the environment's settings: a
    proxy it cannot use, certificates it cannot load. A proxy's URL may carry
    credentials: its userinfo is not shown."""
    if isinstance(error, ImportError):
        return ("a SOCKS proxy is set in the environment (ALL_PROXY, HTTPS_PROXY or HTTP_PROXY) and the socksio "
                "package it needs is not installed")
    if isinstance(error, OSError):
        return (f"the certificates named by SSL_CERT_FILE or SSL_CERT_DIR cannot be loaded "
                f"({_quoted(error.strerror or error)})")
    detail = re.sub(r"//[^/@\s]*@", "//***@", _quoted(error))
    return f"a proxy set in the environment (ALL_PROXY, HTTPS_PROXY or HTTP_PROXY) cannot be used ({detail})"


def _bounded_client(timeout, headers):
    """An HTTP client whose connections, direct or through a proxy of the
    environment, all keep the deadline of the search under way."""
    import httpx2

    try:
        client = httpx2.Client(timeout=timeout, headers=headers)
    except (ImportError, OSError, ValueError, httpx2.InvalidURL) as error:
        raise _failure(_setup_failure(error)) from None
    # The client offers no setting for its pools' network backend.
    for transport in (client._transport, *client._mounts.values()):
        pool = getattr(transport, "_pool", None)
        if pool is not None:
            pool._network_backend = _DeadlineBackend(pool._network_backend)
    return client


class _RemoteSession:
    """The connection with the remote: one HTTP client per process, and the
    remote's discovery answer, asked once and again after it was unreachable."""

    def __init__(self, url, token, timeout):
        self.url = url
        self._token = token
        self._timeout = timeout
        # Which token the remote checks: the header when there is one, else
        # the URL's path prefix. Refusals name it, never its value.
        self._credential = "KORVEL_REMOTE_TOKEN" if token else "the token in KORVEL_REMOTE_URL's /t/<token>/ path"
        # The host and port only: the path may carry a token.
        self._where = urlsplit(url).netloc.rpartition("@")[2]
        self._secrets = _credentials(url, token)
        _LOG_MASK.secrets.update(self._secrets)
        self._lock = threading.Lock()
        self._owner = None  # the process the HTTP client belongs to
        self._http = None
        self._discovered = False
        self._ids = itertools.count(1)

    def call(self, tool, arguments):
        """The tool's structured result, or ValueError saying why not, in
        which no credential of this store shows (a remote may echo one)."""
        _import_client()  # a first import takes no time from the remote's share
        bound = _DEADLINE.set(time.monotonic() + self._timeout)
        try:
            return self._call(tool, arguments)
        except ValueError as error:
            text = str(error)
            safe = _masked(text, self._secrets)
            if safe == text:
                raise
            raise ValueError(safe) from None
        finally:
            _DEADLINE.reset(bound)

    def _call(self, tool, arguments):
        import httpx2

        try:
            http = self._open()
            result = self._exchange(http, "tools/call", {"name": tool, "arguments": arguments}, tool)
        except (httpx2.HTTPError, _TooLarge) as error:
            # The remote may come back as another server: ask it anew then.
            self._discovered = False
            raise _failure(self._transport_reason(error)) from error
        if not isinstance(result, dict):
            raise _failure(f"the remote answered {tool} with a result that is no tool result")
        if result.get("isError"):
            raise _failure(f"{tool} failed on the remote: {_first_text(result.get('content'))}")
        structured = result.get("structuredContent")
        hits = structured.get("result") if isinstance(structured, dict) else None
        if not isinstance(hits, list) or not all(isinstance(hit, dict) for hit in hits):
            raise _failure(f"the remote answered {tool} with a result that is not a list of memories")
        return hits

    def _transport_reason(self, error):
        import httpx2

        if isinstance(error, httpx2.ConnectTimeout):
            return f"unreachable: {self._where} (no connection within {_seconds(self._timeout)})"
        if isinstance(error, httpx2.TimeoutException):
            return f"the remote did not answer within {_seconds(self._timeout)} ({self._where})"
        if isinstance(error, _TooLarge):
            return f"the remote's answer from {self._where} is larger than {ANSWER_LIMIT // (1024 * 1024)} MiB"
        detail = _quoted(error or type(error).__name__)
        if isinstance(error, (httpx2.ConnectError, httpx2.UnsupportedProtocol, httpx2.ProxyError)):
            return f"unreachable: {self._where} ({detail})"
        if isinstance(error, httpx2.TransportError):
            return f"the connection to {self._where} broke before the answer ({detail})"
        return f"the answer from {self._where} could not be read ({detail})"

    def _open(self):
        with self._lock:
            if self._owner != os.getpid():  # a forked child gets connections of its own
                headers = {"accept": "application/json, text/event-stream"}
                if self._token:
                    headers["authorization"] = f"Bearer {self._token}"
                self._http = _bounded_client(self._timeout, headers)
                self._owner, self._discovered = os.getpid(), False
            if not self._discovered:
                self._exchange(self._http, "server/discover", {})
                self._discovered = True
            return self._http

    def _post(self, http, headers, payload):
        """(status, headers, body) of one POST, read whole."""
        with http.stream("POST", self.url, headers=headers, json=payload) as response:
            body, size = [], 0
            for chunk in response.iter_bytes():
                body.append(chunk)
                size += len(chunk)
                if size > ANSWER_LIMIT:
                    raise _TooLarge()
            return response.status_code, response.headers, b"".join(body)

    def _exchange(self, http, method, params, name=None):
        """One JSON-RPC request in per-request form: the result of its reply."""
        from mcp.shared.inbound import MCP_METHOD_HEADER, MCP_NAME_HEADER, MCP_PROTOCOL_VERSION_HEADER
        from mcp_types import CLIENT_CAPABILITIES_META_KEY, CLIENT_INFO_META_KEY, PROTOCOL_VERSION_META_KEY
        from mcp_types.version import LATEST_MODERN_VERSION

        import korvel

        headers = {MCP_PROTOCOL_VERSION_HEADER: LATEST_MODERN_VERSION, MCP_METHOD_HEADER: method}
        if name is not None:
            headers[MCP_NAME_HEADER] = name
        request_id = next(self._ids)
        meta = {PROTOCOL_VERSION_META_KEY: LATEST_MODERN_VERSION, CLIENT_CAPABILITIES_META_KEY: {},
                CLIENT_INFO_META_KEY: {"name": "korvel-remote-store", "version": korvel.__version__}}
        status, answer_headers, body = self._post(http, headers, {
            "jsonrpc": "2.0", "id": request_id, "method": method, "params": {**params, "_meta": meta}})
        kind = answer_headers.get("content-type", "")
        messages = [m for m in _messages(kind, body) if isinstance(m, dict)]
        replies = [m for m in messages if m.get("id") == request_id]
        what = name or method
        if replies and isinstance(replies[0].get("error"), dict):
            raise _failure(_refusal_of(what, replies[0]["error"], status))
        if status == 401:
            raise _failure(f"unauthorised: the remote refused {self._credential} (HTTP 401)")
        if status == 403:
            raise _failure("forbidden: the remote refused this request (HTTP 403)")
        if status == 429:
            raise _failure(f"rate-limited by the remote (HTTP 429); {_retry(answer_headers)}")
        if status == 503:
            raise _failure(f"the remote is unavailable (HTTP 503); {_retry(answer_headers)}")
        if replies and "result" in replies[0] and status < 300:
            return replies[0]["result"]
        # An error the transport sent about no request of ours (a missing or
        # unknown session, a request it does not accept).
        errors = [m["error"] for m in messages if isinstance(m.get("error"), dict)]
        if errors and status >= 400:
            raise _failure(_refusal_of(what, errors[0], status))
        answered = f"the remote answered {what} with HTTP {status} ({kind.partition(';')[0] or 'no content type'})"
        if status >= 500:
            # A server error, of the remote or of a proxy before it: the address may well be right.
            raise _failure(f"{answered}, a server error; {_retry(answer_headers)}")
        redirect = "a redirect, " if 300 <= status < 400 else ""
        raise _failure(f"{answered}, {redirect}not a JSON-RPC reply: KORVEL_REMOTE_URL must name the remote's MCP "
                       "endpoint")


def _refusal_of(what, error, status):
    """The one line of a JSON-RPC error the remote gave for `what`."""
    details = [f"JSON-RPC error {error['code']}"] if isinstance(error.get("code"), int) else []
    details += [f"HTTP {status}"] if status >= 400 else []
    return (f"the remote refused {what}: {_quoted(error.get('message') or 'no reason given')}"
            + (f" ({', '.join(details)})" if details else ""))


def _retry(headers):
    """When to retry, from Retry-After in seconds (a date or nothing: later)."""
    try:
        seconds = float(headers.get("retry-after", ""))
    except ValueError:
        return "retry later"
    if not math.isfinite(seconds) or seconds < 0:
        return "retry later"
    return f"retry in {math.ceil(seconds)} s"


def _first_text(content):
    """The first text of a tool result's content, on one line."""
    items = content if isinstance(content, list) else [content]
    for item in items:
        text = item.get("text") if isinstance(item, dict) else item
        if isinstance(text, str) and text.strip():
            return _quoted(text)
    return "no reason given"


def _messages(kind, body):
    """The JSON-RPC messages of a reply: its JSON body, or the data of each
    event of an event stream; none from a body that is neither."""
    try:
        if kind.startswith("text/event-stream"):
            for event in body.decode("utf-8").replace("\r\n", "\n").split("\n\n"):
                data = "\n".join(line[5:].removeprefix(" ") for line in event.split("\n")
                                  if line.startswith("data:"))
                if data:
                    yield json.loads(data)
        elif kind.startswith("application/json"):
            message = json.loads(body)
            yield from message if isinstance(message, list) else [message]
    except (ValueError, RecursionError):  # not JSON, or nested past what the reader follows
        return


class RemoteMemoryClient:
    """A store whose only operation is `search`, answered by a remote server."""

    # The tool server refuses every tool but memory_search up front, naming it.
    recall_only = True

    def __init__(self, url, token, timeout=DEFAULT_TIMEOUT):
        self.url = url
        self._session = _RemoteSession(url, token, timeout)

    def __repr__(self):
        # Without its path, which may carry the token.
        parts = urlsplit(self.url)
        return f"RemoteMemoryClient('{parts.scheme}://{parts.netloc.rpartition('@')[2]}')"

    def search(self, query, *, method="graph", limit=None, as_of=None, user_id=None, session_id=None,
               tenant_id=None):
        """The remote memory_search hits, as the repository gives them: each
        record under "memoria" and its relevance under "similaridade"."""
        arguments = {"query": query, "method": method, "limit": limit, "as_of": as_of, "user_id": user_id,
                     "session_id": session_id, "tenant_id": tenant_id}
        hits = self._session.call("memory_search", {k: v for k, v in arguments.items() if v is not None})
        results = []
        for hit in hits:
            record = dict(hit)
            relevance = record.pop("relevance", 0.0)
            results.append({"memoria": record, "similaridade": relevance})
        return results


def _refusal(operation):
    def refused(self, *args, **kwargs):
        raise ValueError(f"{operation} is not available on the recall-only remote store")
    refused.__name__ = operation
    refused.__doc__ = f"Refused: the remote store only searches ({operation} raises ValueError)."
    return refused


for _operation in _REFUSED:
    setattr(RemoteMemoryClient, _operation, _refusal(_operation))
del _operation


def _timeout_setting():
    text = os.environ.get("KORVEL_REMOTE_TIMEOUT", "").strip()
    if not text:
        return DEFAULT_TIMEOUT
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not math.isfinite(seconds) or seconds <= 0 or seconds > LONGEST_TIMEOUT:
        raise ValueError(f"KORVEL_REMOTE_TIMEOUT must be a positive number of seconds, at most "
                         f"{LONGEST_TIMEOUT:g} (a day), got {text!r}")
    return seconds


def build_remote_client():
    """The remote store described by KORVEL_REMOTE_URL, KORVEL_REMOTE_TOKEN
    and KORVEL_REMOTE_TIMEOUT."""
    url = os.environ.get("KORVEL_REMOTE_URL", "").strip()
    token = os.environ.get("KORVEL_REMOTE_TOKEN", "").strip()
    # A header carries visible ASCII only; the client would quote the header whole.
    if token and not all("!" <= c <= "~" for c in token):
        raise ValueError("KORVEL_REMOTE_TOKEN must be a bearer token of visible ASCII characters, without blanks or "
                         "control characters.")
    try:
        import httpx2

        httpx2.URL(url)
        in_path = _path_token(url) if url else None
    except (ValueError, httpx2.InvalidURL) as error:
        # The reason names the character, host or port at fault, never the userinfo or path.
        raise ValueError(f"KORVEL_REMOTE_URL is not a usable address ({_quoted(error)})") from None
    if not url or not (token or in_path):
        raise ValueError("KORVEL_STORAGE_BACKEND=http requires KORVEL_REMOTE_URL (the remote server's /mcp "
                         "endpoint) and KORVEL_REMOTE_TOKEN (its bearer token), or a URL that carries the token "
                         "as /t/<token>/mcp.")
    if urlsplit(url).scheme not in ("http", "https"):
        raise ValueError("KORVEL_REMOTE_URL must be an http:// or https:// address of the remote's MCP endpoint.")
    if token and in_path and token != in_path:
        raise ValueError("KORVEL_REMOTE_URL carries a token in its /t/<token>/ path and KORVEL_REMOTE_TOKEN another "
                         "one: the remote reads only the header, so set only one of them.")
    return RemoteMemoryClient(url, token, _timeout_setting())
