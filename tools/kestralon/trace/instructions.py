"""The exact instruction count of one benchmark run, per routine, from
instruction traces under the semihosting host.

The program is traced at run counts with the same number of digits: its
start-up, dialogue and report then execute the same instructions, and the
difference between two traces is the runs alone. A third count confirms
that every run costs the same.

The counts are small so that the traced loop takes milliseconds: the
program then always reports a time too small for rates, and its output,
like its instruction count, is the same on every machine.
"""
import os
import tempfile
from dataclasses import dataclass, field
from fractions import Fraction

from kestralon.trace import faithful
from kestralon.trace import reader
from kestralon.program.target_check import check_target_program
from kestralon.program.modules import MODULE_ONE
from kestralon.report import tables
from kestralon.errors import INVALID, USAGE, UserError

RUN_COUNTS = (100, 200, 300)
SUMMARY_LABEL_WIDTH = 22  # as in the summary of ./kestralon run


@dataclass(frozen=True)
class RoutineRow:
    name: str
    module: str  # 'kest_1', 'kest_2' or 'library'
    instructions_per_run: Fraction
    calls_per_run: Fraction
    share: Fraction  # of the instructions of one run

    def to_dict(self) -> dict:
        return {"name": self.name, "module": self.module,
                "instructions_per_run": _json_number(self.instructions_per_run),
                "calls_per_run": _json_number(self.calls_per_run),
                "share": round(float(self.share), 6)}


@dataclass(frozen=True)
class CallRow:
    caller: str
    callee: str
    calls_per_run: Fraction

    def to_dict(self) -> dict:
        return {"caller": self.caller, "callee": self.callee,
                "calls_per_run": _json_number(self.calls_per_run)}


@dataclass
class CountResult:
    per_run: int  # instructions of one run
    routines: list  # RoutineRow, most instructions first
    calls_from_module_one: dict  # callee -> calls per run from module one
    verdict: faithful.Verdict
    calls: list = field(default_factory=list)  # CallRow for every caller -> callee
    run_counts: tuple = RUN_COUNTS

    def to_dict(self) -> dict:
        return {
            "instructions_per_run": self.per_run,
            "run_counts": list(self.run_counts),
            "routines": [row.to_dict() for row in self.routines],
            "calls": [row.to_dict() for row in self.calls],
            "calls_from_module_one": {callee: _json_number(count) for callee, count
                                      in sorted(self.calls_from_module_one.items())},
            "verdict": self.verdict.to_dict(),
        }

    def summary_lines(self) -> list:
        """Two lines for a run's summary: the exact count and the verdict."""
        return [_summary_row("instructions per run", f"{self.per_run} (exact, from instruction "
                                                     "traces; ./kestralon count for the profile)"),
                _summary_row("faithfulness", self.verdict.line())]

    def profile_lines(self) -> list:
        """The per-routine table, biggest first."""
        header = ("routine", "module", "instructions/run", "calls/run", "share")
        cells = [header] + [(row.name, row.module, faithful.number_text(row.instructions_per_run),
                             faithful.number_text(row.calls_per_run),
                             f"{float(row.share) * 100:.1f}%")
                            for row in self.routines]
        return tables.aligned(cells)


def _summary_row(label: str, value: str) -> str:
    return f"{label + ':':<{SUMMARY_LABEL_WIDTH}}{value}"


def try_measure(elf: str, host, timeout: float) -> tuple:
    """(CountResult, None), or (None, why) when the count fails: the run's
    own result still reaches the user, and the failure makes it invalid.
    Errors of use (no host installed, say) are raised."""
    try:
        return measure(elf, host, timeout), None
    except UserError as error:
        if error.status == USAGE:
            raise
        return None, str(error)


def summary_lines(count, error) -> list:
    """The count's lines in a run's summary."""
    if count is not None:
        return count.summary_lines()
    return [_summary_row("instructions per run", f"not counted: {error}")]


def _json_number(value: Fraction):
    return value.numerator if value.denominator == 1 else float(value)


def measure(elf: str, host, timeout: float) -> CountResult:
    """Trace ELF under HOST at each of RUN_COUNTS, each run limited to TIMEOUT
    seconds, and work out what one run executes."""
    routines = reader.RoutineMap.from_elf(check_target_program(elf, host.target))
    if not routines.starts:
        raise UserError(f"{elf} has no function symbols; build it without stripping")
    profiles, outputs = [], []
    with tempfile.TemporaryDirectory(prefix="kestralon-trace-") as scratch:
        log = os.path.join(scratch, "exec.log")
        for runs in RUN_COUNTS:
            outputs.append(traced_run(elf, host, timeout, runs, log))
            try:
                profiles.append(reader.read(log, routines))
            except (OSError, reader.TraceError) as error:
                raise UserError(f"cannot read the instruction trace ({error}); check that "
                                f"{host.NAME} writes traces with -d exec", status=INVALID) from None
            os.remove(log)
    check_outputs(outputs, RUN_COUNTS)
    return from_profiles(RUN_COUNTS, profiles)


