"""Every stored result document as its own type, what is written (to_json)
beside what is read back (from_json): the envelope (ResultDocument) and one
type per command's result, with the figures a reader takes from each as
its attributes. The commands' typed results (measuring/command_results)
make these, and the envelope is written from them; result_files,
headlines, and through them the history, diff and the page, read them.

A section keeps the keys it names in the order it writes them, leaves out
those a document does not hold (ABSENT), and keeps any other key it meets
as it was read (in `others`), so that from_json then to_json gives the
document back.

JSON format history (the envelope's "schema"):
- kestralon-result/2: the envelope and each command's result.
- kestralon-result/3: a run's verdict code beside its text ("code",
  "problem_codes"), and a board's measured run's code in cycles'.
Both are read; a result is written in the last. Any other version is
refused by name."""
import dataclasses
import os
from dataclasses import dataclass, field
from typing import ClassVar, Optional

from kestralon import paths

SCHEMA = "kestralon-result/3"
READS = ("kestralon-result/2", SCHEMA)  # the versions read; a result is written in the last
SCHEMA_FILE = os.path.join(paths.ROOT, "schemas", "kestralon-result-3.json")
COMMANDS = ("run", "count", "cycles", "compare")  # those whose results are stored


class UnknownFormat(ValueError):
    """A document no type here reads, as one line."""


class _Absent:
    """A key the document does not hold."""

    def __repr__(self) -> str:
        return "ABSENT"

    def __bool__(self) -> bool:
        return False


ABSENT = _Absent()


def _number(value):
    """VALUE when it is a number (not a bool), else None."""
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def _text(value) -> Optional[str]:
    return value if isinstance(value, str) and value else None


@dataclass
class Section:
    """A JSON object of a result: each declared field is one of its keys, in
    the order written; NESTED names the fields that hold a section of their
    own (a list of them, for LISTS)."""
    others: dict = field(default_factory=dict, repr=False)
    NESTED: ClassVar[dict] = {}
    LISTS: ClassVar[dict] = {}

    @classmethod
    def keys(cls) -> tuple:
        return tuple(f.name for f in dataclasses.fields(cls) if f.name != "others")

    @classmethod
    def from_json(cls, data):
        if not isinstance(data, dict):
            raise UnknownFormat(f"holds {type(data).__name__} where a {cls.__name__} is an "
                                "object")
        declared = cls.keys()
        values = {}
        for name in declared:
            if name not in data:
                continue
            value = data[name]
            if name in cls.NESTED and isinstance(value, dict):
                value = cls.NESTED[name].from_json(value)
            elif name in cls.LISTS and isinstance(value, list):
                value = [cls.LISTS[name].from_json(item) if isinstance(item, dict) else item
                         for item in value]
            values[name] = value
        return cls(others={key: value for key, value in data.items() if key not in declared},
                   **values)

    def to_json(self) -> dict:
        out = {}
        for name in self.keys():
            value = getattr(self, name)
            if value is ABSENT:
                continue
            if isinstance(value, Section):
                value = value.to_json()
            elif isinstance(value, list):
                value = [item.to_json() if isinstance(item, Section) else item for item in value]
            out[name] = value
        out.update(self.others)
        return out

    def section(self, name: str, kind: type):
        """The field NAME when it holds a section of KIND, else None."""
        value = getattr(self, name, None)
        return value if isinstance(value, kind) else None


def _range(bounds) -> Optional[tuple]:
    """(low, high) of a {"low", "high"} object, when both are numbers in order."""
    if not isinstance(bounds, dict):
        return None
    low, high = _number(bounds.get("low")), _number(bounds.get("high"))
    return (low, high) if low is not None and high is not None and low <= high else None


def _marked(**held) -> dict:
    return {name: value for name, value in held.items() if value is not ABSENT}


def _verdict(value) -> tuple:
    """(ok, line) of a verdict that is a line or an object."""
    if isinstance(value, dict):
        ok = value.get("ok")
        return ok if isinstance(ok, bool) else None, _text(value.get("line") or value.get("text"))
    return None, _text(value)


@dataclass
class Estimate(Section):
    """The cycle estimate of a whole run (model/estimate.CycleResult)."""
    cycles_per_run: object = ABSENT
    range: object = ABSENT
    instructions_per_run: object = ABSENT
    instructions_per_cycle: object = ABSENT
    runs_per_second_per_mhz: object = ABSENT
    assumes: object = ABSENT
    run_counts: object = ABSENT
    settings: object = ABSENT
    parameters_file: object = ABSENT
    parameters: object = ABSENT
    range_settings: object = ABSENT
    routines: object = ABSENT
    verdict: object = ABSENT
    whole_program: object = ABSENT

    @property
    def estimate_range(self) -> Optional[tuple]:
        return _range(self.range)

    @property
    def marked(self) -> dict:
        """What marks an estimate made with other settings than the model's
        defaults (results/stored.model_marks): those it holds of its
        settings, its parameters and its parameters file."""
        return _marked(settings=self.settings, parameters=self.parameters,
                       parameters_file=self.parameters_file)


