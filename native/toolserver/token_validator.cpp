// Bearer-token validation for the HTTP transport: the static token set, the
// tokens file read by KVLAuth, then the token issuer (introspection) behind a
// cache. The cache keeps the issuer off most requests; one call per token at
// a time asks it (single flight), and every request waiting for that token
// shares the call's outcome, failure included.
//
// Calls run on a pool of their own, a few at once, over one kept HTTP
// client. Calls that wait for a free place are served fairly: refreshes of
// tokens admitted before go first, then one call per client address (an
// IPv6 one's /64 network) in turn, so anonymous traffic from one address
// cannot take every place; a call no request waits for any more (each gave
// up or went away) is dropped unasked, and when too many wait, the longest
// queue gives up its newest call to a newcomer (or the newcomer is refused
// at once). A token the issuer admitted keeps its last answer while the
// issuer is slow or down (never past the token's own exp), refreshed in the
// background.
#include "common/pylock.hpp"
#include "common/pyimport.hpp"
#include "toolserver/toolserver.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kvl::toolserver {

static nb::object new_lock() {
    static KeptImport lock_type("threading", "Lock");
    return lock_type.get()();
}

static bool nonempty_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

static nb::dict new_claims(const char *source) {
    nb::dict claims;
    claims[interned("source")] = source;
    return claims;
}

static double setting_seconds(const char *name) { return float_arg(module_attr(name)); }

// Claims of an issuer reply. Only JSON true is active (the issuer's field is
// a boolean; a text such as "false" must not admit the token), and only an
// array gives the allowed tenants, keeping its texts.
static nb::object introspection_claims(nb::handle reply) {
    if (!mapping_get(reply, "active").is(Py_True)) return nb::none();
    nb::object listed = mapping_get(reply, "allowed_tenants");
    nb::list allowed;
    if (PyList_Check(listed.ptr())) {
        nb::list items = nb::borrow<nb::list>(listed);
        for (size_t i = 0; i < nb::len(items); ++i) {
            nb::object item = items[i];
            if (PyUnicode_Check(item.ptr())) allowed.append(item);
        }
    }
    nb::dict claims = new_claims("introspection");
    claims[interned("default_tenant")] = mapping_get(reply, "default_tenant");
    claims[interned("allowed_tenants")] = allowed;
    claims[interned("subject")] = mapping_get(reply, "subject");
    return claims;
}

// The reply's `exp` (seconds since the epoch) as a reading of the monotonic
// clock taken at `now`; none when the reply has no finite number there.
static std::optional<double> reply_end(nb::handle reply, double now) {
    nb::object exp = mapping_get(reply, "exp");
    if (PyBool_Check(exp.ptr()) || !(PyLong_Check(exp.ptr()) || PyFloat_Check(exp.ptr()))) return std::nullopt;
    double seconds = PyFloat_Check(exp.ptr()) ? PyFloat_AS_DOUBLE(exp.ptr()) : PyLong_AsDouble(exp.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (!std::isfinite(seconds)) return std::nullopt;
    static KeptImport wall_clock("time", "time");
    return now + (seconds - float_arg(wall_clock.get()()));
}

// The HTTP client of issuer calls, one per process: its pool keeps the
// connections to the issuer open (more than the calls made at once), where a
// client per call paid for a new client, connection and TLS set-up every
// time. A forked child makes its own and leaves the parent's untouched
// (closing it would close shared sockets). One thread makes it while the
// others wait, the GIL released: a client costs a TLS context, a tenth of a
// second of CPU, and the first calls come many at once.
static nb::object issuer_client() {
    static KeptObject guard;
    static PyObject *client = nullptr;
    static pid_t owner = 0;
    PyLockGuard held(guard.get([] { return new_lock(); }));
    if (!client || owner != getpid()) {
        client = kvl::import_module("httpx").attr("Client")().release().ptr();
        owner = getpid();
    }
    return nb::borrow(client);
}

// The largest issuer reply read: an introspection reply is a few hundred
// bytes.
static constexpr Py_ssize_t kIssuerReplyLimit = 64 * 1024;

// The body of a streamed response, read within `seconds` (an issuer that
// trickles its answer must not hold a place for ever) and up to
// kIssuerReplyLimit bytes; the response is closed whatever happens.
static nb::bytes reply_body(nb::handle response, double seconds) {
    double deadline = monotonic_seconds() + seconds;
    std::string body;
    try {
        response.attr("raise_for_status")();
        for (nb::handle chunk : response.attr("iter_bytes")()) {
            body.append(PyBytes_AS_STRING(chunk.ptr()), (size_t)PyBytes_GET_SIZE(chunk.ptr()));
            if ((Py_ssize_t)body.size() > kIssuerReplyLimit)
                throw nb::value_error("the token issuer's reply is larger than 64 KiB");
            if (monotonic_seconds() > deadline) {
                PyErr_Format(PyExc_TimeoutError, "the token issuer did not answer within %g s", seconds);
                throw nb::python_error();
            }
        }
    } catch (...) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *closed = PyObject_CallMethod(response.ptr(), "close", nullptr);
        if (!closed) PyErr_Clear();
        Py_XDECREF(closed);
        PyErr_Restore(type, value, tb);
        throw;
    }
    response.attr("close")();
    return nb::bytes(body.data(), body.size());
}

