"""One typed result per command, made from what it measured, live: the
summary, the reportable line and the record read these objects. Its
to_dict() names each of the command's fields once; its document() is its
stored form (results/documents), which the kestralon-result/3 envelope
(schemas/kestralon-result-3.json) writes and every reader reads back.

The command adds what is not measured: the reportable line (report/) and
the program sections of a comparison's entries (results/record.py)."""
from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Union

from kestralon.program import core_clock, rates
from kestralon.model import timing_parameters
from kestralon.results import documents
from kestralon.results.stored import Headline, configuration_of, model_marks

if TYPE_CHECKING:
    from kestralon.measuring.comparison import Measurement
    from kestralon.measuring.harness import Outcome
    from kestralon.measuring.measurement import Figures
    from kestralon.measuring.verdict import BenchmarkResult
    from kestralon.program.core_clock import ClockCheck
    from kestralon.model.engine import Passes
    from kestralon.model.routine_calls import RoutineCycles, Windows

COMPARED = "Kestralon 2.1"  # what a comparison compares, as its result names it


def traced_fields(figures) -> dict:
    """The count, the estimate and the tracing host of FIGURES
    (measurement.Figures, or None when nothing was traced)."""
    count = figures.count if figures is not None else None
    cycles = figures.cycles if figures is not None else None
    return {
        "instruction_count": count.to_dict() if count is not None else None,
        "instruction_count_error": figures.count_error if figures is not None else None,
        "cycle_estimate": cycles.to_dict() if cycles is not None else None,
        "cycle_estimate_error": figures.cycles_error if figures is not None else None,
        "traced": figures.to_dict() if figures is not None else None,
    }


def percent_from(measured: float, estimated: Optional[float]) -> Optional[float]:
    """How far MEASURED cycles are from ESTIMATED ones, in percent of them."""
    return (measured - estimated) / estimated * 100 if estimated else None


def difference_percent(measured: float, estimate) -> Optional[float]:
    """How far MEASURED cycles are from the estimate (estimate.CycleResult or
    None), in percent of it."""
    return percent_from(measured, estimate.cycles_per_run if estimate is not None else None)


def clock(outcome, mhz: Optional[float] = None, server_mhz: Optional[float] = None,
          link_seconds: Optional[float] = None):
    """The core_clock.ClockCheck of OUTCOME's counter (a harness.Outcome) against
    MHZ and SERVER_MHZ, allowing LINK_SECONDS of the link's delay at the
    clock readings (link_delay()); None where there is no counter of cycles
    to check (under QEMU it counts instructions, at the emulator's pace)."""
    reading = outcome.counter
    if reading is None or reading.per_run is None or reading.counts != "cycles":
        return None
    return core_clock.check(reading.cycles, outcome.measured_seconds, mhz, server_mhz,
                            link_seconds)


def link_delay(outcome, mhz: Optional[float] = None) -> Optional[float]:
    """core_clock.link_delay() of a short run (a harness.Outcome, or None):
    the link's delay at its clock readings, where its counter counts cycles."""
    reading = outcome.counter if outcome is not None else None
    if reading is None or reading.counts != "cycles" or not outcome.ok:
        return None
    return core_clock.link_delay(outcome.timed_seconds, reading.cycles, mhz)


def quoted(check) -> bool:
    """Whether the counter's figure stands as the core's cycles."""
    return check is None or check.agrees is not False


# How far below the model's lower bound (the estimate's range) a measured
# figure may be before it is not the core running this code: the model's
# bound leaves out nothing that makes the core faster (docs/cycle-model.md).
BELOW_MODEL_MARGIN = 0.10


def below_model(outcome, estimate) -> Optional[str]:
    """Why OUTCOME's counter of cycles is not quoted as measured: a figure
    per run more than BELOW_MODEL_MARGIN below ESTIMATE's lower bound (an
    estimate.CycleResult, or None); None when it is not."""
    reading = outcome.counter
    if reading is None or reading.per_run is None or reading.counts != "cycles" \
            or estimate is None:
        return None
    floor = estimate.low * (1 - BELOW_MODEL_MARGIN)
    if reading.per_run >= floor:
        return None
    return (f"faster than the core can run this code; check the program: {reading.per_run:,.1f} "
            f"measured cycles per run, where the model's lower bound is {estimate.low:.1f} "
            f"({floor:.1f} with its margin of {BELOW_MODEL_MARGIN:.0%})")


