"""Builds and measures the program in several configurations. Builds run in
parallel; measurements run one after another so that they do not slow each
other down. A configuration that fails keeps its place with the reason."""
from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Callable, Optional

from kestralon.building import config_builds, tree_lock
from kestralon.errors import USAGE, UserError
from kestralon.measuring import calibrate, harness, verdict
from kestralon.measuring.measurement import Figures, measure as measure_figures
from kestralon.plugins import hosts
from kestralon.program import program as programs
from kestralon.program.elf import ElfError
from kestralon.program.modules import MODULE_ONE, MODULE_TWO

if TYPE_CHECKING:
    from kestralon.building.configs import Config


# What a configuration that was never traced has: no figures, and no errors.
_UNTRACED = Figures()


@dataclass
class Result:
    config: Config
    problems: list = field(default_factory=list)
    elf: Optional[str] = None
    program: Optional[programs.Program] = None  # once read
    values_valid: Optional[bool] = None
    # What the verdict is decided from, as for ./kestralon run.
    outcome: Optional[harness.Outcome] = None  # of the run whose values were checked
    calibration_failure: Optional[str] = None
    figures: Optional[Figures] = None  # the count and the estimate
    runs_measured: Optional[int] = None
    measured_seconds: Optional[int] = None  # by the program's clock, whole seconds
    runs_per_second: Optional[float] = None
    microseconds_per_run: Optional[float] = None

    @property
    def ok(self) -> bool:
        return not self.problems

    @property
    def _traced(self):
        return self.figures or _UNTRACED

    @property
    def counted(self):
        """The instructions.InstructionCount, when counted."""
        return self._traced.count

    @property
    def count_error(self) -> Optional[str]:
        return self._traced.count_error

    @property
    def cycles(self):
        """The estimate.CycleResult, when estimated."""
        return self._traced.cycles

    @property
    def cycles_error(self) -> Optional[str]:
        return self._traced.cycles_error

    @property
    def per_run(self) -> Optional[int]:
        return self.counted.per_run if self.counted is not None else None

    @property
    def faithful(self) -> Optional[bool]:
        return self.counted.verdict.ok if self.counted is not None else None

    @property
    def cycles_per_run(self) -> Optional[float]:
        return self.cycles.cycles_per_run if self.cycles is not None else None

    @property
    def cycles_low(self) -> Optional[float]:
        return self.cycles.low if self.cycles is not None else None

    @property
    def cycles_high(self) -> Optional[float]:
        return self.cycles.high if self.cycles is not None else None

    def _text(self, module: str) -> Optional[int]:
        size = self.program.sizes.get(module) if self.program is not None else None
        return size.text if size is not None else None

    @property
    def text_module_one(self) -> Optional[int]:
        return self._text(MODULE_ONE)

    @property
    def text_module_two(self) -> Optional[int]:
        return self._text(MODULE_TWO)

    @property
    def text_total(self) -> Optional[int]:
        one, two = self.text_module_one, self.text_module_two
        return None if one is None or two is None else one + two


# Runs of the validation run when no rate is measured: enough to check the
# values, short enough to take a moment under QEMU.
VALIDATION_RUNS = 1000


@dataclass(frozen=True)
class Measurement:
    seconds: float  # how long each rate measurement should last
    runs: Optional[int]  # a fixed run count instead of one derived from SECONDS
    timeout: float  # the limit of every single run under the host
    rates: bool = True  # measure the emulator's rate; else only validate the values


def _read_program(result: Result, host, measurement: Measurement, say, progress) -> None:
    result.program = programs.read(result.elf, host.target)
    for module in (MODULE_ONE, MODULE_TWO):
        size = result.program.sizes.get(module)
        if size is None or size.text is None:
            missing = ", ".join(size.missing) if size else "all of it"
            result.problems.append(f"no code size for {module}: not in the program: {missing}")


def _trace(result: Result, host, measurement: Measurement, say, progress) -> None:
    """The exact count and the cycle estimate, from one set of traces."""
    result.figures = measure_figures(result.program, host, measurement.timeout)


