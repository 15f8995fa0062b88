"""More measured runs of the same count after the first (run --repeat N),
each validated like it, and their spread: one run's rate is one sample of
a host machine's speed, which other load moves."""
import statistics
from dataclasses import dataclass
from typing import Optional

from kestralon.measuring import calibrate, harness


@dataclass(frozen=True)
class Samples:
    outcomes: tuple  # harness.Outcome of every measured run, the reported one first
    asked: int  # how many were asked for: more than taken when one failed

    @property
    def failure(self) -> Optional[str]:
        """Why a repeated run failed, for the first that did."""
        for number, outcome in enumerate(self.outcomes, 1):
            if not outcome.ok:
                return f"measured run {number} of {self.asked}: {outcome.line()}"
        return None

    def spread(self, name: str) -> Optional[dict]:
        """Median, min and max of the outcomes' NAME (runs_per_second,
        microseconds_per_run, measured_seconds) over the runs that have it."""
        values = [getattr(o, name) for o in self.outcomes if getattr(o, name) is not None]
        if not values:
            return None
        return {"median": statistics.median(values), "min": min(values), "max": max(values)}

    def to_dict(self) -> dict:
        return {"count": len(self.outcomes), "asked": self.asked, "runs": self.outcomes[0].runs,
                "runs_per_second": self.spread("runs_per_second"),
                "microseconds_per_run": self.spread("microseconds_per_run"),
                "measured_seconds": self.spread("measured_seconds"),
                "samples": [{"measured_seconds": o.measured_seconds,
                             "runs_per_second": o.runs_per_second,
                             "microseconds_per_run": o.microseconds_per_run,
                             "valid": o.ok, "verdict": o.line(), "code": o.code.json_name}
                            for o in self.outcomes]}


def take(first, count: int, cap: float, host, progress) -> Samples:
    """FIRST (a harness.Outcome) and COUNT - 1 more runs of its count under
    HOST, each limited from the time FIRST took (at most CAP). A failed run
    ends the series: the result is invalid whatever follows."""
    outcomes = [first]
    per_run = first.wall_seconds / first.runs if first.runs else None
    limit = calibrate.time_limit(first.runs, per_run, cap) if first.runs else cap
    while len(outcomes) < count and outcomes[-1].ok:
        label = f"measured run {len(outcomes) + 1} of {count}: {first.runs:,} runs"
        with progress.running(label, first.wall_seconds):
            outcomes.append(harness.run_validated(first.elf, first.runs, limit, host))
    return Samples(tuple(outcomes), count)
