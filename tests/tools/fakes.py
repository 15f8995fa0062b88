"""Stand-ins for a semihosting host, for tests of what the harness makes of
a host's answers. They take the calls of the host contract
(kestralon.plugins.hosts.Host) and return its Result."""
import os
import time

from kestralon.plugins import hosts, targets
from kestralon.program import rates

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "..", "target", "transcripts", "after_runs.txt")
TOO_SMALL = ("Measured time too small to obtain meaningful results\n"
             "Please increase number of runs\n\n")

# What the real hosts return, so the stand-in cannot drift from them.
HostResult = hosts.Result


class FakeHost(hosts.BaseHost):
    """A host (hosts.Host) that gives a prepared result and records what it
    was fed."""
    NAME = "fake"
    HostMissing = hosts.HostMissing
    Result = HostResult
    CAN_TRACE = False
    target = targets.load("cortex-r5")

    def __init__(self, result: HostResult):
        self.result = result
        self.fed = None

    def run(self, elf, stdin, timeout, trace=None, capture=True, echo=False,
            trace_registers=False):
        self.fed = (stdin, timeout)
        return self.result

    def version(self):
        return "fake 1.0"


class ScriptedHost(hosts.BaseHost):
    """Answers each run with a transcript after a short pause, measuring a
    second for every RUNS_PER_SECOND runs; the answers numbered in TOO_SMALL
    (0 is the first) measure a time too small whatever the count."""
    RUNS_PER_SECOND = 100_000
    NAME = "scripted"
    HostMissing = hosts.HostMissing
    Result = HostResult
    CAN_TRACE = False
    target = targets.load("cortex-r5")

    def __init__(self, too_small=(), wrong_int_glob=False, crash=False):
        self.too_small, self.wrong_int_glob, self.crash = set(too_small), wrong_int_glob, crash
        self.counts = []

    def version(self):
        return "scripted 1.0"

    def run(self, elf, stdin, timeout, trace=None, capture=True, echo=False,
            trace_registers=False):
        runs = int(stdin)
        answer = len(self.counts)
        self.counts.append(runs)
        time.sleep(0.05)  # the calibration fits the count to this
        if self.crash:
            return HostResult(70, b"", b"kestralon: target fault: data abort at 0x8123\n", False)
        seconds = runs // self.RUNS_PER_SECOND
        if answer in self.too_small or seconds < 2:
            timing = TOO_SMALL
        else:
            microseconds, per_second = rates.printed_rates(runs, seconds)
            timing = (f"Microseconds for one run through Kestralon: {microseconds} \n"
                      f"Kestralons per Second:                      {per_second} \n\n")
        with open(TEMPLATE) as f:
            text = f.read()
        text = (text.replace("{count}", str(runs)).replace("{arr_2_8_7}", str(runs + 10))
                .replace("{address}", "1200").replace("{timing}", timing))
        if self.wrong_int_glob:
            text = text.replace("Int_Glob:            5", "Int_Glob:            6")
        return HostResult(0, text.encode("latin-1"), b"", False)
