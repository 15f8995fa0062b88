"""Estimated Cortex-R5 cycles of one run, from the traces of
tracing.traced() (which carry the registers), under the timing model at the
open parameters' defaults, with the range over those parameters.

As for the instruction count, the figure is the difference between run
counts, so that the program's start-up, dialogue and report cancel out; the
runs before the measured ones warm up the branch predictor. Every choice of
the parameters is simulated on every trace, the traces and choices shared
out over the machine's processors."""
import multiprocessing
import os
import signal
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field, replace
from fractions import Fraction
from typing import Optional

from kestralon.errors import INVALID, UserError
from kestralon.trace import faithful
from kestralon.trace import instructions
from kestralon.trace import reader
from kestralon.trace import timing
from kestralon.trace import timing_parameters as parameters
from kestralon.trace.tracing import RUN_COUNTS

CHUNKS_PER_TRACE = 2
MEMORY = "zero-wait tightly coupled memory, warm branch predictor"


@dataclass(frozen=True)
class RoutineCycles:
    name: str
    module: str
    cycles_per_run: float
    instructions_per_run: Fraction
    stalls_per_run: tuple  # one figure per timing.CAUSES

    def to_dict(self) -> dict:
        return {"name": self.name, "module": self.module,
                "cycles_per_run": round(self.cycles_per_run, 3),
                "instructions_per_run": float(self.instructions_per_run),
                "stalls_per_run": {cause: round(value, 3) for cause, value
                                   in zip(timing.CAUSES, self.stalls_per_run)}}


@dataclass
class CycleResult:
    cycles_per_run: float  # at the defaults
    low: float
    high: float
    count: instructions.CountResult
    routines: list  # RoutineCycles, most cycles first
    settings: parameters.Settings
    by_parameter: list = field(default_factory=list)  # (name, value, cycles per run)
    run_counts: tuple = RUN_COUNTS
    parameters_file: object = "defaults"  # parameters_file.record_of() of the file used

    @property
    def instructions_per_run(self) -> int:
        return self.count.per_run

    @property
    def verdict(self) -> faithful.Verdict:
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
            "assumes": MEMORY,
            "run_counts": list(self.run_counts),
            "settings": self.settings.to_dict(),
            "parameters_file": self.parameters_file,
            "parameters": [{"name": p.name, "default": p.default, "values": list(p.values),
                            "why": p.why,
                            "cycles_per_run": {str(value): round(cycles, 3) for name, value, cycles
                                               in self.by_parameter if name == p.name}}
                           for p in parameters.PARAMETERS],
            "routines": [row.to_dict() for row in self.routines],
            "verdict": self.verdict.to_dict(),
        }


def settings_to_try(base: parameters.Settings) -> list:
    """(label, value, Settings): the defaults, each open parameter alone at
    each of its other values, and the two corners where every parameter
    whose direction is plain (bubbles, IT cost, pairing, PC writes) is at its
    cheapest or dearest value together."""
    cheap = replace(base, **parameters.CHEAPEST)
    dear = replace(base, **parameters.DEAREST)
    return ([("defaults", None, base)] + parameters.variations(base)
            + [("cheapest corner", None, cheap), ("dearest corner", None, dear)])


# Set before the worker processes start, so that they inherit it.
_JOB = {}


@dataclass(frozen=True)
class _Simulated:
    """One trace under one setting: its totals, and by routine."""
    setting: int  # index into the settings tried
    cycles: int
    instructions: int
    by_routine: dict  # routine name -> timing.Totals row


@dataclass(frozen=True)
class _Unreadable:
    message: str  # read_events' error, which a worker sends back as text


def _quiet_worker() -> None:
    # An interrupt is the parent's to handle: a worker just ends.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def worker_pool(workers: int) -> ProcessPoolExecutor:
    """WORKERS processes forked from this one, so that they inherit the job
    their caller set just before, and silent on an interrupt."""
    return ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("fork"),
                               initializer=_quiet_worker)


