"""The headline figures of a result, one Headline per program in it (a
comparison has one per configuration): what the history lists and what a
diff compares. Figures a result does not hold are None, so results from
before a figure existed (cycles per run) still list and compare."""
from dataclasses import dataclass, field
from typing import Optional

from kestralon.program.modules import MODULE_ONE, MODULE_TWO

MODULES = (MODULE_ONE, MODULE_TWO)


@dataclass
class Headline:
    label: str  # the configuration, else the preset, else the compiler
    program: Optional[dict]  # the program section
    instructions_per_run: Optional[int] = None
    cycles_per_run: Optional[float] = None
    text_sizes: dict = field(default_factory=dict)  # module -> text bytes or None
    runs: Optional[int] = None  # of the measured run that gave the rate
    measured_seconds: Optional[int] = None  # by the program's whole-second clock
    runs_per_second: Optional[float] = None
    ok: Optional[bool] = None
    verdict: Optional[str] = None
    # From the core's cycle counter (a run's result); exact under QEMU.
    measured_cycles_per_run: Optional[float] = None

    @property
    def sha256(self) -> Optional[str]:
        return (self.program or {}).get("sha256")

    @property
    def compiler(self) -> Optional[str]:
        return (self.program or {}).get("compiler")

    @property
    def text_total(self) -> Optional[int]:
        values = [self.text_sizes.get(module) for module in MODULES]
        return None if None in values else sum(values)

    def rate_range(self) -> Optional[tuple]:
        """The runs per second the clock allows: it counts whole seconds,
        so the true time is within a second of the measured one."""
        if not self.runs or not self.measured_seconds or self.measured_seconds < 2:
            return None
        return self.runs / (self.measured_seconds + 1), self.runs / (self.measured_seconds - 1)


def _label(program: Optional[dict], fallback: Optional[str] = None) -> str:
    program = program or {}
    return (fallback or program.get("configuration") or program.get("preset")
            or program.get("compiler") or "-")


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _number(section, key: str):
    """SECTION[KEY] when SECTION has KEY (None unless a number); else the
    first number under KEY one level down, e.g. {"cycles": {"cycles_per_run":
    ...}}. Ratios are not figures."""
    if not isinstance(section, dict):
        return None
    if key in section:
        return section[key] if _is_number(section[key]) else None
    for name, inner in section.items():
        if name != "ratios" and isinstance(inner, dict) and _is_number(inner.get(key)):
            return inner[key]
    return None


def _verdict(value) -> tuple:
    """(ok, line) of a verdict that is a line or an object."""
    if isinstance(value, dict):
        return value.get("ok"), value.get("line") or value.get("text")
    if isinstance(value, str):
        return None, value
    return None, None


def _text_sizes(program: Optional[dict]) -> dict:
    sizes = (program or {}).get("module_sizes") or {}
    return {module: (sizes.get(module) or {}).get("text") for module in MODULES}


def _single(document: dict) -> Headline:
    result, program = document["result"], document.get("program")
    headline = Headline(_label(program), program, _number(result, "instructions_per_run"),
                        _number(result, "cycles_per_run"), _text_sizes(program))
    command = document["command"]
    ok, line = _verdict(result.get("verdict"))
    if command == "run":
        # A run's "valid" is the one decision on it, its count included.
        headline.runs = result.get("runs")
        headline.measured_seconds = result.get("measured_seconds")
        headline.runs_per_second = result.get("runs_per_second")
        headline.measured_cycles_per_run = _number(result, "measured_cycles_per_run")
        ok = result.get("valid")
    headline.ok, headline.verdict = ok, line
    return headline


def _configuration(entry: dict) -> Headline:
    program = entry.get("program")
    line = "ok" if entry.get("ok") else "; ".join(entry.get("problems") or []) or "failed"
    return Headline(_label(program, entry.get("name")), program,
                    _number(entry, "instructions_per_run"), _number(entry, "cycles_per_run"),
                    _text_sizes(program), entry.get("runs_measured"),
                    entry.get("measured_seconds"), entry.get("runs_per_second"),
                    entry.get("ok"), line)


def of(document: dict) -> list:
    """A Headline per program of the checked result DOCUMENT."""
    if document["command"] == "compare":
        return [_configuration(entry) for entry in document["result"].get("configs", [])]
    return [_single(document)]
