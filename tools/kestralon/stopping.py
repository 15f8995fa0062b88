"""Signals that end a command: each becomes an exception in the main thread,
so every host's process group is killed and every temporary file removed on
the way out, as after an error."""
import signal

SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class Stopped(BaseException):
    """The command was told to stop by SIGNUM."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum

    @property
    def name(self) -> str:
        return signal.Signals(self.signum).name


def _stop(signum, _frame):
    raise Stopped(signum)


def catch() -> None:
    """From now on SIGNALS raise Stopped in the main thread."""
    for signum in SIGNALS:
        signal.signal(signum, _stop)