@dataclass
class Count(Section):
    """The exact count of a run and its profile (trace/instructions)."""
    instructions_per_run: object = ABSENT
    run_counts: object = ABSENT
    routines: object = ABSENT
    calls: object = ABSENT
    calls_from_module_one: object = ABSENT
    verdict: object = ABSENT
    whole_program: object = ABSENT


@dataclass
class CycleCounter(Section):
    """The core's cycle counter over a measured run."""
    cycles: object = ABSENT
    runs: object = ABSENT
    per_run: object = ABSENT
    counts: object = ABSENT
    difference_from_estimate_percent: object = ABSENT
    mhz: object = ABSENT
    microseconds_per_run: object = ABSENT
    runs_per_second: object = ABSENT
    clock: object = ABSENT


@dataclass
class Reportable(Section):
    """A run's line to quote, with its parts."""
    line: object = ABSENT
    estimated_cycles_per_run: object = ABSENT
    runs_per_second_per_mhz: object = ABSENT
    measured_cycles_per_run: object = ABSENT
    build: object = ABSENT
    placement: object = ABSENT
    host: object = ABSENT
    valid: object = ABSENT
    board: object = ABSENT


@dataclass
class Platform(Section):
    """Where a result was made (results/record.platform_section)."""
    target: object = ABSENT
    description: object = ABSENT
    core: object = ABSENT
    board: object = ABSENT
    mhz: object = ABSENT
    placement: object = ABSENT
    caches: object = ABSENT
    mpu: object = ABSENT
    debug_server: object = ABSENT
    remote: object = ABSENT
    farm: object = ABSENT


class CommandResult:
    """What every command's result gives its readers: the figures (by the
    attribute each stored.Figure names), the estimate whose settings mark
    it, its range, the part of a run it measured, its verdict and its
    counter. A result that lacks one gives None."""
    instructions_per_run = None
    cycles_per_run = None
    measured_cycles = None
    cycle_counter = None

    @property
    def estimate_marked(self) -> Optional[dict]:
        return None

    @property
    def estimate_range(self) -> Optional[tuple]:
        """(low, high) of the estimate over the open timing parameters."""
        return None

    @property
    def part(self) -> Optional[str]:
        """What part of a run it measured, when not the whole: a routine's
        calls (cycles --function), the windows between them (--between) or a
        region's passes (--from/--to)."""
        function, between, region = (getattr(self, name, None)
                                     for name in ("function", "between", "region"))
        if isinstance(function, dict):
            return f"function {_text(function.get('name')) or '?'}"
        if isinstance(between, dict):
            return f"between calls of {_text(between.get('name')) or '?'}"
        if isinstance(region, dict):
            named = _text(region.get("name"))
            return "region " + (named or f"{_text(region.get('from')) or '?'} to "
                                         f"{_text(region.get('to')) or '?'}")
        return None

    @property
    def judged(self) -> tuple:
        """(ok, line) of its verdict."""
        return _verdict(getattr(self, "verdict", None))

    @property
    def counter(self) -> Optional[CycleCounter]:
        return self.cycle_counter if isinstance(self.cycle_counter, CycleCounter) else None


def _measured(section) -> Optional[float]:
    """SECTION's measured cycles per run, where its counter counts cycles:
    under QEMU it counts instructions, which the count gives exactly."""
    counter = section.cycle_counter
    if not isinstance(counter, CycleCounter) or counter.counts != "cycles":
        return None
    return _number(section.measured_cycles_per_run)


