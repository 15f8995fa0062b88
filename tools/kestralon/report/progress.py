"""A one-line progress display on the error stream while a run goes on,
shown only when that stream is a terminal, so that nothing of it reaches
a log, a transcript or a JSON file. A long series of steps (counted) is
shown there as one bar, and elsewhere as a line per step, so that a log
shows what a long command is doing."""
import contextlib
import sys
import threading
import time
from typing import Optional

from kestralon.console import PREFIX

TICK_SECONDS = 0.5
BAR_WIDTH = 20


def seconds_left(started: Optional[float], done: int, total: int,
                 now: Optional[float] = None) -> Optional[float]:
    """The seconds the TOTAL - DONE steps left should take, at the pace of
    the DONE steps since STARTED (time.monotonic()); None before one is done."""
    if started is None or done <= 0:
        return None
    now = time.monotonic() if now is None else now
    return (now - started) / done * (total - done)


def counted_text(label: str, number: int, total: int, left: Optional[float]) -> str:
    """'LABEL (NUMBER of TOTAL, about 40 s left)'."""
    after = f", about {left:.0f} s left" if left is not None else ""
    return f"{label} ({number} of {total}{after})"


class Progress:
    def __init__(self, stream=None):
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = hasattr(self.stream, "isatty") and self.stream.isatty()

    @contextlib.contextmanager
    def counted(self, label: str, number: int, total: int, started: Optional[float]):
        """Step NUMBER of TOTAL, LABEL, of a series begun at STARTED
        (time.monotonic()), with the time the rest should take: a line as it
        begins where the error stream is no terminal, else a bar until the
        block ends."""
        left = seconds_left(started, number - 1, total)
        if not self.enabled:
            self.stream.write(PREFIX + counted_text(label, number, total, left) + "\n")
            self.stream.flush()
            yield
            return
        filled = BAR_WIDTH * (number - 1) // total
        bar = "[" + "#" * filled + "." * (BAR_WIDTH - filled) + "]"
        with self.running(f"{bar} {counted_text(label, number, total, left)}", None):
            yield

    @contextlib.contextmanager
    def stage(self, label: str):
        """LABEL, a step of no known length: a line where the error stream is
        no terminal, else the running display."""
        if not self.enabled:
            self.stream.write(PREFIX + label + "\n")
            self.stream.flush()
            yield
            return
        with self.running(label, None):
            yield

    @contextlib.contextmanager
    def running(self, label: str, expected_seconds: Optional[float]):
        """Shows LABEL with the elapsed and expected seconds until the block ends."""
        if not self.enabled:
            yield
            return
        done = threading.Event()
        started = time.monotonic()

        def draw():
            elapsed = time.monotonic() - started
            expected = f" of ~{expected_seconds:.0f} s expected" if expected_seconds else ""
            self.stream.write(f"\r\033[K{PREFIX}{label}: {elapsed:.0f} s{expected}")
            self.stream.flush()

        def show():
            while not done.wait(TICK_SECONDS):
                draw()

        draw()  # at once: a step may end before the first tick
        thread = threading.Thread(target=show, daemon=True)
        thread.start()
        try:
            yield
        finally:
            done.set()
            thread.join()
            self.stream.write("\r\033[K")
            self.stream.flush()
