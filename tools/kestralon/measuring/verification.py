"""Whether the measured run did the work the traces counted. The traced runs
are short (tens of runs); the measured one is long, and a program could do
less in it. The instructions between the program's two clock readings must
be the runs times the exact instructions per run, and the few instructions
of the clock calls around them.

Under QEMU the host counts them itself (program/host_count.py), and that is
the verification: nothing the program prints about its own work is
believed. A program that reports the core's counter too (under -icount it
counts instructions) must agree with the host: a report that contradicts
it is forged or wrong, and the result is invalid. On a board the counter's
report is only compared with the core's counter, which the debugger reads
itself at the second clock reading where the server can (else the check says
"counter as reported by the program, not verified"), and a run that prints
more than one is invalid.

The program's clock is held to the host's: where the host timed the span
between the two clock readings itself (harness.Outcome.host_seconds), a
measured time that differs from it by more than the clock's whole second
and the host's margin makes the run invalid (program/rates.py)."""
from dataclasses import dataclass
from typing import Optional

from kestralon.program import counter

# The instructions around the runs between the two clock readings (the
# wrapper of the clock call, the counters' reading, the loop's set-up):
# 27 for the project's build; far fewer than one run of work takes.
MOST_AROUND_RUNS = 200


@dataclass(frozen=True)
class RunCheck:
    """A measured run checked against the traced count and the host's clock."""
    verified: Optional[bool]  # None: it could not be checked
    line: str

    def to_dict(self) -> dict:
        return {"verified": self.verified, "line": self.line}


def check(outcome, count) -> RunCheck:
    """The check of OUTCOME's measured run (a harness.Outcome) against COUNT
    (instructions.InstructionCount; None when not counted), and of its clock
    against the host's."""
    work = _work_check(outcome, count)
    if outcome.clock_error is None:
        return work
    if work.verified is False:
        return RunCheck(False, f"{work.line}; and {outcome.clock_error}")
    return RunCheck(False, outcome.clock_error)


def _work_check(outcome, count) -> RunCheck:
    if outcome.counter_lines > 1:
        return RunCheck(False, f"the measured run cannot be verified: {outcome.counter_error}")
    if outcome.host_counted:
        return _host_check(outcome, count)
    if outcome.counter_contradiction:
        return RunCheck(False, outcome.counter_contradiction)
    reading = outcome.counter
    if reading is None:
        return RunCheck(None, f"not verified: {outcome.counter_error or 'no cycle counter'}")
    if outcome.counter_source == "debugger":
        by = "; the debugger read the core's counter at the second clock reading"
    else:
        by = f"; {counter.NOT_VERIFIED}" + (f" ({outcome.counter_unverified})"
                                             if outcome.counter_unverified else "")
    if reading.counts != "instructions":
        return RunCheck(None, "not verified: the core's counter counts cycles here, not "
                              "instructions; the count and estimate come from the traced runs"
                              + by)
    if outcome.counter_source != "debugger" and outcome.counter_unverified:
        return RunCheck(None, f"{counter.NOT_VERIFIED} ({outcome.counter_unverified})")
    if count is None:
        return RunCheck(None, "not verified: the instructions per run were not counted")
    expected = count.per_run * reading.runs
    around = reading.cycles - expected
    if 0 <= around <= MOST_AROUND_RUNS:
        return RunCheck(True, f"verified: {reading.cycles:,} instructions between the clock "
                              f"readings, {reading.runs:,} runs of {count.per_run} and {around} "
                              "around them")
    return _not_the_work(reading.cycles, reading.runs, count.per_run)


def _not_the_work(counted: int, runs: int, per_run: int, by: str = "",
                  also: str = "") -> RunCheck:
    per = counted / runs if runs else 0
    return RunCheck(False, f"the measured run is not the work the traces counted: {counted:,} "
                           f"instructions between the clock readings{by} ({per:,.1f} per run), "
                           f"where {runs:,} runs of {per_run} take {per_run * runs:,}; the "
                           f"program does other work when it is measured than when it is "
                           f"traced{also}")


def _host_check(outcome, count) -> RunCheck:
    """The measured run against the instructions QEMU counted in it."""
    counted = outcome.host_instructions
    if counted is None:
        return RunCheck(False, f"the measured run cannot be verified: "
                               f"{outcome.host_count_error or 'QEMU did not count it'}")
    if count is None:
        return RunCheck(None, "not verified: the instructions per run were not counted")
    runs = outcome.runs or 0
    if runs <= 0:
        return RunCheck(None, "not verified: no runs between the clock readings")
    around = counted - count.per_run * runs
    contradiction = _report_contradicts(outcome, counted)
    if not 0 <= around <= MOST_AROUND_RUNS:
        return _not_the_work(counted, runs, count.per_run, " as QEMU counted them",
                             f"; and {contradiction}" if contradiction else "")
    if contradiction:
        return RunCheck(False, contradiction)
    reported = ("the program's counter agrees" if outcome.counter is not None
                else "the program reports no counter")
    return RunCheck(True, f"verified: {counted:,} instructions between the clock readings, "
                          f"{runs:,} runs of {count.per_run} and {around} around them (counted by "
                          f"QEMU; {reported})")


def _report_contradicts(outcome, counted: int) -> Optional[str]:
    """Why the program's own counter report contradicts the COUNTED
    instructions, if it does. It counts from after the first clock call
    returns to before the second is made, so a little less than the host."""
    reading = outcome.counter
    if reading is None:
        if outcome.counter_error and "overflowed" in outcome.counter_error \
                and counted < counter.MOST_CYCLES:
            return (f"the program's cycle counter report contradicts QEMU's count: it says the "
                    f"counter overflowed, QEMU counted {counted:,} instructions between the "
                    "clock readings; the report is not the core's")
        return None
    if reading.counts != "instructions":
        return None
    if 0 <= counted - reading.cycles <= MOST_AROUND_RUNS:
        return None
    return (f"the program's cycle counter report contradicts QEMU's count: it says "
            f"{reading.cycles:,} instructions between the clock readings, QEMU counted "
            f"{counted:,}; the report is not the core's")