// One request to the issuer; the reply's JSON object (or None).
static nb::object introspect_remote(nb::handle url, nb::handle secret, nb::handle token) {
    require_str(url, "url");
    require_str(secret, "secret");
    require_str(token, "token");
    nb::dict body, headers;
    body["token"] = token;
    headers["x-introspection-secret"] = secret;
    double seconds = setting_seconds("_INTROSPECTION_CALL_SECONDS");
    nb::object client = issuer_client();
    nb::object request = client.attr("build_request")("POST", url, nb::arg("json") = body, nb::arg("headers") = headers,
                                                      nb::arg("timeout") = seconds);
    nb::bytes text = reply_body(client.attr("send")(request, nb::arg("stream") = true), seconds);
    static KeptImport json_loads("json", "loads");
    nb::object reply = json_loads.get()(text);
    if (!reply.is_none() && !PyDict_Check(reply.ptr())) raise_result_type("dict", reply);
    return reply;
}

// The texts of the tokens a validator knows, found anywhere inside a text in
// one pass, whole or in part (the log masks look for them in every line, and
// a line may hold only part of one: cut to a width, or its first characters
// swallowed by a percent-escape before it). Every kPiece-byte piece of a
// token is filed, a shorter token whole; a scan looks up the piece that
// starts at each position.
class KnownTokens {
  public:
    void add(nb::handle token) {
        std::string text(TextBytes(token, TextBytes::Form::escaped).view());
        if (text.empty()) return;
        GilSafeLock<std::mutex> held(lock_);
        if (!texts_.insert(text).second) return;
        file(text, +1);
    }

    void remove(nb::handle token) {
        std::string text(TextBytes(token, TextBytes::Form::escaped).view());
        GilSafeLock<std::mutex> held(lock_);
        if (texts_.erase(text) == 0) return;
        file(text, -1);
    }

    size_t size() {
        GilSafeLock<std::mutex> held(lock_);
        return texts_.size();
    }

    void clear() {
        GilSafeLock<std::mutex> held(lock_);
        texts_.clear();
        pieces_.clear();
        short_widths_.clear();
    }

    // Appends the spans of `text` that are a known token or a piece of one.
    void find_in(std::string_view text, std::vector<TextSpan> &spans) {
        GilSafeLock<std::mutex> held(lock_);
        if (pieces_.empty()) return;
        for (size_t begin = 0; begin < text.size(); ++begin) {
            if (begin + kKnownTokenPiece <= text.size() && pieces_.contains(text.substr(begin, kKnownTokenPiece)))
                spans.push_back({begin, begin + kKnownTokenPiece});
            for (auto [width, count] : short_widths_) {
                if (begin + width > text.size()) break;
                if (pieces_.contains(text.substr(begin, width))) spans.push_back({begin, begin + width});
            }
        }
    }

  private:
    struct PieceHash {
        using is_transparent = void;
        size_t operator()(std::string_view piece) const { return std::hash<std::string_view>()(piece); }
    };

    // Counts `text`'s pieces in (+1) or out (-1); tokens share pieces.
    void file(const std::string &text, int change) {
        auto count = [&](std::string_view piece) {
            auto found = pieces_.find(piece);
            if (found == pieces_.end()) found = pieces_.emplace(std::string(piece), 0).first;
            if ((found->second += change) <= 0) pieces_.erase(found);
        };
        if (text.size() < kKnownTokenPiece) {
            count(text);
            if ((short_widths_[text.size()] += change) <= 0) short_widths_.erase(text.size());
            return;
        }
        for (size_t begin = 0; begin + kKnownTokenPiece <= text.size(); ++begin)
            count(std::string_view(text).substr(begin, kKnownTokenPiece));
    }

    std::mutex lock_;
    std::unordered_set<std::string> texts_;
    std::unordered_map<std::string, long, PieceHash, std::equal_to<>> pieces_;  // piece -> tokens holding it
    std::map<size_t, long> short_widths_;  // width of tokens shorter than a piece -> how many
};

// A call to the issuer as a future, completed once with its outcome. It is
// running from the start, so a waiter that goes away (and cancels its view of
// it) never takes the answer from the others.
static nb::object new_flight() {
    static KeptImport future_type("concurrent.futures", "Future");
    nb::object flight = future_type.get()();
    flight.attr("set_running_or_notify_cancel")();
    return flight;
}

static nb::object done_flight(nb::handle claims) {
    nb::object flight = new_flight();
    flight.attr("set_result")(claims);
    return flight;
}

static nb::object unavailable(const char *reason) { return module_attr("IntrospectionUnavailable")(reason); }

