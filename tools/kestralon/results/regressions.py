"""The regression gate: the figures of two results of one command compared,
which of them count as worse (REGRESSIONS) under each figure's threshold
(thresholds()), and the kestralon-diff/1 document of the comparison. Exact
figures (stored.FIGURES and each module's text size) carry no
noise, so any change beyond the figure's threshold counts; cycle estimates
made with other model settings are not compared. The rates come from a
clock that counts whole seconds and from the emulator's host, so they
never count. A comparison also gets the geometric mean of each figure over
its configurations, never gated. No text for a person: report/diff_report
writes the lines."""
import math
from collections import Counter
from dataclasses import dataclass, field
from typing import Optional

from kestralon.results.stored import BY_KEY, FIGURES, MODULES, Headline

DIFF_SCHEMA = "kestralon-diff/1"


@dataclass(frozen=True)
class Gated:
    key: str  # as --threshold names it
    label: str


# Every figure the gate looks at, better when lower: the exact figures of
# the results, then each module's text size.
GATED = tuple(Gated(figure.key, figure.label) for figure in FIGURES) + tuple(
    Gated(f"text_{module}", f"text {module} (bytes)") for module in MODULES)


def threshold_keys(name: str) -> list:
    """The gated figures NAME stands for: a figure's key, or its first words
    ('instructions', 'cycles', 'text' for both modules)."""
    name = name.strip().replace("-", "_")
    return [g.key for g in GATED if g.key == name or g.key.startswith(name + "_")]


def thresholds(default: float, given: list) -> dict:
    """Key -> percent for every gated figure: DEFAULT unless GIVEN, a list
    of (name, percent), names one."""
    chosen = {g.key: default for g in GATED}
    for name, percent in given:
        for key in threshold_keys(name):
            chosen[key] = percent
    return chosen


# A NEW that is not valid fails whatever OLD was, and so does a
# configuration of OLD's comparison that NEW's lacks (dropped or renamed).
REGRESSIONS = ("worse", "lost", "no longer valid", "not valid", "missing in NEW")
# What --only-changed leaves out; a rate whose uncertainty is not known
# is left out only when it is the same.
RATE_WITHIN = "within the clock's uncertainty, not gated"
RATE_UNKNOWN = "rate, not gated"
UNCHANGED = ("same", RATE_WITHIN)




@dataclass(frozen=True)
class Line:
    program: str  # the configuration, or '' for a result of one program
    key: str  # a Gated key, 'verdict' or 'runs_per_second'
    figure: str  # as a person reads it
    old: object  # the values: numbers, True/False for a verdict, None where missing
    new: object
    gated: bool
    status: str  # 'same', 'better', 'worse', 'within threshold', 'lost', 'new', ...
    threshold: Optional[float] = None  # percent, for a gated figure
    change: Optional[float] = None
    percent: Optional[float] = None
    # The Headlines (OLD, NEW) of a rate: its text shows their clocks' uncertainty.
    headlines: Optional[tuple] = None
    mean: bool = False  # a geometric mean over the configurations

    @property
    def name(self) -> str:
        """The figure as the tables name it: 'gcc-o3-arm: cycles per run'."""
        return f"{self.program}: {self.figure}" if self.program else self.figure

    @property
    def regression(self) -> bool:
        return self.status in REGRESSIONS

    @property
    def changed(self) -> bool:
        """Whether the figure moved: a rate within its clock's uncertainty has not."""
        if self.status in UNCHANGED:
            return False
        return self.status != RATE_UNKNOWN or self.old != self.new

    def to_dict(self) -> dict:
        return {"program": self.program or None, "figure": self.key, "label": self.figure,
                "old": self.old, "new": self.new, "change": self.change,
                "percent": None if self.percent is None else round(self.percent, 4),
                "threshold": self.threshold, "gated": self.gated, "status": self.status,
                "worse": self.regression}


