"""Whether the measured run did the work the traces counted. The traced runs
are short (tens of runs); the measured one is long, and a program could do
less in it. Under QEMU with -icount shift=0 the core's cycle counter, read at
the program's two clock readings, counts the instructions between them: the
runs, and the few instructions of the clock calls and the counter's reading
around them. So it must be the runs times the exact instructions per run,
and that constant."""
from dataclasses import dataclass
from typing import Optional

# The instructions around the runs between the two clock readings (the
# wrapper of the clock call, the counters' reading, the loop's set-up):
# 27 for the project's build; far fewer than one run of work takes.
MOST_AROUND_RUNS = 200


@dataclass(frozen=True)
class Check:
    verified: Optional[bool]  # None: it could not be checked
    line: str

    def to_dict(self) -> dict:
        return {"verified": self.verified, "line": self.line}


def check(outcome, count) -> Check:
    """The check of OUTCOME's measured run (a harness.Outcome) against COUNT
    (instructions.CountResult; None when not counted)."""
    reading = outcome.counter
    if reading is None:
        return Check(None, f"not verified: {outcome.counter_error or 'no cycle counter'}")
    if reading.counts != "instructions":
        return Check(None, "not verified: the core's counter counts cycles here, not "
                           "instructions; the count and estimate come from the traced runs")
    if count is None:
        return Check(None, "not verified: the instructions per run were not counted")
    expected = count.per_run * reading.runs
    around = reading.cycles - expected
    if 0 <= around <= MOST_AROUND_RUNS:
        return Check(True, f"verified: {reading.cycles:,} instructions between the clock "
                           f"readings, {reading.runs:,} runs of {count.per_run} and {around} "
                           "around them")
    per_run = reading.cycles / reading.runs if reading.runs else 0
    return Check(False, f"the measured run is not the work the traces counted: "
                        f"{reading.cycles:,} instructions between the clock readings "
                        f"({per_run:,.1f} per run), where {reading.runs:,} runs of "
                        f"{count.per_run} take {expected:,}; the program does other work when "
                        "it is measured than when it is traced")