def counter_fields(outcome, estimate, mhz: Optional[float] = None, check=None) -> dict:
    """The core's cycle counter over OUTCOME's measured run (a harness.Outcome)
    beside ESTIMATE, and with the clock MHZ the time it gives; CHECK is its
    clock() or None. A counter that contradicts the clock keeps its section,
    with the check, but gives no measured cycles per run:
    cycle_counter_error says why."""
    reading = outcome.counter
    if reading is None or reading.per_run is None:
        return {"measured_cycles_per_run": None, "cycle_counter": None,
                "cycle_counter_error": outcome.counter_error}
    per_run = reading.per_run
    too_fast = below_model(outcome, estimate)
    stands = quoted(check) and too_fast is None
    percent = (difference_percent(per_run, estimate) if reading.counts == "cycles" and stands
               else None)
    timed = mhz if stands else None
    section = {
        "cycles": reading.cycles,
        "runs": reading.runs,
        "per_run": round(per_run, 3),
        "counts": reading.counts,
        "difference_from_estimate_percent": round(percent, 3) if percent is not None else None,
        "mhz": mhz,
        "microseconds_per_run": round(per_run / timed, 6) if timed else None,
        "runs_per_second": round(timed * 1e6 / per_run, 3) if timed else None,
        "clock": check.to_dict() if check is not None else None,
    }
    if too_fast is not None:
        return {"measured_cycles_per_run": None, "cycle_counter": section,
                "cycle_counter_error": too_fast}
    if not stands:
        return {"measured_cycles_per_run": None, "cycle_counter": section,
                "cycle_counter_error": f"not the core's cycles: core clock {check.line}"}
    return {"measured_cycles_per_run": round(per_run, 3), "cycle_counter": section,
            "cycle_counter_error": None}


def measured_run_fields(outcome, estimate, mhz: Optional[float]) -> dict:
    """The fields of cycles' measured run on a board (a harness.Outcome, or
    None where nothing was run)."""
    if outcome is None:
        return {}
    out = counter_fields(outcome, estimate, mhz, clock(outcome, mhz))
    out["measured_run"] = {"runs": outcome.runs, "valid": outcome.ok, "verdict": outcome.line(),
                           "code": outcome.code.json_name}
    if not outcome.ok:
        out.update(measured_cycles_per_run=None, cycle_counter=None,
                   cycle_counter_error=f"the measured run is not valid: {outcome.line()}")
    return out


class Stored:
    """A command's result whose stored form is a DOCUMENT (results/documents)
    made of its to_dict()."""
    DOCUMENT = documents.Section

    def document(self):
        return self.DOCUMENT.from_json(self.to_dict())


@dataclass(frozen=True)
class Quoted:
    """What a run's reportable line quotes, as data (report/reportable
    prints it): its figures, the build they are of and what the estimate
    assumes."""
    measured_cycles_per_run: Optional[float]  # the core's counter, where it counts cycles
    estimated_cycles_per_run: Optional[float]
    model: tuple  # the cycle model's settings other than its defaults, as "name=value"
    assumes: Optional[str]  # what the estimate takes of the memory and the predictor
    build: str  # the compiler and flags, with the configuration when known
    valid: bool


