"""The one decision on a benchmark result. The exit status, the summary's
verdict line and the JSON's "valid" all come from it, so no command can
print one verdict and exit with another.

A result is valid only when the program ran to its end with every final
value right after one run or more (zero runs, or a negative count, measure
nothing), its run count was measured (calibration did not fail), and the
instruction count succeeded, shows work in every run, and the build makes
every call the benchmark requires. The cycle estimate is a figure of the
result, not part of the decision."""
from dataclasses import dataclass
from typing import Optional

from kestralon.errors import INVALID
from kestralon.measuring import verification


@dataclass(frozen=True)
class Decision:
    valid: bool
    line: str  # the verdict line, as the summary prints it
    problems: tuple  # one text per reason the result is invalid

    @property
    def exit_status(self) -> int:
        return 0 if self.valid else INVALID

    def to_dict(self) -> dict:
        return {"valid": self.valid, "line": self.line, "problems": list(self.problems)}


def decide(outcome, *, calibration_failure: Optional[str] = None, count=None,
           count_error: Optional[str] = None, repeat_failure: Optional[str] = None,
           checks: tuple = ()) -> Decision:
    """OUTCOME: the harness.Outcome of the run whose values are reported.
    CALIBRATION_FAILURE: why calibration found no measured run, if it did not.
    REPEAT_FAILURE: why one of the repeated measured runs failed, if one did.
    COUNT: the instructions.CountResult, or COUNT_ERROR: why counting failed.
    CHECKS: verification.Check of each measured run against the count.
    Nothing is counted after a failed run."""
    if not outcome.ok:
        problems = ((outcome.failure,) if outcome.failure is not None
                    else tuple(outcome.verdict.problems))
        return Decision(False, outcome.line(), problems)
    problems = []
    if not outcome.verdict.measured:
        problems.append(f"no benchmark result: {outcome.verdict.runs} runs measure nothing; "
                        "give a run count of 1 or more")
    if calibration_failure is not None:
        problems.append(f"calibration failed: {calibration_failure}")
    if repeat_failure is not None:
        problems.append(repeat_failure)
    if count_error is not None:
        problems.append(f"instructions not counted: {count_error}")
    elif count is None:
        problems.append("instructions not counted")
    elif not count.verdict.ok:
        problems.append(count.verdict.line())
    problems += [check.line for check in checks if check.verified is False]
    if problems:
        return Decision(False, "INVALID: " + "; ".join(problems), tuple(problems))
    return Decision(True, outcome.line(), ())


@dataclass
class BenchmarkResult:
    """Everything one measured run of the benchmark gave, with the decision
    on it taken once, when the result is made."""
    outcome: object  # harness.Outcome of the run whose values are reported
    source: str  # where the run count came from: 'given', 'calibrated', 'typed'
    calibration: object = None  # calibrate.Calibration, when calibrated
    # measurement.Figures: the count and the estimate; None when the run
    # itself failed, so nothing was traced.
    figures: object = None
    samples: object = None  # repeat.Samples, with run --repeat

    def __post_init__(self):
        failure = self.calibration.failure if self.calibration is not None else None
        figures = self.figures
        count = figures.count if figures is not None else None
        # Every measured run, the repeated ones too, against the traced count.
        measured = self.samples.outcomes if self.samples is not None else [self.outcome]
        self.checks = tuple(verification.check(outcome, count) for outcome in measured
                            if outcome.ok)
        self.decision = decide(
            self.outcome, calibration_failure=failure, count=count,
            count_error=figures.count_error if figures is not None else None,
            repeat_failure=self.samples.failure if self.samples is not None else None,
            checks=self.checks)

    @property
    def verification(self):
        """The check of the measured run (the first that failed, if one did)."""
        failed = [check for check in self.checks if check.verified is False]
        return failed[0] if failed else (self.checks[-1] if self.checks else None)

    @property
    def valid(self) -> bool:
        return self.decision.valid

    @property
    def exit_status(self) -> int:
        return self.decision.exit_status
