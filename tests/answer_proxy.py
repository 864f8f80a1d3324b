"""A proxy between the tests' clients and their PostgreSQL server that loses
the server's answers on request.

It listens on a unix socket of its own (`dsn` reaches the server through
it) and passes every byte both ways, holding each answer of the server back
until the answer is whole (up to its ReadyForQuery message). `cut_after(n)`
makes it close the connection, both ways, in place of passing on the n-th
whole answer from then on: the server has run the statement to its end (and
committed it, outside a transaction), and the client never hears of it.
With `refuse=True` it then turns every new connection away, as a server
that stays out of reach; with `keep_server=True` it leaves the server's side
open, as a network that failed the client alone, so the server's session
lives on.
"""

from __future__ import annotations

import os
import shutil
import socket
import struct
import tempfile
import threading

_READY_FOR_QUERY = b"Z"
_COMMAND_COMPLETE = b"C"


class AnswerProxy:
    def __init__(self, server_socket_dir: str, port: int = 5432):
        self._server_path = os.path.join(server_socket_dir, f".s.PGSQL.{port}")
        self.dir = tempfile.mkdtemp(prefix="kvl-proxy-")
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(os.path.join(self.dir, f".s.PGSQL.{port}"))
        self._listener.listen(16)
        self._lock = threading.Lock()
        self._answers_left: int | None = None
        self._refuse_after_cut = False
        self._keep_server = False
        self.refusing = False
        self.cuts = 0
        self.answered: list[str] = []  # each answer passed on, by the command tags it holds
        self._open: set[socket.socket] = set()
        self._kept: set[socket.socket] = set()  # server sides left open by a cut
        threading.Thread(target=self._accept, daemon=True).start()

    def dsn(self, **settings: str) -> str:
        return " ".join([f"host={self.dir} user=postgres dbname=postgres",
                         *(f"{key}={value}" for key, value in settings.items())])

    def cut_after(self, answers: int, refuse: bool = False, keep_server: bool = False) -> None:
        with self._lock:
            self._answers_left, self._refuse_after_cut, self._keep_server = answers, refuse, keep_server

    def reset(self) -> None:
        """Passes everything again, new connections included."""
        with self._lock:
            self._answers_left, self.refusing = None, False

    def close(self) -> None:
        self._listener.close()
        with self._lock:
            for sock in self._open | self._kept:
                _close(sock)
        shutil.rmtree(self.dir, ignore_errors=True)

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                refusing = self.refusing
            if refusing:
                _close(client)
                continue
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                server.connect(self._server_path)
            except OSError:
                _close(client)
                continue
            with self._lock:
                self._open |= {client, server}
            threading.Thread(target=self._pass_requests, args=(client, server), daemon=True).start()
            threading.Thread(target=self._pass_answers, args=(server, client), daemon=True).start()

    def _pass_requests(self, client: socket.socket, server: socket.socket) -> None:
        try:
            while data := client.recv(65536):
                server.sendall(data)
        except OSError:
            pass
        self._end(client, server)

    def _pass_answers(self, server: socket.socket, client: socket.socket) -> None:
        buffered = b""
        answer = b""  # the messages of the answer under way
        try:
            while data := server.recv(65536):
                buffered += data
                while len(buffered) >= 5:
                    length = struct.unpack("!I", buffered[1:5])[0]
                    if len(buffered) < 1 + length:
                        break
                    message, buffered = buffered[:1 + length], buffered[1 + length:]
                    answer += message
                    if message[:1] != _READY_FOR_QUERY:
                        continue
                    if self._lose_this_answer(answer):
                        if self._keep_server:
                            with self._lock:
                                self._kept.add(server)
                        self._end(client, server)
                        return
                    client.sendall(answer)
                    answer = b""
        except OSError:
            pass
        self._end(client, server)

    def _lose_this_answer(self, answer: bytes) -> bool:
        with self._lock:
            if self._answers_left is not None:
                self._answers_left -= 1
            if self._answers_left is None or self._answers_left > 0:
                self.answered.append(" ".join(_command_tags(answer)))
                return False
            self._answers_left = None
            self.refusing = self._refuse_after_cut
            self.cuts += 1
            return True

    def _end(self, *socks: socket.socket) -> None:
        with self._lock:
            socks = tuple(sock for sock in socks if sock not in self._kept)
            self._open -= set(socks)
        for sock in socks:
            _close(sock)


def _command_tags(answer: bytes):
    while answer:
        length = struct.unpack("!I", answer[1:5])[0]
        if answer[:1] == _COMMAND_COMPLETE:
            yield answer[5:length].decode()
        answer = answer[1 + length:]


def _close(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()
