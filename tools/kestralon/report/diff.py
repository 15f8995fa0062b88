"""Two results of one command side by side, and whether the newer one is
worse. Exact figures (instructions and cycles per run, each module's text
size) carry no noise, so any change beyond the tolerance counts; the rates
come from a clock that counts whole seconds and from the emulator's host,
so they are shown with their uncertainty and never count."""
from dataclasses import dataclass
from typing import Optional

from kestralon.report import headlines
from kestralon.report import tables

# Exact figures, all better when lower: (key, label).
EXACT = (("instructions_per_run", "instructions per run"),
         ("cycles_per_run", "cycles per run"),
         ("measured_cycles_per_run", "measured cycles per run"))


@dataclass(frozen=True)
class Line:
    program: str  # the configuration, or '' for a result of one program
    figure: str
    old: object
    new: object
    exact: bool
    status: str  # 'same', 'better', 'worse', 'within tolerance', 'lost', 'new', ...
    change: str = ""
    percent: str = ""

    @property
    def regression(self) -> bool:
        return self.status in ("worse", "lost", "no longer valid")


@dataclass(frozen=True)
class Diff:
    lines: list
    notes: list  # programs found on one side only

    @property
    def regressions(self) -> list:
        return [line for line in self.lines if line.regression]



def _percent(old, new) -> Optional[float]:
    if old in (None, 0) or new is None:
        return None
    return (new - old) / old * 100


def _exact(program: str, figure: str, old, new, tolerance: float) -> Optional[Line]:
    if old is None and new is None:
        return None
    if new is None:
        return Line(program, figure, tables.figure(old), "-", True, "lost")
    if old is None:
        return Line(program, figure, "-", tables.figure(new), True, "new")
    change = new - old
    percent = _percent(old, new)
    if change == 0:
        status = "same"
    elif change < 0:
        status = "better"
    elif percent is None or percent > tolerance:
        status = "worse"
    else:
        status = "within tolerance"
    return Line(program, figure, tables.figure(old), tables.figure(new), True, status,
                "0" if change == 0 else f"{change:+,}" if isinstance(change, int)
                else f"{change:+,.1f}",
                f"{percent:+.2f}%" if percent is not None else "")


def _rate_text(headline: headlines.Headline) -> str:
    if headline.runs_per_second is None:
        return "-"
    bounds = headline.rate_range()
    if bounds is None:
        return f"{headline.runs_per_second:,.1f} (uncertainty unknown)"
    low, high = bounds
    return (f"{headline.runs_per_second:,.1f} ({low:,.0f} to {high:,.0f}: "
            f"{headline.measured_seconds} s ±1 s)")


def _rate(program: str, old: headlines.Headline, new: headlines.Headline) -> Optional[Line]:
    if old.runs_per_second is None and new.runs_per_second is None:
        return None
    status, percent = "rate, not gated", _percent(old.runs_per_second, new.runs_per_second)
    old_range, new_range = old.rate_range(), new.rate_range()
    if old_range and new_range:
        overlap = old_range[0] <= new_range[1] and new_range[0] <= old_range[1]
        status = ("within the clock's uncertainty" if overlap else
                  "faster" if new.runs_per_second > old.runs_per_second else "slower")
        status += ", not gated"
    return Line(program, "runs per second", _rate_text(old), _rate_text(new), False, status,
                "", f"{percent:+.2f}%" if percent is not None else "")


def _verdict(program: str, old: headlines.Headline, new: headlines.Headline) -> Line:
    if old.ok and new.ok is False:
        status = "no longer valid"
    elif old.ok is False and new.ok:
        status = "valid now"
    else:
        status = "same" if old.ok == new.ok else "-"
    return Line(program, "verdict", _ok_text(old.ok), _ok_text(new.ok), True, status)


def _ok_text(ok: Optional[bool]) -> str:
    return "-" if ok is None else "ok" if ok else "not ok"


def _compare(program: str, old: headlines.Headline, new: headlines.Headline,
             tolerance: float) -> list:
    lines = [_exact(program, label, getattr(old, key), getattr(new, key), tolerance)
             for key, label in EXACT]
    for module in headlines.MODULES:
        lines.append(_exact(program, f"text {module} (bytes)", old.text_sizes.get(module),
                            new.text_sizes.get(module), tolerance))
    lines.append(_verdict(program, old, new))
    lines.append(_rate(program, old, new))
    return [line for line in lines if line is not None]


def _verdict_notes(program: str, old: headlines.Headline, new: headlines.Headline) -> list:
    if old.verdict == new.verdict:
        return []
    prefix = f"{program}: " if program else ""
    return [f"{prefix}verdict in OLD: {old.verdict or '-'}",
            f"{prefix}verdict in NEW: {new.verdict or '-'}"]


def compare(old: dict, new: dict, tolerance: float) -> Diff:
    """OLD and NEW are checked results of the same command; TOLERANCE is
    the percentage an exact figure may grow by without counting as worse."""
    old_lines, new_lines = headlines.of(old), headlines.of(new)
    if old["command"] != "compare":
        pairs = [("", old_lines[0], new_lines[0])]
        notes = []
    else:
        olds = {line.label: line for line in old_lines}
        news = {line.label: line for line in new_lines}
        pairs = [(name, olds[name], news[name]) for name in olds if name in news]
        notes = [f"{name}: only in OLD, not compared" for name in olds if name not in news] + \
                [f"{name}: only in NEW, not compared" for name in news if name not in olds]
    lines = []
    for name, old_line, new_line in pairs:
        lines.extend(_compare(name, old_line, new_line, tolerance))
        notes.extend(_verdict_notes(name, old_line, new_line))
    return Diff(lines, notes)


def describe(document: dict, where: str) -> str:
    """One line of where a result came from."""
    project = document.get("project") or {}
    revision = (project.get("revision") or "unknown")[:12] + ("+" if project.get("dirty") else "")
    program = document.get("program") or {}
    parts = [where, document["command"], document["created"], f"revision {revision}",
             (document.get("machine") or {}).get("hostname") or "unknown machine"]
    if program:
        parts.append(f"ELF {program.get('sha256', '')[:12]}")
        if program.get("compiler"):
            parts.append(program["compiler"])
    return ", ".join(parts)


def render(diff: Diff, tolerance: float) -> str:
    header = ("figure", "OLD", "NEW", "change", "%", "")
    cells = [header]
    for line in diff.lines:
        figure = f"{line.program}: {line.figure}" if line.program else line.figure
        cells.append((figure, str(line.old), str(line.new), line.change, line.percent,
                      line.status))
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    out = []
    for row in cells:
        out.append("  ".join([row[0].ljust(widths[0])] +
                             [text.rjust(width) for text, width in zip(row[1:5], widths[1:5])] +
                             [row[5]]).rstrip())
    out.extend(diff.notes)
    return "\n".join(out) + "\n"


def verdict_line(diff: Diff, tolerance: float) -> str:
    regressions = diff.regressions
    if not regressions:
        return (f"no exact figure is worse in NEW beyond the tolerance of {tolerance:g}%; "
                "rates are not gated")
    named = ", ".join(f"{line.program + ': ' if line.program else ''}{line.figure} "
                      f"{line.status}{' ' + line.percent if line.percent else ''}"
                      for line in regressions)
    return (f"NEW is worse than OLD on {len(regressions)} exact "
            f"figure{'s' if len(regressions) > 1 else ''} beyond the tolerance of "
            f"{tolerance:g}%: {named}")
