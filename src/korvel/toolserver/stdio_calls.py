"""The tool calls under way on the standard streams. A server interrupted
there (Ctrl-C) ends once they have, so a save under way is made whole, and
waits for nothing else: not for the thread reading its standard input,
which only the client's end of the stream would release."""

import os
import signal
import sys
import threading

# Seconds an interrupted server waits at most for its tool calls.
PATIENCE = 10.0

_changed = threading.Condition()
_count = 0


class _UnderWay:
    """Held while a tool call runs."""

    def __enter__(self):
        global _count
        with _changed:
            _count += 1

    def __exit__(self, *exc_info):
        global _count
        with _changed:
            _count -= 1
            _changed.notify_all()


under_way = _UnderWay()


class Call:
    """A request under way on the standard streams, as the place its tool
    call writes from: a cancellation that reaches the call before its write
    keeps the write from ever beginning (see write_gate)."""

    def tool_call(self, tool_error):
        return under_way

    def held(self):
        return False


def interrupted(signum, frame):
    """The server's SIGINT handler: once the tool calls under way have ended
    (PATIENCE seconds at most; a second interrupt waits no longer), ends the
    process in one line with a shell's status for SIGINT, as an interrupt
    elsewhere in the command does."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with _changed:
            _changed.wait_for(lambda: not _count, PATIENCE)
    except KeyboardInterrupt:
        pass
    print("korvel-mcp: interrupted", file=sys.stderr)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(130)
