"""Estimated Cortex-R5 cycles per call of one routine of any program that
runs to its end under the host: the program is traced once with its
registers, each call of the routine is counted from its entry to its
return (callees included), and the whole trace is simulated, so that the
calls before a call have warmed the branch predictor for it; or the
windows between its calls, from one call's return to the next call's
entry. Figures only: the console text is report/function_report.py's and
report/cycles_report.py's."""
import difflib
import itertools
from dataclasses import dataclass, field

from kestralon.errors import INVALID, USAGE, UserError
from kestralon.safe_text import printable
from kestralon.model import annotation as annotations
from kestralon.trace import disassembly
from kestralon.model import engine
from kestralon.model import engine_table
from kestralon.model import estimate
from kestralon.trace import reader
from kestralon.trace import source_lines
from kestralon.model import timing_parameters as parameters


@dataclass(frozen=True)
class CalleeRow:
    """One routine's share of a call, callees' own rows apart."""
    name: str
    cycles_per_call: float
    instructions_per_call: float
    stalls_per_call: tuple  # one figure per engine.CAUSES

    def to_dict(self) -> dict:
        return {"name": self.name, "cycles_per_call": round(self.cycles_per_call, 3),
                "instructions_per_call": round(self.instructions_per_call, 6),
                "stalls_per_call": {cause: round(value, 3) for cause, value
                                    in zip(engine.CAUSES, self.stalls_per_call)}}