@dataclass
class RunResult(Stored):
    """./kestralon run: the measured run, its count and estimate, and the
    decision on them (a verdict.BenchmarkResult)."""
    DOCUMENT = documents.RunDocument
    benchmark: BenchmarkResult
    mhz: Optional[float] = None
    clock: Optional[ClockCheck] = None  # clock() of its counter, None without a counter of cycles
    reportable: Optional[dict] = None  # the line to quote and its parts, once made

    @property
    def valid(self) -> bool:
        return self.benchmark.valid

    @property
    def estimate(self):
        """The estimate.CycleResult, None when there is none."""
        figures = self.benchmark.figures
        return figures.cycles if figures is not None else None

    @property
    def measured_cycles_per_run(self) -> Optional[float]:
        """The core's counter per run where it counts cycles (a board); under
        QEMU it counts instructions, which the count gives exactly."""
        reading = self.benchmark.outcome.counter
        if reading is None or reading.per_run is None or reading.counts != "cycles" \
                or not quoted(self.clock) \
                or below_model(self.benchmark.outcome, self.estimate) is not None:
            return None
        return round(reading.per_run, 3)

    def quoted(self, program_section: dict) -> Quoted:
        """What the reportable line quotes of this run of the program
        PROGRAM_SECTION (results/record.program) describes."""
        line = Headline("run", program_section, configuration_of(program_section))
        build = f"{line.build} ({line.configuration})" if line.configuration else line.build
        # The estimate as the result stores it, whose settings name the marks.
        estimate = self.document().estimate
        if estimate is None:
            return Quoted(self.measured_cycles_per_run, None, (), None, build, self.valid)
        return Quoted(self.measured_cycles_per_run, estimate.cycles_per_run,
                      model_marks(estimate.marked), estimate.assumes or None, build, self.valid)

    def to_dict(self) -> dict:
        result = self.benchmark
        outcome, calibration = result.outcome, result.calibration
        t = outcome.transcript
        return {
            "program_version": t.version,
            "runs": outcome.runs,
            "run_count_source": result.source,
            "calibration": calibration.to_dict() if calibration is not None else None,
            "rates_printed": t.rates_printed,
            "measured_seconds": outcome.measured_seconds,
            "microseconds_per_run": outcome.microseconds_per_run,
            "runs_per_second": outcome.runs_per_second,
            "microseconds_per_run_text": t.microseconds_text,
            "runs_per_second_text": t.per_second_text,
            # What the whole-second clock allows the rates to be.
            "rate_uncertainty": rates.uncertainty(outcome.runs, outcome.measured_seconds),
            "repeats": result.samples.to_dict() if result.samples is not None else None,
            "valid": result.decision.valid,
            "verdict": result.decision.line,
            # The verdict's code beside its text, and each problem's.
            "code": result.decision.code.json_name,
            "problems": list(result.decision.problems),
            "problem_codes": [code.json_name for code in result.decision.codes
                              if code.is_failure],
            "failure": outcome.failure,
            "exit_status": outcome.status,
            "wall_seconds": round(outcome.wall_seconds, 3),
            # Every reported variable, as printed, beside its "should be" line.
            "final_values": [{"name": name, "value": reported.value,
                              "should_be": reported.should_be}
                             for name, reported in t.values.items()],
            "transcript": outcome.stdout,
            **traced_fields(result.figures),
            **counter_fields(outcome, self.estimate, self.mhz, self.clock),
            # Whether the measured run did the traced work (the counter under QEMU).
            "measured_run": (result.verification.to_dict()
                             if result.verification is not None else None),
            "reportable": self.reportable,
        }


@dataclass
class CountCommandResult(Stored):
    """./kestralon count: the exact count and its profile, with the estimate
    from the same traces (measurement.Figures, whose count is there)."""
    DOCUMENT = documents.CountDocument
    figures: Figures

    def to_dict(self) -> dict:
        traced = traced_fields(self.figures)
        return {**self.figures.count.to_dict(), "cycle_estimate": traced["cycle_estimate"],
                "cycle_estimate_error": traced["cycle_estimate_error"],
                "traced": traced["traced"]}


@dataclass
class RegionCountResult(Stored):
    """./kestralon count --from A --to B: REGION (A, B) and its passes
    (routine_calls.instructions_per_pass)."""
    DOCUMENT = documents.RegionCountDocument
    region: tuple
    passes: Passes

    def to_dict(self) -> dict:
        passes = self.passes
        return {"region": {
            "from": self.region[0], "to": self.region[1], "passes": passes.count,
            "instructions_per_pass": sum(value * times for value, times in passes.instructions)
            / passes.count,
            "instructions": {"min": passes.instructions[0][0],
                             "max": passes.instructions[-1][0]}}}