@dataclass
class RunDocument(Section, CommandResult):
    """./kestralon run: the measured run, its count and estimate, and the
    decision on them."""
    program_version: object = ABSENT
    runs: object = ABSENT
    run_count_source: object = ABSENT
    calibration: object = ABSENT
    rates_printed: object = ABSENT
    measured_seconds: object = ABSENT
    microseconds_per_run: object = ABSENT
    runs_per_second: object = ABSENT
    microseconds_per_run_text: object = ABSENT
    runs_per_second_text: object = ABSENT
    rate_uncertainty: object = ABSENT
    repeats: object = ABSENT
    valid: object = ABSENT
    verdict: object = ABSENT
    code: object = ABSENT
    problems: object = ABSENT
    problem_codes: object = ABSENT
    failure: object = ABSENT
    exit_status: object = ABSENT
    wall_seconds: object = ABSENT
    final_values: object = ABSENT
    transcript: object = ABSENT
    instruction_count: object = ABSENT
    instruction_count_error: object = ABSENT
    cycle_estimate: object = ABSENT
    cycle_estimate_error: object = ABSENT
    traced: object = ABSENT
    measured_cycles_per_run: object = ABSENT
    cycle_counter: object = ABSENT
    cycle_counter_error: object = ABSENT
    measured_run: object = ABSENT
    reportable: object = ABSENT
    NESTED: ClassVar[dict] = {"instruction_count": Count, "cycle_estimate": Estimate,
                              "cycle_counter": CycleCounter, "reportable": Reportable}

    @property
    def count(self) -> Optional[Count]:
        return self.section("instruction_count", Count)

    @property
    def estimate(self) -> Optional[Estimate]:
        return self.section("cycle_estimate", Estimate)

    @property
    def instructions_per_run(self):
        return self.count.instructions_per_run if self.count is not None else None

    @property
    def cycles_per_run(self):
        return self.estimate.cycles_per_run if self.estimate is not None else None

    @property
    def measured_cycles(self):
        return _measured(self)

    @property
    def estimate_marked(self) -> Optional[dict]:
        return self.estimate.marked if self.estimate is not None else None

    @property
    def estimate_range(self) -> Optional[tuple]:
        return self.estimate.estimate_range if self.estimate is not None else None

    @property
    def judged(self) -> tuple:
        # A run's "valid" is the one decision on it, its count included.
        return (self.valid if isinstance(self.valid, bool) else None), _text(self.verdict)

    @property
    def reportable_line(self) -> Optional[str]:
        quoted = self.section("reportable", Reportable)
        return _text(quoted.line) if quoted is not None else None


@dataclass
class CountDocument(Count, CommandResult):
    """./kestralon count: the exact count and its profile, with the estimate
    from the same traces."""
    cycle_estimate: object = ABSENT
    cycle_estimate_error: object = ABSENT
    traced: object = ABSENT
    NESTED: ClassVar[dict] = {"cycle_estimate": Estimate}

    @property
    def estimate(self) -> Optional[Estimate]:
        return self.section("cycle_estimate", Estimate)

    @property
    def cycles_per_run(self):
        return self.estimate.cycles_per_run if self.estimate is not None else None

    @property
    def estimate_marked(self) -> Optional[dict]:
        return self.estimate.marked if self.estimate is not None else None

    @property
    def estimate_range(self) -> Optional[tuple]:
        return self.estimate.estimate_range if self.estimate is not None else None


@dataclass
class RegionCountDocument(Section, CommandResult):
    """./kestralon count --from A --to B: the region and its passes."""
    region: object = ABSENT


@dataclass
class WindowsCountDocument(Section, CommandResult):
    """./kestralon count --between NAME: the windows between NAME's calls."""
    between: object = ABSENT


@dataclass
class CyclesDocument(Estimate, CommandResult):
    """./kestralon cycles: the estimate, the annotated listing when asked,
    the time at a clock given, and on a board the measured run."""
    annotation: object = ABSENT
    mhz: object = ABSENT
    runs_per_second: object = ABSENT
    microseconds_per_run: object = ABSENT
    traced: object = ABSENT
    measured_cycles_per_run: object = ABSENT
    cycle_counter: object = ABSENT
    cycle_counter_error: object = ABSENT
    measured_run: object = ABSENT
    NESTED: ClassVar[dict] = {"cycle_counter": CycleCounter}

    @property
    def estimate_marked(self) -> Optional[dict]:
        return self.marked


@dataclass
class FunctionDocument(Section, CommandResult):
    """./kestralon cycles --function, or --from/--to: one routine's calls or
    one region's passes."""
    cycles_per_run: object = ABSENT
    parameters_file: object = ABSENT
    function: object = ABSENT
    region: object = ABSENT
    annotation: object = ABSENT
    mhz: object = ABSENT
    microseconds_per_call: object = ABSENT
    microseconds_per_pass: object = ABSENT

    @property
    def estimate_marked(self) -> Optional[dict]:
        return _marked(parameters_file=self.parameters_file)


@dataclass
class WindowsDocument(Section, CommandResult):
    """./kestralon cycles --between: the windows between one routine's calls."""
    cycles_per_run: object = ABSENT
    parameters_file: object = ABSENT
    between: object = ABSENT
    mhz: object = ABSENT
    microseconds_per_window: object = ABSENT

    @property
    def estimate_marked(self) -> Optional[dict]:
        return _marked(parameters_file=self.parameters_file)