def _median(histogram: list) -> float:
    """The median of the values a sorted HISTOGRAM ((value, times), ...) holds."""
    total = sum(times for _, times in histogram)
    middle = [(total - 1) // 2, total // 2]
    found, seen = [], 0
    for value, times in histogram:
        while middle and middle[0] < seen + times:
            found.append(value)
            middle.pop(0)
        seen += times
    return found[0] if found[0] == found[1] else (found[0] + found[1]) / 2


@dataclass
class RoutineCycles:
    name: str
    entry: int
    cycles: list  # (cycles, outermost calls that took them), by cycles
    instructions: list  # (instructions, outermost calls), likewise
    nested_calls: int  # calls made inside another call of the routine (recursion)
    callees: list  # CalleeRow, most cycles first
    settings: parameters.Settings
    low: float = 0.0  # mean cycles per call, lowest and highest over the open parameters
    high: float = 0.0
    by_parameter: list = field(default_factory=list)  # (name, value, mean cycles per call)
    annotation: annotations.Annotation = None
    region: tuple = None  # (from, to) addresses when it is a region's passes, not calls

    @property
    def per(self) -> str:
        """What one measured stretch is: 'call' or 'pass'."""
        return "call" if self.region is None else "pass"

    @property
    def calls(self) -> int:
        return sum(times for _, times in self.cycles)

    @property
    def cycles_per_call(self) -> float:
        return sum(value * times for value, times in self.cycles) / self.calls

    @property
    def instructions_per_call(self) -> float:
        return sum(value * times for value, times in self.instructions) / self.calls

    @property
    def calls_differ(self) -> bool:
        return len(self.cycles) > 1 or len(self.instructions) > 1

    def distribution(self, histogram: list) -> dict:
        return {"min": histogram[0][0], "median": _median(histogram), "max": histogram[-1][0]}

    def to_dict(self) -> dict:
        where = ({"entry": f"{self.entry:#x}"} if self.region is None else
                 {"from": f"{self.region[0]:#x}", "to": f"{self.region[1]:#x}"})
        return {
            "name": self.name, **where, "per": self.per, "calls": self.calls,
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


def address_of(elf, where: str) -> int:
    """The address WHERE names in ELF: a function's name, or an address
    (0x8a40, or decimal); the Thumb bit of an address is dropped."""
    try:
        address = int(where, 0)
    except ValueError:
        return entry_of(elf, where)
    if not 0 <= address <= 0xFFFFFFFF:
        raise UserError(f"{printable(where)[:40]} is no address of the core (0 to 0xffffffff); "
                        "give a function's name or an address in the program", USAGE)
    return address & ~1


def measure(built, host, timeout: float, name: str, settings: parameters.Settings,
            executable: str, typed: bytes = b"", annotate: bool = False,
            region: tuple = None, left: dict = None) -> RoutineCycles:
    """Trace BUILT (a program.Program) once under HOST (TYPED on its
    standard input), its trace read by the engine at EXECUTABLE as it is
    written, and estimate the cycles of each call of routine NAME under
    SETTINGS, with the range of the mean over the open parameters
    (estimate.settings_to_try), all in the one pass. With REGION (from, to
    as address_of() reads them), the passes from an arrival at FROM to the
    next arrival at TO instead, NAME naming them. LEFT narrows the range to
    the values a parameters file leaves open."""
    elf = built.path
    static = engine_table.TracedProgram(disassembly.disassemble(elf),
                                        reader.RoutineMap.from_elf(built.elf))
    tried = estimate.settings_to_try(settings, left)
    if region is None:
        entry, addresses = entry_of(built.elf, name), None
    else:
        entry, addresses = None, tuple(address_of(built.elf, where) for where in region)
    job = engine.Job(executable, static, [s for _, _, s in tried], entry=entry,
                     region=addresses, detail=True)
    run = engine.traced(job, elf, host, timeout, typed)
    passes = run.passes
    if passes is None or not passes.count:
        raise UserError(_never_called(name, typed) if region is None else
                        _never_passed(region, typed), status=INVALID)
    tally = annotations.Tally(run.tally)
    result = RoutineCycles(name, entry if entry is not None else addresses[0], passes.cycles,
                           passes.instructions, passes.nested,
                           _callees(tally, passes.count, static), settings, region=addresses)
    figures = [total / passes.count for total in passes.sums]
    result.low, result.high = min(figures), max(figures)
    result.by_parameter = [(label, value, mean) for (label, value, _), mean
                           in zip(tried[1:], figures[1:]) if value is not None]
    if annotate:
        result.annotation = annotations.build(tally, passes.count, static, result.per,
                                              source_lines.read(elf))
    return result


@dataclass
class Windows:
    """The windows between the calls of one routine: each from the return
    of one (outermost) call to the entry of the next, as a benchmark that
    reads a counter before and after its code times it."""
    name: str
    entry: int
    instructions: list  # per window, in order
    cycles: list  # per window, in order: cycles under each setting tried
    tried: list  # estimate.settings_to_try(): (label, value, Settings)
    calls: int  # the outermost calls that returned
    dropped: int = 0  # calls past the engine's limit, whose windows are not given

    @property
    def count(self) -> int:
        return len(self.instructions)

    @property
    def cycles_per_window(self) -> float:
        return sum(window[0] for window in self.cycles) / self.count

    @property
    def instructions_per_window(self) -> float:
        return sum(self.instructions) / self.count

    def means(self) -> list:
        """The mean cycles per window under each setting tried."""
        return [sum(window[s] for window in self.cycles) / self.count
                for s in range(len(self.tried))]

    @property
    def settings(self) -> parameters.Settings:
        return self.tried[0][2]

    def to_dict(self) -> dict:
        if not self.tried:  # counted only
            return {"name": self.name, "entry": f"{self.entry:#x}", "per": "window",
                    "calls": self.calls, "windows": self.count, "calls_not_given": self.dropped,
                    "instructions_per_window": round(self.instructions_per_window, 6),
                    "each": [{"instructions": instructions} for instructions in self.instructions]}
        means = self.means()
        return {
            "name": self.name, "entry": f"{self.entry:#x}", "per": "window",
            "calls": self.calls, "windows": self.count, "calls_not_given": self.dropped,
            "cycles_per_window": round(self.cycles_per_window, 3),
            "instructions_per_window": round(self.instructions_per_window, 6),
            "range": {"low": round(min(means), 3), "high": round(max(means), 3)},
            "each": [{"instructions": instructions, "cycles": window[0],
                      "range": {"low": min(window), "high": max(window)}}
                     for instructions, window in zip(self.instructions, self.cycles)],
            "settings": self.settings.to_dict(),
            "range_settings": [{"label": label, "value": value, "settings": s.to_dict(),
                                "cycles_per_window": round(mean, 3)}
                               for (label, value, s), mean in zip(self.tried, means)],
        }


def windows_between(built, host, timeout: float, name: str, settings: parameters.Settings,
                    executable: str, typed: bytes = b"", count_only: bool = False,
                    left: dict = None) -> Windows:
    """Trace BUILT once under HOST (TYPED on its input) and take every
    window between two calls of routine NAME, from the return of one
    outermost call to the entry of the next, under SETTINGS and every other
    setting of the range in the one pass (none with COUNT_ONLY: the
    instructions alone); LEFT narrows the range to the values a parameters
    file leaves open."""
    elf = built.path
    routines = reader.RoutineMap.from_elf(built.elf)
    static = (engine_table.TracedProgram.counting_only(routines) if count_only
              else engine_table.TracedProgram(disassembly.disassemble(elf), routines))
    tried = [] if count_only else estimate.settings_to_try(settings, left)
    entry = entry_of(built.elf, name)
    run = engine.traced(engine.Job(executable, static, [s for _, _, s in tried], entry=entry),
                        elf, host, timeout, typed)
    bounds = run.passes.bounds
    if len(bounds) < 2:
        cause = _never_called(name, typed) if not bounds else (
            f"{name} was called and returned once in the traced run; a window between calls "
            "needs two calls of it")
        raise UserError(cause, status=INVALID)
    pairs = list(itertools.pairwise(bounds))
    return Windows(name, entry, [later[0] - earlier[1] for earlier, later in pairs],
                   [[start - end for start, end in zip(later[2], earlier[3])]
                    for earlier, later in pairs] if tried else [[] for _ in pairs],
                   tried, run.passes.count, run.passes.bounds_dropped)


def instructions_per_pass(built, host, timeout: float, executable: str, region: tuple,
                          typed: bytes = b"") -> engine.Passes:
    """The instructions of each pass through REGION (from, to) of BUILT,
    traced once under HOST: count's choice of a region."""
    static = engine_table.TracedProgram.counting_only(reader.RoutineMap.from_elf(built.elf))
    addresses = tuple(address_of(built.elf, where) for where in region)
    run = engine.traced(engine.Job(executable, static, [], region=addresses), built.path, host,
                        timeout, typed)
    if run.passes is None or not run.passes.count:
        raise UserError(_never_passed(region, typed), status=INVALID)
    return run.passes


def _never_passed(region: tuple, typed: bytes) -> str:
    cause = ("; the program was given no input: give it its input with --input"
             if not typed else "")
    return (f"execution never went from {region[0]} to {region[1]} in the traced run{cause}; "
            "give a region the program runs through, as --from and --to")


def _never_called(name: str, typed: bytes) -> str:
    """Why no call of NAME returned; a program typed nothing runs what it
    does without input, which may be nothing at all."""
    if not typed:
        return (f"{name} was never called and returned in the traced run; the program was "
                "given no input (a program given with --elf is typed nothing, so one that "
                "reads a run count runs 0 times): give it its input with --input, e.g. "
                "--input 10")
    return (f"{name} was never called and returned in the traced run; give a routine the "
            "program calls")


def _callees(tally: annotations.Tally, count: int, program) -> list:
    """Per routine, its cycles, instructions and stalls within the COUNT
    calls TALLY sums, per call."""
    sums = {}  # routine index -> [cycles, instructions, the causes' stalls]
    for executions, cycles, *rest in tally.by_address.values():
        stalls, routine = rest[:len(engine.CAUSES)], rest[-1]
        row = sums.setdefault(routine, [0, 0] + [0] * len(engine.CAUSES))
        row[0] += cycles
        row[1] += executions
        for cause, stalled in enumerate(stalls):
            row[2 + cause] += stalled
    rows = [CalleeRow(program.routines.names[routine], row[0] / count, row[1] / count,
                      tuple(value / count for value in row[2:]))
            for routine, row in sums.items()]
    rows.sort(key=lambda row: (-row.cycles_per_call, row.name))
    return rows
