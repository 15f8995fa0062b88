"""The timing cases traced under a host: programs/timing_cases.S built with
one sequence in its run loop, a program per case. A case's cycles per run
less the baseline's (the loop alone) are the sequence's own, traced through
the same path as the benchmark. Each case is traced once per setting."""
import os

from harness import prepare_tools
from kestralon.measuring import measurement
from kestralon.program import program as programs
from kestralon.model import timing_parameters
from kestralon.trace import tracing

TIMEOUT = 60.0
DUAL_OFF = timing_parameters.Settings(dual_issue=False)


class TimingCases:
    def __init__(self, folder: str, host):
        self.folder, self.host = folder, host
        self._measured = {}

    def figures(self, elf: str, settings=DUAL_OFF, run_counts=tracing.RUN_COUNTS,
                with_range=False):
        prepare_tools(self.host.NAME)
        traced = measurement.measure(programs.read(elf, self.host.target), self.host, TIMEOUT,
                                     settings, with_range, run_counts)
        if traced.cycles is None:
            raise AssertionError(traced.cycles_error)
        return traced

    def measure(self, case: str, settings=DUAL_OFF, run_counts=tracing.RUN_COUNTS):
        """The estimate of CASE (its name in timing_cases.S) at SETTINGS."""
        key = (case, settings, run_counts)
        if key not in self._measured:
            self._measured[key] = self.figures(os.path.join(self.folder, f"timing_{case}.elf"),
                                               settings, run_counts).cycles
        return self._measured[key]

    def sequence_cycles(self, case: str, settings=DUAL_OFF) -> float:
        return (self.measure(case, settings).cycles_per_run
                - self.measure("baseline", settings).cycles_per_run)