def validate_values(result: Result, host, measurement: Measurement, say=None,
                    progress=None) -> None:
    """A short run whose final values must validate; no rate is measured."""
    runs = measurement.runs or VALIDATION_RUNS
    outcome = harness.run_validated(result.elf, runs, measurement.timeout, host)
    _keep(result, outcome)


def _keep(result: Result, outcome) -> bool:
    """Keeps OUTCOME for the verdict and records whether its final values
    validated; False when the run did not end well."""
    result.outcome = outcome
    # A run that crashed or timed out leaves the values unchecked, not wrong.
    result.values_valid = outcome.verdict.ok if outcome.failure is None else None
    return outcome.ok


def measure_rate(result: Result, host, measurement: Measurement,
                 say: Callable[[str], None] = lambda line: None, progress=None) -> None:
    """The program's own rate, from a count fitted to measurement.seconds by
    the same calibration as ./kestralon run, or from a fixed count."""
    if measurement.runs is not None:
        outcome = harness.run_validated(result.elf, measurement.runs, measurement.timeout, host)
    else:
        name = result.config.name if result.config is not None else result.elf
        calibration = calibrate.calibrate(
            result.elf, host, measurement.seconds, measurement.timeout,
            lambda line: say(f"{name}: {line}"), progress)
        outcome, result.calibration_failure = calibration.outcome, calibration.failure
    if not _keep(result, outcome) or result.calibration_failure is not None:
        return
    result.runs_measured = outcome.runs
    result.measured_seconds = outcome.measured_seconds
    result.runs_per_second = outcome.runs_per_second
    result.microseconds_per_run = outcome.microseconds_per_run
    if outcome.runs_per_second is None:
        result.problems.append(f"{outcome.runs} runs took under 2 s, so the program gave no "
                               "rates; measure for longer, or more runs")


def measure(result: Result, host, measurement: Measurement, say, progress) -> None:
    """Fills RESULT in from its built program; a step that fails adds its
    reason and the steps after it still run where they can. A program that
    cannot be read, or is not built for the target, is not run at all. SAY
    and PROGRESS tell the user how the calibration goes."""
    last = (("measuring the rate", measure_rate) if measurement.rates
            else ("validating the final values", validate_values))
    steps = (("reading the program", _read_program), ("tracing", _trace), last)
    for what, step in steps:
        try:
            step(result, host, measurement, say, progress)
        except hosts.HostMissing:
            raise
        except UserError as error:
            # A host that cannot be reached or set up (a silent server) fails
            # every configuration alike: the command's set-up, as for run.
            if error.status == USAGE and step is not _read_program:
                raise
            result.problems.append(f"{what} failed: {error}")
            if step is _read_program:
                return
        except (ElfError, ValueError, OSError) as error:
            result.problems.append(f"{what} failed: {error}")
            if step is _read_program:
                return
    judge(result)


def judge(result: Result) -> None:
    """Puts the benchmark's verdict first among RESULT's problems: the same
    decision, on the same facts, as ./kestralon run takes."""
    if result.outcome is None:
        return  # the run itself could not be made; its step said why
    decision = verdict.decide(result.outcome, calibration_failure=result.calibration_failure,
                              count=result.counted, count_error=result.count_error)
    result.problems[:0] = decision.problems


def compare(configs: list, build_root: str, host, measurement: Measurement,
            say: Callable[[str], None] = lambda line: None, progress=None) -> list:
    """A Result for every configuration, in the order given, built for the
    target HOST runs."""
    say(f"building {len(configs)} configurations in {build_root}")
    built = config_builds.build_all(configs, build_root, host.target)
    results = []
    for config in configs:
        result = Result(config)
        results.append(result)
        if built[config.name].elf is None:
            result.problems.append(built[config.name].reason)
            continue
        result.elf = built[config.name].elf
        say(f"measuring {config.name}")
        # No other command rebuilds the program while it is measured.
        with tree_lock.locked(os.path.dirname(result.elf), shared=True):
            measure(result, host, measurement, say, progress)
            if result.program is not None:
                try:
                    result.program.check_unchanged()
                except UserError as error:
                    result.problems.insert(0, str(error))
    return results
