// The streamable-HTTP transport: the framework's ASGI application behind
// auth_middleware, which takes the bearer token from the Authorization
// header or the /t/<token>/ path prefix, validates it without blocking the
// loop, applies the rate limits, answers /version itself, reads the body
// and places the token's claims in _REQUEST_CLAIMS (and its user in the
// scope) for the inner call. The awaiting is a small Python coroutine; the
// request handling it calls is native. The HTTP server runs with the
// connection guard, its log lines through the credential mask, and believes
// forwarded addresses only from the proxies the operator names.
#include <strings.h>
#include "common/pyimport.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/digest.hpp"
#include "toolserver/toolserver.hpp"

namespace kvl::toolserver {

// The value of the request's Authorization header (invalid when there is
// none); a second one sets `repeated`. No other header is decoded, so their
// bytes never decide who is calling.
static nb::object authorization_value(nb::handle headers, bool &repeated) {
    // The name is kept lowercase and matched with strncasecmp, so "Authorization", "AUTHORIZATION"
    // and "authorization" all count as the same header.
    static constexpr std::string_view kName = "authorization";
    // This starts as an invalid (null) object. Callers test is_valid() to tell a request without
    // the header apart from one whose header value is empty.
    nb::object value;
    // A scope whose headers are None or an empty list returns the invalid value without looping,
    // so `repeated` stays false.
    if (headers.is_none() || !truthy(headers)) return value;
    // Each entry may be any sequence, such as a list [name, value]. PySequence_Tuple turns it into
    // a tuple, and an entry that cannot be iterated raises out of this function as a Python error.
    for (nb::handle entry : headers) {
        nb::object pair = nb::steal(PySequence_Tuple(entry.ptr()));
        if (!pair.is_valid()) throw nb::python_error();
        // Exactly two items are required. For example, a 3-tuple raises ValueError "a header must
        // be a name and a value, not 3 items" and does not skip the entry.
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, "a header must be a name and a value, not %zd items",
                         PyTuple_GET_SIZE(pair.ptr()));
            throw nb::python_error();
        }
        // The name must expose bytes (bytes, bytearray or another buffer). A str name makes
        // PyBytes_FromObject fail, and the request raises instead of being read.
        nb::object name = nb::steal(PyBytes_FromObject(PyTuple_GET_ITEM(pair.ptr(), 0)));
        if (!name.is_valid()) throw nb::python_error();
        // The length is compared first, so a longer name that begins with "authorization" never
        // matches. Only equal-length names go on to the case-insensitive comparison of their 13
        // bytes.
        if (PyBytes_GET_SIZE(name.ptr()) != (Py_ssize_t)kName.size() ||
            strncasecmp(PyBytes_AS_STRING(name.ptr()), kName.data(), kName.size()) != 0)
            continue;
        // The loop goes on after a second match. The last value is the one kept, but request_token
        // refuses the request as soon as `repeated` is set.
        if (value.is_valid()) repeated = true;
        // The value is borrowed from the tuple with a new reference, so it outlives `pair`, which
        // is released on the next pass.
        value = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
    }
    return value;
}

// The bearer token of the Authorization header ("" when there is none). A
// value that is not UTF-8 makes the request one without a token, and
// `undecodable` keeps a path token from standing in for it.
static nb::object header_token(nb::handle value, bool &undecodable) {
    // The empty str is the one "no token" result. request_token tests its length to decide whether
    // a path token may stand in.
    nb::str none("");
    // No Authorization header: `undecodable` stays false, so the /t/<token>/ prefix may supply the
    // token.
    if (!value.is_valid()) return none;
    // The header value is first made bytes. A value with no buffer to read raises here rather than
    // counting as no token.
    nb::object as_bytes = nb::steal(PyBytes_FromObject(value.ptr()));
    if (!as_bytes.is_valid()) throw nb::python_error();
    // A null error handler means strict UTF-8, so any invalid byte sequence fails the decode
    // instead of being replaced.
    nb::object authorization = nb::steal(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(as_bytes.ptr()), PyBytes_GET_SIZE(as_bytes.ptr()), nullptr));
    if (!authorization.is_valid()) {
        // Only a decoding failure is absorbed. Any other error, such as running out of memory,
        // propagates to the caller.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
        PyErr_Clear();
        // The flag keeps the path token from being used, so a request with an unreadable header
        // cannot fall back on a token in its path.
        undecodable = true;
        return none;
    }
    Py_ssize_t size = PyUnicode_GET_LENGTH(authorization.ptr());
    // The first 7 characters are lowered and compared with "bearer ", so "Bearer x" and "BEARER x"
    // pass. "Bearer" alone (6 characters) and "Basic abc" both give "".
    if (size < 7 || !text_equals(substring(authorization, 0, 7).attr("lower")(), "bearer "))
        return none;
    // Whitespace around the rest is stripped: "Bearer   abc  " gives "abc". "Bearer " followed
    // only by blanks gives "", which lets a path token stand in.
    return substring(authorization, 7, size).attr("strip")();
}

