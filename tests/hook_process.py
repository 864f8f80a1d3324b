"""Runs an agent hook the way the agent tools do: a new process with the
payload on standard input, HOME, TMPDIR and GROK_HOME in temporary folders."""

import json
import os
import subprocess
import sys
from pathlib import Path

# No hook process loads these: the MCP framework, its validation library, the
# HTTP client, numpy, FAISS, and the parts of the tool server's HTTP server.
NEVER_LOADED = {"mcp", "pydantic", "httpx", "numpy", "faiss", "korvel.toolserver.write_gate",
                "korvel.toolserver.fair_shares", "korvel.toolserver.listening", "uvicorn"}
KORVEL_MCP = Path(sys.executable).with_name("korvel-mcp")
# Drives the hook entry directly (also for event names the command line refuses).
DIRECT = "import sys, korvel.sessionhooks as h; sys.exit(h.run_hook(sys.argv[1]))"


def has_hook_command():
    if not KORVEL_MCP.exists():
        return False
    try:
        import korvel.toolserver as toolserver
    except ImportError:
        return False
    return hasattr(toolserver, "main")


class HookRunner:
    def __init__(self, root):
        self.home = root / "home"
        self.tmp = root / "tmp"
        self.grok_home = root / "grok"
        for folder in (self.home, self.tmp):
            folder.mkdir(parents=True, exist_ok=True)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("KORVEL_", "GROK_")) and k not in ("MEMORY_FILE", "ENABLE_EMBEDDINGS")}
        # A loaded machine under the sanitizers may take longer than a
        # hook's default time limit; the tests of that limit set their own.
        self.env.update(HOME=str(self.home), TMPDIR=str(self.tmp), GROK_HOME=str(self.grok_home),
                        ENABLE_EMBEDDINGS="false", KORVEL_HOOKS_TIMEOUT="300")

    @staticmethod
    def command(event, direct=False, python_options=()):
        if direct or not has_hook_command():
            return [sys.executable, *python_options, "-c", DIRECT, event]
        if python_options:
            return [sys.executable, *python_options, str(KORVEL_MCP), "hook", event]
        return [str(KORVEL_MCP), "hook", event]

    def run(self, event, payload=None, stdin=None, direct=False, env=None, cwd=None, python_options=()):
        if stdin is None:
            stdin = b"" if payload is None else json.dumps(payload).encode()
        return subprocess.run(self.command(event, direct, python_options), input=stdin, capture_output=True,
                              env=self.env | (env or {}), cwd=cwd, timeout=60)

    def temporary_entries(self):
        return sorted(p.name for p in self.tmp.iterdir())


def loaded_modules(done):
    """Modules a run under `-X importtime` loaded ("import time: self | cumulative | name")."""
    return {line.rsplit("|", 1)[1].strip() for line in done.stderr.decode().splitlines()
            if line.startswith("import time:") and "|" in line}
