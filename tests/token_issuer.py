"""A token issuer on loopback for the HTTP transport's tests: it answers
introspection requests from a table of replies and counts what it is asked,
and how many requests it held at once at most; it can also hang, holding
every reply until released or let through a few at a time."""

import threading

from loopback import LoopbackServer

SECRET = "issuer-secret"


class TokenIssuer(LoopbackServer):
    """`replies` maps a token to the JSON text of its reply, or to a function
    giving the whole answer (status, payload, headers) as LoopbackServer
    sends it (a token not in the table is refused with active false).
    `delay` holds each reply back."""

    def __init__(self, replies=None, delay=0.0):
        self.replies = dict(replies or {})
        self.delay = delay
        self._gate = threading.Condition()
        self._holding = False
        self._passes = 0
        self.requests = []
        self.most_at_once = 0
        self._at_once = 0
        self._counting = threading.Lock()
        super().__init__()
        self.url += "/introspect"

    def respond(self, path, headers, body):
        self.requests.append((body, headers.get("x-introspection-secret")))
        with self._counting:
            self._at_once += 1
            self.most_at_once = max(self.most_at_once, self._at_once)
        if self.delay:
            threading.Event().wait(self.delay)
        with self._gate:
            self._gate.wait_for(lambda: not self._holding or self._passes)
            if self._holding:
                self._passes -= 1
        with self._counting:
            self._at_once -= 1
        if headers.get("x-introspection-secret") != SECRET:
            return 403, None, {}
        reply = self.replies.get(body["token"], '{"active": false}')
        return reply() if callable(reply) else (200, reply.encode(), {})

    def hang(self):
        """Holds every reply, from now on, until release()."""
        with self._gate:
            self._holding, self._passes = True, 0

    def release(self):
        with self._gate:
            self._holding = False
            self._gate.notify_all()

    def let_through(self, count):
        """Lets `count` held replies go, now or as they come; the others stay held."""
        with self._gate:
            self._passes += count
            self._gate.notify_all()

    def stop(self):
        self.release()
        self.close()

    def tokens_asked(self):
        return [body["token"] for body, _ in self.requests]
