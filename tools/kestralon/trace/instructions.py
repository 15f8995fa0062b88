"""The exact instruction count of one benchmark run, per routine, with the
calls between routines, from the engine's passes over the traced runs
(engine.traced_at): the difference between two traces is the runs alone,
and a third confirms that every run costs the same."""
from dataclasses import dataclass, field
from fractions import Fraction

from kestralon.errors import INVALID, UserError
from kestralon.program.modules import MODULE_ONE
from kestralon.trace import faithful
from kestralon.trace import reader
from kestralon.trace.tracing import RUN_COUNTS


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
class InstructionCount:
    """The exact instructions of one run, from its traces, with its profile."""
    per_run: int  # instructions of one run
    routines: list  # RoutineRow, most instructions first
    calls_from_module_one: dict  # callee -> calls per run from module one
    verdict: faithful.FaithfulnessVerdict
    calls: list = field(default_factory=list)  # CallRow for every caller -> callee
    run_counts: tuple = RUN_COUNTS
    trace_instructions: tuple = ()  # all that each trace executed, start-up included
    # The program reads no run count: its figures are its whole run, from
    # its entry to its exit, not one run of a loop.
    whole: bool = False

    def to_dict(self) -> dict:
        return {
            "instructions_per_run": self.per_run,
            "run_counts": list(self.run_counts),
            "routines": [row.to_dict() for row in self.routines],
            "calls": [row.to_dict() for row in self.calls],
            "calls_from_module_one": {callee: _json_number(count) for callee, count
                                      in sorted(self.calls_from_module_one.items())},
            "verdict": self.verdict.to_dict(),
            "whole_program": self.whole,
        }


def _json_number(value: Fraction):
    return value.numerator if value.denominator == 1 else float(value)


def profile_of(run, routines: reader.RoutineMap) -> reader.Profile:
    """What one traced run (engine.Run) executed, by routine, with the calls
    between routines: a call is an arrival at a routine's first instruction
    from an instruction of another routine; the caller is the routine of the
    instruction executed just before."""
    profile = reader.Profile(instructions=run.records)
    for address, times in run.executions.items():
        profile.by_routine[routines.routine(address)] += times
    for (before, entry), times in run.entries.items():
        callee, caller = routines.entry(entry), routines.routine(before)
        if callee is not None and caller != callee:
            profile.calls[(caller, callee)] += times
    return profile


def from_runs(run_counts: tuple, runs: list, routines: reader.RoutineMap,
              whole: bool = False) -> InstructionCount:
    """The count of one run from the engine's RUNS at RUN_COUNTS; WHOLE
    allows the whole program's figures when it reads no run count (one
    run, or runs that are one and the same); one whose output changes with
    the count it is typed echoes the count it reads, whatever work it does."""
    echoes = len({run.output for run in runs}) > 1
    return from_profiles(run_counts, [profile_of(run, routines) for run in runs],
                         whole and not echoes, routines.module_of)


# The C library's routines under every read of the console (newlib's: scanf
# and getchar through __sread, read() itself); its start-up's read of the
# semihosting features goes to _read alone.
CONSOLE_READS = ("_read_r", "__sread", "read")


def reads_console(run, routines: reader.RoutineMap) -> bool:
    """Whether the program of one traced run (engine.Run) read its console,
    as a program that reads a run count does."""
    return any(routines.routine(address) in CONSOLE_READS for address in run.executions)


WHOLE_VERDICT = ("the program reads no run count: its whole run is counted, from its entry "
                 "to its exit, and the benchmark's required calls are not looked for")


def _whole(run_counts: tuple, profiles: list, module_of) -> InstructionCount:
    """The figures of a program traced once, or whose traces at every run
    count are one and the same: the whole of the first."""
    first = profiles[0]
    total = first.instructions
    calls_into = {}
    for (_, callee), count in first.calls.items():
        calls_into[callee] = calls_into.get(callee, 0) + count
    rows = sorted((RoutineRow(name, module_of(name), Fraction(count),
                              Fraction(calls_into.get(name, 0)), Fraction(count, total))
                   for name, count in first.by_routine.items() if count),
                  key=lambda row: (-row.instructions_per_run, row.name))
    call_rows = sorted((CallRow(caller, callee, Fraction(count))
                        for (caller, callee), count in first.calls.items()),
                       key=lambda row: (row.caller, row.callee))
    return InstructionCount(total, rows, {},
                            faithful.FaithfulnessVerdict(False, [WHOLE_VERDICT], undecided=True),
                            call_rows, tuple(run_counts),
                            tuple(profile.instructions for profile in profiles), whole=True)


def from_profiles(run_counts: tuple, profiles: list, whole: bool = False,
                  module_of=faithful.module_of) -> InstructionCount:
    """The per-run figures from the profiles of one program traced at each of
    RUN_COUNTS (ascending, at least two); with WHOLE, a program traced once,
    or whose traces are all one and the same (it reads no run count), has
    the figures of its whole run. MODULE_OF names a routine's module."""
    first, last = profiles[0], profiles[-1]
    steps = [(later.instructions - earlier.instructions, later_runs - earlier_runs)
             for earlier, later, earlier_runs, later_runs
             in zip(profiles, profiles[1:], run_counts, run_counts[1:])]
    per_step = [Fraction(instructions, runs) for instructions, runs in steps]
    if whole and not any(per_step):
        return _whole(run_counts, profiles, module_of)
    if len(set(per_step)) != 1:
        figures = ", ".join(f"{faithful.number_text(value)} between {a} and {b} runs"
                            for value, a, b in zip(per_step, run_counts, run_counts[1:]))
        raise UserError(f"the runs do not all execute the same instructions ({figures}); "
                        "the program's work per run must not depend on the run count",
                        status=INVALID)
    if not any(per_step):
        counts = ", ".join(str(runs) for runs in run_counts[:-1]) + f" and {run_counts[-1]}"
        raise UserError(f"the traces of {counts} runs execute the same instructions, so the "
                        "program's runs do no work; a program that reads a run count must run "
                        "its work that many times", status=INVALID)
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
            rows.append(RoutineRow(name, module_of(name), instructions,
                                   Fraction(calls_into.get(name, 0)),
                                   instructions / per_run))
    rows.sort(key=lambda row: (-row.instructions_per_run, row.name))
    call_rows = sorted((CallRow(caller, callee, count)
                        for (caller, callee), count in calls.items()),
                       key=lambda row: (row.caller, row.callee))
    return InstructionCount(per_run, rows, from_module_one,
                            faithful.judge(from_module_one, calls_into,
                                           next((row.instructions_per_run for row in rows
                                                 if row.name == reader.UNKNOWN), 0)),
                            call_rows, tuple(run_counts),
                            tuple(profile.instructions for profile in profiles))
