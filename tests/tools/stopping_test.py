"""A signal that stops the harness, wherever it falls around a process the
harness starts: the process beside a run (processes.beside) and a child of
a process group. Each case is a small harness of its own, whose block fails
at once as one with a debug server that cannot start does, and the signal
is sent at an exact point by a hook. Whatever the point, the harness says
one line, and nothing it started says anything or is left running."""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

from harness import running

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")

HARNESS = r"""
import os, signal, subprocess, sys, time
from kestralon import stopping
from kestralon.plugins import processes

where, signum, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]


def note(what):
    with open(log, "a") as f:
        f.write(f"{what} {os.getpid()}\n")


def events():
    with open(log) as f:
        return [line.split()[0] for line in f]


def naming_log():
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if log.encode() in f.read() and int(pid) != os.getpid():
                    found.append(pid)
        except OSError:
            pass
    return found


os.register_at_fork(after_in_child=lambda: note("forked"))
if where == "side":  # the side told to stop before it has its own handlers
    os.register_at_fork(after_in_child=lambda: os.kill(os.getpid(), signum))
elif where == "harness":  # the harness told to stop as it forks the side
    os.register_at_fork(after_in_parent=lambda: os.kill(os.getpid(), signum))
elif where == "starting":  # the harness told to stop inside Popen, its child forked
    execute = subprocess.Popen._execute_child

    def started(self, *args):
        execute(self, *args)
        os.kill(os.getpid(), signum)

    subprocess.Popen._execute_child = started


def traces():
    if where != "harness":  # there, told to stop at once or not
        note("traced")
    time.sleep(60)


stopping.catch()
try:
    if where == "starting":
        try:
            with processes.ProcessGroups() as groups:
                groups.start([sys.executable, "-c", "import time; time.sleep(60)", log])
                raise RuntimeError()
        finally:
            note(f"left-{len(naming_log())}")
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


class StopTest(unittest.TestCase):
    def test_a_signal_anywhere_around_a_start_leaves_one_line_and_nothing_running(self):
        stopped = {signum: (128 + signum, f"stopped by {signal.Signals(signum).name}")
                   for signum in (signal.SIGTERM, signal.SIGHUP)}
        failed = (2, "the block failed")
        cases = [  # where the signal falls, the signal, (status, line), the events
            ("side", signal.SIGTERM, failed, ["forked"]),
            ("side", signal.SIGHUP, failed, ["forked"]),
            ("harness", signal.SIGTERM, stopped[signal.SIGTERM], ["forked"]),
            ("harness", signal.SIGHUP, stopped[signal.SIGHUP], ["forked"]),
            # Stopped as the block ends, the side's own work under way.
            ("working", signal.SIGTERM, failed, ["forked", "traced"]),
            ("starting", signal.SIGTERM, stopped[signal.SIGTERM], ["left-0"]),
            ("starting", signal.SIGHUP, stopped[signal.SIGHUP], ["left-0"]),
        ]
        for where, signum, (status, line), expected in cases:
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
                self.assertEqual([what for what, _ in events], expected)
                for what, pid in events:
                    if what == "forked":
                        self.assertFalse(running(int(pid)), what)


if __name__ == "__main__":
    unittest.main()