def _work(task) -> list:
    """In a worker: simulate one trace under some of the settings."""
    trace_index, setting_indexes = task
    program = timing.Program(_JOB["instructions"], _JOB["routines"])
    log = _JOB["logs"][trace_index]
    try:
        trace = timing.read_events(log, program)
    except UserError as error:
        return [_Unreadable(str(error))]
    out = []
    for index in setting_indexes:
        totals = timing.simulate(trace, _JOB["settings"][index][2], len(program.names))
        by_routine = {}
        for name, row in zip(program.names, totals.by_routine):
            by_routine[name] = [a + b for a, b in zip(by_routine.get(name, timing.empty_row()),
                                                      row)]
        out.append(_Simulated(index, totals.cycles, totals.instructions, by_routine))
    return out


def estimate(traces, listing: dict, routines: reader.RoutineMap,
             count: instructions.CountResult, settings: Optional[parameters.Settings] = None,
             with_range: bool = True) -> CycleResult:
    """The cycles of one run of a program from its TRACES (tracing.Traces,
    with registers), whose instructions are LISTING (disassembly.disassemble
    of it), whose routines are ROUTINES and whose exact COUNT is known. A
    failure is a UserError."""
    settings = settings or parameters.Settings()
    tried = settings_to_try(settings) if with_range else [("defaults", None, settings)]
    per_trace, figures = _simulated(traces, listing, routines, count, tried)
    runs = traces.run_counts[-1] - traces.run_counts[0]
    default_first, default_last = per_trace[0][0].by_routine, per_trace[-1][0].by_routine
    rows = []
    for name in set(default_first) | set(default_last):
        before = default_first.get(name, timing.empty_row())
        after = default_last.get(name, timing.empty_row())
        delta = [b - a for a, b in zip(before, after)]
        cycles, executed = delta[timing.CYCLES], delta[timing.INSTRUCTIONS]
        if cycles or executed:
            rows.append(RoutineCycles(name, faithful.module_of(name), cycles / runs,
                                      Fraction(executed, runs),
                                      tuple(value / runs for value in delta[timing.STALLS:])))
    rows.sort(key=lambda row: (-row.cycles_per_run, row.name))
    by_parameter = [(label, value, figure) for (label, value, _), figure in zip(tried, figures)
                    if value is not None]
    return CycleResult(figures[0], min(figures), max(figures), count, rows, settings,
                       by_parameter, traces.run_counts)


def cycles_under(traces, listing: dict, routines: reader.RoutineMap,
                 count: instructions.CountResult, choices: list) -> list:
    """The cycles of one run under each of CHOICES (Settings), from the same
    TRACES as estimate(): one figure per choice, in their order."""
    return _simulated(traces, listing, routines, count,
                      [("choice", None, choice) for choice in choices])[1]


def _simulated(traces, listing: dict, routines: reader.RoutineMap,
               count: instructions.CountResult, tried: list) -> tuple:
    """(each trace's _Simulated under each of TRIED, the cycles of one run
    under each)."""
    _JOB.update(instructions=listing, routines=routines, logs=traces.logs, settings=tried)
    per_trace = _simulate_all(len(traces.logs), len(tried))
    for total, results in zip(count.trace_instructions, per_trace):
        if any(result.instructions != total for result in results):
            raise UserError("the timing model saw other instructions than the trace holds; "
                            "report this with the program", status=INVALID)
    runs = traces.run_counts[-1] - traces.run_counts[0]
    return per_trace, [(per_trace[-1][index].cycles - per_trace[0][index].cycles) / runs
                       for index in range(len(tried))]


def _simulate_all(trace_count: int, setting_count: int) -> list:
    """For each trace, for each setting, its _Simulated."""
    # Each worker reads its trace once; two per trace balance that against
    # the simulations without crowding a machine that runs other work.
    workers = max(1, min(os.cpu_count() or 1, trace_count * CHUNKS_PER_TRACE))
    chunks = max(1, min(setting_count, workers // trace_count))
    tasks = [(trace_index, list(range(chunk, setting_count, chunks)))
             for trace_index in range(trace_count) for chunk in range(chunks)]
    with worker_pool(min(workers, len(tasks))) as pool:
        answers = list(pool.map(_work, tasks))
    per_trace = [[None] * setting_count for _ in range(trace_count)]
    for (trace_index, _), answer in zip(tasks, answers):
        for item in answer:
            if isinstance(item, _Unreadable):
                raise UserError(item.message, status=INVALID)
            per_trace[trace_index][item.setting] = item
    return per_trace
