"""The results page: one self-contained HTML file from the history (no
script, no style sheet, font or image from elsewhere, so it opens from disk
with no network). The latest result of each build with its figures and
provenance, each build's trend, the difference of each from a baseline, and
the history chart. Every figure cell carries data-series and data-figure
attributes, so a program can read the page too."""
import html
from dataclasses import dataclass
from typing import Optional

from kestralon.report import diff_report
from kestralon.report import history_chart
from kestralon.report import history_table
from kestralon.report import tables
from kestralon.results import headlines

STYLE = """
body { font-family: 'DejaVu Sans', Arial, sans-serif; margin: 2em; color: #222; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.25em; margin-top: 1.8em; border-bottom: 1px solid #ccc; }
p.note { color: #555; font-size: 0.9em; max-width: 60em; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #ddd; padding: 0.3em 0.6em; vertical-align: top; }
th { background: #f3f3f3; text-align: left; }
td.when { white-space: nowrap; }
td.number { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
tr.baseline td { background: #eef4fb; }
.worse { color: #b00020; font-weight: bold; }
.better { color: #1b7a2b; }
.invalid { color: #b00020; }
details { margin: 0.4em 0; }
summary { cursor: pointer; font-weight: bold; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; margin: 0.5em 1em; }
dt { color: #555; }
dd { margin: 0; font-family: 'DejaVu Sans Mono', monospace; font-size: 0.9em; }
"""


@dataclass
class Series:
    name: str
    entries: list  # (result id, document, Headline, history_table.Row), oldest first

    @property
    def latest(self) -> tuple:
        return self.entries[-1]

    @property
    def previous(self) -> Optional[tuple]:
        return self.entries[-2] if len(self.entries) > 1 else None


def series_of(entries: list) -> list:
    """The history's (id, document) ENTRIES as Series, in the order each
    build first appears; the names and rows are the history's own."""
    found = {}
    for entry in history_table.named_rows(entries):
        name = entry[3].configuration
        found.setdefault(name, Series(name, [])).entries.append(entry)
    return list(found.values())


def default_baseline(series: list) -> Optional[str]:
    """The baseline the latest comparison names, else the first build."""
    for item in reversed(sorted((entry for s in series for entry in s.entries),
                                key=lambda entry: (entry[1]["created"], entry[0]))):
        named = headlines.baseline(item[1])
        if any(s.name == named for s in series):
            return named
    return series[0].name if series else None


def _e(value) -> str:
    return html.escape("-" if value is None else str(value))


def _number(series: str, key: str, value, text: Optional[str] = None) -> str:
    shown = text if text is not None else tables.figure(value)
    raw = "" if value is None else f" data-value='{_e(value)}'"
    return (f"<td class='number' data-series='{_e(series)}' data-figure='{_e(key)}'{raw}>"
            f"{_e(shown)}</td>")


def _figure_keys(series: list) -> list:
    """The exact figures that some latest result holds, in the table's order."""
    return [figure for figure in headlines.FIGURES
            if any(s.latest[2].figures.get(figure.key) is not None for s in series)]


def _change(old, new) -> tuple:
    """(text, css class) of NEW against OLD, fewer being better."""
    if old is None or new is None:
        return "-", ""
    change = new - old
    if change == 0:
        return "same", ""
    percent = f" ({change / old * 100:+.2f}%)" if old else ""
    text = diff_report.change_text(change) + percent
    return text, "worse" if change > 0 else "better"


def _trend(s: Series, figures: list) -> str:
    if s.previous is None:
        return "first result"
    before, now = s.previous[2], s.latest[2]
    parts = []
    for figure in figures:
        text, css = _change(before.figures.get(figure.key), now.figures.get(figure.key))
        parts.append(f"<span class='{css}'>{_e(figure.label)}: {_e(text)}</span>")
    return "; ".join(parts) + f" <br>since result {s.previous[0]} of {_e(s.previous[1]['created'])}"


def _latest_table(series: list, figures: list, baseline: Optional[str]) -> list:
    header = (["build", "result", "command", "created"] + [f.label for f in figures]
              + ["text bytes", "runs/s (host)", "verdict", "results", "trend"])
    out = ["<table id='latest'>", "<tr>" + "".join(f"<th>{_e(h)}</th>" for h in header) + "</tr>"]
    for s in series:
        result_id, document, line, row = s.latest
        verdict_class = "" if line.ok is not False else " class='invalid'"
        css = " class='baseline'" if s.name == baseline else ""
        out.append(f"<tr{css} data-series='{_e(s.name)}'>"
                   f"<td>{_e(s.name)}</td><td class='number'>{result_id}</td>"
                   f"<td>{_e(document['command'])}</td><td class='when'>{_e(document['created'])}</td>"
                   + "".join(_number(s.name, f.key, line.figures.get(f.key)) for f in figures)
                   + _number(s.name, "text_total", line.text_total)
                   + _number(s.name, "runs_per_second", line.runs_per_second, diff_report.rate_text(line))
                   + f"<td{verdict_class}>{_e(line.verdict)}</td>"
                   f"<td class='number'>{len(s.entries)}</td><td>{_trend(s, figures)}</td></tr>")
    out.append("</table>")
    return out