@dataclass(frozen=True)
class Diff:
    lines: list
    notes: list  # programs found on one side only, settings that differ
    # Over the configurations of a comparison: the geometric mean of each
    # figure on each side, shown, never gated.
    means: list = field(default_factory=list)

    @property
    def regressions(self) -> list:
        return [line for line in self.lines if line.regression]

    def shown(self, only_changed: bool = False) -> list:
        """The lines a person reads: every figure, then the means; with
        ONLY_CHANGED, those that moved."""
        return [line for line in self.lines + self.means
                if not only_changed or line.changed]


def _percent(old, new) -> Optional[float]:
    if old in (None, 0) or new is None:
        return None
    percent = (new - old) / old * 100
    return percent if math.isfinite(percent) else None




def _exact(program: str, gated: Gated, old, new, threshold: float) -> Optional[Line]:
    if old is None and new is None:
        return None
    line = dict(program=program, key=gated.key, figure=gated.label, old=old, new=new,
                gated=True, threshold=threshold)
    if new is None:
        return Line(status="lost", **line)
    if old is None:
        return Line(status="new", **line)
    change = new - old
    percent = _percent(old, new)
    if change == 0:
        status = "same"
    elif change < 0:
        status = "better"
    elif percent is None or percent > threshold:
        status = "worse"
    else:
        status = "within threshold"
    return Line(status=status, change=change, percent=percent, **line)


def _not_compared(program: str, gated: Gated, old, new) -> Optional[Line]:
    if old is None and new is None:
        return None
    return Line(program, gated.key, gated.label, old, new, False,
                "other model settings, not compared")




def _rate(program: str, old: Headline, new: Headline) -> Optional[Line]:
    if old.runs_per_second is None and new.runs_per_second is None:
        return None
    status, percent = RATE_UNKNOWN, _percent(old.runs_per_second, new.runs_per_second)
    old_range, new_range = old.rate_range(), new.rate_range()
    if old_range and new_range:
        overlap = old_range[0] <= new_range[1] and new_range[0] <= old_range[1]
        status = (RATE_WITHIN if overlap else
                  "faster, not gated" if new.runs_per_second > old.runs_per_second
                  else "slower, not gated")
    return Line(program, "runs_per_second", "runs per second", old.runs_per_second,
                new.runs_per_second, False, status, percent=percent, headlines=(old, new))


def _verdict(program: str, old: Headline, new: Headline) -> Line:
    if old.ok and new.ok is False:
        status = "no longer valid"
    elif new.ok is False:
        status = "not valid"
    elif old.ok is False and new.ok:
        status = "valid now"
    else:
        status = "same" if old.ok == new.ok else "-"
    return Line(program, "verdict", "verdict", old.ok, new.ok, True, status)




def _values(headline: Headline) -> dict:
    return {**headline.figures,
            **{f"text_{module}": headline.text_sizes.get(module) for module in MODULES}}


def _compare(program: str, old: Headline, new: Headline,
             limits: dict) -> list:
    olds, news = _values(old), _values(new)
    lines = []
    for gated in GATED:
        figure = BY_KEY.get(gated.key)
        if figure is not None and figure.model and old.model != new.model:
            lines.append(_not_compared(program, gated, olds[gated.key], news[gated.key]))
        else:
            lines.append(_exact(program, gated, olds[gated.key], news[gated.key],
                                limits[gated.key]))
    lines.append(_verdict(program, old, new))
    lines.append(_rate(program, old, new))
    return [line for line in lines if line is not None]


def _notes(program: str, old: Headline, new: Headline) -> list:
    prefix = f"{program}: " if program else ""
    notes = []
    if old.verdict != new.verdict:
        notes += [f"{prefix}verdict in OLD: {old.verdict or '-'}",
                  f"{prefix}verdict in NEW: {new.verdict or '-'}"]
    if old.model != new.model:
        notes.append(f"{prefix}the cycle estimates were made with other settings of the "
                     f"model (OLD: {', '.join(old.model) or 'defaults'}; NEW: "
                     f"{', '.join(new.model) or 'defaults'}), so they are not compared")
    return notes


