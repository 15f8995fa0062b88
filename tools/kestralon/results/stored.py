"""A result as it is read back from a result file or the history, typed:
where it came from (Source) and its headline figures, one Headline per
program in it (a comparison has one per configuration), and the run's facts
the results page shows (StoredResult). These are what the history lists,
what a diff compares, what the results page shows; the reportable line
names a build as a Headline does. results/headlines.py makes them from
checked documents read by their types (results/documents), whose
attributes the table of figures names; report/ takes them already read.

A build is known by the configuration it was built from when it has one,
else by its compiler and the flags that tell builds apart: a result's name
is its own, so the same ELF (sha256) under two names is two builds, and no
other result can rename it. Cycle estimates made with other settings of the
cycle model than its defaults are marked, so they are never taken for the
defaults' figures."""
import os
import re
from dataclasses import dataclass, field
from typing import ClassVar, Optional

from kestralon.program import rates
from kestralon.program.modules import MODULE_ONE, MODULE_TWO
from kestralon.safe_text import printable

UNKNOWN_TARGET = "unknown target"

MODULES = (MODULE_ONE, MODULE_TWO)


@dataclass(frozen=True)
class Figure:
    """A figure of a result that is the same on every machine, so any change
    in it is real: the attribute of a command's stored result that gives it
    (results/documents.CommandResult; a result that lacks it gives None)."""
    key: str
    label: str
    attribute: str
    model: bool = False  # an estimate, which the cycle model's settings change


# Every exact figure, better when lower. A new one is one entry here and an
# attribute of the results that hold it: the history, diff and the results
# page take it from this table.
FIGURES = (
    Figure("instructions_per_run", "instructions per run", "instructions_per_run"),
    Figure("cycles_per_run", "cycles per run", "cycles_per_run", model=True),
    # The core's own cycle counter, where it counts cycles (a board): under
    # QEMU it counts instructions, which the count already gives exactly.
    Figure("measured_cycles_per_run", "measured cycles per run", "measured_cycles"),
)
BY_KEY = {figure.key: figure for figure in FIGURES}

# Flags every build for the core carries (the core, its ABI, the language,
# recording the switches): a build's label leaves them out, to show what
# tells builds apart.
_SHARED_FLAGS = ("-mcpu=", "-march=", "-mtune=", "-mfloat-abi=", "-mfpu=", "-std=",
                 "-frecord-gcc-switches", "-I", "-D")
# The compiler as an ELF records it: "GCC: (15:12.2.rel1-1) 12.2.1 20221205".
_RECORDED_GCC = re.compile(r"GCC: \(.*\) (\d+(?:\.\d+)+)")


@dataclass
class Headline:
    command: str
    program: Optional[dict]  # the program section
    configuration: Optional[str] = None  # the target configuration it was built from
    figures: dict = field(default_factory=dict)  # Figure.key -> number or None
    text_sizes: dict = field(default_factory=dict)  # module -> text bytes or None
    runs: Optional[int] = None  # of the measured run that gave the rate
    measured_seconds: Optional[int] = None  # by the program's whole-second clock
    runs_per_second: Optional[float] = None
    ok: Optional[bool] = None
    verdict: Optional[str] = None
    # The cycle model's settings other than its defaults, as "name=value".
    model: tuple = ()
    # (low, high) of the estimate over the open timing parameters, when known.
    cycles_range: Optional[tuple] = None
    # What a result of part of a run measured ("function Proc_1", "region A to
    # B"); None for a whole run, whose figures alone make a build's latest.
    part: Optional[str] = None
    # Every exact figure a result may hold, for those handed the results.
    FIGURE_TABLE: ClassVar[tuple] = FIGURES

    @property
    def sha256(self) -> Optional[str]:
        return shown_text((self.program or {}).get("sha256"))

    @property
    def compiler(self) -> Optional[str]:
        return shown_text((self.program or {}).get("compiler"))

    @property
    def recorded_compiler(self):
        """The compiler as the program section has it, not made printable."""
        return (self.program or {}).get("compiler")

    @property
    def names(self) -> set:
        """The names a person may give the build by: its label, compiler and
        flags, configuration and preset."""
        return {self.label, self.build, self.configuration, (self.program or {}).get("preset")}

    @property
    def path(self) -> Optional[str]:
        return shown_text((self.program or {}).get("path"))

    @property
    def instructions_per_run(self):
        return self.figures.get("instructions_per_run")

    @property
    def cycles_per_run(self):
        return self.figures.get("cycles_per_run")

    @property
    def flags(self) -> list:
        """The compile flags that tell builds apart."""
        return [flag for flag in self.flag_list("compile_flags") or []
                if not flag.startswith(_SHARED_FLAGS)]

    @property
    def build(self) -> str:
        """The compiler and the flags that tell builds apart: 'GNU 12.2.1 -marm -O3'."""
        return " ".join([compiler_name(self.compiler), *self.flags])

    @property
    def label(self) -> str:
        """The configuration, else the compiler and flags."""
        return self.configuration or (self.build if self.program else "-")

    @property
    def model_text(self) -> str:
        return f"model: {', '.join(self.model)}" if self.model else ""

    @property
    def series(self) -> tuple:
        """What makes results one series: the same name (the configuration,
        else the compiler and flags), estimated with the same settings of
        the cycle model, of the same part of a run (the whole, or one
        routine or region)."""
        return (self.label, self.model, self.part)

    @property
    def series_name(self) -> str:
        """The name a person reads for the series: its configuration, else
        its compiler and flags, whole; with the part of the run it measured
        when not the whole, and the model's settings when they are not its
        defaults."""
        if not (self.model or self.part):
            return self.label
        return f"{self.label} [{'; '.join(filter(None, (self.part, self.model_text)))}]"

    @property
    def text_total(self) -> Optional[int]:
        values = [self.text_sizes.get(module) for module in MODULES]
        return None if None in values else sum(values)

    def rate_range(self) -> Optional[tuple]:
        """The runs per second the clock allows: it counts whole seconds,
        so the true time is within a second of the measured one."""
        return rates.rate_range(self.runs, self.measured_seconds)

    def flag_list(self, key: str) -> Optional[list]:
        """The program's compile_flags or link_flags, None when not known."""
        flags = (self.program or {}).get(key)
        return [printable(flag) for flag in flags if isinstance(flag, str)] \
            if isinstance(flags, list) else None


