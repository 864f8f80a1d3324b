"""An embeddings API on loopback that holds every request until the test
lets it answer, so the saves of a tool server stay under way meanwhile."""

import threading

from loopback import LoopbackServer


class HeldEmbeddings(LoopbackServer):
    """An embeddings API that holds every request until released; `held`
    counts the requests it holds."""

    def __init__(self):
        self.held = 0
        self._counting = threading.Lock()
        self._released = threading.Event()
        super().__init__()

    def respond(self, path, headers, body):
        with self._counting:
            self.held += 1
        self._released.wait()
        return 200, {"data": [{"index": i, "embedding": [0.5, 0.25, 0.125]} for i, _ in enumerate(body["input"])]}, {}

    def release(self):
        self._released.set()

    def hold(self):
        """Holds the requests again from now on, counting them afresh (for
        the next test sharing this provider, once every request it held
        was answered)."""
        with self._counting:
            self.held = 0
        self._released.clear()

    def stop(self):
        self.release()
        self.close()