def repeated(result) -> list:
    """The configurations a comparison (a StoredResult) names more than
    once: which of them to compare cannot be told."""
    counted = Counter(line.label for line in result.lines)
    return [name for name, times in counted.items() if times > 1]


def _missing(name: str, old: Headline) -> Line:
    return Line(name, "configuration", "configuration", old.ok, None, True, "missing in NEW")


def compare(old, new, limits: dict) -> Diff:
    """OLD and NEW are StoredResults of the same command, a comparison
    naming each configuration once (repeated()); LIMITS holds the
    percentage each gated figure may grow by without counting as worse
    (thresholds())."""
    old_lines, new_lines = old.lines, new.lines
    lines, notes = [], []
    if old.command != "compare":
        pairs = [("", old_lines[0], new_lines[0])]
    else:
        olds = {line.label: line for line in old_lines}
        news = {line.label: line for line in new_lines}
        pairs = [(name, olds[name], news[name]) for name in olds if name in news]
        lines = [_missing(name, olds[name]) for name in olds if name not in news]
        notes = [f"{name}: only in NEW, not compared" for name in news if name not in olds]
    for name, old_line, new_line in pairs:
        lines.extend(_compare(name, old_line, new_line, limits))
        notes.extend(_notes(name, old_line, new_line))
    means = _means(pairs) if old.command == "compare" else []
    return Diff(lines, notes, means)


def _geometric_mean(values: list) -> float:
    return math.exp(sum(math.log(value) for value in values) / len(values))


def _means(pairs: list) -> list:
    """A line per gated figure: its geometric mean over the configurations
    that hold it on both sides (estimates only where both were made with
    the same model settings), where there are two or more. The mean of the
    ratios is the ratio of the means, so its percent is the typical change."""
    out = []
    for gated in GATED:
        figure = BY_KEY.get(gated.key)
        both = [(_values(old)[gated.key], _values(new)[gated.key]) for _, old, new in pairs
                if figure is None or not figure.model or old.model == new.model]
        both = [(old, new) for old, new in both if old and new]  # None or 0 have no logarithm
        if len(both) < 2:
            continue
        old = _geometric_mean([value for value, _ in both])
        new = _geometric_mean([value for _, value in both])
        change = new - old
        # Floats of the same values can differ in the last bit.
        same = math.isclose(old, new, rel_tol=1e-12)
        status = "same" if same else "better overall" if change < 0 else "worse overall"
        out.append(Line(f"geometric mean ({len(both)} configurations)", gated.key, gated.label,
                        old, new, False, status + ("" if same else ", not gated"),
                        change=0.0 if same else change,
                        percent=0.0 if same else _percent(old, new), mean=True))
    return out




def source(result, where: str) -> dict:
    """Where a result (a StoredResult) came from, as the JSON of a diff
    gives it."""
    made = result.source
    return {"where": where, "command": made.command, "created": made.created,
            "revision": made.revision, "dirty": made.dirty, "machine": made.hostname,
            "target": result.target, "board": result.board, "mhz": result.mhz,
            "programs": [{"name": line.label, "sha256": line.sha256, "compiler": line.compiler,
                          "build": line.build, "flags": line.flags,
                          "model": list(line.model)} for line in result.lines]}




def to_json(old: tuple, compared: list, limits: dict, verdict) -> dict:
    """The kestralon-diff/1 document. OLD: (where, StoredResult); COMPARED:
    (where, StoredResult, Diff) for each NEW; VERDICT gives a Diff's verdict
    as its line reads."""
    return {"schema": DIFF_SCHEMA, "old": source(old[1], old[0]),
            "thresholds": limits,
            "comparisons": [{"new": source(result, where), "worse": bool(found.regressions),
                             "verdict": verdict(found),
                             "figures": [line.to_dict() for line in found.lines],
                             "geometric_means": [line.to_dict() for line in found.means],
                             "notes": found.notes} for where, result, found in compared],
            "worse": any(found.regressions for _, _, found in compared)}
