"""A JSON-over-HTTP server on a free loopback port for tests that stand in
for a remote API: each POST body is decoded and handed to `respond`, which
a test server overrides."""

import json
import sys
from collections.abc import Iterator
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class LoopbackServer:
    """`respond(path, headers, body)` returns (status, payload, headers):
    a payload of bytes is sent as is, None sends no body, an iterator's
    pieces are sent as it yields them (the connection's close ends the
    body), anything else is sent as its JSON text (as application/json
    unless the headers name another content type). Headers given as an
    iterator of (name, value) pairs are sent one at a time, each as it
    comes, and nothing follows them. Raising ConnectionError
    there closes the connection without an answer."""

    def __init__(self):
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("content-length", 0))))
                status, payload, headers = owner.respond(self.path, self.headers, body)
                self.send_response(status)
                if isinstance(headers, Iterator):
                    for name, value in headers:
                        self.send_header(name, value)
                        self.flush_headers()
                    return
                for name, value in headers.items():
                    self.send_header(name, value)
                if isinstance(payload, Iterator):
                    self.end_headers()
                    for piece in payload:
                        self.wfile.write(piece)
                        self.wfile.flush()
                    return
                if payload is not None:
                    data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                    if "content-type" not in {name.lower() for name in headers}:
                        self.send_header("content-type", "application/json")
                    self.send_header("content-length", str(len(data)))
                self.end_headers()
                if payload is not None:
                    self.wfile.write(data)

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                # A client that went away before its answer is no fault here.
                if not isinstance(sys.exc_info()[1], ConnectionError):
                    super().handle_error(request, client_address)

        self._server = Server(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True)
        self._thread.start()

    def respond(self, path, headers, body):
        raise NotImplementedError

    def close(self):
        if not self._thread.is_alive():
            return
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