@dataclass
class WindowsCountResult(Stored):
    """./kestralon count --between NAME: the instructions of each window
    between NAME's calls (routine_calls.Windows, counted only)."""
    DOCUMENT = documents.WindowsCountDocument
    windows: Windows

    def to_dict(self) -> dict:
        return {"between": self.windows.to_dict()}


@dataclass
class CyclesResult(Stored):
    """./kestralon cycles: the estimate (measurement.Figures, whose cycles are
    there), its parameters file, the annotated listing when asked, the time
    at MHZ, and on a board the measured run (a harness.Outcome)."""
    DOCUMENT = documents.CyclesDocument
    figures: Figures
    parameters_file: Union[dict, str, None] = None  # parameters_file.record_of() of the file used
    mhz: Optional[float] = None
    measured: Optional[Outcome] = None

    def to_dict(self) -> dict:
        estimate = self.figures.cycles
        estimate.parameters_file = self.parameters_file
        data = estimate.to_dict()
        if self.figures.annotation is not None:
            data["annotation"] = self.figures.annotation.to_dict()
        if self.mhz is not None:
            data["mhz"] = self.mhz
            data["runs_per_second"] = round(estimate.runs_per_second_per_mhz * self.mhz, 3)
            data["microseconds_per_run"] = round(estimate.cycles_per_run / self.mhz, 6)
        data["traced"] = self.figures.to_dict()
        data.update(measured_run_fields(self.measured, estimate, self.mhz))
        return data


@dataclass
class FunctionResult(Stored):
    """./kestralon cycles --function, or --from/--to: one routine's calls or
    one region's passes (routine_calls)."""
    DOCUMENT = documents.FunctionDocument
    calls: RoutineCycles
    parameters_file: Union[dict, str, None] = None  # parameters_file.record_of()
    mhz: Optional[float] = None
    region: bool = False

    def to_dict(self) -> dict:
        data = {"cycles_per_run": None, "parameters_file": self.parameters_file,
                ("region" if self.region else "function"): self.calls.to_dict()}
        if self.calls.annotation is not None:
            data["annotation"] = self.calls.annotation.to_dict()
        if self.mhz is not None:
            data["mhz"] = self.mhz
            data[f"microseconds_per_{self.calls.per}"] = round(
                self.calls.cycles_per_call / self.mhz, 6)
        return data


@dataclass
class WindowsResult(Stored):
    """./kestralon cycles --between: the windows between one routine's calls
    (routine_calls.Windows)."""
    DOCUMENT = documents.WindowsDocument
    windows: Windows
    parameters_file: Union[dict, str, None] = None  # parameters_file.record_of()
    mhz: Optional[float] = None

    def to_dict(self) -> dict:
        data = {"cycles_per_run": None, "parameters_file": self.parameters_file,
                "between": self.windows.to_dict()}
        if self.mhz is not None:
            data["mhz"] = self.mhz
            data["microseconds_per_window"] = round(self.windows.cycles_per_window / self.mhz, 6)
        return data


def ratio(value, base) -> Optional[float]:
    if value is None or not base:
        return None
    return value / base


def ranked(results: list) -> list:
    """Fewest estimated cycles per run first; results without an estimate
    keep their order after the others."""
    return sorted(results, key=lambda r: (r.cycles_per_run is None, r.cycles_per_run or 0))