@dataclass
class ConfigurationEntry(Section, CommandResult):
    """One configuration of a comparison: how it was built, its program
    section (None for one that did not build) and its figures."""
    name: object = ABSENT
    description: object = ABSENT
    toolchain: object = ABSENT
    cpu_flags: object = ABSENT
    opt_flags: object = ABSENT
    baseline: object = ABSENT
    ok: object = ABSENT
    problems: object = ABSENT
    program: object = ABSENT
    text_total: object = ABSENT
    final_values_valid: object = ABSENT
    instructions_per_run: object = ABSENT
    cycles_per_run: object = ABSENT
    cycles_range: object = ABSENT
    cycle_estimate: object = ABSENT
    cycle_estimate_error: object = ABSENT
    traced: object = ABSENT
    faithful: object = ABSENT
    count: object = ABSENT
    runs_measured: object = ABSENT
    measured_seconds: object = ABSENT
    runs_per_second: object = ABSENT
    microseconds_per_run: object = ABSENT
    ratios: object = ABSENT
    NESTED: ClassVar[dict] = {"cycle_estimate": Estimate}

    @property
    def measured_cycles_per_run(self):
        return self.others.get("measured_cycles_per_run")

    @property
    def cycle_counter(self):
        counter = self.others.get("cycle_counter")
        return CycleCounter.from_json(counter) if isinstance(counter, dict) else None

    @property
    def measured_cycles(self):
        return _measured(self)

    @property
    def estimate_marked(self) -> Optional[dict]:
        estimate = self.section("cycle_estimate", Estimate)
        return estimate.marked if estimate is not None else None

    @property
    def estimate_range(self) -> Optional[tuple]:
        return _range(self.cycles_range)

    @property
    def judged(self) -> tuple:
        ok = self.ok if isinstance(self.ok, bool) else None
        listed = [p for p in self.problems if isinstance(p, str)] \
            if isinstance(self.problems, list) else []
        return ok, "ok" if ok else "; ".join(listed) or "failed"


@dataclass
class CompareDocument(Section, CommandResult):
    """./kestralon compare: the configurations, the baseline's among them,
    their ranking and how they were measured."""
    benchmark: object = ABSENT
    baseline: object = ABSENT
    ranking: object = ABSENT
    measurement: object = ABSENT
    configs: object = ABSENT
    LISTS: ClassVar[dict] = {"configs": ConfigurationEntry}

    @property
    def entries(self) -> list:
        """Each configuration's entry; an entry that is no object reads as an
        empty one."""
        configs = self.configs if isinstance(self.configs, list) else []
        return [entry if isinstance(entry, ConfigurationEntry) else ConfigurationEntry()
                for entry in configs]


def result_type(command: str, result) -> type:
    """The type of the "result" of COMMAND's document, by what it holds."""
    holds = result if isinstance(result, dict) else {}
    if command == "run":
        return RunDocument
    if command == "count":
        return (RegionCountDocument if "region" in holds else
                WindowsCountDocument if "between" in holds else CountDocument)
    if command == "cycles":
        return (FunctionDocument if "function" in holds or "region" in holds else
                WindowsDocument if "between" in holds else CyclesDocument)
    if command == "compare":
        return CompareDocument
    raise UnknownFormat(f"is a result of the command {str(command)[:40]!r}, which stores no "
                        f"result; those that do: {', '.join(COMMANDS)}")


@dataclass
class ResultDocument(Section):
    """The envelope of every result: what the command found (result, typed
    by its command), with where, when, how and from what it was made."""
    schema: object = ABSENT
    uuid: object = ABSENT
    command: object = ABSENT
    created: object = ABSENT
    project: object = ABSENT
    machine: object = ABSENT
    tools: object = ABSENT
    program: object = ABSENT
    host: object = ABSENT
    result: object = ABSENT
    platform: object = ABSENT
    NESTED: ClassVar[dict] = {"platform": Platform}

    @classmethod
    def from_json(cls, data):
        schema = data.get("schema") if isinstance(data, dict) else None
        if schema is None:
            raise UnknownFormat('has no "schema" field, so it is not a Kestralon result')
        if schema not in READS:
            raise UnknownFormat(f"is a {str(schema)[:80]} result, not {SCHEMA}; make it again "
                                "with this version of Kestralon")
        document = super().from_json(data)
        document.result = result_type(document.command, document.result).from_json(
            document.result)
        return document

    @property
    def platform_section(self) -> Optional[Platform]:
        return self.section("platform", Platform)

    @property
    def program_section(self) -> Optional[dict]:
        return self.program if isinstance(self.program, dict) else None
