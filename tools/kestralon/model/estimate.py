"""Estimated Cortex-R5 cycles of one run, from the engine's passes over the
traced runs (engine.traced_at), under the timing model at the open
parameters' defaults, with the range over those parameters.

As for the instruction count, the figure is the difference between run
counts, so that the program's start-up, dialogue and report cancel out; the
runs before the measured ones warm up the branch predictor. A program that
reads no run count is estimated whole, from its reset to its exit. Every choice of
the parameters is simulated in the one pass over each trace."""
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Optional, Union

from kestralon.errors import INVALID, UserError
from kestralon.model import engine
from kestralon.trace import faithful
from kestralon.trace import instructions
from kestralon.model import timing_parameters as parameters
from kestralon.trace.tracing import RUN_COUNTS

MEMORY = "zero-wait tightly coupled memory, warm branch predictor"
# A program that reads no run count is estimated from its reset to its exit.
WHOLE_RUN = ("a run from reset: the branch predictor starts empty, code and data in zero-wait "
             "tightly coupled memory, nothing subtracted (start-up and exit included)")


@dataclass(frozen=True)
class RoutineCycles:
    name: str
    module: str
    cycles_per_run: float
    instructions_per_run: Fraction
    stalls_per_run: tuple  # one figure per engine.CAUSES

    def to_dict(self) -> dict:
        return {"name": self.name, "module": self.module,
                "cycles_per_run": round(self.cycles_per_run, 3),
                "instructions_per_run": float(self.instructions_per_run),
                "stalls_per_run": {cause: round(value, 3) for cause, value
                                   in zip(engine.CAUSES, self.stalls_per_run)}}


@dataclass
class CycleResult:
    cycles_per_run: float  # at the defaults
    low: float
    high: float
    count: instructions.InstructionCount
    routines: list  # RoutineCycles, most cycles first
    settings: parameters.Settings
    by_parameter: list = field(default_factory=list)  # (name, value, cycles per run)
    run_counts: tuple = RUN_COUNTS
    parameters_file: Union[dict, str] = "defaults"  # parameters_file.record_of() of the file used
    # Every setting the range is taken over: (label, value, Settings, cycles per run).
    tried: list = field(default_factory=list)

    @property
    def instructions_per_run(self) -> int:
        return self.count.per_run

    @property
    def verdict(self) -> faithful.FaithfulnessVerdict:
        return self.count.verdict

    @property
    def instructions_per_cycle(self) -> float:
        return self.count.per_run / self.cycles_per_run

    @property
    def runs_per_second_per_mhz(self) -> float:
        return 1e6 / self.cycles_per_run

    def to_dict(self) -> dict:
        return {
            "cycles_per_run": round(self.cycles_per_run, 3),
            "range": {"low": round(self.low, 3), "high": round(self.high, 3)},
            "instructions_per_run": self.count.per_run,
            "instructions_per_cycle": round(self.instructions_per_cycle, 4),
            "runs_per_second_per_mhz": round(self.runs_per_second_per_mhz, 3),
            "assumes": WHOLE_RUN if self.count.whole else MEMORY,
            "run_counts": list(self.run_counts),
            "settings": self.settings.to_dict(),
            "parameters_file": self.parameters_file,
            "parameters": [{"name": p.name, "default": p.default, "values": list(p.values),
                            "why": p.why,
                            "cycles_per_run": {str(value): round(cycles, 3) for name, value, cycles
                                               in self.by_parameter if name == p.name}}
                           for p in parameters.PARAMETERS],
            # Each setting the range is taken over, so that a figure made of
            # two estimates can take its range setting by setting.
            "range_settings": [{"label": label, "value": value, "settings": settings.to_dict(),
                                "cycles_per_run": round(cycles, 3)}
                               for label, value, settings, cycles in self.tried],
            "routines": [row.to_dict() for row in self.routines],
            "verdict": self.verdict.to_dict(),
            "whole_program": self.count.whole,
        }


def settings_to_try(base: parameters.Settings, left: Optional[dict] = None) -> list:
    """(label, value, Settings): the defaults, each open parameter alone at
    each of its other values, and the two corners where every parameter
    whose direction is plain (bubbles, IT cost, pairing, PC writes) is at its
    cheapest or dearest value together. LEFT (name -> values, of a
    parameters file) narrows each parameter it names to those values."""
    cheap = parameters.corner(base, parameters.CHEAPEST, left)
    dear = parameters.corner(base, parameters.DEAREST, left)
    return ([("defaults", None, base)] + parameters.variations(base, left)
            + [("cheapest corner", None, cheap), ("dearest corner", None, dear)])


def check_runs(runs: list, count: instructions.InstructionCount) -> None:
    """The engine must have modelled every instruction the trace holds."""
    for total, run in zip(count.trace_instructions, runs):
        if run.trace_lines != run.records or any(s.instructions != total for s in run.settings):
            raise UserError("the timing model saw other instructions than the trace holds; "
                            "report this with the program", status=INVALID)


def estimate(runs: list, count: instructions.InstructionCount, tried: list,
             run_counts: tuple = RUN_COUNTS, module_of=faithful.module_of) -> CycleResult:
    """The cycles of one run of a program from the engine's RUNS
    (engine.Run) at RUN_COUNTS, each simulated under every setting of TRIED
    (settings_to_try(), the base first), whose exact COUNT is known; a
    whole program's from its first run alone. MODULE_OF names a routine's
    module. A failure is a UserError."""
    check_runs(runs, count)
    if count.whole:  # the whole of one trace
        steps, figures = 1, [setting.cycles for setting in runs[0].settings]
        default_first, default_last = {}, runs[0].settings[0].by_routine
    else:
        steps = run_counts[-1] - run_counts[0]
        figures = per_run_cycles(runs, run_counts)
        default_first = runs[0].settings[0].by_routine
        default_last = runs[-1].settings[0].by_routine
    rows = []
    for name in set(default_first) | set(default_last):
        before = default_first.get(name, engine.empty_row())
        after = default_last.get(name, engine.empty_row())
        delta = [b - a for a, b in zip(before, after)]
        cycles, executed = delta[engine.CYCLES], delta[engine.INSTRUCTIONS]
        if cycles or executed:
            rows.append(RoutineCycles(name, module_of(name), cycles / steps,
                                      Fraction(executed, steps),
                                      tuple(value / steps for value in delta[engine.STALLS:])))
    rows.sort(key=lambda row: (-row.cycles_per_run, row.name))
    by_parameter = [(label, value, figure) for (label, value, _), figure in zip(tried, figures)
                    if value is not None]
    return CycleResult(figures[0], min(figures), max(figures), count, rows, tried[0][2],
                       by_parameter, tuple(run_counts),
                       tried=[(label, value, settings, figure)
                              for (label, value, settings), figure in zip(tried, figures)])


def per_run_cycles(runs: list, run_counts: tuple) -> list:
    """The cycles of one run under each setting the engine ran: the
    difference between the first and last run counts, per run."""
    steps = run_counts[-1] - run_counts[0]
    return [(last.cycles - first.cycles) / steps
            for first, last in zip(runs[0].settings, runs[-1].settings)]
