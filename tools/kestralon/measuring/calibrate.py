"""Chooses the run count: short trials, growing while the program's clock
shows less than the 2 seconds it needs for rates, then a measured run scaled
from the first trial that printed rates, so that the program's own measured
time reaches the minimum asked for. The program's clock counts whole seconds,
so a measured run that still falls short is measured again with more runs."""
import contextlib
import math
from dataclasses import dataclass, field
from typing import Callable, Optional

from kestralon.measuring import harness

MAX_RUNS = 2**31 - 1
FIRST_TRIAL_RUNS = 100_000
MAX_TRIALS = 8
MAX_MEASURED_ATTEMPTS = 3
# A whole-second clock is up to a second off either way: aim above the minimum.
MARGIN = 1.2
# Growth of a trial that measured too little: x10, less when the host's own
# clock shows the trial was already long.
MAX_GROWTH, MIN_GROWTH, TRIAL_TARGET_SECONDS = 10.0, 2.0, 3.0
# The program's clock is the host's: a trial whose clock readings were this
# far apart on the host's clock (not counting what the host spent loading it
# or serving its console: harness.Outcome.timed_seconds) but measured under
# 2 s means the clock does not advance.
STALLED_CLOCK_WALL_SECONDS = 10.0
# Time limits of single runs, from the host time per run seen so far.
FIRST_TRIAL_TIMEOUT = 60.0
TIMEOUT_FACTOR, TIMEOUT_SLACK = 4.0, 30.0


@dataclass(frozen=True)
class Trial:
    runs: int
    measured_seconds: Optional[int]  # None: too small for rates
    wall_seconds: float
    measured_run: bool  # a candidate for the result, not a trial

    def to_dict(self) -> dict:
        return {"runs": self.runs, "measured_seconds": self.measured_seconds,
                "wall_seconds": round(self.wall_seconds, 3), "measured_run": self.measured_run}


@dataclass
class Calibration:
    outcome: harness.Outcome  # the measured run, or the run that failed
    min_seconds: float
    reason: str = ""  # why this count was chosen
    reached: bool = False  # whether the measured time reached min_seconds
    runs: list = field(default_factory=list)  # every Trial, in order
    # Why no run could be measured (a clock that does not advance, say);
    # None when a measured run was made or a run itself failed.
    failure: Optional[str] = None
    # The first trial, the shortest run: what the link costs at the clock readings.
    first: Optional[harness.Outcome] = None

    def fail(self, reason: str) -> "Calibration":
        self.reason = self.failure = reason
        return self

    def to_dict(self) -> dict:
        return {"min_seconds": self.min_seconds, "reached": self.reached, "reason": self.reason,
                "failure": self.failure, "runs": [trial.to_dict() for trial in self.runs]}


def grown(runs: int, wall_seconds: float) -> int:
    """The next trial count after RUNS measured too little in WALL_SECONDS."""
    factor = min(MAX_GROWTH, max(MIN_GROWTH, TRIAL_TARGET_SECONDS / max(wall_seconds, 1e-3)))
    return min(MAX_RUNS, math.ceil(runs * factor))


def scaled(runs: int, seconds: int, min_seconds: float) -> int:
    """The count expected to measure MIN_SECONDS (with the margin), from RUNS
    that measured SECONDS."""
    return min(MAX_RUNS, max(runs + 1, math.ceil(runs * min_seconds * MARGIN / seconds)))


def time_limit(runs: int, seconds_per_run: Optional[float], cap: float,
               first: float = FIRST_TRIAL_TIMEOUT) -> float:
    """The limit of a run of RUNS: FIRST before any run has shown how long
    a run takes, then a generous multiple of that; never above CAP."""
    if seconds_per_run is None:
        return min(cap, first)
    return min(cap, TIMEOUT_FACTOR * runs * seconds_per_run + TIMEOUT_SLACK)


