"""A signal that stops the harness, wherever it falls around the process
beside a run (processes.beside): each case is a small harness of its own,
whose block fails at once as a debug server that cannot start does, with a
signal sent at an exact point of the fork by a fork hook. Whatever the
point, the harness says one line, the side says nothing and has ended."""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")

HARNESS = r"""
import os, signal, sys, time
from kestralon import stopping
from kestralon.plugins import processes

where, signum, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]


def note(what):
    with open(log, "a") as f:
        f.write(f"{what} {os.getpid()}\n")


def events():
    with open(log) as f:
        return [line.split()[0] for line in f]


os.register_at_fork(after_in_child=lambda: note("forked"))
if where == "side":  # the side told to stop before it has its own handlers
    os.register_at_fork(after_in_child=lambda: os.kill(os.getpid(), signum))
elif where == "harness":  # the harness told to stop as it forks
    os.register_at_fork(after_in_parent=lambda: os.kill(os.getpid(), signum))


def traces():
    note("traced")
    time.sleep(60)


stopping.catch()
try:
    with processes.beside(traces):
        while where == "working" and "traced" not in events():
            time.sleep(0.01)
        raise RuntimeError()
except RuntimeError:
    print("the block failed", file=sys.stderr)
    sys.exit(2)
except stopping.Stopped as stop:
    print(f"stopped by {stop.name}", file=sys.stderr)
    sys.exit(128 + stop.signum)
"""


def running(pid: int) -> bool:
    """Whether PID is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class SideStopTest(unittest.TestCase):
    def test_a_signal_anywhere_around_the_fork_leaves_one_line_and_nothing_running(self):
        cases = [  # where the signal falls, the signal, the status, the line, traced
            ("side", signal.SIGTERM, 2, "the block failed", False),
            ("side", signal.SIGHUP, 2, "the block failed", False),
            ("harness", signal.SIGTERM, 128 + signal.SIGTERM, "stopped by SIGTERM", None),
            ("harness", signal.SIGHUP, 128 + signal.SIGHUP, "stopped by SIGHUP", None),
            # Stopped as the block ends, the side's own work under way.
            ("working", signal.SIGTERM, 2, "the block failed", True),
        ]
        for where, signum, status, line, traced in cases:
            with self.subTest(where=where, signal=signal.Signals(signum).name), \
                    tempfile.TemporaryDirectory() as scratch:
                log = os.path.join(scratch, "events")
                open(log, "w").close()
                proc = subprocess.run([sys.executable, "-c", HARNESS, where, str(signum), log],
                                      env=dict(os.environ, PYTHONPATH=TOOLS),
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual((proc.returncode, proc.stderr), (status, line + "\n"))
                self.assertEqual(proc.stdout, "")
                with open(log) as f:
                    events = [event.split() for event in f]
                forked = [pid for what, pid in events if what == "forked"]
                self.assertEqual(len(forked), 1, events)
                self.assertFalse(running(int(forked[0])))
                if traced is not None:
                    self.assertEqual("traced" in [what for what, _ in events], traced, events)


if __name__ == "__main__":
    unittest.main()