// (token, scope, path) of one HTTP request, the token None when the request
// names its credential twice. The header token wins over the path token;
// the /t/<token> prefix goes from the path the inner application sees, and
// so do trailing slashes after it (the application would redirect them to a
// path without the token). The scope is the wrapper's own copy.
static nb::tuple request_token(nb::handle scope) {
    // `repeated` is set by authorization_value and `undecodable` by header_token. Both decide what
    // the path prefix may contribute.
    bool repeated = false, undecodable = false;
    // The header value is taken before anything else is done, so a second Authorization header is
    // found even when the path carries a token too.
    nb::object value = authorization_value(mapping_get(scope, "headers"), repeated);
    // A scope without a path counts as "". That empty str skips the /t/ handling below.
    nb::object path = mapping_get(scope, "path", nb::str(""));
    // Calling the dict type on the scope makes a shallow copy. The path, raw_path and user written
    // below change only the wrapper's copy, while nested values such as the header list stay
    // shared with the server's scope.
    nb::dict copy = nb::steal<nb::dict>(PyObject_CallOneArg((PyObject *)&PyDict_Type, scope.ptr()));
    if (!copy.is_valid()) throw nb::python_error();
    // A repeated header gives None as the token; serve answers that with the 400 "more than one
    // Authorization header". The path is returned untouched.
    if (repeated) return nb::make_tuple(nb::none(), copy, path);
    // The header token is read only when the header was not repeated, so `undecodable` is set only
    // for a lone header.
    nb::object token = header_token(value, undecodable);
    // Only a str path that starts with "/t/" is rewritten. A path of "/t" without the slash, or a
    // bytes path, passes through as it is.
    if (PyUnicode_Check(path.ptr()) && truthy(path.attr("startswith")("/t/"))) {
        // Everything after "/t/" is split at its first slash. For "/t/abc/mcp/", `after` is
        // "abc/mcp/", partition gives ("abc", "/", "mcp/"), and `rest` is "mcp".
        nb::object after = substring(path, 3, PyUnicode_GET_LENGTH(path.ptr()));
        nb::object parts = after.attr("partition")("/");
        nb::object segment = parts[0], rest = parts[2].attr("rstrip")("/");
        // The path segment becomes the token only when the header gave none and was not
        // undecodable. A header token always wins over the path token.
        if (PyUnicode_GET_LENGTH(token.ptr()) == 0 && !undecodable) token = segment;
        // The path is rewritten even when the header token won, so the token segment never reaches
        // the application. "/t/abc/mcp/" becomes "/mcp", and "/t/abc" becomes "/".
        path = nb::str("/") + rest;
        copy["path"] = path;
        // raw_path is rebuilt from the new path in TextBytes' escaped form, so the application's
        // raw_path agrees with `path` and no longer holds the token.
        TextBytes raw(path, TextBytes::Form::escaped);
        copy["raw_path"] = nb::bytes(raw.data(), raw.size());
    }
    // The returned path is the rewritten one. serve compares it with "/version" and logs it
    // instead of the original target.
    return nb::make_tuple(token, copy, path);
}