def _baseline_table(series: list, figures: list, baseline: str) -> list:
    base = next(s for s in series if s.name == baseline).latest[2]
    keys = [(f.key, f.label) for f in figures] + [("text_total", "text bytes")]
    header = ["build"] + [label for _, label in keys]
    out = ["<table id='against-baseline'>",
           "<tr>" + "".join(f"<th>{_e(h)}</th>" for h in header) + "</tr>"]
    for s in series:
        line = s.latest[2]
        cells = []
        for key, _ in keys:
            old = base.text_total if key == "text_total" else base.figures.get(key)
            new = line.text_total if key == "text_total" else line.figures.get(key)
            text, css = _change(old, new)
            cells.append(f"<td class='number {css}' data-series='{_e(s.name)}' "
                         f"data-figure='{_e(key)}' data-change='{_e(None if old is None or new is None else new - old)}'>"
                         f"{_e(text)}</td>")
        marker = " (baseline)" if s.name == baseline else ""
        out.append(f"<tr><td>{_e(s.name + marker)}</td>{''.join(cells)}</tr>")
    out.append("</table>")
    return out


def _provenance(s: Series) -> list:
    result_id, document, line, _ = s.latest
    made = headlines.source(document)
    facts = [("result", f"{result_id}, {made.command}, {made.created}"),
             ("revision", (made.revision or "unknown")
              + (" (uncommitted changes)" if made.dirty else "")),
             ("machine", ", ".join(made.machine.values()) or "-"),
             ("semihosting host", f"{made.host_name or '-'}, {made.host_version or '-'}"),
             ("ELF", f"{line.path or '-'} (sha256 {line.sha256 or '-'})"),
             ("configuration", line.configuration or "-"),
             ("compiler", line.compiler or "-"),
             ("compile flags", " ".join(line.flag_list("compile_flags") or []) or "-"),
             ("link flags", " ".join(line.flag_list("link_flags") or []) or "-"),
             ("cycle model", ", ".join(line.model) or "defaults")]
    facts += [(f"tool: {name}", value) for name, value in made.tools.items()]
    return ([f"<details data-series='{_e(s.name)}'><summary>{_e(s.name)}</summary><dl>"]
            + [f"<dt>{_e(k)}</dt><dd>{_e(v)}</dd>" for k, v in facts] + ["</dl></details>"])


def render(entries: list, series: list, source: str, baseline: Optional[str],
           made: str) -> str:
    """The page for the history's checked (id, document) ENTRIES, oldest
    first, read from SOURCE, and their SERIES (series_of(ENTRIES));
    BASELINE names a build (None: the default)."""
    figures = _figure_keys(series)
    baseline = baseline or default_baseline(series)
    rows = [entry[3] for s in series for entry in s.entries]
    rows.sort(key=lambda row: (row.created, row.id))
    out = ["<!DOCTYPE html>", "<html lang='en'>", "<head>", "<meta charset='utf-8'>",
           "<title>Kestralon results</title>", f"<style>{STYLE}</style>", "</head>", "<body>",
           "<h1>Kestralon on the Cortex-R5: results</h1>",
           f"<p class='note'>{len(entries)} results from {_e(source)}, {len(series)} builds; "
           f"made {_e(made)}. A build is one ELF with one setting of the cycle model; it is "
           "named by its configuration, else by its compiler and flags. Instructions per run "
           "are exact; cycles per run are estimated from Arm's timing tables (zero-wait "
           "tightly coupled memory); runs per second are the semihosting host's, with the "
           "range the program's whole-second clock allows.</p>"]
    if not series:
        out += ["<p id='empty'>The history holds no results yet: run ./kestralon count, "
                "cycles, run or compare, or add result files with ./kestralon history "
                "import.</p>", "</body>", "</html>"]
        return "\n".join(out) + "\n"
    out += ["<h2>The latest result of each build</h2>"] + _latest_table(series, figures, baseline)
    out += [f"<h2>Against the baseline: {_e(baseline)}</h2>",
            "<p class='note'>Each build's latest result less the baseline's; fewer is better. "
            "./kestralon report --baseline NAME chooses another.</p>"]
    out += _baseline_table(series, figures, baseline)
    out += ["<h2>Trends</h2>", "<div id='chart'>",
            history_chart.render(rows, f"from {source}"),
            "</div>"]
    out += ["<h2>Provenance of the latest results</h2>"]
    for s in series:
        out += _provenance(s)
    out += ["</body>", "</html>"]
    return "\n".join(out) + "\n"


