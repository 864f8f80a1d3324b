"""`korvel-mcp serve --http` as a subprocess on a free loopback port, for
the HTTP transport's tests: started with its settings in the environment,
ready once it answers /version, stopped with its output kept (the access
log goes to standard output, the rest to standard error)."""

import os
import selectors
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx

CONSOLE_COMMAND = str(Path(sys.executable).with_name("korvel-mcp"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_env(memory_file, **settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVEL_", "ENABLE_EMBEDDINGS", "MEMORY_FILE"))}
    for name in ("OPENAI_API_KEY", "AZURE_OPENAI_API_KEY", "AZURE_FOUNDRY_KEY"):
        env.pop(name, None)
    # The server runs in its own folder: a relative import path (a dev build's
    # stage) would otherwise load whatever korvel is installed instead.
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    env.update({"MEMORY_FILE": str(memory_file), "ENABLE_EMBEDDINGS": "false"})
    env.update(settings)
    return env


def per_request_call(token, call_id, tool, arguments):
    """The headers and the body of a tool call of the protocol without
    sessions, as raw HTTP sends it."""
    headers = {"authorization": f"Bearer {token}", "accept": "application/json, text/event-stream",
               "mcp-protocol-version": "2026-07-28", "mcp-method": "tools/call", "mcp-name": tool}
    meta = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
            "io.modelcontextprotocol/clientInfo": {"name": "t", "version": "1"},
            "io.modelcontextprotocol/clientCapabilities": {}}
    return headers, {"jsonrpc": "2.0", "id": call_id, "method": "tools/call",
                     "params": {"name": tool, "arguments": arguments, "_meta": meta}}


def run_command(env, *args, timeout=60):
    # In the memory file's folder, where no tokens file is unless a test made one.
    return subprocess.run([CONSOLE_COMMAND, "serve", "--http", *args], env=env, capture_output=True, text=True,
                          timeout=timeout, cwd=Path(env["MEMORY_FILE"]).parent)


class HttpServer:
    def __init__(self, workdir, preexec_fn=None, port=None, **settings):
        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.output_path = Path(workdir) / f"server-{self.port}.log"
        env = server_env(Path(workdir) / "memories.json", **settings)
        with open(self.output_path, "w") as output:
            self.process = subprocess.Popen([CONSOLE_COMMAND, "serve", "--http", "--port", str(self.port)],
                                            env=env, cwd=workdir, stdout=output, stderr=subprocess.STDOUT,
                                            preexec_fn=preexec_fn)
        self._wait_ready()

    def _wait_ready(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        # One client for every attempt: each new one reads the system's CA
        # certificates, which would take more of the cores than the starting
        # server while it is polled.
        with httpx.Client(timeout=2.0) as http:
            while time.monotonic() < deadline:
                if self.process.poll() is not None:
                    raise RuntimeError(f"server exited: {self.output_path.read_text()}")
                try:
                    http.get(self.url + "/version")
                    return
                except httpx.TransportError:
                    time.sleep(0.1)
        self.stop()
        raise RuntimeError("server did not answer /version")

    def stop(self):
        """Stops the server and returns what it wrote."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.output_path.read_text()

    def mark(self):
        """Where the server's output ends now: a test sharing the server reads
        its own part of the output as `output(since=mark)`."""
        return self.output_path.stat().st_size

    def output(self, since=0):
        """What the server has written so far, from `since` (a mark) on."""
        with open(self.output_path, "rb") as output:
            output.seek(since)
            return output.read().decode()


class ReopeningConnections:
    """Connections to a port that each send their opening bytes and then
    nothing more, and are opened again as soon as the server closes them;
    `reopened` counts that per opening."""

    def __init__(self, port, openings):
        self.port = port
        self.reopened = {opening: 0 for opening in openings}
        self._selector = selectors.DefaultSelector()
        self._stop = threading.Event()
        for opening in openings:
            self._open(opening)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self, opening):
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        if opening:
            connection.sendall(opening)
        connection.setblocking(False)
        self._selector.register(connection, selectors.EVENT_READ, opening)

    def _run(self):
        while not self._stop.is_set():
            for key, _ in self._selector.select(0.05):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self._selector.unregister(key.fileobj)
                    key.fileobj.close()
                    self.reopened[key.data] += 1
                    self._open(key.data)

    def close(self):
        self._stop.set()
        self._thread.join()
        for key in list(self._selector.get_map().values()):
            key.fileobj.close()
        self._selector.close()


def wait_until(condition, timeout=60.0, what="the condition"):
    """Returns once `condition()` holds, asking every 20 ms; fails past
    `timeout` seconds, naming `what` it waited for."""
    done = threading.Event()
    for _ in range(int(timeout / 0.02)):
        if condition():
            return
        done.wait(0.02)
    raise AssertionError(f"gave up waiting for {what}")


def cpu_seconds(pid):
    """User and system time a process has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
