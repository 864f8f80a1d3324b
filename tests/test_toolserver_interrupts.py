"""Ctrl-C to `korvel-mcp serve`: over HTTP at any moment of its start, the
application's own start included, it ends in one line with status 130 and
leaves no server listening without its sessions (one that had started
stops as at any Ctrl-C); on the standard streams while it serves with a
save under way, it ends the same way once the save is made whole, its
standard input still open, as a terminal's is."""

import json
import signal
import subprocess
import sys

from held_embeddings import HeldEmbeddings
from http_server import CONSOLE_COMMAND, free_port, server_env, wait_until
from raising_timer import spread

# Ctrl-C `delay` seconds into the command, wherever its start is by then.
INTERRUPTED_AT = """
import os, signal, sys
from korvel.toolserver import main
signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
signal.setitimer(signal.ITIMER_REAL, float(sys.argv[1]))
sys.argv = ["korvel-mcp", *sys.argv[2:]]
main()
"""

INTERRUPTED = "korvel-mcp: interrupted"
# What the HTTP server says of its own start and stop.
SERVER_LINES = ("INFO:", "StreamableHTTP session manager", "ERROR:    Application startup failed. Exiting.")


def ended(process):
    """The status and the lines on standard error of a process that ends
    with its standard input still open."""
    status = process.wait(timeout=60)
    process.stdin.close()
    return status, process.stderr.read().splitlines()


def test_an_interrupted_http_start_ends_in_one_line(tmp_path):
    env = server_env(tmp_path / "memories.json", KORVEL_MCP_TOKENS="tok")
    for delay in spread(1.0, 8):
        process = subprocess.Popen([sys.executable, "-c", INTERRUPTED_AT, str(delay), "serve", "--http", "--port",
                                    str(free_port())], env=env, cwd=tmp_path, stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        status, lines = ended(process)
        said = [line for line in lines if not line.startswith(SERVER_LINES)]
        if status == 1:
            # The validation library may report the interrupt inside its schema error.
            assert len(said) == 1 and said[0].endswith("KeyboardInterrupt:"), (delay, lines)
            continue
        # A server that had started stops as it does at any Ctrl-C.
        started = "INFO:     Finished server process" in "".join(lines[-1:])
        assert (status, said) == ((-signal.SIGINT, []) if started else (130, [INTERRUPTED])), (delay, lines)


def test_an_interrupted_stdio_server_ends_once_its_save_is_made(tmp_path):
    embeddings = HeldEmbeddings()
    env = server_env(tmp_path / "memories.json", ENABLE_EMBEDDINGS="true", KORVEL_EMBEDDING_PROVIDER="openai",
                     OPENAI_API_KEY="key", OPENAI_BASE_URL=embeddings.url)
    process = subprocess.Popen([CONSOLE_COMMAND], env=env, cwd=tmp_path, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for message in [
                {"id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                                             "clientInfo": {"name": "t", "version": "1"}}},
                {"method": "notifications/initialized"},
                {"id": 2, "method": "tools/call", "params": {"name": "memory_save",
                                                             "arguments": {"summary": "made whole"}}}]:
            process.stdin.write(json.dumps({"jsonrpc": "2.0", **message}) + "\n")
            process.stdin.flush()
            if message.get("id") == 1:
                assert json.loads(process.stdout.readline())["id"] == 1
        wait_until(lambda: embeddings.held == 1, what="the save's provider call")
        process.send_signal(signal.SIGINT)
        embeddings.release()
        status, lines = ended(process)
    finally:
        if process.poll() is None:
            process.kill()
        embeddings.stop()
    assert status == 130 and lines[-1] == INTERRUPTED
    assert not [line for line in lines if "Traceback" in line]
    stored = json.loads((tmp_path / "memories.json").read_text())
    assert [record["summary"] for record in stored] == ["made whole"]
