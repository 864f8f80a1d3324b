"""A text stream that passes every line on with a prefix, so that all a
short-lived process writes to standard error (its own diagnostics, log
records, warnings) reads as that process's lines."""


class PrefixedLines:
    """Wraps `stream`: complete lines go on at once, prefixed unless they
    carry the prefix already; `finish` passes on what is left."""

    def __init__(self, stream, prefix):
        self._stream = stream
        self._prefix = prefix
        self._pending = ""

    def write(self, text):
        text = str(text)
        *lines, self._pending = (self._pending + text).split("\n")
        for line in lines:
            self._emit(line)
        return len(text)

    def flush(self):
        self._stream.flush()

    def finish(self):
        if self._pending:
            self._emit(self._pending)
            self._pending = ""
        self._stream.flush()

    def _emit(self, line):
        self._stream.write(line + "\n" if line.startswith(self._prefix) else f"{self._prefix}{line}\n")

    def __getattr__(self, name):
        # What only the stream can answer: its descriptor, encoding, isatty().
        return getattr(self._stream, name)