@dataclass(frozen=True)
class Source:
    """Where and from what a result was made, as its envelope says."""
    command: str
    created: str
    revision: Optional[str]
    dirty: Optional[bool]
    hostname: Optional[str]
    machine: dict  # hostname, cpu, cores, os: those given, as text
    host_name: Optional[str]
    host_version: Optional[str]
    tools: dict  # tool -> version text, of those given

    @property
    def revision_text(self) -> str:
        """The short revision, '+' for uncommitted changes."""
        return (self.revision or "unknown")[:12] + ("+" if self.dirty is True else "")


@dataclass(frozen=True)
class StoredResult:
    """One checked result document: the history's id of it (None for a
    file), where it came from, a Headline per program, and what the results
    page shows of a run beside its figures."""
    id: Optional[int]
    source: Source
    lines: tuple  # Headline per program
    baseline: Optional[str] = None  # the baseline configuration a comparison names
    target: str = UNKNOWN_TARGET  # its platform's, else its program's preset
    board: Optional[str] = None
    mhz: Optional[float] = None  # the core's clock, as given
    counter_counts: Optional[str] = None  # what the core's counter counted: cycles, instructions
    reportable: Optional[str] = None  # the run's line to quote

    @property
    def command(self) -> str:
        return self.source.command

    @property
    def created(self) -> str:
        return self.source.created


def compiler_name(compiler: Optional[str]) -> str:
    """'GNU 12.2.1' of 'GNU 12.2.1 (/usr/bin/arm-none-eabi-g++)' or of the
    form the ELF records."""
    if not compiler:
        return "unknown compiler"
    recorded = _RECORDED_GCC.match(compiler)
    if recorded:
        return f"GNU {recorded.group(1)}"
    return compiler.split(" (")[0].split(";")[0].strip() or "unknown compiler"


def configuration_of(program: Optional[dict]) -> Optional[str]:
    """The configuration a program section names, as text to print."""
    return shown_text((program or {}).get("configuration"))


def shown_text(value) -> Optional[str]:
    """VALUE made printable, when it is text that is not empty; else None."""
    return printable(value) if isinstance(value, str) and value else None


def _setting(name: str, value) -> str:
    if name == "dual_issue" and value is False:
        return "no dual issue"
    if isinstance(value, bool):
        value = "on" if value else "off"
    return f"{name}={value}"


def _same(a, b) -> bool:
    return type(a) is type(b) and a == b


def model_marks(estimate) -> tuple:
    """The settings of the cycle model in ESTIMATE (what an estimate holds of
    its "settings", "parameters" and "parameters_file") that are not its
    defaults: those that differ from the default the estimate declares
    for each open parameter, dual issue turned off, any other setting that
    is set, and a parameters file however it is recorded."""
    if not isinstance(estimate, dict):
        return ()
    defaults = {"dual_issue": True}
    declared = estimate.get("parameters")
    for parameter in declared if isinstance(declared, list) else []:
        if isinstance(parameter, dict) and isinstance(parameter.get("name"), str) \
                and "default" in parameter:
            defaults[parameter["name"]] = parameter["default"]
    marks = []
    settings = estimate.get("settings")
    for name, value in settings.items() if isinstance(settings, dict) else ():
        if name in defaults:
            if not _same(value, defaults[name]):
                marks.append(_setting(name, value))
        elif value not in (None, False, "", [], {}):
            marks.append(_setting(name, value if isinstance(value, (str, int, float, bool))
                                  else "set"))
    # The parameters file the estimate used: "defaults", or its path and
    # sha256 (two files of other values are two settings).
    used = estimate.get("parameters_file")
    if isinstance(used, dict):
        path, digest = used.get("path"), used.get("sha256")
        name = os.path.basename(path) if isinstance(path, str) else "a file"
        marks.append(f"parameters={name}" + (f"@{digest[:8]}" if isinstance(digest, str)
                                             else ""))
    elif used not in (None, "defaults"):
        marks.append("parameters=set")
    return tuple(printable(mark) for mark in marks)