def check_outputs(outputs: list, run_counts: tuple) -> None:
    """The program's outputs at each run count must have one length, or its
    start-up and report would not cancel out."""
    if len({len(out) for out in outputs}) != 1:
        lengths = ", ".join(f"{len(out)} bytes at {runs} runs"
                            for out, runs in zip(outputs, run_counts))
        raise UserError(f"the program's output differs in length with the run count ({lengths}), "
                        "so its start-up and report do not cancel out; run the count again",
                        status=INVALID)


def traced_run(elf: str, host, timeout: float, runs: int, log: str,
               trace_registers: bool = False) -> bytes:
    """The output of ELF run under HOST with RUNS typed as its run count and
    its instructions traced to LOG (with the registers if TRACE_REGISTERS);
    a failure is a UserError."""
    try:
        result = host.run(elf, f"{runs}\n".encode(), timeout, trace=log,
                          trace_registers=trace_registers)
    except FileNotFoundError as error:
        raise UserError(f"{error}; build it first or give the path of a built program") from None
    if result.timed_out:
        raise UserError(f"the traced run of {runs} runs did not finish within {timeout:g} s "
                        "and was stopped; give a longer --timeout", status=INVALID)
    if result.status != 0:
        said = (result.stderr or b"").decode("utf-8", "replace").strip().splitlines()
        detail = f": {said[-1]}" if said else ""
        raise UserError(f"the program failed when traced at {runs} runs (exit status "
                        f"{result.status}{detail}); run it with platform/hosts/run-on-target "
                        "to see why", status=INVALID)
    return result.stdout or b""


def from_profiles(run_counts: tuple, profiles: list) -> CountResult:
    """The per-run figures from the profiles of one program traced at each of
    RUN_COUNTS (ascending, at least two)."""
    first, last = profiles[0], profiles[-1]
    steps = [(later.instructions - earlier.instructions, later_runs - earlier_runs)
             for earlier, later, earlier_runs, later_runs
             in zip(profiles, profiles[1:], run_counts, run_counts[1:])]
    per_step = [Fraction(instructions, runs) for instructions, runs in steps]
    if len(set(per_step)) != 1:
        figures = ", ".join(f"{faithful.number_text(value)} between {a} and {b} runs"
                            for value, a, b in zip(per_step, run_counts, run_counts[1:]))
        raise UserError(f"the runs do not all execute the same instructions ({figures}); "
                        "the program's work per run must not depend on the run count",
                        status=INVALID)
    if per_step[0].denominator != 1 or per_step[0] <= 0:
        raise UserError(f"the traces differ by {steps[0][0]} instructions over {steps[0][1]} runs, "
                        "not a whole number of instructions per run; the program's runs "
                        "do not all execute the same work", status=INVALID)
    per_run = per_step[0].numerator
    runs = run_counts[-1] - run_counts[0]

    def per_run_of(first_counter, last_counter, key) -> Fraction:
        return Fraction(last_counter[key] - first_counter[key], runs)

    calls = {}
    for key in set(first.calls) | set(last.calls):
        count = per_run_of(first.calls, last.calls, key)
        if count:
            calls[key] = count
    calls_into = {}
    for (_, callee), count in calls.items():
        calls_into[callee] = calls_into.get(callee, 0) + count
    from_module_one = {}
    for (caller, callee), count in calls.items():
        if faithful.module_of(caller) == MODULE_ONE and faithful.module_of(callee) != MODULE_ONE:
            from_module_one[callee] = from_module_one.get(callee, 0) + count

    rows = []
    for name in set(first.by_routine) | set(last.by_routine):
        instructions = per_run_of(first.by_routine, last.by_routine, name)
        if instructions:
            rows.append(RoutineRow(name, faithful.module_of(name), instructions,
                                   Fraction(calls_into.get(name, 0)),
                                   instructions / per_run))
    rows.sort(key=lambda row: (-row.instructions_per_run, row.name))
    call_rows = sorted((CallRow(caller, callee, count)
                        for (caller, callee), count in calls.items()),
                       key=lambda row: (row.caller, row.callee))
    return CountResult(per_run, rows, from_module_one,
                       faithful.judge(from_module_one, calls_into), call_rows, tuple(run_counts))
