"""Estimated Cortex-R5 cycles of one run, from instruction traces that carry
the registers, under the timing model at the open parameters' defaults, with
the range over those parameters.

As for the instruction count, the program is traced at several run counts
of the same number of digits, so that its start-up, dialogue and report
cancel out; the runs before the measured ones warm up the branch predictor.
Every choice of the parameters is simulated on every trace, the traces and
choices shared out over the machine's processors.
"""
import multiprocessing
import os
import tempfile
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from dataclasses import dataclass, field, replace
from fractions import Fraction

from kestralon.errors import INVALID, UserError
from kestralon.program.elf import Elf, ElfError
from kestralon.report import tables
from kestralon.trace import disassembly
from kestralon.trace import faithful
from kestralon.trace import instructions
from kestralon.trace import reader
from kestralon.trace import register_trace
from kestralon.trace import timing
from kestralon.trace import timing_parameters as parameters

# Small counts keep the traces short (the register file makes each
# instruction six lines); ten runs warm the predictor before the measured ones.
RUN_COUNTS = (10, 20, 30)
LABEL_WIDTH = 22  # as in the summary of ./kestralon run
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

    def headline_lines(self, mhz=None) -> list:
        lines = [f"cycles per run: {self.cycles_per_run:.1f}",
                 _row("range", f"{self.low:.1f} to {self.high:.1f} over the open timing "
                               "parameters"),
                 _row("instructions per run", f"{self.count.per_run} (exact, as ./kestralon count)"),
                 _row("instructions/cycle", f"{self.instructions_per_cycle:.2f}"),
                 _row("runs/s per MHz", f"{self.runs_per_second_per_mhz:.1f}")]
        if mhz is not None:
            lines.append(_row(f"at {mhz:g} MHz", f"{self.runs_per_second_per_mhz * mhz:,.1f} "
                                                f"runs/s, {self.cycles_per_run / mhz:.4g} "
                                                "microseconds per run"))
        lines.append(_row("assumes", f"{MEMORY}, dual issue "
                                     f"{'on' if self.settings.dual_issue else 'off'}"))
        return lines

    def routine_lines(self) -> list:
        header = ("routine", "module", "cycles/run", "instr/run") + tuple(timing.CAUSES)
        cells = [header] + [(row.name, row.module, f"{row.cycles_per_run:.1f}",
                             faithful.number_text(row.instructions_per_run),
                             *(f"{value:.1f}" for value in row.stalls_per_run))
                            for row in self.routines]
        return tables.aligned(cells) + ["stall cycles per run by cause; the cycles include them"]

    def summary_lines(self) -> list:
        """Two lines for the summary of ./kestralon run or count."""
        return [_row("Cortex-R5 cycles/run", f"{self.cycles_per_run:.1f} (estimated, range "
                                            f"{self.low:.1f} to {self.high:.1f}; "
                                            "./kestralon cycles for the profile)"),
                _row("runs/s per MHz", f"{self.runs_per_second_per_mhz:.1f} ({MEMORY})")]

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


def _row(label: str, value: str) -> str:
    return f"{label + ':':<{LABEL_WIDTH}}{value}"


def try_measure(elf: str, host, timeout: float) -> tuple:
    """(CycleResult, None), or (None, why) when the estimate fails: for the
    summaries of ./kestralon run and count, whose own results still stand."""
    try:
        return measure(elf, host, timeout), None
    except UserError as error:
        return None, str(error)


def summary_lines(result, error) -> list:
    """The estimate's lines in a summary."""
    if result is not None:
        return result.summary_lines()
    return [_row("Cortex-R5 cycles/run", f"not estimated: {error}")]


def fields(result, error) -> dict:
    """The estimate's fields in a result object."""
    return {"cycle_estimate": result.to_dict() if result is not None else None,
            "cycle_estimate_error": error}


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


def _work(task) -> list:
    """In a worker: simulate one trace under some of the settings."""
    trace_index, setting_indexes, with_profile = task
    program = timing.Program(_JOB["instructions"], _JOB["routines"])
    log = _JOB["logs"][trace_index]
    try:
        trace = timing.events(register_trace.records(log), program)
    except (OSError, reader.TraceError) as error:
        return [("error", str(error))]
    out = []
    for index in setting_indexes:
        totals = timing.simulate(trace, _JOB["settings"][index][2], len(program.names))
        by_routine = {}
        for name, row in zip(program.names, totals.by_routine):
            by_routine[name] = [a + b for a, b in zip(by_routine.get(name, [0] * 6), row)]
        out.append((index, totals.cycles, totals.instructions, by_routine))
    if with_profile:
        out.append(("profile", reader.read(log, _JOB["routines"])))
    return out