// This tests value > 0 with Python's rich comparison, so ints, floats and anything comparable with
// 0 work. An object that cannot be compared with 0, such as None, raises TypeError.
static bool positive(nb::handle value) {
    // PyObject_RichCompareBool returns -1 on error, 0 for false and 1 for true; only 1 counts as
    // positive.
    int r = PyObject_RichCompareBool(value.ptr(), nb::int_(0).ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The token's SHA-256: the limiters' key and the session's user, so neither
// holds the credential itself. A path token may hold lone surrogates: such a
// token (no issued one does) still gets a digest of its own.
static nb::str token_digest(nb::handle token) {
    // The escaped form turns a token holding lone surrogates into bytes too, so such a token still
    // gets a digest of its own instead of failing to encode.
    std::string digest = sha256_hex(TextBytes(token, TextBytes::Form::escaped).view());
    // The result is a str of the lowercase hex digest, used both as a dict key and as an identity.
    return nb::str(digest.data(), digest.size());
}

// The result is an ASGI response as a list of two messages: the start (status and headers) and one
// body message without more_body, so sending both in order ends the response.
static nb::list response(int status, std::initializer_list<std::pair<const char *, std::string>> headers,
                         std::string_view body) {
    nb::list header_list;
    // ASGI wants header names and values as bytes, so each C string name and std::string value is
    // copied into a bytes object.
    for (const auto &[name, value] : headers)
        header_list.append(nb::make_tuple(nb::bytes(name), nb::bytes(value.data(), value.size())));
    nb::dict start, message;
    start["type"] = "http.response.start";
    start["status"] = status;
    start["headers"] = header_list;
    message["type"] = "http.response.body";
    // No more_body key is set, which ASGI reads as false: this body is the last one.
    message["body"] = nb::bytes(body.data(), body.size());
    nb::list messages;
    messages.append(start);
    messages.append(message);
    return messages;
}

// The 429 answer when the request is over a rate (the server-wide limiter,
// then a tokens-file key's own rate_limit), else None. Retry-After is the
// wait until the refusing window frees a call.
static nb::object rate_refusal(nb::handle limiter, nb::handle token_limiters, nb::handle token, nb::handle claims) {
    // The own rate stays None unless the claims below supply one.
    nb::object rate = nb::none();
    // Only dict claims whose "source" is "kvlauth" may carry a per-key rate_limit. Any other
    // claims fall back on the server-wide limiter alone.
    if (PyDict_Check(claims.ptr()) && text_equals(mapping_get(claims, "source"), "kvlauth"))
        rate = mapping_get(claims, "rate_limit");
    // Only a true int above 0 is an own rate. bool is excluded because it is an int subclass, so
    // True would otherwise mean 1. A value of 5.0, "5", 0 or -3 gives no own rate.
    bool own_rate = PyLong_Check(rate.ptr()) && !PyBool_Check(rate.ptr()) && positive(rate);
    // With no server-wide limiter and no own rate, nothing is limited and the digest is not even
    // computed.
    if (limiter.is_none() && !own_rate) return nb::none();
    nb::str key = token_digest(token);
    nb::object refusing = nb::none();
    // The server-wide limiter is asked first. When it refuses, the key's own limiter is not asked
    // at all for this request.
    if (!limiter.is_none() && !truthy(limiter.attr("allow")(key))) {
        refusing = nb::borrow(limiter);
    } else if (own_rate) {
        // token_limiters is the wrapper's dict, shared by all its requests. It holds one limiter
        // per distinct rate value, so every key with rate 30 shares one limiter, each key counted
        // under its own digest.
        nb::dict limiters = nb::borrow<nb::dict>(token_limiters);
        // A rate's limiter is made on its first use, through the module's SlidingWindowLimiter.
        if (!limiters.contains(rate)) limiters[rate] = module_attr("SlidingWindowLimiter")(rate);
        nb::object own = limiters[rate];
        if (!truthy(own.attr("allow")(key))) refusing = own;
    }
    if (refusing.is_none()) return nb::none();
    // The refusing limiter's retry_after for this key passes int_arg_saturating and is raised to
    // at least 1. A window that frees at once still makes Retry-After "1", never "0".
    int64_t seconds = std::max<int64_t>(1, int_arg_saturating(refusing.attr("retry_after")(key), "seconds"));
    // The 429 carries no content-length header.
    return response(429, {{"content-type", "application/json"}, {"retry-after", std::to_string(seconds)}},
                    R"({"error":"rate limit exceeded, retry later"})");
}

// A JSON body the wrapper answers with itself.
static nb::list json_response(int status, nb::bytes body) {
    // content-length is the byte size of the given body, and the body is sent from the bytes
    // object's own buffer.
    return response(status, {{"content-type", "application/json"}, {"content-length", std::to_string(body.size())}},
                    std::string_view(body.c_str(), body.size()));
}

// The refusal of a session over its owner's share, saying when the first
// of its idle sessions is closed, as Retry-After too.
static nb::list over_sessions(int64_t seconds) {
    // One text serves both the Retry-After header and the sentence, so the two always give the
    // same number of seconds.
    std::string wait = std::to_string(seconds);
    std::string body = "{\"error\":\"this token or its tenant holds its share of the server's open sessions; close "
                       "one or retry later (an idle one is closed in " + wait + " s)\"}";
    return response(429, {{"content-type", "application/json"}, {"retry-after", wait}}, body);
}

static nb::list version_response() {
    // The /version body is a JSON object with "name" and the module's __version__, made by
    // json.dumps.
    nb::dict body;
    body["name"] = "korvel";
    body["version"] = module_attr("__version__");
    nb::object dumped = kvl::import_module("json").attr("dumps")(body);
    // content-length counts the UTF-8 bytes of the dumped text, not its characters.
    std::string text = utf8_of(dumped);
    return response(200, {{"content-type", "application/json"}, {"content-length", std::to_string(text.size())}},
                    text);
}

// The request's user for the MCP application, which binds each session to
// the user that opened it: the identity is the token's digest, so a session
// answers only the token that opened it.
static void bind_user(nb::handle scope, nb::handle token) {
    // The framework's classes are kept in function statics, so their import is looked up through
    // KeptImport instead of on every request.
    static KeptImport access_token("mcp.server.auth.provider", "AccessToken");
    static KeptImport user_type("mcp.server.auth.middleware.bearer_auth", "AuthenticatedUser");
    // The digest stands as both the access token and the client id, so the credential itself is
    // never stored in the scope. The scopes list is empty.
    nb::str identity = token_digest(token);
    nb::object credential = access_token.get()(nb::arg("token") = identity, nb::arg("client_id") = identity,
                                               nb::arg("scopes") = nb::list());
    // The scope here is the dict copy request_token made, so the user is set on the wrapper's copy
    // that the application receives, not on the server's scope.
    nb::borrow<nb::dict>(scope)["user"] = user_type.get()(credential);
}

// This is the Python source of auth_middleware. middleware_factory compiles it once, and its free
// names come from the globals that function fills. A request goes wrapper → serve: token, claims
// through claims_of, rate_refusal, /version, bind_user, fair shares, the body read by Arrival, and
// finally application, with CallReply tracking its reply. drain, exposed as wrapper.drain, runs
// the stop. Each call of auth_middleware makes a fresh Stop, token_limiters, session_calls and
// WriteGate, so two wrappers share none of this state.
static const char *const kWrapperSource = R"(
def auth_middleware(app, validate, limiter=None, shares=None, replies=None):
    token_limiters = {}
    known = getattr(validate, "known", None)
    writes = WriteGate()

    # What a stop waits for: the requests under way, and the event streams
    # open (a session's GET), which wait for no reply.
    class Stop:
        begun = False
        under_way = 0
        idle = None
        streams = set()
        calls = set()  # the replies of the calls under way

        @classmethod
        def left(cls):
            cls.under_way -= 1
            if cls.idle is not None and not cls.under_way:
                cls.idle.set()

    # An event stream: once the stop began, its client reads as gone (the
    # application then ends the stream) and its response is ended whole.
    class EventStream:
        def __init__(self, receive, send):
            self.ended = get_running_loop().create_future()
            if Stop.begun:
                self.ended.set_result(None)
            self.client_receive, self.client_send = receive, send
            self.started = self.finished = False

        async def receive(self):
            if not self.ended.done():
                message = ensure_future(self.client_receive())
                await wait((message, self.ended), return_when=FIRST_COMPLETED)
                if message.done():
                    return message.result()
                message.cancel()
            return {"type": "http.disconnect"}

        async def send(self, message):
            if message["type"] == "http.response.start":
                self.started = True
            elif message["type"] == "http.response.body" and not message.get("more_body", False):
                self.finished = True
            await self.client_send(message)

        def end(self):
            if not self.ended.done():
                self.ended.set_result(None)

        async def close(self):
            if self.started and not self.finished and self.ended.done():
                await self.client_send({"type": "http.response.body", "body": b"", "more_body": False})

    # The server stops: new requests get 503, the event streams end, the
    # calls waiting for the issuer get 503 at once, and the requests under
    # way deliver their replies, `grace` seconds at most. Then no write
    # starts any more: the calls that began none are answered so at once,
    # and the writes under way end and are answered (a call whose client
    # left may still be at work). Whether every request ended.
    async def drain(grace):
        Stop.begun = True
        close = getattr(validate, "close", None)
        if close is not None:
            close()
        for stream in Stop.streams:
            stream.end()
        ended = await requests_ended(grace)
        # A reply its client has not taken by now is not waited for any longer.
        closed = replies.close_waiting() if replies is not None and not ended else 0
        if closed:
            server_log.warning("Stopping: closed %d connections whose clients had not taken their replies", closed)
        # Closed before the line says so: writing the line lets other
        # threads run, and a write starting then would contradict it.
        writes.close()
        if not ended:
            server_log.warning("Stopping with %d requests still under way after %g s: no write starts any more, "
                               "those under way end and are answered", Stop.under_way, grace)
        cut_off = [call.refuse() for call in Stop.calls if not writes.wrote(call.place)]
        if cut_off:
            try:
                await wait_for(gather(*cut_off), WRITES_PATIENCE)
            except TimeoutError:
                server_log.warning("Stopping with calls still unanswered after %g s", WRITES_PATIENCE)
        if not await writes.settled():
            server_log.warning("Stopping with writes still under way after %g s", WRITES_PATIENCE)
        return ended

    async def requests_ended(grace):
        if not Stop.under_way:
            return True
        if Stop.under_way > len(Stop.streams):
            server_log.info("Stopping: %d requests under way may finish within %g s; new ones get 503",
                            Stop.under_way - len(Stop.streams), grace)
        Stop.idle = Event()
        try:
            await wait_for(Stop.idle.wait(), grace)
            return True
        except TimeoutError:
            return False

    async def reply(send, messages):
        for message in messages:
            await send(message)

    # What a request's client sent ahead of the application: its body, read
    # up to `limit` bytes, and whether the client went away. The application
    # reads it again, then the connection.
    class Arrival:
        def __init__(self, receive):
            self.receive = receive
            self.chunks = []
            self.size = 0
            self.ended = False
            self.gone = False

        async def read(self, limit):
            while not (self.ended or self.gone) and self.size <= limit:
                message = await self.receive()
                if message["type"] == "http.disconnect":
                    self.gone = True
                    return
                self.chunks.append(message.get("body", b""))
                self.size += len(self.chunks[-1])
                self.ended = not message.get("more_body", False)

        # Returns once the client went away, reading a little of its body
        # meanwhile: once the body is in, the next message is its leaving.
        # A larger body than a stranger's share stops the watch.
        async def until_gone(self):
            await self.read(EARLY_BODY)
            if self.ended and not self.gone:
                self.gone = (await self.receive())["type"] == "http.disconnect"
            if not self.gone:
                await get_running_loop().create_future()

        def body(self):
            if len(self.chunks) > 1:
                self.chunks = [b"".join(self.chunks)]
            return self.chunks[0] if self.chunks else b""

        # The JSON value the body holds whole, UNREAD when it holds none (the
        # application answers a body it cannot parse, nested however deep).
        def message(self):
            if not self.ended:
                return UNREAD
            try:
                return json_loads(self.body())
            except (ValueError, RecursionError):
                return UNREAD

        # The JSON-RPC message with a method that the body holds whole, None
        # for anything else.
        def request(self):
            message = self.message()
            if not isinstance(message, dict) or not isinstance(message.get("method"), str):
                return None
            return message

        def replayed(self):
            pending = [{"type": "http.request", "body": self.body(), "more_body": not self.ended}]

            async def receive():
                return pending.pop() if pending else await self.receive()
            return receive

    # A request's reply as its client sees it: whole once its last byte is
    # out, or, on an event stream, once the answer to its call is (the
    # client goes on then; the stream's end may follow). Its place is free
    # from then on. A stopping server may refuse the call itself; what the
    # application sends after that goes nowhere.
    class CallReply:
        def __init__(self, send, place, call, per_request):
            self.client_send = send
            self.place = place
            self.call = call
            self.per_request = per_request
            self.started = self.stream = self.whole = self.refused = False
            self.sending = Lock()

        async def send(self, message):
            async with self.sending:
                if self.refused:
                    return
                await self.client_send(message)
                if not self.whole and self.completes(message):
                    self.whole = True
                    self.place.request_done()

        def completes(self, message):
            if message["type"] == "http.response.start":
                self.started = True
                self.stream = any(name.lower() == b"content-type" and value.lower().startswith(b"text/event-stream")
                                  for name, value in message.get("headers", ()))
                return False
            if message["type"] != "http.response.body":
                return False
            if not message.get("more_body", False):
                return True
            return self.stream and self.call is not None and answers(message.get("body", b""), self.call["id"])

        # The call refused as a stopping server refuses a write, unless its
        # client has its reply already.
        async def refuse(self):
            async with self.sending:
                if self.whole or (self.started and not self.stream):
                    return
                self.refused = self.whole = True
                answer = json_dumps(stopping_answer(self.call, self.per_request)).encode()
                if self.started:
                    await self.client_send({"type": "http.response.body", "more_body": True,
                                            "body": b"event: message\r\ndata: " + answer + b"\r\n\r\n"})
                    await self.client_send({"type": "http.response.body", "body": b""})
                else:
                    for message in response_of(200, answer):
                        await self.client_send(message)
                self.place.request_done()

    # Whether a chunk of an event stream holds the answer to call `call_id`.
    def answers(chunk, call_id):
        for line in chunk.splitlines():
            if not line.startswith(b"data:"):
                continue
            try:
                message = json_loads(line[5:])
            except ValueError:
                continue
            if (isinstance(message, dict) and "method" not in message and ("result" in message or "error" in message)
                    and message.get("id") == call_id):
                return True
        return False

    # A tool call gets the tool error of a write the stop refused, and a
    # per-request call's result says it is complete, as the application's
    # own answers do.
    def stopping_answer(call, per_request):
        if call["method"] != "tools/call":
            return {"jsonrpc": "2.0", "id": call["id"], "error": {"code": INTERNAL_ERROR, "message": NOTHING_WRITTEN}}
        params = call.get("params")
        tool = params.get("name") if isinstance(params, dict) else None
        text = "Error executing tool %s: %s: %s" % (tool, ServerStopping.__name__, NOTHING_WRITTEN)
        result = {"content": [{"type": "text", "text": text}], "isError": True}
        if per_request:
            result["resultType"] = "complete"
        return {"jsonrpc": "2.0", "id": call["id"], "result": result}

    # The places of the calls under way in each session (by its token's
    # digest and its id), by call id, while they are held: the application
    # answers only one call of an id at a time, so a second is refused
    # before it runs.
    session_calls = {}

    def header(scope, wanted):
        return next((value for name, value in scope.get("headers") or () if name.lower() == wanted), None)

    # Whether the call is one of the protocol without sessions.
    def per_request(scope):
        version = header(scope, b"mcp-protocol-version")
        return version is not None and version.decode("latin-1") not in HANDSHAKE_PROTOCOL_VERSIONS

    def claims_id(scope, owner, call, place):
        session = header(scope, b"mcp-session-id")
        if session is None:
            return True
        key = coerce_request_id(call["id"])
        calls = session_calls.setdefault((owner, session), {})
        if key in calls:
            return False
        calls[key] = place

        def free():
            calls.pop(key, None)
            if not calls and session_calls.get((owner, session)) is calls:
                del session_calls[(owner, session)]
        place.when_free(free)
        return True

    # Whether a notification goes on to the application. A cancellation
    # does, and the application ends the call with "Request cancelled", only
    # while the call has not begun a write (which then never begins): a call
    # already writing ignores it and is answered with what it did.
    def goes_on(scope, owner, notification):
        if notification["method"] != "notifications/cancelled":
            return True
        params = notification.get("params")
        call_id = params.get("requestId") if isinstance(params, dict) else None
        session = header(scope, b"mcp-session-id")
        if session is None or not is_call_id(call_id):
            return True
        place = session_calls.get((owner, session), {}).get(coerce_request_id(call_id))
        return place is None or writes.cancel(place)

    # Without a session, a client cancels its call by closing the request:
    # the call then never begins a write, as when a session's client sends
    # the cancellation (goes_on), and a write already begun ends whole.
    def cancelled_when_gone(receive, place):
        async def receive_call():
            message = await receive()
            if message["type"] == "http.disconnect":
                writes.cancel(place)
            return message
        return receive_call

    def invalid_request(message):
        body = json_dumps({"jsonrpc": "2.0", "id": None, "error": {"code": INVALID_REQUEST, "message": message}})
        return response_of(400, body.encode())

    def duplicate_id(call):
        return invalid_request("Invalid request: id %s is already under way in this session" % json_dumps(call["id"]))

    # Why a POST body that is JSON but no object is no message of the
    # protocol (one sentence, not the application's list of every shape it
    # is not), else None.
    def no_message(message):
        if message is UNREAD:
            return None
        if isinstance(message, list):
            return "Invalid request: batches are not supported; send one JSON-RPC message per request"
        if not isinstance(message, dict):
            kind = ("null" if message is None else json_dumps(message) if isinstance(message, bool) else
                    "a string" if isinstance(message, str) else "a number")
            return "Invalid request: the body must be a JSON-RPC message (a JSON object), not %s" % kind
        return None

    def is_call_id(call_id):
        return isinstance(call_id, (int, str)) and not isinstance(call_id, bool)

    # A request whose id no answer could carry (null, a fraction, true, a
    # list) would be taken for a notification and never answered.
    def unusable_id(request):
        return invalid_request("Invalid request: id must be a string or an integer, not %s" % json_dumps(request["id"]))

    class ClientGone(Exception):
        pass

    # The issuer's answer within `patience` seconds (TimeoutError past
    # them), given up as soon as the client goes away (ClientGone).
    async def answer_unless_gone(flight, patience, arrival):
        answer = wrap_future(flight)
        leaving = get_running_loop().create_task(arrival.until_gone())
        try:
            await wait((answer, leaving), timeout=patience, return_when=FIRST_COMPLETED)
            if answer.done():
                return answer.result()
            if leaving.done():
                leaving.result()  # what the watch met, when it failed
                raise ClientGone()
            raise TimeoutError()
        finally:
            leaving.cancel()
            answer.cancel()  # this request's view only: the call itself runs on for the others

    # Static tokens and cached answers are decided on the loop; the tokens
    # file is read on the default pool; the issuer's answer is awaited
    # without holding a thread, and only so long: a token admitted before
    # then stands on its last answer, any other gets 503, so made-up tokens
    # queued for a slow issuer hold up nobody else. A request whose client
    # goes away meanwhile stops waiting, and a call nobody waits for any
    # more is dropped before it reaches the issuer.
    async def claims_of(token, client, arrival):
        if known is None:
            return await get_running_loop().run_in_executor(None, validate, token)
        claims = known(token)
        if claims is not validate.UNDECIDED:
            return claims
        if validate.reads_tokens_file:
            claims = await get_running_loop().run_in_executor(None, validate.tokens_file_claims, token)
            if claims:
                return claims
        flight, standing, patience = validate.pending_answer(token, client)
        try:
            if standing is not None and patience <= 0 and not flight.done():
                return standing
            return await answer_unless_gone(flight, patience, arrival)
        except TimeoutError:
            if standing is not None:
                return standing
            raise module.IntrospectionUnavailable("no answer from the token issuer in time") from None
        finally:
            validate.stop_waiting(token, flight)

    async def wrapper(scope, receive, send):
        if scope.get("type") != "http":
            if scope.get("type") == "lifespan" and shares is not None:
                # Tool calls run on the loop's worker threads: with fewer
                # threads than places among the requests under way, owners
                # within their shares would wait for the threads others hold.
                threads = current_default_thread_limiter()
                threads.total_tokens = max(threads.total_tokens, shares.requests.capacity)
            await app(scope, receive, send)
            return
        if Stop.begun:
            await reply(send, STOPPING)
            return
        Stop.under_way += 1
        try:
            await serve(scope, receive, send)
        finally:
            Stop.left()

    # Every refused credential gets the same 401; the log says why, naming a
    # tokens-file key by its token's id, never the credential.
    refusal_reason = getattr(validate, "refusal_reason", None)

    # The target is left out: a credential may stand anywhere in it.
    async def refused(client, token):
        if refusal_reason is None:
            return
        why = await get_running_loop().run_in_executor(None, refusal_reason, token)
        server_log.info("%s - 401: %s", "%s:%d" % tuple(client) if client else "-", why)

    async def serve(scope, receive, send):
        token, scope, path = request_token(scope)
        if token is None:
            await reply(send, BAD_REQUEST)
            return
        client = scope.get("client")
        arrival = Arrival(receive)
        try:
            claims = await claims_of(token, client[0] if client else None, arrival)
        except ClientGone:
            return
        except module.IntrospectionUnavailable:
            await reply(send, UNAVAILABLE)
            return
        if not claims:
            await refused(client, token)
            await reply(send, UNAUTHORIZED)
            return
        refusal = rate_refusal(limiter, token_limiters, token, claims)
        if refusal is not None:
            await reply(send, refusal)
            return
        if path.rstrip("/") == "/version":
            await reply(send, version_response())
            return
        bind_user(scope, token)
        owner = token_digest(token)
        # Checked and taken in one step, so a burst of one owner's requests
        # cannot all pass the check before any of them holds its place; and
        # before the body is read, so the bodies one owner has the server
        # hold stay within its share too.
        owners = ()
        if shares is not None:
            owners = shares.owners(owner, claims)
            pool = shares.refusal(scope, owners)
            if pool is not None:
                await reply(send, over_sessions(shares.retry_after(owners)) if pool == "sessions" else OVER_REQUESTS)
                return
        reset = module._REQUEST_CLAIMS.set(claims if isinstance(claims, dict) else None)
        try:
            with shares.holding(scope, owners) if shares is not None else nullcontext() as place, writes.serving():
                # The body whole (up to what the application takes at all)
                # before the application reads it: a client that goes away
                # first is one line here, not a traceback of the application.
                await arrival.read(BODY_LIMIT)
                if arrival.gone:
                    server_log.info('%s - "%s %s" the connection closed before the request was read',
                                    "%s:%d" % tuple(client) if client else "-", scope.get("method"), path)
                    return
                fault = no_message(arrival.message()) if scope.get("method") == "POST" else None
                if fault is not None:
                    await reply(send, invalid_request(fault))
                    return
                if place is None:
                    await application(scope, arrival.replayed(), send)
                    return
                # A notification's place too is free once it is acknowledged.
                request = arrival.request()
                call = request if request is not None and is_call_id(request.get("id")) else None
                answer = CallReply(send, place, call, per_request(scope))
                if request is not None and "id" in request and call is None:
                    await reply(answer.send, unusable_id(request))
                    return
                if request is not None and call is None and not goes_on(scope, owner, request):
                    await reply(answer.send, ACCEPTED)
                    return
                if call is None:
                    await application(scope, arrival.replayed(), answer.send)
                    return
                if not claims_id(scope, owner, call, place):
                    await reply(answer.send, duplicate_id(call))
                    return
                Stop.calls.add(answer)
                try:
                    # No new reply while too many wait for their clients.
                    if replies is not None:
                        await replies.room()
                    receive_call = arrival.replayed()
                    if answer.per_request:
                        receive_call = cancelled_when_gone(receive_call, place)
                    await application(scope, receive_call, answer.send)
                finally:
                    Stop.calls.discard(answer)
        finally:
            module._REQUEST_CLAIMS.reset(reset)

    # The application's answer; an event stream ends with the stop.
    async def application(scope, receive, send):
        if scope.get("method") != "GET":
            await app(scope, receive, send)
            return
        stream = EventStream(receive, send)
        Stop.streams.add(stream)
        try:
            await app(scope, stream.receive, stream.send)
            await stream.close()
        finally:
            Stop.streams.discard(stream)

    wrapper.drain = drain
    return wrapper
)";

// The compiled auth_middleware is held in a static KeptObject. The builder lambda below makes it,
// and every caller gets a new reference to the same function.
static nb::object middleware_factory() {
    static KeptObject factory;
    return nb::borrow(factory.get([] {
        // The whole source is compiled as a module, with "<korvel.toolserver>" as the file name
        // its tracebacks show.
        PyObject *code = Py_CompileString(kWrapperSource, "<korvel.toolserver>", Py_file_input);
        if (!code) throw nb::python_error();
        nb::object compiled = nb::steal(code);
        nb::module_ asyncio = kvl::import_module("asyncio");
        // The code runs in a fresh globals dict. It imports nothing itself, so every name it uses
        // other than a builtin must be set here before PyEval_EvalCode.
        nb::dict globals;
        // __builtins__ is set explicitly so that isinstance, len, getattr and the other builtins
        // resolve in these globals.
        globals["__builtins__"] = kvl::import_module("builtins");
        globals["__name__"] = "korvel.toolserver";
        // The module itself is reached at call time for IntrospectionUnavailable and
        // _REQUEST_CLAIMS.
        globals["module"] = this_module();
        globals["get_running_loop"] = asyncio.attr("get_running_loop");
        globals["wrap_future"] = asyncio.attr("wrap_future");
        globals["wait"] = asyncio.attr("wait");
        globals["FIRST_COMPLETED"] = asyncio.attr("FIRST_COMPLETED");
        globals["ensure_future"] = asyncio.attr("ensure_future");
        globals["wait_for"] = asyncio.attr("wait_for");
        // anyio's default thread limiter is what the lifespan branch of wrapper raises to the
        // shares' request capacity.
        globals["current_default_thread_limiter"] =
            kvl::import_module("anyio.to_thread").attr("current_default_thread_limiter");
        globals["Event"] = asyncio.attr("Event");
        globals["Lock"] = asyncio.attr("Lock");
        globals["gather"] = asyncio.attr("gather");
        nb::module_ json = nb::module_::import_("json");
        globals["json_loads"] = json.attr("loads");
        // UNREAD is a fresh object() compared by identity, so no parsed JSON value, not even null,
        // can be taken for it.
        globals["UNREAD"] = kvl::import_module("builtins").attr("object")();
        globals["json_dumps"] = json.attr("dumps");
        // Call ids are keyed through the framework's coerce_request_id, so session_calls groups
        // ids the same way the application does.
        globals["coerce_request_id"] = nb::module_::import_("mcp.shared.dispatcher").attr("coerce_request_id");
        nb::module_ mcp_types = nb::module_::import_("mcp_types");
        globals["INVALID_REQUEST"] = mcp_types.attr("INVALID_REQUEST");
        globals["INTERNAL_ERROR"] = mcp_types.attr("INTERNAL_ERROR");
        globals["HANDSHAKE_PROTOCOL_VERSIONS"] =
            nb::module_::import_("mcp_types.version").attr("HANDSHAKE_PROTOCOL_VERSIONS");
        // response_of(status, body) is json_response exposed to Python. The Python code uses it
        // for its 400s and for the 200 of a refused call.
        globals["response_of"] = nb::cpp_function(&json_response);
        // The application refuses a larger body; a stranger's is read only
        // as far as the HTTP server buffers it anyway.
        globals["BODY_LIMIT"] =
            kvl::import_module("mcp.server.transport_security").attr("DEFAULT_MAX_REQUEST_BODY_SIZE");
        // EARLY_BODY is 64 KiB. While a request waits for the issuer, until_gone reads at most
        // about that much of its body, since Arrival.read stops only once its size passes the
        // limit, possibly by one chunk.
        globals["EARLY_BODY"] = 64 * 1024;
        globals["nullcontext"] = kvl::import_module("contextlib").attr("nullcontext");
        nb::module_ write_gate = kvl::import_module("korvel.toolserver.write_gate");
        globals["WriteGate"] = write_gate.attr("WriteGate");
        globals["WRITES_PATIENCE"] = write_gate.attr("WRITES_PATIENCE");
        globals["NOTHING_WRITTEN"] = write_gate.attr("NOTHING_WRITTEN");
        globals["ServerStopping"] = write_gate.attr("ServerStopping");
        globals["request_token"] = nb::cpp_function(&request_token);
        globals["token_digest"] = nb::cpp_function(&token_digest);
        globals["bind_user"] = nb::cpp_function(&bind_user);
        globals["rate_refusal"] = nb::cpp_function(&rate_refusal, nb::arg("limiter").none(), nb::arg("token_limiters"),
                                                   nb::arg("token"), nb::arg("claims").none());
        globals["server_log"] = kvl::import_module("logging").attr("getLogger")("uvicorn.error");
        globals["version_response"] = nb::cpp_function(&version_response);
        // These responses are built once and the same lists are replayed to every request that
        // gets them. reply only iterates over them.
        globals["ACCEPTED"] = response(202, {{"content-length", "0"}}, "");
        globals["BAD_REQUEST"] = response(400, {{"content-type", "application/json"}},
                                          R"({"error":"more than one Authorization header"})");
        globals["UNAVAILABLE"] = response(503, {{"content-type", "application/json"}},
                                          R"({"error":"token issuer unavailable, retry later"})");
        globals["STOPPING"] = response(503, {{"content-type", "application/json"}, {"connection", "close"}},
                                       R"({"error":"the server is stopping, retry later"})");
        // The sessions refusal varies with its wait, so it is a function, unlike the fixed 429 for
        // requests below.
        globals["over_sessions"] = nb::cpp_function(&over_sessions);
        globals["OVER_REQUESTS"] = response(
            429, {{"content-type", "application/json"}, {"retry-after", "1"}},
            R"({"error":"this token or its tenant has its share of the server's requests under way; retry later"})");
        globals["UNAUTHORIZED"] = response(401, {{"content-type", "application/json"}, {"www-authenticate", "Bearer"}},
                                           R"({"error":"unauthorized"})");
        // Running the module code defines auth_middleware and the names it closes over in
        // `globals`.
        nb::object ran = nb::steal(PyEval_EvalCode(compiled.ptr(), globals.ptr(), globals.ptr()));
        if (!ran.is_valid()) throw nb::python_error();
        // Only the function is returned. It keeps `globals` alive as its own globals.
        return nb::object(globals["auth_middleware"]);
    }));
}

// The comma-separated entries of a setting, without blanks and empty pieces.
static nb::list setting_list(const char *name) {
    // An unset setting gives an empty list. For " a, ,b ", the split and strip give ["a", "b"].
    nb::object setting = env_get(name);
    nb::list entries;
    if (setting.is_none()) return entries;
    for (nb::handle piece : setting.attr("split")(",")) {
        nb::object entry = piece.attr("strip")();
        // Pieces left empty after strip, such as those from ",," or a trailing comma, are dropped.
        if (truthy(entry)) entries.append(entry);
    }
    return entries;
}

// The proxies whose X-Forwarded-For and X-Forwarded-Proto are believed:
// addresses or networks the operator names, "*" for any; none by default,
// so no client writes its own address into the log.
static nb::list trusted_proxies() {
    // An unset KORVEL_TRUSTED_PROXIES gives an empty list, which turns the forwarded headers off
    // in serve_masked.
    nb::list proxies = setting_list("KORVEL_TRUSTED_PROXIES");
    nb::object network = kvl::import_module("ipaddress").attr("ip_network");
    for (nb::handle proxy : proxies) {
        // "*" is passed on as it is, for the HTTP server's own meaning of any proxy, and is not
        // parsed as a network.
        if (text_equals(proxy, "*")) continue;
        try {
            network(proxy, nb::arg("strict") = false);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            nb::object cause = nb::borrow(e.value());
            // The ValueError is replaced by one naming the setting and the quoted entry, chained
            // to the parser's error as its cause.
            raise_from(PyExc_ValueError,
                       nb::str("KORVEL_TRUSTED_PROXIES: {} is neither an IP address nor a network (name the proxies "
                               "as addresses or networks, comma-separated, or * for any)")
                           .format(quoted(proxy)),
                       cause);
        }
    }
    // The entries are returned as the operator wrote them, not as network objects.
    return proxies;
}

static void serve_masked(nb::handle host, nb::handle port_number, nb::handle repo, nb::handle validate,
                         nb::handle hosts, nb::handle proxies, nb::handle security);

static void serve_http(nb::handle host, nb::handle port, nb::handle repo) {
    // The host must be a str before it is searched for a NUL below.
    require_str(host, "host");
    // The address resolver reads the host as C text and would stop at a NUL,
    // listening on another host than the one named.
    Py_ssize_t nul = PyUnicode_FindChar(host.ptr(), 0, 0, PyUnicode_GET_LENGTH(host.ptr()), 1);
    // PyUnicode_FindChar returns -2 on error and -1 when there is no NUL, so only -2 raises here.
    if (nul == -2) throw nb::python_error();
    if (nul >= 0) {
        PyErr_SetString(PyExc_ValueError, "host contains a NUL character");
        throw nb::python_error();
    }
    // The port is checked and turned into an int object before anything else is started.
    nb::object port_number = int_arg_object(port, "port");
    // The HTTP server (uvicorn) with it.
    kvl::import_module("korvel.toolserver.listening");
    nb::object security_type =
        kvl::import_module("mcp.server.transport_security").attr("TransportSecuritySettings");
    nb::list hosts = setting_list("KORVEL_HTTP_ALLOWED_HOSTS");
    nb::list proxies = trusted_proxies();
    // DNS-rebinding protection is on only when KORVEL_HTTP_ALLOWED_HOSTS lists hosts. The allowed
    // origins are always an empty list.
    nb::object security = security_type(nb::arg("enable_dns_rebinding_protection") = nb::len(hosts) > 0,
                                        nb::arg("allowed_hosts") = hosts, nb::arg("allowed_origins") = nb::list());
    // The validator is built only after the settings have been read and checked, so a bad proxy
    // setting fails before it exists.
    nb::object validate = module_attr("build_token_validator")();
    // Everything the process writes from here on passes the mask of known
    // tokens last, whatever wrote, formatted or cut it.
    nb::object masked_output = kvl::import_module("korvel.toolserver.masked_output")
                                   .attr("masked_standard_streams")(output_mask(validate));
    // The context manager is entered by hand and left in `done`, since the serving call between
    // them is wrapped in try/catch instead of a with block.
    masked_output.attr("__enter__")();
    // The mask holds the validator: once the server is done, neither outlives
    // this call (nor is left behind at the interpreter's exit).
    auto done = [&] {
        // __exit__ is always given three Nones, even when serve_masked raised, so the mask does
        // not see the exception. It then propagates through the rethrow.
        masked_output.attr("__exit__")(nb::none(), nb::none(), nb::none());
        validate.attr("close")();
    };
    try {
        // Every exception, C++ or Python, runs `done` before it is rethrown, and a normal return
        // runs it afterwards.
        serve_masked(host, port_number, repo, validate, hosts, proxies, security);
    } catch (...) {
        done();
        throw;
    }
    done();
}

static void serve_masked(nb::handle host, nb::handle port_number, nb::handle repo, nb::handle validate,
                         nb::handle hosts, nb::handle proxies, nb::handle security) {
    nb::module_ listening = kvl::import_module("korvel.toolserver.listening");
    // The MCP server is created for `repo` before the limits, because the app and its session
    // manager come from it.
    nb::object server = module_attr("create_server")(repo);
    nb::object rate = module_attr("_rate_limit_per_min")();
    // A per-minute rate of 0 or less gives no server-wide limiter. rate_refusal then limits only
    // keys with their own rate.
    nb::object limiter = positive(rate) ? module_attr("SlidingWindowLimiter")(rate) : nb::none();
    // The pools one client could fill for all: shared fairly between tokens and tenants.
    nb::object sessions = module_attr("_http_max_sessions")();
    // ServerShares gets the session ceiling and the request ceiling. The same session ceiling is
    // passed to the application below.
    nb::object shares = kvl::import_module("korvel.toolserver.fair_shares")
                            .attr("ServerShares")(sessions, module_attr("_http_max_requests")());
    nb::object app = server.attr("streamable_http_app")(
        nb::arg("transport_security") = security, nb::arg("host") = host, nb::arg("max_sessions") = sessions,
        nb::arg("session_idle_timeout") = module_attr("_http_session_idle")());
    // install is given the session manager read after streamable_http_app has been called.
    shares.attr("install")(server.attr("session_manager"));
    // The replies not yet taken by their clients: bounded, each connection's and in all.
    nb::module_ pacing = kvl::import_module("korvel.toolserver.reply_pacing");
    // One Replies object serves both the HTTP protocol, through paced(replies), and the
    // middleware, which awaits replies.room() and calls close_waiting() when stopping.
    nb::object replies =
        pacing.attr("Replies")(module_attr("_http_reply_buffer")(), module_attr("_http_reply_timeout")());
    // This calls the module's bound auth_middleware, so a new wrapper with its own state is made
    // for this server.
    nb::object wrapped = module_attr("auth_middleware")(app, validate, nb::arg("limiter") = limiter,
                                                        nb::arg("shares") = shares, nb::arg("replies") = replies);
    // One mask filter object is added to every reader below and removed from the same list in
    // `done`.
    nb::object mask = log_mask(validate);
    nb::object get_logger = kvl::import_module("logging").attr("getLogger");
    nb::list masked;  // the loggers and handlers that read the mask
    for (const char *name : {"uvicorn.access", "uvicorn.error"}) masked.append(get_logger(name));
    // The framework's lines (a refused Host or session header quoted) reach
    // the root logger's handlers.
    for (nb::handle handler : get_logger().attr("handlers")) masked.append(handler);
    for (nb::handle reader : masked) reader.attr("addFilter")(mask);
    // The HTTP clients would log every call (a line per made-up token, the
    // remote store's URL with its path token per search).
    for (const char *name : {"httpx", "httpx2"}) get_logger(name).attr("setLevel")("WARNING");
    nb::module_ guard = kvl::import_module("korvel.toolserver.connection_guard");
    // The open-files limit is raised before the sockets are bound and served.
    guard.attr("raise_open_files_limit")();
    auto done = [&] {
        // `done` removes the filter from exactly the loggers and handlers it was added to,
        // whatever happened to the root's handler list since.
        for (nb::handle reader : masked) reader.attr("removeFilter")(mask);
    };
    try {
        // Stopping, the server answers the requests waiting for the issuer at
        // once instead of waiting for it, and lets the others deliver their
        // replies within the grace.
        nb::object grace = module_attr("_http_stop_grace")();
        // on_stop is drain with grace already applied. The serving code calls it when the server
        // stops, and drain awaits the requests under way for at most `grace` seconds.
        nb::object on_stop = kvl::import_module("functools").attr("partial")(wrapped.attr("drain"), grace);
        // Bound first: an address that cannot be had fails the start in one line.
        nb::object sockets = listening.attr("bind")(host, port_number);
        nb::object missing = validate.attr("missing_tokens_file");
        // missing_tokens_file is None when there is nothing to report; otherwise its value is
        // logged once as a warning.
        if (!missing.is_none()) get_logger("korvel.toolserver").attr("warning")(missing);
        // Forwarded headers are believed only when proxies are named, and then only from those
        // addresses. The loop comes from connection_guard's new_event_loop, named by its import
        // path.
        listening.attr("serve")(wrapped, sockets, nb::arg("on_stop") = on_stop,
                                nb::arg("host") = host, nb::arg("port") = port_number,
                                nb::arg("log_level") = "info", nb::arg("interface") = "asgi3",
                                nb::arg("http") = pacing.attr("paced")(replies),
                                nb::arg("timeout_keep_alive") = guard.attr("KEEP_ALIVE"),
                                nb::arg("proxy_headers") = nb::len(proxies) > 0,
                                nb::arg("forwarded_allow_ips") = proxies,
                                nb::arg("loop") = "korvel.toolserver.connection_guard:new_event_loop");
    } catch (...) {
        done();
        throw;
    }
    done();
}

void bind_http_transport(nb::module_ &m) {
    // Each call fetches the kept function from middleware_factory and calls it, so every call gets
    // a new wrapper with state of its own.
    m.def(
        "auth_middleware",
        [](nb::handle app, nb::handle validate, nb::handle limiter, nb::handle shares, nb::handle replies) {
            // limiter, shares and replies are passed on as keywords, None included, which is their
            // default in the Python code too.
            return middleware_factory()(app, validate, nb::arg("limiter") = limiter, nb::arg("shares") = shares,
                                        nb::arg("replies") = replies);
        },
        nb::arg("app").none(), nb::arg("validate").none(), nb::arg("limiter").none() = nb::none(),
        nb::arg("shares").none() = nb::none(), nb::arg("replies").none() = nb::none(),
        "The ASGI wrapper that authenticates every HTTP request in front of `app`.");
    m.def("serve_http", &serve_http, nb::arg("host").none() = "127.0.0.1", nb::arg("port").none() = 8080,
          nb::arg("repo").none() = nb::none(),
          "Serves the MCP tools over streamable HTTP with mandatory bearer tokens until the server stops.");
}

}  // namespace kvl::toolserver