@dataclass
class ComparisonResult(Stored):
    """./kestralon compare: every configuration's comparison.Result, the
    baseline's among them, how they were measured, and each one's program
    section (by name; None for one that did not build)."""
    DOCUMENT = documents.CompareDocument
    results: list
    measurement: Measurement
    programs: dict

    @property
    def baseline(self):
        return next(r for r in self.results if r.config.baseline)

    def _entry(self, r, baseline) -> dict:
        traced = traced_fields(r.figures)
        return {**r.config.to_dict(), "ok": r.ok, "problems": r.problems,
                "program": self.programs.get(r.config.name),
                "text_total": r.text_total,
                "final_values_valid": r.values_valid, "instructions_per_run": r.per_run,
                "cycles_per_run": r.cycles_per_run,
                "cycles_range": ({"low": r.cycles_low, "high": r.cycles_high}
                                 if r.cycles_low is not None else None),
                "cycle_estimate": traced["cycle_estimate"],
                "cycle_estimate_error": traced["cycle_estimate_error"],
                "traced": traced["traced"],
                "faithful": r.faithful, "count": traced["instruction_count"],
                "runs_measured": r.runs_measured,
                "measured_seconds": r.measured_seconds,
                "runs_per_second": r.runs_per_second,
                "microseconds_per_run": r.microseconds_per_run,
                "ratios": {
                    "cycles_per_run": ratio(r.cycles_per_run, baseline.cycles_per_run),
                    "instructions_per_run": ratio(r.per_run, baseline.per_run),
                    "text_total": ratio(r.text_total, baseline.text_total),
                    "runs_per_second": ratio(r.runs_per_second, baseline.runs_per_second)}}

    def to_dict(self) -> dict:
        baseline, measurement = self.baseline, self.measurement
        return {"benchmark": COMPARED, "baseline": baseline.config.name,
                "ranking": [r.config.name for r in ranked(self.results)],
                "measurement": {"rates": measurement.rates, "seconds": measurement.seconds,
                                "runs": measurement.runs,
                                "timeout": measurement.timeout,
                                "one_configuration_at_a_time": True},
                "configs": [self._entry(r, baseline) for r in self.results]}


def on_silicon(probe) -> bool:
    """Whether PROBE (probing.Probe) measured the core: a counter of cycles."""
    return probe.counts == "cycles"


def _kernel_record(kernel) -> dict:
    return {
        "name": kernel.kernel.name,
        "parameter": kernel.kernel.parameter,
        "isolates": kernel.kernel.isolates,
        "rule": kernel.kernel.rule or None,
        "instructions_per_iteration": kernel.instructions,
        "iteration": [{"address": f"{address:#x}", "instruction": text,
                       "executions": float(executions)}
                      for address, text, executions in kernel.listing],
        "counter": kernel.reading.cycles,
        "iterations": kernel.reading.runs,
        "measured_per_iteration": round(kernel.measured, 4),
        # The other parameters' values under these estimates, where not the defaults.
        "estimated_with": {parameter.name: getattr(kernel.base, parameter.name)
                           for parameter in timing_parameters.PARAMETERS
                           if parameter.name not in kernel.unit
                           and getattr(kernel.base, parameter.name) != parameter.default},
        "estimates": [{"values": combination, "cycles_per_iteration": round(estimate, 4)}
                      for combination, estimate in zip(kernel.combinations, kernel.estimates)
                      if combination],
        "estimated_at_the_values_found": round(kernel.at_values, 4),
        "difference_percent": round(percent_from(kernel.measured, kernel.at_values), 3),
    }


def probe_source(probe, platform: dict, host, date: str, harness: dict) -> dict:
    """./kestralon probe's record of PROBE (probing.Probe), the parameters
    file's "source": where its values came from. PLATFORM is the platform
    section (results/record.platform_section) of the kernels' target; DATE
    when it was made and HARNESS the project's revision
    (results/provenance.py)."""
    silicon = on_silicon(probe)
    where = platform["board"] or platform["target"]
    if silicon:
        description = (f"./kestralon probe on {where} through {host.NAME}: the core's cycle "
                       "counter over the probe kernels")
    else:
        description = (f"./kestralon probe under {host.NAME} on the {platform['target']} "
                       "target: an emulator whose counter counts instructions, so these "
                       "values are not a measurement of the core")
    return {
        "description": description,
        "command": "probe",
        "measurement_of_the_core": silicon,
        "emulator": not silicon,
        "counter_counts": probe.counts,
        "target": platform["target"],
        "core": platform["core"],
        "board": platform["board"],
        "host": host.NAME,
        "host_version": host.version(),
        "debug_server": platform["debug_server"],
        "date": date,
        "harness": harness,
        "iterations": probe.iterations,
        "traced_by": probe.traced_by,
        "traced_iterations": list(probe.traced_iterations),
        "settings": probe.settings.to_dict(),
        "parameters": {choice.parameter: choice.to_dict()
                       for unit in probe.units for choice in unit.choices},
        "kernels": [_kernel_record(kernel) for kernel in probe.kernels],
    }