// What the waiters of a failed call raise: an error of the Exception family
// becomes IntrospectionUnavailable with its text and the failure as cause.
static nb::object issuer_failure(nb::python_error &e) {
    nb::object cause = nb::borrow(e.value());
    if (!e.matches(PyExc_Exception)) return cause;
    nb::object failure = module_attr("IntrospectionUnavailable")(nb::str(cause));
    PyException_SetContext(failure.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetCause(failure.ptr(), Py_NewRef(cause.ptr()));
    return failure;
}

// The queue a client's calls wait in: its address, but an IPv6 one's /64
// network, since one host (or one customer) is handed a whole /64 and may
// speak from any of its addresses; an IPv4 address written as IPv6 is
// itself. Any other text (no address) is its own queue.
static std::string client_queue(std::string_view client) {
    std::string text(client);
    in6_addr address;
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return text;
    char written[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        inet_ntop(AF_INET, &address.s6_addr[12], written, sizeof written);
        return written;
    }
    std::memset(&address.s6_addr[8], 0, 8);
    inet_ntop(AF_INET6, &address, written, sizeof written);
    return std::string(written) + "/64";
}

// A call waiting for a free place.
struct QueuedCall {
    nb::object token, flight;
};

// What the validator keeps of a call in flight: its future, when it was
// made, how many requests wait for it, and the client address whose queue
// holds it while it waits for a place.
constexpr int kFlight = 0, kCreated = 1, kWaiters = 2, kClient = 3;

class TokenValidator {
  public:
    TokenValidator(nb::object static_tokens, nb::object authenticator, nb::object url, nb::object secret)
        : static_tokens_(std::move(static_tokens)), authenticator_(std::move(authenticator)), url_(std::move(url)),
          secret_(std::move(secret)), cache_lock_(new_lock()) {
        for (nb::handle token : static_tokens_) static_known_.add(token);
        if (!authenticator_.is_none()) {
            static KeptImport keeper("korvel.auth.tokenkeeper", "TokenKeeper");
            nb::object prefix = keeper.get().attr("TOKEN_PREFIX");
            if (PyUnicode_Check(prefix.ptr())) key_prefix_ = utf8_of(prefix);
        }
    }

    nb::object validate(nb::handle token) {
        require_str(token, "token");
        if (PyUnicode_GET_LENGTH(token.ptr()) == 0) return nb::none();
        if (listed(token)) return new_claims("static");
        nb::object claims = tokens_file_claims(token);
        if (!claims.is_none()) return claims;
        if (nonempty_text(url_)) return introspect(token);
        return nb::none();
    }

    // The issuer's answer, waiting for it; a token admitted before gets its
    // standing answer when the call takes longer than the grace.
    nb::object introspect(nb::handle token) {
        nb::tuple pending = pending_answer(token, nb::none());
        nb::object flight = pending[0], standing = pending[1];
        try {
            nb::object claims = standing.is_none() ? flight.attr("result")()
                                                   : flight.attr("result")(nb::arg("timeout") = pending[2]);
            stop_waiting(token, flight);
            return claims;
        } catch (nb::python_error &e) {
            stop_waiting(token, flight);
            if (standing.is_none() || !e.matches(PyExc_TimeoutError)) throw;
            return standing;
        }
    }

    // The answer known without reading a file or asking the issuer (the
    // empty token, the static set, a fresh issuer answer, None when no other
    // source is configured), else undecided().
    // An acceptance near its end is refreshed in the background meanwhile.
    nb::object known(nb::handle token) {
        require_str(token, "token");
        if (PyUnicode_GET_LENGTH(token.ptr()) == 0) return nb::none();
        if (listed(token)) return new_claims("static");
        if (!nonempty_text(url_)) return authenticator_.is_none() ? nb::none() : nb::borrow(undecided());
        bool refresh = false;
        nb::object claims;
        std::vector<QueuedCall> none_shed;
        {
            PyLockGuard held(cache_lock_);
            double now = monotonic_seconds();
            nb::object entry = fresh_entry(token, now);
            if (!entry.is_valid()) return nb::borrow(undecided());
            claims = entry[1];
            double expiry = *expiry_of(entry.ptr());
            if (!claims.is_none() && expiry - now < setting_seconds("_INTROSPECTION_REFRESH_AHEAD") &&
                expiry < token_end(token) && !in_flight(token).is_valid()) {
                enqueue(token, nb::none(), true, now, none_shed);
                refresh = true;
            }
        }
        if (refresh) start_calls();
        return claims;
    }

    nb::object tokens_file_claims(nb::handle token) {
        require_str(token, "token");
        if (authenticator_.is_none()) return nb::none();
        nb::object claims = authenticated(token);
        if (!claims.is_valid()) return nb::none();
        // A few thousand keys at most, so a long run does not grow the set without end.
        if (key_known_.size() >= 4096) key_known_.clear();
        key_known_.add(token);
        return claims;
    }

    // Why a token that validation refused was refused, for the log: it
    // names a tokens-file key's token by its id, never the token itself.
    nb::str refusal_reason(nb::handle token) {
        require_str(token, "token");
        if (PyUnicode_GET_LENGTH(token.ptr()) == 0) return nb::str("no token");
        if (!authenticator_.is_none()) {
            try {
                nb::object why = authenticator_.attr("refusal")(token);
                if (nb::isinstance<nb::tuple>(why) && nb::len(why) == 2)
                    return nb::str("token {} is {}").format(nb::repr(why[0]), why[1]);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        return nb::str(nonempty_text(url_) ? "unknown token (neither a server's nor the issuer's)" : "unknown token");
    }

    // (flight, standing, patience) of the issuer's answer for a request from
    // `client`: the future of the token's call (done at once from a fresh
    // entry, else the call in flight, else a new one); the answer the token
    // stands on while the issuer is slow (its last acceptance, else None);
    // and how many seconds to wait for the call before using it, or before
    // giving up when there is none. The request counts as waiting for the
    // call until it calls stop_waiting. Raises IntrospectionUnavailable at
    // once when too many unknown tokens already wait.
    nb::tuple pending_answer(nb::handle token, nb::handle client) {
        require_str(token, "token");
        double wait = setting_seconds("_INTROSPECTION_WAIT");
        if (!nonempty_text(url_)) return nb::make_tuple(done_flight(nb::none()), nb::none(), wait);
        nb::tuple pending;
        bool queued = false;
        std::vector<QueuedCall> shed;
        {
            PyLockGuard held(cache_lock_);
            if (closed_) raise_unavailable("the server is stopping");
            double now = monotonic_seconds();
            nb::object entry = cache_entry(token);
            if (entry.is_valid() && *expiry_of(entry.ptr()) > now)
                return nb::make_tuple(done_flight(entry[1]), nb::none(), wait);
            nb::object standing = standing_acceptance(token, entry, now);
            nb::object current = in_flight(token);
            if (!current.is_valid()) {
                current = enqueue(token, client, !standing.is_none(), now, shed);
                queued = true;
            }
            current[kWaiters] = nb::cast<int64_t>(nb::object(current[kWaiters])) + 1;
            double patience = wait;
            if (!standing.is_none())
                patience = std::max(0.0, nb::cast<double>(current[kCreated]) +
                                             setting_seconds("_INTROSPECTION_STALE_GRACE") - now);
            pending = nb::make_tuple(current[kFlight], standing, patience);
        }
        fail_queued(shed, "the token issuer is busy: too many tokens wait for it");
        if (queued) start_calls();
        return pending;
    }

    // A request no longer waits for the token's call `flight` (it has its
    // answer, gave up, or its client went away). A call still waiting for a
    // place that no request waits for any more is dropped unasked.
    void stop_waiting(nb::handle token, nb::handle flight) {
        std::vector<QueuedCall> dropped;
        {
            PyLockGuard held(cache_lock_);
            nb::object current = in_flight(token);
            if (!current.is_valid() || !current[kFlight].is(flight)) return;
            int64_t waiters = nb::cast<int64_t>(nb::object(current[kWaiters])) - 1;
            current[kWaiters] = std::max<int64_t>(0, waiters);
            if (waiters > 0 || current[kClient].is_none()) return;
            std::string key(TextBytes(nb::object(current[kClient]), TextBytes::Form::escaped).view());
            auto found = waiting_.find(key);
            if (found == waiting_.end()) return;
            auto queued = std::find_if(found->second.begin(), found->second.end(),
                                       [&](const QueuedCall &call) { return call.flight.is(flight); });
            if (queued == found->second.end()) return;
            dropped.push_back(std::move(*queued));
            found->second.erase(queued);
            --waiting_count_;
            if (found->second.empty()) waiting_.erase(found);
        }
        fail_queued(dropped, "no request waits for the token issuer's answer any more");
    }

    // One call to the issuer, on the issuer pool. Whatever happens it lands
    // the flight (the new entry, a standing answer when the issuer fails,
    // else the failure) and hands its place to the next waiting call.
    void ask_issuer(nb::handle token, nb::handle flight) {
        try {
            call_issuer(token, flight);
        } catch (...) {
            finish_call();
            throw;
        }
        finish_call();
    }

    static nb::handle undecided() {
        static PyObject *marker = PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type);
        return marker;
    }

    bool reads_tokens_file() const { return !authenticator_.is_none(); }

    // A key of the tokens file is known by its shape before it is ever
    // presented (the file keeps only digests): the keys' prefix and a run of
    // their characters (shorter names such as kvl_memories stay), and,
    // with its prefix cut off, a run of their characters long enough to name
    // a key, capitals and small letters mixed as in a key and not as in
    // words run together. Words, numbers, dates, hex or dashed identifiers
    // and the names in the server's own lines (StreamableHTTP,
    // ConnectionResetError) stay.
    void find_key_shapes(std::string_view text, std::vector<TextSpan> &spans) const {
        static constexpr size_t kLeastKeyRun = 16;
        if (key_prefix_.empty()) return;
        for (size_t at = text.find(key_prefix_); at != std::string_view::npos; at = text.find(key_prefix_, at + 1)) {
            size_t end = at + key_prefix_.size();
            while (end < text.size() && key_char(text[end])) ++end;
            if (end - at - key_prefix_.size() >= kLeastKeyRun) spans.push_back({at, end});
        }
        for (size_t begin = 0; begin < text.size();) {
            size_t end = begin;
            bool capital = false, small = false;
            for (; end < text.size() && key_char(text[end]); ++end) {
                capital |= text[end] >= 'A' && text[end] <= 'Z';
                small |= text[end] >= 'a' && text[end] <= 'z';
            }
            std::string_view run = text.substr(begin, end - begin);
            if (run.size() >= kKnownTokenPiece && capital && small && !reads_as_words(run))
                spans.push_back({begin, end});
            begin = end + 1;
        }
    }

    static bool key_char(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    }

    // Whether a run of letters reads as words run together: a small word
    // first, then capitalised words and acronyms, each two letters or more.
    static bool reads_as_words(std::string_view run) {
        auto count = [&](size_t at, bool upper) {
            size_t end = at;
            while (end < run.size() &&
                   (upper ? run[end] >= 'A' && run[end] <= 'Z' : run[end] >= 'a' && run[end] <= 'z'))
                ++end;
            return end - at;
        };
        size_t at = count(0, false);
        if (at == 1) return false;
        while (at < run.size()) {
            size_t capitals = count(at, true);
            at += capitals;
            if (at == run.size()) return capitals >= 2;
            // One capital begins a word; more are an acronym before the next word.
            size_t small = capitals == 1 || capitals >= 3 ? count(at, false) : 0;
            if (small < 2) return false;
            at += small;
        }
        return true;
    }

    // Appends the spans of `text` that hold a token this server knows (a
    // static token, one the issuer admitted, or a tokens-file key admitted
    // here) or a piece of one. The log masks read them, so a token is masked
    // in whatever place a request puts it, whatever stands around it.
    void find_known(std::string_view text, std::vector<TextSpan> &spans) {
        static_known_.find_in(text, spans);
        issuer_known_.find_in(text, spans);
        key_known_.find_in(text, spans);
        find_key_shapes(text, spans);
    }

    // The server is stopping: every call waiting for a place or under way
    // fails at once, so no request waits for the issuer any more, and no
    // new call is made; a call under way ends unheard, the pool's queue is
    // dropped.
    void close() {
        std::vector<QueuedCall> dropped;
        {
            PyLockGuard held(cache_lock_);
            closed_ = true;
            refreshes_.clear();
            waiting_.clear();
            turns_.clear();
            waiting_count_ = 0;
            for (auto [token, current] : inflight_)
                dropped.push_back({nb::borrow(token), nb::borrow(current)[kFlight]});
        }
        for (QueuedCall &call : dropped)
            land(call.token, call.flight, nb::object(), unavailable("the server is stopping"));
        if (calls_.is_valid())
            calls_.attr("shutdown")(nb::arg("wait") = false, nb::arg("cancel_futures") = true);
    }

    nb::dict cache_;

  private:
    bool listed(nb::handle token) {
        int found = PySet_Contains(static_tokens_.ptr(), token.ptr());
        if (found < 0) throw nb::python_error();
        return found == 1;
    }

    // The record of the token's call in flight (kFlight, kCreated, kWaiters,
    // kClient); invalid when none. The caller holds cache_lock_.
    nb::object in_flight(nb::handle token) {
        PyObject *current = PyDict_GetItemWithError(inflight_.ptr(), token.ptr());
        if (!current && PyErr_Occurred()) throw nb::python_error();
        return current ? nb::borrow(current) : nb::object();
    }

    // The acceptance a token stands on while its refresh is under way: its
    // expired entry's claims, while the token's own end has not come and the
    // entry expired less than _INTROSPECTION_STALE_LIMIT ago; else None.
    nb::object standing_acceptance(nb::handle token, nb::handle entry, double now) {
        if (!entry.is_valid() || nb::borrow<nb::tuple>(entry)[1].is_none()) return nb::none();
        return stands(token, *expiry_of(entry.ptr()), now) ? nb::object(nb::borrow<nb::tuple>(entry)[1]) : nb::none();
    }

    bool stands(nb::handle token, double expiry, double now) {
        return now - expiry < setting_seconds("_INTROSPECTION_STALE_LIMIT") && token_end(token) > now;
    }

    // The token's own end on the monotonic clock (infinity when the issuer
    // gave none): no refresh can carry an answer past it.
    double token_end(nb::handle token) {
        PyObject *end = PyDict_GetItemWithError(ends_.ptr(), token.ptr());
        if (!end && PyErr_Occurred()) throw nb::python_error();
        return end ? PyFloat_AS_DOUBLE(end) : HUGE_VAL;
    }

    // Registers the token's call and queues it; the caller holds cache_lock_.
    // A refresh goes first and is never refused. An unknown token is refused
    // when its client has too many calls waiting; when everyone together has,
    // the client with the longest queue gives up its newest call (to
    // `shed`), unless that is the newcomer's own, which is then refused.
    nb::list enqueue(nb::handle token, nb::handle client, bool refresh, double now, std::vector<QueuedCall> &shed) {
        nb::str client_text = client.is_none() ? nb::str("") : nb::str(client);
        std::string key = client_queue(TextBytes(client_text, TextBytes::Form::escaped).view());
        if (!refresh) {
            // A queue below 0 has no place, as one of 0: every unknown token is refused.
            size_t everyone = (size_t)std::max<int64_t>(0, int_arg_saturating(module_attr("_INTROSPECTION_QUEUE"), "queue"));
            size_t each = (size_t)std::max<int64_t>(
                0, int_arg_saturating(module_attr("_INTROSPECTION_QUEUE_PER_CLIENT"), "queue"));
            auto own = waiting_.find(key);
            size_t own_count = own == waiting_.end() ? 0 : own->second.size();
            if (own_count >= each) raise_busy();
            if (waiting_count_ >= everyone) {
                auto longest = std::max_element(waiting_.begin(), waiting_.end(), [](const auto &a, const auto &b) {
                    return a.second.size() < b.second.size();
                });
                if (longest == waiting_.end() || longest->second.size() <= own_count + 1) raise_busy();
                shed.push_back(std::move(longest->second.back()));
                longest->second.pop_back();
                --waiting_count_;
            }
        }
        nb::list registered;
        registered.append(new_flight());
        registered.append(now);
        registered.append(0);
        registered.append(refresh ? nb::object(nb::none()) : nb::object(nb::str(key.data(), key.size())));
        if (PyDict_SetItem(inflight_.ptr(), token.ptr(), registered.ptr()) < 0) throw nb::python_error();
        QueuedCall call{nb::borrow(token), registered[kFlight]};
        if (refresh) {
            refreshes_.push_back(std::move(call));
            return registered;
        }
        auto [calls, added] = waiting_.try_emplace(key);
        if (added) turns_.push_back(key);
        calls->second.push_back(std::move(call));
        ++waiting_count_;
        return registered;
    }

    [[noreturn]] static void raise_unavailable(const char *reason) {
        nb::object refusal = unavailable(reason);
        PyErr_SetObject((PyObject *)Py_TYPE(refusal.ptr()), refusal.ptr());
        throw nb::python_error();
    }

    [[noreturn]] static void raise_busy() {
        raise_unavailable("the token issuer is busy: too many tokens wait for it");
    }

    // Fails calls taken off the queue; nobody or only shed requests wait for them.
    void fail_queued(std::vector<QueuedCall> &calls, const char *reason) {
        for (QueuedCall &call : calls) land(call.token, call.flight, nb::object(), unavailable(reason));
    }

    // The next call to run (refreshes first, then the clients in turn), or
    // none; the caller holds cache_lock_. A client stays in turn while it has
    // a queue, so it never takes two turns in one round.
    std::optional<QueuedCall> next_call() {
        if (!refreshes_.empty()) {
            QueuedCall call = std::move(refreshes_.front());
            refreshes_.pop_front();
            return call;
        }
        while (!turns_.empty()) {
            std::string client = std::move(turns_.front());
            turns_.pop_front();
            auto found = waiting_.find(client);
            if (found == waiting_.end()) continue;
            QueuedCall call = std::move(found->second.front());
            found->second.pop_front();
            --waiting_count_;
            if (found->second.empty())
                waiting_.erase(found);
            else
                turns_.push_back(std::move(client));
            return call;
        }
        return std::nullopt;
    }

    // Starts waiting calls while places are free.
    void start_calls() {
        std::vector<QueuedCall> starting;
        {
            PyLockGuard held(cache_lock_);
            int64_t places = int_arg_saturating(module_attr("_INTROSPECTION_MAX_CALLS"), "calls");
            if (!calls_.is_valid())
                calls_ = kvl::import_module("concurrent.futures")
                             .attr("ThreadPoolExecutor")(nb::arg("max_workers") = std::max<int64_t>(1, places),
                                                         nb::arg("thread_name_prefix") = "korvel-token-issuer");
            while (running_ < places) {
                std::optional<QueuedCall> call = next_call();
                if (!call) break;
                ++running_;
                // Under way, the call leaves no queue a request could take it from.
                nb::object current = in_flight(call->token);
                if (current.is_valid()) current[kClient] = nb::none();
                starting.push_back(std::move(*call));
            }
        }
        nb::object ask = nb::find(this).attr("_ask_issuer");
        for (QueuedCall &call : starting) {
            try {
                calls_.attr("submit")(ask, call.token, call.flight);
            } catch (nb::python_error &e) {
                {
                    PyLockGuard held(cache_lock_);
                    --running_;
                }
                land(call.token, call.flight, nb::object(), issuer_failure(e));
            }
        }
    }

    void finish_call() {
        {
            PyLockGuard held(cache_lock_);
            --running_;
        }
        start_calls();
    }

    void call_issuer(nb::handle token, nb::handle flight) {
        nb::object previous, entry, failure, end;
        try {
            double now = monotonic_seconds();
            {
                PyLockGuard held(cache_lock_);
                previous = cache_entry(token);
                // A failure leaves the token its earlier answer: a refusal,
                // or an acceptance that still stands.
                if (previous.is_valid() && !nb::borrow<nb::tuple>(previous)[1].is_none() &&
                    !stands(token, *expiry_of(previous.ptr()), now))
                    previous = nb::object();
            }
            nb::object claims;
            try {
                nb::object reply = module_attr("_introspect_remote")(url_, secret_, token);
                // A null body is as malformed as any other non-object reply.
                if (reply.is_none()) {
                    PyErr_SetString(PyExc_ValueError, "the token issuer's introspection reply is null");
                    throw nb::python_error();
                }
                claims = introspection_claims(reply);
                std::optional<double> ends = reply_end(reply, now);
                // An issuer calling a token active past its own exp admits nothing.
                if (ends && *ends <= now) claims = nb::none();
                if (ends && !claims.is_none()) end = nb::float_(*ends);
            } catch (nb::python_error &e) {
                if (!previous.is_valid() || !e.matches(PyExc_Exception)) throw;
                land(token, flight, nb::object(), nb::object(), previous[1]);
                return;
            }
            double lifetime = setting_seconds(claims.is_none() ? "_INTROSPECTION_NEGATIVE_TTL"
                                                               : "_INTROSPECTION_POSITIVE_TTL");
            double expiry = now + lifetime;
            if (end.is_valid()) expiry = std::min(expiry, PyFloat_AS_DOUBLE(end.ptr()));
            entry = nb::make_tuple(expiry, claims);
            {
                PyLockGuard held(cache_lock_);
                sweep(now);
            }
        } catch (nb::python_error &e) {
            failure = issuer_failure(e);
        } catch (const std::exception &e) {
            failure = module_attr("IntrospectionUnavailable")(nb::str(e.what()));
        }
        land(token, flight, failure.is_valid() ? nb::object() : entry, failure,
             entry.is_valid() ? entry[1] : nb::object(), end);
    }

    // Stores `entry` (and the token's end) when there is one, retires the
    // flight (only this one: a newer call for the token keeps its place) and
    // then hands the waiters `failure` or `claims`.
    void land(nb::handle token, nb::handle flight, nb::handle entry, nb::handle failure,
              nb::handle claims = nb::none(), nb::handle end = nb::handle()) {
        {
            PyLockGuard held(cache_lock_);
            if (entry.is_valid()) {
                if (claims.is_none())
                    issuer_known_.remove(token);
                else
                    issuer_known_.add(token);
                if (PyDict_SetItem(cache_.ptr(), token.ptr(), entry.ptr()) < 0) throw nb::python_error();
                int removed = end.is_valid() ? PyDict_SetItem(ends_.ptr(), token.ptr(), end.ptr())
                                             : PyDict_DelItem(ends_.ptr(), token.ptr());
                if (removed < 0) {
                    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
                    PyErr_Clear();
                }
            }
            nb::object current = in_flight(token);
            if (current.is_valid() && current[kFlight].is(flight) &&
                PyDict_DelItem(inflight_.ptr(), token.ptr()) < 0)
                throw nb::python_error();
        }
        settle(flight, failure, claims);
    }

    // Hands the flight's waiters `failure`, or `claims` when it is invalid;
    // a flight already settled (failed as the server stops) stays as it is.
    static void settle(nb::handle flight, nb::handle failure, nb::handle claims) {
        static KeptImport settled("concurrent.futures", "InvalidStateError");
        try {
            if (failure.is_valid())
                flight.attr("set_exception")(failure);
            else
                flight.attr("set_result")(claims);
        } catch (nb::python_error &e) {
            if (!e.matches(settled.get())) throw;
        }
    }

    // Tokens-file acceptance: its claims carry the record's permissions and
    // rate limit. A failing authenticator lets the next source decide.
    nb::object authenticated(nb::handle token) {
        nb::object record;
        try {
            record = authenticator_.attr("authenticate")(token);
            if (!truthy(record)) return {};
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return {};
        }
        nb::dict claims = new_claims("kvlauth");
        if (PyDict_Check(record.ptr())) {
            claims[interned("permissions")] = mapping_get(record, "permissions", nb::list());
            claims[interned("rate_limit")] = mapping_get(record, "rate_limit", nb::int_(0));
        }
        return claims;
    }

    // The cache is reachable from Python (_introspection_cache): an entry
    // other than (expiry, claims) with a real number first counts as absent,
    // and reading one runs no Python code.
    static std::optional<double> expiry_of(PyObject *entry) {
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) return std::nullopt;
        PyObject *expiry = PyTuple_GET_ITEM(entry, 0);
        if (PyFloat_Check(expiry)) return PyFloat_AS_DOUBLE(expiry);
        if (!PyLong_CheckExact(expiry)) return std::nullopt;
        double seconds = PyLong_AsDouble(expiry);
        if (seconds == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return seconds;
    }

    nb::object cache_entry(nb::handle token) {
        PyObject *entry = PyDict_GetItemWithError(cache_.ptr(), token.ptr());
        if (!entry && PyErr_Occurred()) throw nb::python_error();
        return entry && expiry_of(entry) ? nb::borrow(entry) : nb::object();
    }

    nb::object fresh_entry(nb::handle token, double now) {
        nb::object entry = cache_entry(token);
        if (entry.is_valid() && *expiry_of(entry.ptr()) > now) return entry;
        return {};
    }

    // Removes expired entries, but keeps the acceptances that still stand:
    // the flood of refused tokens an issuer answers must not sweep away what
    // admitted users stand on while it is slow. Once a second at most: under
    // a flood the cache holds thousands of refusals, and every call walking
    // them all held the lock the requests wait for.
    void sweep(double now) {
        if (now - swept_ < 1.0) return;
        swept_ = now;
        nb::list expired;
        for (auto [token, entry] : cache_) {
            std::optional<double> expiry = expiry_of(entry.ptr());
            if (expiry && *expiry > now) continue;
            if (expiry && !nb::borrow<nb::tuple>(entry)[1].is_none() && stands(token, *expiry, now)) continue;
            expired.append(token);
        }
        for (nb::handle token : expired) {
            issuer_known_.remove(token);
            if (PyDict_DelItem(cache_.ptr(), token.ptr()) < 0) throw nb::python_error();
            if (PyDict_DelItem(ends_.ptr(), token.ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
                PyErr_Clear();
            }
        }
    }

  public:
    // The line the server logs once it serves, when the tokens file that
    // KORVEL_TOKENS_FILE names is missing; None otherwise.
    nb::object missing_tokens_file_ = nb::none();

  private:
    nb::object static_tokens_, authenticator_, url_, secret_;
    std::string key_prefix_;  // of the tokens file's keys; empty without one
    nb::object cache_lock_;
    nb::dict ends_;      // token -> its exp on the monotonic clock, when the issuer gave one
    nb::dict inflight_;  // token -> [its call in flight, when made, requests waiting, queue's client or None]
    nb::object calls_;     // the issuer pool, made at the first call
    bool closed_ = false;  // the server is stopping: no more calls
    int64_t running_ = 0;
    double swept_ = -HUGE_VAL;  // when the cache was last swept
    std::deque<QueuedCall> refreshes_;
    std::unordered_map<std::string, std::deque<QueuedCall>> waiting_;  // client address -> its calls
    std::deque<std::string> turns_;                                      // clients with calls waiting, in turn
    size_t waiting_count_ = 0;
    KnownTokens static_known_, issuer_known_, key_known_;
};

void find_known_tokens(nb::handle validator, std::string_view text, std::vector<TextSpan> &spans) {
    nb::inst_ptr<TokenValidator>(validator)->find_known(text, spans);
}

static nb::object env_text(const char *name, const char *fallback) {
    nb::object value = env_get(name);
    return value.is_none() ? nb::object(nb::str(fallback)) : value;
}

static TokenValidator *build_token_validator() {
    nb::object tokens = nb::steal(PySet_New(nullptr));
    if (!tokens.is_valid()) throw nb::python_error();
    for (nb::handle piece : env_text("KORVEL_MCP_TOKENS", "").attr("split")(",")) {
        nb::object stripped = piece.attr("strip")();
        if (truthy(stripped) && PySet_Add(tokens.ptr(), stripped.ptr()) < 0) throw nb::python_error();
    }
    // An empty setting is an unset one: it names no file, and read as a path it is the working folder.
    nb::object setting = env_get("KORVEL_TOKENS_FILE");
    if (!nonempty_text(setting)) setting = nb::none();
    nb::object path = setting.is_none() ? nb::object(nb::str("korvel_tokens.json")) : setting;
    nb::object authenticator = nb::none();
    nb::module_ os_path = kvl::import_module("os.path");
    // Where the file was looked for, for the lines that say it is not there.
    nb::str looked_for = nb::str("{} ({})").format(
        os_path.attr("abspath")(path),
        setting.is_none() ? nb::str("the default, korvel_tokens.json in the working folder")
                          : nb::str("KORVEL_TOKENS_FILE"));
    bool exists = truthy(os_path.attr("exists")(path));
    if (exists) authenticator = kvl::import_module("korvel.auth.auth").attr("KVLAuth")(path);
    nb::object url = env_get("KORVEL_TOKEN_INTROSPECTION_URL");
    nb::object secret = env_get("KORVEL_TOKEN_INTROSPECTION_SECRET");
    if (nonempty_text(url) && !nonempty_text(secret))
        throw nb::value_error("KORVEL_TOKEN_INTROSPECTION_URL requires KORVEL_TOKEN_INTROSPECTION_SECRET (the issuer "
                              "route must not be an open token oracle).");
    if (PySet_GET_SIZE(tokens.ptr()) == 0 && authenticator.is_none() && !nonempty_text(url))
    {
        nb::str message = nb::str("HTTP mode requires authentication: set KORVEL_MCP_TOKENS (comma-separated bearer "
                                  "tokens), create a tokens file with korvel-token (none at {}), or set an "
                                  "introspection URL (KORVEL_TOKEN_INTROSPECTION_URL).")
                              .format(looked_for);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    }
    auto *validator = new TokenValidator(tokens, authenticator, url, secret);
    // Served without it, a file named on purpose would be missed in silence.
    if (!exists && !setting.is_none())
        validator->missing_tokens_file_ =
            nb::str("No tokens file at {}: no key issued with korvel-token is accepted").format(looked_for);
    return validator;
}

void bind_token_validator(nb::module_ &m) {
    nb::class_<TokenValidator>(m, "TokenValidator",
                               "validate(token): the claims of an accepted bearer token, or None; raises "
                               "IntrospectionUnavailable when only the unreachable issuer could decide.")
        .def("__call__", &TokenValidator::validate, nb::arg("token").none())
        .def("_introspect", &TokenValidator::introspect, nb::arg("token").none(),
             "The cached, single-flight introspection of one token.")
        .def("known", &TokenValidator::known, nb::arg("token").none(),
             "The answer decided without reading a file or asking the issuer (the static set, a fresh issuer "
             "answer), else UNDECIDED.")
        .def("refusal_reason", &TokenValidator::refusal_reason, nb::arg("token").none(),
             "Why a refused token was refused (no token, a tokens-file token revoked or expired by its id, unknown), "
             "for the log; never the token.")
        .def("tokens_file_claims", &TokenValidator::tokens_file_claims, nb::arg("token").none(),
             "The tokens file's claims for the token, or None.")
        .def("pending_answer", &TokenValidator::pending_answer, nb::arg("token").none(),
             nb::arg("client").none() = nb::none(),
             "(future, standing, patience): the issuer's answer as a concurrent.futures.Future shared by every "
             "request for the token, the acceptance it stands on meanwhile (or None), and the seconds to wait "
             "before using it or giving up. The caller calls stop_waiting(token, future) when it stops waiting.")
        .def("stop_waiting", &TokenValidator::stop_waiting, nb::arg("token"), nb::arg("flight"),
             "A request no longer waits for the call pending_answer gave it.")
        .def("_ask_issuer", &TokenValidator::ask_issuer, nb::arg("token"), nb::arg("flight"))
        .def_prop_ro("reads_tokens_file", &TokenValidator::reads_tokens_file)
        .def_ro("missing_tokens_file", &TokenValidator::missing_tokens_file_,
                "The line saying that the tokens file KORVEL_TOKENS_FILE names is missing, or None.")
        .def("close", &TokenValidator::close, "Drops the issuer calls still waiting (the server is stopping).")
        .def_prop_ro_static("UNDECIDED", [](nb::handle) { return nb::borrow(TokenValidator::undecided()); })
        .def_ro("_introspection_cache", &TokenValidator::cache_,
                "Token -> (expiry on the monotonic clock, claims or None).");
    m.def("build_token_validator", &build_token_validator, nb::rv_policy::take_ownership,
          "The HTTP transport's token validator from the environment; refuses to build without a token source.");
    m.def("_introspect_remote", &introspect_remote, nb::arg("url").none(), nb::arg("secret").none(),
          nb::arg("token").none(), "One introspection request to the token issuer; its JSON object.");
}

}  // namespace kvl::toolserver
