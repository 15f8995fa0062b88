"""A one-line progress display on the error stream while a run goes on,
shown only when that stream is a terminal, so that nothing of it reaches
a log, a transcript or a JSON file."""
import contextlib
import sys
import threading
import time
from typing import Optional

from kestralon.console import PREFIX

TICK_SECONDS = 0.5


class Progress:
    def __init__(self, stream=None):
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = hasattr(self.stream, "isatty") and self.stream.isatty()

    @contextlib.contextmanager
    def running(self, label: str, expected_seconds: Optional[float]):
        """Shows LABEL with the elapsed and expected seconds until the block ends."""
        if not self.enabled:
            yield
            return
        done = threading.Event()
        started = time.monotonic()

        def show():
            while not done.wait(TICK_SECONDS):
                elapsed = time.monotonic() - started
                expected = f" of ~{expected_seconds:.0f} s expected" if expected_seconds else ""
                self.stream.write(f"\r\033[K{PREFIX}{label}: {elapsed:.0f} s{expected}")
                self.stream.flush()

        thread = threading.Thread(target=show, daemon=True)
        thread.start()
        try:
            yield
        finally:
            done.set()
            thread.join()
            self.stream.write("\r\033[K")
            self.stream.flush()
