"""A token issuer on loopback for the HTTP transport's tests: it answers
introspection requests from a table of replies and counts what it is asked,
and how many requests it held at once at most; it can also hang, holding
every reply until released."""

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
        self._answering = threading.Event()
        self._answering.set()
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
        self._answering.wait()
        with self._counting:
            self._at_once -= 1
        if headers.get("x-introspection-secret") != SECRET:
            return 403, None, {}
        reply = self.replies.get(body["token"], '{"active": false}')
        return reply() if callable(reply) else (200, reply.encode(), {})

    def hang(self):
        """Holds every reply, from now on, until release()."""
        self._answering.clear()

    def release(self):
        self._answering.set()

    def stop(self):
        self.release()
        self.close()

    def tokens_asked(self):
        return [body["token"] for body, _ in self.requests]
