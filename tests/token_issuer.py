"""A token issuer on loopback for the HTTP transport's tests: it answers
introspection requests from a table of replies and counts what it is asked."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SECRET = "issuer-secret"


class TokenIssuer:
    """`replies` maps a token to the JSON text of its reply (a token not in the
    table is refused with active false). `delay` holds each reply back."""

    def __init__(self, replies=None, delay=0.0):
        self.replies = dict(replies or {})
        self.delay = delay
        self.requests = []
        self.down = False
        issuer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["content-length"])))
                issuer.requests.append((body, self.headers.get("x-introspection-secret")))
                if issuer.delay:
                    threading.Event().wait(issuer.delay)
                if self.headers.get("x-introspection-secret") != SECRET:
                    self.send_response(403)
                    self.end_headers()
                    return
                text = issuer.replies.get(body["token"], '{"active": false}').encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/introspect"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        if not self._thread.is_alive():
            return
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def tokens_asked(self):
        return [body["token"] for body, _ in self.requests]
