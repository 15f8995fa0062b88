"""The comparison of results (results/regressions decides it) as a person
and a CI job read it: the rates with their uncertainty, the table as text
(coloured on a terminal), the verdict's line, and Markdown for a CI job's
summary, in which text from results is escaped so that it can never be
markup. It is handed the Diff and the StoredResults."""
import html
import re
from typing import Optional

from kestralon.report import colours
from kestralon.report import tables
from kestralon.safe_text import printable


def change_text(change) -> str:
    """A figure's change: '+3', '-1.5', '0', or '' when not known."""
    if change is None:
        return ""
    if change == 0:
        return "0"
    return f"{change:+,}" if isinstance(change, int) else f"{change:+,.1f}"


def _percent_text(percent) -> str:
    return "" if percent is None else f"{percent:+.2f}%"


def rate_text(headline) -> str:
    """The runs per second of HEADLINE (a stored Headline) with what its
    clock allows."""
    if headline.runs_per_second is None:
        return "-"
    bounds = headline.rate_range()
    if bounds is None:
        return f"{headline.runs_per_second:,.1f} (uncertainty unknown)"
    low, high = bounds
    return (f"{headline.runs_per_second:,.1f} ({low:,.0f} to {high:,.0f}: "
            f"{headline.measured_seconds} s ±1 s)")


def _ok_text(ok: Optional[bool]) -> str:
    return "-" if ok is None else "ok" if ok else "not ok"


def _threshold_text(line) -> str:
    return f"{line.threshold:g}%" if line.threshold is not None else ""


def value_texts(line) -> tuple:
    """A Line's OLD and NEW as the tables show them."""
    if line.key == "runs_per_second":
        return tuple(rate_text(headline) for headline in line.headlines)
    if line.key in ("verdict", "configuration"):
        return _ok_text(line.old), _ok_text(line.new)
    if line.mean:
        return tables.figure(round(line.old, 1)), tables.figure(round(line.new, 1))
    return tables.figure(line.old), tables.figure(line.new)


def describe(result, where: str) -> str:
    """One line of where a result (a StoredResult) came from, with the
    compiler and flags of its build."""
    made = result.source
    parts = [printable(where), made.command, made.created, f"revision {made.revision_text}",
             made.hostname or "unknown machine"]
    lines = result.lines
    if result.command == "compare":
        parts.append(f"{len(lines)} configurations")
    elif lines:
        line = lines[0]
        parts.append(f"ELF {(line.sha256 or 'unknown')[:12]}")
        parts.append(f"{line.configuration}: {line.build}" if line.configuration else line.build)
        if line.model:
            parts.append(line.model_text)
    # Where it ran, when a board or a clock tells results of one build apart.
    if result.board or result.mhz:
        parts.append(f"on {result.target}" + (f", board {result.board}" if result.board else "")
                     + (f", {result.mhz:g} MHz" if result.mhz else ""))
    return ", ".join(parts)


def render(diff, only_changed: bool = False, colour: bool = False) -> str:
    """The table for a person; ONLY_CHANGED leaves out the figures that did
    not move, COLOUR marks each line by its status for a terminal."""
    shown = diff.shown(only_changed)
    if not shown:
        return "\n".join(["no figure changed"] + diff.notes) + "\n"
    header = ("figure", "OLD", "NEW", "change", "%", "threshold", "")
    cells = [header]
    for line in shown:
        cells.append((line.name, *value_texts(line), change_text(line.change),
                      _percent_text(line.percent), _threshold_text(line), line.status))
    lines = tables.aligned(cells, "lrrrrr-")
    if colour:
        lines = lines[:1] + [colours.paint(text, colours.of_status(line.status))
                             for text, line in zip(lines[1:], shown)]
    return "\n".join(lines + diff.notes) + "\n"


def verdict_line(diff) -> str:
    regressions = diff.regressions
    if not regressions:
        return "no exact figure is worse in NEW beyond its threshold; rates are not gated"
    named = ", ".join(
        f"{line.name} {line.status}"
        f"{' ' + _percent_text(line.percent) if line.percent is not None else ''}"
        f"{f' (threshold {line.threshold:g}%)' if line.status == 'worse' else ''}"
        for line in regressions)
    return (f"NEW is worse than OLD on {len(regressions)} exact "
            f"figure{'s' if len(regressions) > 1 else ''} beyond "
            f"{'their thresholds' if len(regressions) > 1 else 'its threshold'}: {named}")


def markdown_text(text: str) -> str:
    """TEXT from a result as Markdown that shows it as it is: HTML is
    written as entities, so no tag of it reaches the page (a pull request
    comment renders raw HTML), and the marks of links, images, emphasis,
    code and tables are escaped, and so is what would make a web address
    a link."""
    text = html.escape(text.replace("\n", " "), quote=False)
    text = _MARKDOWN.sub(lambda found: "\\" + found.group(), text)
    return _ADDRESS.sub(lambda found: found.group()[:-1] + "\\" + found.group()[-1], text)


_MARKDOWN = re.compile(r"[\\`*_\[\]|~]")
_ADDRESS = re.compile(r"(?i)(?:[a-z][a-z0-9+.-]*:(?=//)|\bwww\.)")


def to_markdown(old: tuple, compared: list, only_changed: bool = False) -> str:
    """A summary a CI job shows: a table per NEW, worse figures in bold;
    ONLY_CHANGED leaves out the figures that did not move."""
    worse = [where for where, _, found in compared if found.regressions]
    out = ["## Kestralon diff", "",
           f"**{'worse' if worse else 'no regression'}**: "
           f"{len(worse)} of {len(compared)} result{'s' if len(compared) != 1 else ''} worse "
           "than the baseline on an exact figure", "",
           f"- OLD: {markdown_text(describe(old[1], old[0]))}"]
    if not compared:
        out += ["", "No newer result of its build to compare."]
    for where, result, found in compared:
        out += ["", f"### NEW: {markdown_text(describe(result, where))}", ""]
        shown = found.shown(only_changed)
        if shown:
            out += ["| figure | OLD | NEW | change | % | threshold | status |",
                    "|---|---:|---:|---:|---:|---:|---|"]
        else:
            out.append("No figure changed.")
        for line in shown:
            status = f"**{line.status}**" if line.regression else markdown_text(line.status)
            out.append("| " + " | ".join(markdown_text(c) for c in (
                line.name, *value_texts(line), change_text(line.change),
                _percent_text(line.percent), _threshold_text(line))) + f" | {status} |")
        out += [""] + [f"- {markdown_text(note)}" for note in found.notes]
        out.append(f"{'**' if found.regressions else ''}{markdown_text(verdict_line(found))}"
                   f"{'**' if found.regressions else ''}")
    return "\n".join(out).rstrip() + "\n"
