"""A hook never keeps the agent waiting: past KORVEL_HOOKS_TIMEOUT seconds
(a memory file another process holds locked, a standard input that never
ends) it gives up in one line with status 0, and a later stop saves the
session. Ctrl-C at any moment ends it in one line with status 130, and the
memory file stays whole."""

import fcntl
import json
import signal
import subprocess
import sys

import pytest

from file_locks import flock_waiters
from hook_process import HookRunner
from http_server import wait_until
from raising_timer import spread

GAVE_UP_STOP = "korvel hook: gave up after 0.5 s (KORVEL_HOOKS_TIMEOUT); the session's memory is saved at a later stop\n"
GAVE_UP_RECALL = "korvel hook: gave up after 0.5 s (KORVEL_HOOKS_TIMEOUT); nothing recalled\n"
INTERRUPTED = "korvel hook: interrupted\n"
# The command as the agent tools start it, with Ctrl-C `delay` seconds after
# its console script has loaded (earlier, the interpreter's own start is cut).
INTERRUPTED_AT = """
import os, signal, sys
from korvel.mcp_cli import main
signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
signal.setitimer(signal.ITIMER_REAL, float(sys.argv[1]))
sys.argv = ["korvel-mcp", "hook", "stop"]
main()
"""


class Session:
    """A hook runner on one memory file, with a transcript to save."""

    def __init__(self, root):
        self.hook = HookRunner(root)
        self.memory_file = root / "m.json"
        self.hook.env["MEMORY_FILE"] = str(self.memory_file)
        self.transcript = root / "t.jsonl"
        self.answer("Totals match.")

    def answer(self, reply):
        self.transcript.write_text(
            json.dumps({"type": "user", "message": {"content": "Fix the invoice totals"}}) + "\n"
            + json.dumps({"type": "assistant", "message": {"content": reply}}) + "\n")

    def payload(self):
        return {"session_id": "s", "transcript_path": str(self.transcript), "cwd": "/home/dev/billing"}

    def stop(self, **env):
        return self.hook.run("stop", self.payload(), env=env)

    def start(self, command, **env):
        return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.hook.env | env, text=True)

    def summaries(self):
        return [record["summary"] for record in json.loads(self.memory_file.read_text())]

    def hold_lock(self):
        """The memory file's lock, held by another open file until closed."""
        lock = open(f"{self.memory_file}.lock", "a+")
        fcntl.flock(lock, fcntl.LOCK_EX)
        return lock


@pytest.fixture
def session(tmp_path):
    return Session(tmp_path)


def said(done):
    return done.returncode, done.stdout, done.stderr.decode()


def test_a_locked_memory_file_is_given_up_on_in_time_and_a_later_stop_saves(session):
    with session.hold_lock():
        assert said(session.stop(KORVEL_HOOKS_TIMEOUT="0.5")) == (0, b"", GAVE_UP_STOP)
        assert not session.memory_file.exists()
    assert said(session.stop()) == (0, b"", "")
    assert session.summaries() == ["Claude Code session in billing: Fix the invoice totals | Outcome: Totals match."]

    saved = session.memory_file.read_bytes()
    session.answer("Totals match again.")
    with session.hold_lock():
        assert said(session.stop(KORVEL_HOOKS_TIMEOUT=" 0.5 ")) == (0, b"", GAVE_UP_STOP)
    assert session.memory_file.read_bytes() == saved
    assert said(session.stop()) == (0, b"", "")
    assert session.summaries()[0].endswith("Outcome: Totals match again.")


@pytest.mark.parametrize("event, line", [("stop", GAVE_UP_STOP), ("user-prompt-submit", GAVE_UP_RECALL)])
def test_a_standard_input_that_never_ends_is_given_up_on(session, event, line):
    process = session.start(session.hook.command(event), KORVEL_HOOKS_TIMEOUT="0.5")
    try:
        process.stdin.write('{"session_id": "s"')
        process.stdin.flush()
        assert process.wait(timeout=120) == 0  # its standard input still open
        assert (process.stdout.read(), process.stderr.read()) == ("", line)
    finally:
        process.kill()
        process.stdin.close()


@pytest.mark.parametrize("value", ["soon", "0"])
def test_a_time_limit_that_is_no_positive_number_is_the_default(session, value):
    assert said(session.stop(KORVEL_HOOKS_TIMEOUT=value)) == (0, b"", "")
    assert len(session.summaries()) == 1


def test_ctrl_c_while_the_memory_file_is_locked_is_one_line_and_a_later_stop_saves(session):
    with session.hold_lock():
        process = session.start(session.hook.command("stop"))
        process.stdin.write(json.dumps(session.payload()))
        process.stdin.close()
        wait_until(lambda: flock_waiters(f"{session.memory_file}.lock"))
        process.send_signal(signal.SIGINT)
        assert (process.wait(timeout=120), process.stdout.read(), process.stderr.read()) == (130, "", INTERRUPTED)
    assert not session.memory_file.exists()
    assert said(session.stop()) == (0, b"", "")
    assert len(session.summaries()) == 1


def test_ctrl_c_at_any_moment_of_a_stop_is_one_line_and_leaves_the_file_whole(session):
    assert said(session.stop()) == (0, b"", "")
    for delay in spread(0.5, 8):
        session.answer(f"Totals match after {delay:.3f} s.")
        process = session.start([sys.executable, "-c", INTERRUPTED_AT, str(delay)])
        out, err = process.communicate(json.dumps(session.payload()), timeout=120)
        assert (process.returncode, out, err) in ((130, "", INTERRUPTED), (0, "", "")), delay
        assert len(session.summaries()) == 1
    assert said(session.stop()) == (0, b"", "")
    assert session.summaries()[0].endswith(f"Outcome: Totals match after {delay:.3f} s.")
