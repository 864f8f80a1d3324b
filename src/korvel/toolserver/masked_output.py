"""The HTTP server's standard output and error behind the credential mask:
every line the process writes there, however a library formatted or cut it
(a log record, a traceback, a warning), passes the mask as it is written,
just before it leaves."""

import contextlib
import logging
import sys
import threading


class MaskedLines:
    """A text stream that writes `stream` whole lines at a time, each
    through `mask`; a line not yet ended waits for its end, or for a flush."""

    def __init__(self, stream, mask):
        self._stream = stream
        self._mask = mask
        self._open = ""
        self._lock = threading.Lock()

    def write(self, text):
        with self._lock:
            lines, newline, self._open = (self._open + text).rpartition("\n")
            if newline:
                self._stream.write(self._mask(lines + newline))
        return len(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        with self._lock:
            if self._open:
                self._stream.write(self._mask(self._open))
                self._open = ""
        self._stream.flush()

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _stream_handlers():
    """The log handlers that hold a stream of their own (the last-resort
    handler reads sys.stderr at each line)."""
    loggers = [logging.getLogger()] + [logger for logger in logging.Logger.manager.loggerDict.values()
                                       if isinstance(logger, logging.Logger)]
    handlers = {handler for logger in loggers for handler in logger.handlers}
    return [handler for handler in handlers
            if isinstance(handler, logging.StreamHandler) and handler is not logging.lastResort]


def _repoint(streams):
    """Each stream handler writing to a key of `streams` (by identity) writes to its value."""
    for handler in _stream_handlers():
        replacement = streams.get(id(handler.stream))
        if replacement is not None:
            handler.setStream(replacement)


@contextlib.contextmanager
def masked_standard_streams(mask):
    """sys.stdout and sys.stderr written through `mask` meanwhile, so are the
    log handlers that write to them, those made meanwhile included; all of
    them write to the streams themselves again afterwards."""
    originals = (sys.stdout, sys.stderr)
    masked = tuple(MaskedLines(stream, mask) for stream in originals)
    _repoint({id(original): stream for original, stream in zip(originals, masked)})
    sys.stdout, sys.stderr = masked
    try:
        yield
    finally:
        for stream in masked:
            stream.flush()
        sys.stdout, sys.stderr = originals
        _repoint({id(stream): original for original, stream in zip(originals, masked)})