def calibrate(elf: str, host, min_seconds: float, timeout_cap: float,
              say: Callable[[str], None], progress=None,
              first_timeout: float = FIRST_TRIAL_TIMEOUT) -> Calibration:
    """The measured run of ELF whose count was chosen for MIN_SECONDS. SAY
    receives the lines telling the user which count was chosen and why.
    No run takes longer than TIMEOUT_CAP; the first, whose duration nothing
    predicts yet, at most FIRST_TIMEOUT. PROGRESS (a report.progress.Progress,
    or None for none) shows each run as it goes."""
    calibration = Calibration(None, min_seconds)
    per_run = None  # host seconds per run, start-up included

    def attempt(runs: int, label: str, measured_run: bool):
        nonlocal per_run
        limit = time_limit(runs, per_run, timeout_cap, first_timeout)
        expected = runs * per_run if per_run else None
        if getattr(host, "remote", None):
            # A board's run waits on its link: say for what, and how long at most.
            say(f"{label}: loading the program through {host.remote} and waiting for its "
                f"{runs:,} runs (at most {limit:.0f} s)")
        shown = (progress.running(f"{label}: {runs:,} runs", expected) if progress is not None
                 else contextlib.nullcontext())
        with shown:
            outcome = harness.run_validated(elf, runs, limit, host)
        per_run = outcome.wall_seconds / runs
        if outcome.ok:
            # Each trial as it ends: on a board over a slow link each takes minutes.
            measured = (f"{outcome.measured_seconds} s" if outcome.measured_seconds is not None
                        else "under 2 s")
            say(f"{label}: {runs:,} runs measured {measured} by the program's clock, "
                f"{outcome.wall_seconds:.1f} s on the host")
        calibration.outcome = outcome
        calibration.first = calibration.first or outcome
        calibration.runs.append(Trial(runs, outcome.measured_seconds, outcome.wall_seconds,
                                      measured_run))
        return outcome

    runs = FIRST_TRIAL_RUNS
    for number in range(1, MAX_TRIALS + 1):
        outcome = attempt(runs, f"trial {number} of at most {MAX_TRIALS}", False)
        if not outcome.ok:
            return calibration
        if outcome.clock_error:
            # No count can be scaled from a time the host contradicts: this
            # run is the result, and the contradiction its verdict.
            calibration.reason = f"the trial of {runs:,} runs is kept: {outcome.clock_error}"
            calibration.runs[-1] = Trial(runs, None, outcome.wall_seconds, True)
            return calibration
        seconds = outcome.measured_seconds
        if seconds is not None and seconds >= min_seconds:
            calibration.reached = True
            calibration.reason = (f"the trial of {runs:,} runs already measured {seconds} s, "
                                  f"at least {min_seconds:g} s")
            calibration.runs[-1] = Trial(runs, seconds, outcome.wall_seconds, True)
            say(f"chose {runs:,} runs: {calibration.reason}")
            return calibration
        if seconds is not None or runs == MAX_RUNS:
            break
        if outcome.timed_seconds >= STALLED_CLOCK_WALL_SECONDS:
            return calibration.fail(f"{runs:,} runs took {outcome.timed_seconds:.0f} s on the "
                                    "host but the program's clock measured under 2 s; check "
                                    "the host's clock")
        runs = grown(runs, outcome.timed_seconds)
    else:
        return calibration.fail(f"after {MAX_TRIALS} trials up to {runs:,} runs the program's "
                                "clock never measured 2 s; check the host's clock")
    if seconds is None:
        return calibration.fail(f"even {MAX_RUNS:,} runs measured under 2 s; the host's clock "
                                "looks stopped")

    trial_runs, trial_seconds = runs, seconds
    for number in range(1, MAX_MEASURED_ATTEMPTS + 1):
        runs = scaled(runs, seconds, min_seconds)
        why = (f"the trial of {trial_runs:,} runs measured {trial_seconds} s" if number == 1
               else f"{calibration.runs[-1].runs:,} runs measured only {seconds} s")
        calibration.reason = (f"{why}, so {runs:,} runs should take about "
                              f"{runs * seconds / calibration.runs[-1].runs:.0f} s, at least "
                              f"{min_seconds:g} s with a {MARGIN - 1:.0%} margin")
        say(f"chose {runs:,} runs: {calibration.reason}")
        outcome = attempt(runs, f"measured run {number} of at most {MAX_MEASURED_ATTEMPTS}", True)
        if not outcome.ok or outcome.clock_error:
            return calibration
        measured = outcome.measured_seconds
        if measured is not None and measured >= min_seconds:
            calibration.reached = True
            return calibration
        if runs == MAX_RUNS:
            break
        seconds = measured if measured is not None else 1
    calibration.reason += (f"; but it measured {calibration.runs[-1].measured_seconds or 'under 2'}"
                           f" s, under {min_seconds:g} s, after {number} measured runs")
    return calibration