def measure(elf: str, host, timeout: float, settings: parameters.Settings = None,
            run_counts: tuple = RUN_COUNTS, with_range: bool = True) -> CycleResult:
    """Trace ELF under HOST at each of RUN_COUNTS (each run limited to TIMEOUT
    seconds) and estimate the cycles of one run."""
    settings = settings or parameters.Settings()
    try:
        routines = reader.RoutineMap.from_elf(Elf(elf))
    except ElfError as error:
        raise UserError(f"{error}; give the path of a built target program") from None
    if not routines.starts:
        raise UserError(f"{elf} has no function symbols; build it without stripping")
    program = disassembly.disassemble(elf)
    tried = settings_to_try(settings) if with_range else [("defaults", None, settings)]
    with tempfile.TemporaryDirectory(prefix="kestralon-cycles-") as scratch:
        logs = register_traces(elf, host, timeout, run_counts, scratch)
        _JOB.update(instructions=program, routines=routines, logs=logs, settings=tried)
        results = _simulate_all(len(logs), len(tried))
    profiles, per_trace = results
    count = instructions.from_profiles(run_counts, profiles)
    runs = run_counts[-1] - run_counts[0]
    for profile, results in zip(profiles, per_trace):
        if any(result[1] != profile.instructions for result in results):
            raise UserError("the timing model saw other instructions than the trace holds; "
                            "report this with the program", status=INVALID)
    figures = [(per_trace[-1][index][0] - per_trace[0][index][0]) / runs
               for index in range(len(tried))]
    default_first, default_last = per_trace[0][0], per_trace[-1][0]
    rows = []
    for name in set(default_first[2]) | set(default_last[2]):
        before = default_first[2].get(name, [0] * 6)
        after = default_last[2].get(name, [0] * 6)
        delta = [b - a for a, b in zip(before, after)]
        if delta[0] or delta[1]:
            rows.append(RoutineCycles(name, faithful.module_of(name), delta[0] / runs,
                                      Fraction(delta[1], runs),
                                      tuple(value / runs for value in delta[2:])))
    rows.sort(key=lambda row: (-row.cycles_per_run, row.name))
    by_parameter = [(label, value, figure) for (label, value, _), figure in zip(tried, figures)
                    if value is not None]
    return CycleResult(figures[0], min(figures), max(figures), count, rows, settings,
                       by_parameter, tuple(run_counts))


def register_traces(elf: str, host, timeout: float, run_counts: tuple, scratch: str) -> list:
    """The paths in SCRATCH of ELF's traces with registers under HOST, one
    at each of RUN_COUNTS, traced at once; their outputs must match."""
    logs = [os.path.join(scratch, f"exec-{runs}.log") for runs in run_counts]
    with ThreadPoolExecutor(len(run_counts)) as pool:
        outputs = list(pool.map(
            lambda pair: instructions.traced_run(elf, host, timeout, pair[0], pair[1],
                                                 trace_registers=True),
            zip(run_counts, logs)))
    instructions.check_outputs(outputs, run_counts)
    return logs


def _simulate_all(trace_count: int, setting_count: int) -> tuple:
    """(profiles, per-trace results): for each trace, its instruction profile
    and, for each setting, (cycles, instructions, per-routine rows)."""
    # Each worker reads its trace once; two per trace balance that against
    # the simulations without crowding a machine that runs other work.
    workers = max(1, min(os.cpu_count() or 1, trace_count * CHUNKS_PER_TRACE))
    chunks = max(1, min(setting_count, workers // trace_count))
    tasks = []
    for trace_index in range(trace_count):
        for chunk in range(chunks):
            tasks.append((trace_index, list(range(chunk, setting_count, chunks)), chunk == 0))
    context = multiprocessing.get_context("fork")
    with ProcessPoolExecutor(min(workers, len(tasks)), mp_context=context) as pool:
        answers = list(pool.map(_work, tasks))
    profiles = [None] * trace_count
    per_trace = [[None] * setting_count for _ in range(trace_count)]
    for (trace_index, _, _), answer in zip(tasks, answers):
        for item in answer:
            if item[0] == "error":
                raise UserError(f"cannot read the register trace ({item[1]}); check that the "
                                "host writes the registers with its instruction trace",
                                status=INVALID)
            if item[0] == "profile":
                profiles[trace_index] = item[1]
            else:
                per_trace[trace_index][item[0]] = item[1:]
    return profiles, per_trace
