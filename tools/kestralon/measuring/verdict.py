"""The one decision on a benchmark result. The exit status, the summary's
verdict line and the JSON's "valid" all come from it, so no command can
print one verdict and exit with another.

A result is valid only when the program ran to its end with every final
value right after one run or more (zero runs, or a negative count, measure
nothing), its run count was measured (calibration did not fail), and the
instruction count succeeded, shows work in every run, and the build makes
every call the benchmark requires. The cycle estimate is a figure of the
result, not part of the decision. Each reason carries its code
(verdict_codes.Code) beside its text, and the exit status follows from
the codes alone."""
from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional

from kestralon.errors import INVALID
from kestralon.measuring import verification
from kestralon.verdict_codes import Code, fails

if TYPE_CHECKING:
    from kestralon.measuring.calibrate import Calibration
    from kestralon.measuring.harness import Outcome
    from kestralon.measuring.measurement import Figures
    from kestralon.measuring.repeat import Samples


@dataclass(frozen=True)
class Decision:
    line: str  # the verdict line, as the summary prints it
    problems: tuple  # one text per reason the result is invalid
    codes: tuple  # the Code of each problem, in their order; (Code.VALID,) without one

    def __post_init__(self):
        if len(self.codes) != max(len(self.problems), 1):
            raise ValueError("a decision has one code per problem, or VALID alone")

    @property
    def valid(self) -> bool:
        return not fails(self.codes)

    @property
    def code(self) -> Code:
        """The principal code: the first reason's, VALID when there is none."""
        return self.codes[0]

    @property
    def exit_status(self) -> int:
        return INVALID if fails(self.codes) else 0

    def to_dict(self) -> dict:
        return {"valid": self.valid, "code": self.code.json_name, "line": self.line,
                "problems": list(self.problems),
                "problem_codes": [code.json_name for code in self.codes if code.is_failure]}


def decide(outcome, *, calibration_failure: Optional[str] = None, count=None,
           count_error: Optional[str] = None, repeat_failure: Optional[str] = None,
           repeat_code: Code = Code.CRASH, checks: tuple = ()) -> Decision:
    """OUTCOME: the harness.Outcome of the run whose values are reported.
    CALIBRATION_FAILURE: why calibration found no measured run, if it did not.
    REPEAT_FAILURE: why one of the repeated measured runs failed, if one did,
    and REPEAT_CODE the code of that run's failure.
    COUNT: the instructions.InstructionCount, or COUNT_ERROR: why counting failed.
    CHECKS: verification.RunCheck of each measured run against the count.
    Nothing is counted after a failed run."""
    if not outcome.ok:
        problems = ((outcome.failure,) if outcome.failure is not None
                    else tuple(outcome.verdict.problems))
        return Decision(outcome.line(), problems, (outcome.code,) * max(len(problems), 1))
    found = []  # (code, text) of each problem
    if not outcome.verdict.measured:
        found.append((Code.NO_RUNS, f"no benchmark result: {outcome.verdict.runs} runs measure "
                                    "nothing; give a run count of 1 or more"))
    if calibration_failure is not None:
        found.append((Code.CALIBRATION_FAILED, f"calibration failed: {calibration_failure}"))
    if repeat_failure is not None:
        found.append((repeat_code, repeat_failure))
    if count_error is not None:
        found.append((Code.NOT_COUNTED, f"instructions not counted: {count_error}"))
    elif count is None:
        found.append((Code.NOT_COUNTED, "instructions not counted"))
    elif not count.verdict.ok:
        found.append((Code.NOT_FAITHFUL, count.verdict.line()))
    found += [(Code.NOT_VERIFIED, check.line) for check in checks if check.verified is False]
    if found:
        problems = tuple(text for _, text in found)
        return Decision("INVALID: " + "; ".join(problems), problems,
                        tuple(code for code, _ in found))
    return Decision(outcome.line(), (), (Code.VALID,))


@dataclass
class BenchmarkResult:
    """Everything one measured run of the benchmark gave, with the decision
    on it taken once, when the result is made."""
    outcome: Outcome  # of the run whose values are reported
    source: str  # where the run count came from: 'given', 'calibrated', 'typed'
    calibration: Optional[Calibration] = None  # when calibrated
    # The count and the estimate; None when the run itself failed, so
    # nothing was traced.
    figures: Optional[Figures] = None
    samples: Optional[Samples] = None  # with run --repeat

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
            repeat_code=next((o.code for o in measured if not o.ok), Code.CRASH),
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
