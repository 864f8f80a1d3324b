"""A timer whose signal handler raises while one call is under way, and only
then: handled before the call began or after it ended, the signal does
nothing, since its exception would escape where nothing expects it."""

import signal


class TimerInterrupt(Exception):
    """A signal handler's own exception."""


def interrupt_after(delay, call, error=TimerInterrupt):
    """Calls `call()` with SIGALRM due `delay` seconds after it starts; the
    handler raises `error(...)` while the call is under way. Returns
    (False, the result) when the call ran to its end, or (True, the
    exception) when the handler's exception, the very object, came out of
    it. Any other exception propagates."""
    armed, raised = False, None

    def handle(signum, frame):
        nonlocal raised
        if armed and raised is None:
            raised = error("raised by a timer's signal handler")
            raise raised

    def run():
        nonlocal armed
        armed = True
        try:
            return call()
        finally:
            armed = False

    previous = signal.signal(signal.SIGALRM, handle)
    try:
        signal.setitimer(signal.ITIMER_REAL, delay)
        try:
            return False, run()
        except BaseException as e:
            if raised is None or e is not raised:
                raise
            return True, e
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.signal(signal.SIGALRM, previous)


def spread(duration, count):
    """`count` delays spread over `duration` and a little beyond it."""
    return [duration * 1.2 * (i + 1) / count for i in range(count)]


def moments(duration, count, cut):
    """The delays of `spread(duration, count)`, given again at half, a
    quarter... of `duration` for as long as `cut()` says none cut the call
    short yet (10 rounds at most): the run that was timed may have been
    slowed by a loaded machine."""
    for halvings in range(10):
        yield from spread(duration / 2 ** halvings, count)
        if cut():
            return
