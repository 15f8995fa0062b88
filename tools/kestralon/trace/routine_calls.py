"""Estimated Cortex-R5 cycles per call of one routine of any program that
runs to its end under the host: the program is traced once with its
registers, each call of the routine is counted from its entry to its
return (callees included), and the whole trace is simulated, so that the
calls before a call have warmed the branch predictor for it. Figures only:
the console text is report/function_report.py's."""
import difflib
import os
import statistics
from dataclasses import dataclass, field
from itertools import accumulate

from kestralon.errors import INVALID, USAGE, UserError
from kestralon.plugins import processes
from kestralon.trace import annotation as annotations
from kestralon.trace import disassembly
from kestralon.trace import estimate
from kestralon.trace import reader
from kestralon.trace import source_lines
from kestralon.trace import timing
from kestralon.trace import timing_parameters as parameters
from kestralon.trace import tracing


@dataclass(frozen=True)
class CalleeRow:
    """One routine's share of a call, callees' own rows apart."""
    name: str
    cycles_per_call: float
    instructions_per_call: float
    stalls_per_call: tuple  # one figure per timing.CAUSES

    def to_dict(self) -> dict:
        return {"name": self.name, "cycles_per_call": round(self.cycles_per_call, 3),
                "instructions_per_call": round(self.instructions_per_call, 6),
                "stalls_per_call": {cause: round(value, 3) for cause, value
                                    in zip(timing.CAUSES, self.stalls_per_call)}}


@dataclass
class RoutineCycles:
    name: str
    entry: int
    cycles: list  # per outermost call, in order
    instructions: list  # per outermost call, in order
    nested_calls: int  # calls made inside another call of the routine (recursion)
    callees: list  # CalleeRow, most cycles first
    settings: parameters.Settings
    low: float = 0.0  # mean cycles per call, lowest and highest over the open parameters
    high: float = 0.0
    by_parameter: list = field(default_factory=list)  # (name, value, mean cycles per call)
    annotation: annotations.Annotation = None

    @property
    def calls(self) -> int:
        return len(self.cycles)

    @property
    def cycles_per_call(self) -> float:
        return sum(self.cycles) / len(self.cycles)

    @property
    def instructions_per_call(self) -> float:
        return sum(self.instructions) / len(self.instructions)

    @property
    def calls_differ(self) -> bool:
        return len(set(self.cycles)) > 1 or len(set(self.instructions)) > 1

    def distribution(self, values: list) -> dict:
        return {"min": min(values), "median": statistics.median(values), "max": max(values)}

    def to_dict(self) -> dict:
        return {
            "name": self.name, "entry": f"{self.entry:#x}", "calls": self.calls,
            "nested_calls": self.nested_calls,
            "cycles_per_call": round(self.cycles_per_call, 3),
            "instructions_per_call": round(self.instructions_per_call, 6),
            "range": {"low": round(self.low, 3), "high": round(self.high, 3)},
            "cycles": self.distribution(self.cycles),
            "instructions": self.distribution(self.instructions),
            "settings": self.settings.to_dict(),
            "by_parameter": [{"name": name, "value": value, "cycles_per_call": round(cycles, 3)}
                             for name, value, cycles in self.by_parameter],
            "callees": [row.to_dict() for row in self.callees],
        }


def entry_of(elf, name: str) -> int:
    """The address of function NAME in ELF (a program.elf.Elf)."""
    functions = elf.functions()
    for symbol in functions:
        if name in (symbol.plain_name, symbol.name):
            return symbol.address
    near = difflib.get_close_matches(name, sorted({s.plain_name for s in functions}), 3)
    hint = f" (did you mean {', '.join(near)}?)" if near else ""
    raise UserError(f"the program has no function {name}{hint}; give the name of one of its "
                    "functions", USAGE)


# Set before the worker processes start, so that they inherit it.
_JOB = {}


def _mean_cycles(setting_index: int) -> float:
    settings = _JOB["settings"][setting_index][2]
    totals = timing.simulate(_JOB["trace"], settings, _JOB["routine_count"], detail=True)
    sums = [0, *accumulate(totals.detail.cycles)]
    return sum(sums[end] - sums[start] for start, end in _JOB["calls"]) / len(_JOB["calls"])


def measure(built, host, timeout: float, name: str, settings: parameters.Settings,
            typed: bytes = b"", annotate: bool = False) -> RoutineCycles:
    """Trace BUILT (a program.Program) once under HOST (TYPED on its
    standard input) and estimate the cycles of each call of routine NAME
    under SETTINGS, with the range of the mean over the open parameters
    (estimate.settings_to_try)."""
    elf = built.path
    entry = entry_of(built.elf, name)
    routines = reader.RoutineMap.from_elf(built.elf)
    program = timing.Program(disassembly.disassemble(elf), routines)
    calls = []
    with processes.scratch_folder("kestralon-calls-") as scratch:
        log = os.path.join(scratch, "exec.log")
        tracing.run_traced(elf, host, timeout, typed, log)
        trace = timing.read_events(log, program, entry, calls)
    outermost = _outermost(calls)
    if not outermost:
        raise UserError(f"{name} was never called and returned in the traced run; give a "
                        "routine the program calls", status=INVALID)
    totals = timing.simulate(trace, settings, len(program.names), detail=True)
    detail = totals.detail
    sums = [0, *accumulate(detail.cycles)]
    tally = annotations.Tally()
    for start, end in outermost:
        tally.add(trace, detail, start, end)
    result = RoutineCycles(name, entry, [sums[end] - sums[start] for start, end in outermost],
                           [end - start for start, end in outermost],
                           len(calls) - len(outermost), _callees(tally, len(outermost), program),
                           settings)
    result.low = result.high = result.cycles_per_call
    tried = estimate.settings_to_try(settings)
    _JOB.update(trace=trace, calls=outermost, routine_count=len(program.names), settings=tried)
    others = range(1, len(tried))  # the first is SETTINGS, simulated above
    with estimate.worker_pool(max(1, min(len(others), (os.cpu_count() or 2) // 2))) as pool:
        means = list(pool.map(_mean_cycles, others))
    _JOB.clear()
    figures = [result.cycles_per_call, *means]
    result.low, result.high = min(figures), max(figures)
    result.by_parameter = [(tried[index][0], tried[index][1], mean)
                           for index, mean in zip(others, means) if tried[index][1] is not None]
    if annotate:
        result.annotation = annotations.build(tally, len(outermost), program, "call",
                                              source_lines.read(elf))
    return result


def _outermost(calls: list) -> list:
    """The calls not inside another call, in order."""
    out = []
    for start, end in sorted(calls):
        if out and start < out[-1][1]:
            continue
        out.append((start, end))
    return out


def _callees(tally: annotations.Tally, count: int, program) -> list:
    """Per routine, its cycles, instructions and stalls within the COUNT
    calls TALLY sums, per call."""
    sums = {}  # routine index -> [cycles, instructions, the causes' stalls]
    for executions, cycles, *rest in tally.by_address.values():
        stalls, routine = rest[:len(timing.CAUSES)], rest[-1]
        row = sums.setdefault(routine, [0, 0] + [0] * len(timing.CAUSES))
        row[0] += cycles
        row[1] += executions
        for cause, stalled in enumerate(stalls):
            row[2 + cause] += stalled
    rows = [CalleeRow(program.names[routine], row[0] / count, row[1] / count,
                      tuple(value / count for value in row[2:]))
            for routine, row in sums.items()]
    rows.sort(key=lambda row: (-row.cycles_per_call, row.name))
    return rows
