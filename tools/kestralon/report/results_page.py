"""The results page: one self-contained HTML file from the history (no
script, no style sheet, font or image from elsewhere, so it opens from disk
with no network). It leads with the latest run of each build and its
reportable line; then the latest result of each build with its target and
trend, the difference of each from the baseline of its target, a chart of
each target's history, and the provenance. Every figure cell carries
data-series and data-figure attributes, so a program can read the page too.
It fits a window of any width from 390 pixels: each table and chart
scrolls in a box of its own, and the reportable line wraps."""
import html
from typing import Optional

from kestralon.measuring.command_results import percent_from
from kestralon.report import chart
from kestralon.report import history_chart
from kestralon.report import results_series
from kestralon.report import tables
from kestralon.report.results_series import Series

STYLE = """
body { font-family: 'DejaVu Sans', Arial, sans-serif; margin: 1.5em; color: #222;
       font-size: 15px; line-height: 1.35; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.25em; margin-top: 1.8em; border-bottom: 1px solid #ccc; }
h3 { font-size: 1.05em; margin: 1.2em 0 0.4em; }
p.note { color: #555; font-size: 0.9em; max-width: 60em; }
table { border-collapse: collapse; font-size: 0.88em; max-width: 100%; }
th, td { border: 1px solid #ddd; padding: 0.3em 0.5em; vertical-align: top; }
th { background: #f3f3f3; text-align: left; }
td.build { min-width: 11em; max-width: 17em; overflow-wrap: anywhere; }
td.when, span.line { white-space: nowrap; }
td.target { white-space: nowrap; }
td.target .sub { white-space: normal; max-width: 16em; }
td.number .sub { white-space: normal; }
td.number .sub.range { white-space: nowrap; }
td.number { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.trend { min-width: 14em; font-size: 0.95em; }
td.verdict { min-width: 8em; max-width: 16em; overflow-wrap: anywhere; }
.sub { display: block; color: #666; font-size: 0.85em; }
tr.baseline td { background: #eef4fb; }
tr.reportable td { font-family: 'DejaVu Sans Mono', monospace; font-size: 0.85em;
                   overflow-wrap: anywhere; background: #fafafa; }
.worse { color: #b00020; font-weight: bold; }
.better { color: #1b7a2b; }
.within { color: #666; font-style: italic; }
.invalid { color: #b00020; }
details { margin: 0.4em 0; }
summary { cursor: pointer; font-weight: bold; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; margin: 0.5em 1em; }
dt { color: #555; }
dd { margin: 0; font-family: 'DejaVu Sans Mono', monospace; font-size: 0.9em;
     overflow-wrap: anywhere; }
div.scroll { overflow-x: auto; max-width: 100%; }
div.scroll > table { max-width: none; }
tr.reportable td div { position: sticky; left: 0.5em; max-width: calc(100vw - 4.5em);
                       white-space: normal; overflow-wrap: anywhere; }
div.chart { overflow-x: auto; max-width: 100%; }
div.chart svg { max-width: 100%; min-width: 990px; height: auto; }
div.chart.comparison svg { min-width: 1098px; }
.changed { color: #8a5a00; }
@media (max-width: 600px) { body { margin: 0.6em; } }
"""

def _e(value) -> str:
    return html.escape("-" if value is None else str(value))


def _number(series: str, key: str, value, text: Optional[str] = None,
            below: Optional[str] = None, below_class: str = "sub") -> str:
    shown = text if text is not None else tables.figure(value)
    raw = "" if value is None else f" data-value='{_e(value)}'"
    sub = f"<span class='{below_class}'>{_e(below)}</span>" if below else ""
    return (f"<td class='number' data-series='{_e(series)}' data-figure='{_e(key)}'{raw}>"
            f"{_e(shown)}{sub}</td>")


def _figure_cell(s: Series, key: str) -> str:
    entry = results_series.latest_holding(s, key) or s.latest
    line = entry[1]
    below = _range_text(line) if key == "cycles_per_run" else None
    if entry is not s.latest:
        below = f"{below}; result {entry[0].id}" if below else f"result {entry[0].id}"
    return _number(s.name, key, line.figures.get(key), below=below,
                   below_class="sub range" if key == "cycles_per_run" else "sub")


def _range_text(line) -> Optional[str]:
    if line.cycles_range is None:
        return None
    low, high = line.cycles_range
    return f"{low:.1f} to {high:.1f}"


def _trend(s: Series, figures: list) -> str:
    count = f"{len(s.entries)} result{'s' if len(s.entries) != 1 else ''}"
    if s.previous is None:
        return "first result"
    before, now = s.previous[1], s.latest[1]
    parts = []
    for figure in figures:
        text, css = results_series.change(before, now, figure.key)
        parts.append(f"<span class='{css}'>{_e(figure.label)}: {_e(text)}</span>")
    return (f"{count}; since result {s.previous[0].id} "
            f"({_e(s.previous[0].created[:10])}): " + "; ".join(parts))


def _when(result) -> str:
    created = result.created
    return f"{created[:10]} {created[11:16]}"


def _build_cell(s: Series, marker: str = "") -> str:
    changed = "".join(f"<span class='sub changed'>flags changed in result {number}: "
                      f"{_e(before)} to {_e(after)}</span>"
                      for number, before, after in s.flag_changes)
    return f"<td class='build'><span class='name'>{_e(s.name + marker)}</span>{changed}</td>"


def _rate_cell(s: Series, entry: Optional[tuple], name: Optional[str] = None) -> str:
    name = name or s.name
    if entry is None:
        return _number(name, "runs_per_second", None)
    line = entry[1]
    bounds = line.rate_range()
    below = (f"{bounds[0]:,.0f} to {bounds[1]:,.0f} ({line.measured_seconds} s ±1 s)"
             if bounds else "uncertainty unknown")
    if entry is not s.latest:
        below += f"; result {entry[0].id}"
    return _number(name, "runs_per_second", line.runs_per_second,
                   f"{line.runs_per_second:,.1f}", below)


def _verdict_cell(line) -> str:
    css = "verdict invalid" if line.ok is False else "verdict"
    return f"<td class='{css}'>{_e(line.verdict)}</td>"


def _headline(series: list) -> list:
    """The latest run of each build: its reportable line, where it ran, and
    on a board the counter's cycles beside the estimate."""
    ran = []
    for s in series:
        if s.latest_run is not None:
            ran.append((s, s.latest_run, ""))
            measured = s.latest_measured_run
            # A board run that measured nothing does not hide the last that did.
            if measured is not None and measured is not s.latest_run:
                ran.append((s, measured, " (latest measured)"))
    if not ran:
        return ["<p id='no-run' class='note'>No run is recorded yet: ./kestralon run makes "
                "one, and its reportable line leads this page. The figures below are from "
                "count, cycles and compare.</p>"]
    header = ["build", "target", "MHz", "estimated cycles/run", "measured cycles/run",
              "time per run", "runs/s (host)", "verdict", "run"]
    out = ["<div class='scroll'><table id='headline'>",
           "<tr>" + "".join(f"<th>{_e(h)}</th>" for h in header) + "</tr>"]
    for s, (result, line, _), marker in ran:
        name = s.name + marker
        board, mhz = result.board, result.mhz
        estimate, measured = line.cycles_per_run, line.figures.get("measured_cycles_per_run")
        if measured is not None:
            percent = percent_from(measured, estimate)
            measured_below = (f"{percent:+.1f}% from the estimate" if percent is not None
                              else "no estimate")
        else:
            measured_below = ("the counter counts instructions here"
                              if result.counter_counts == "instructions" else "not measured")
        times = []
        if mhz is not None and measured:
            times.append(f"{measured / mhz:.4g} µs measured")
        if mhz is not None and estimate:
            times.append(f"{estimate / mhz:.4g} µs estimated")
        on_board = f"<span class='sub'>{_e(board)}</span>" if board else ""
        out.append(f"<tr data-series='{_e(name)}'>{_build_cell(s, marker)}"
                   f"<td class='target' data-series='{_e(name)}' data-figure='target'>"
                   f"{_e(s.target)}{on_board}</td>"
                   + _number(name, "mhz", mhz, f"{mhz:g}" if mhz else None)
                   + _number(name, "cycles_per_run", estimate, below=_range_text(line),
                             below_class="sub range")
                   + _number(name, "measured_cycles_per_run", measured, below=measured_below)
                   + f"<td class='number' data-series='{_e(name)}' data-figure='time_per_run'>"
                   + ("".join(f"<span class='line'>{_e(t)}</span><br>" for t in times)
                      or "-") + "</td>"
                   + _rate_cell(s, (result, line, None)
                                if line.runs_per_second is not None else None, name)
                   + _verdict_cell(line)
                   + f"<td class='when'>{result.id}<span class='sub'>{_e(_when(result))}"
                   "</span></td></tr>")
        reportable = result.reportable
        out.append(f"<tr class='reportable' data-series='{_e(name)}'>"
                   f"<td colspan='{len(header)}' data-series='{_e(name)}' "
                   f"data-figure='reportable'><div>"
                   f"{_e(reportable or 'no reportable line recorded')}</div></td></tr>")
    out.append("</table></div>")
    return out


def _latest_table(series: list, figures: list, chosen: dict) -> list:
    header = (["build", "target", "latest"] + [f.label for f in figures]
              + ["text bytes", "runs/s (host)", "verdict", "trend"])
    out = ["<div class='scroll'><table id='latest'>",
           "<tr>" + "".join(f"<th>{_e(h)}</th>" for h in header) + "</tr>"]
    for target, members in results_series.targets_of(series).items():
        for s in members:
            result, line, _ = s.latest
            css = " class='baseline'" if chosen.get(target) == s.name else ""
            out.append(f"<tr{css} data-series='{_e(s.name)}'>{_build_cell(s)}"
                       f"<td class='target' data-series='{_e(s.name)}' data-figure='target'>"
                       f"{_e(target)}</td>"
                       f"<td class='when'>{result.id} {_e(result.command)}"
                       f"<span class='sub'>{_e(_when(result))}</span></td>"
                       + "".join(_figure_cell(s, f.key) for f in figures)
                       + _number(s.name, "text_total", line.text_total)
                       + _rate_cell(s, s.latest_rate)
                       + _verdict_cell(line)
                       + f"<td class='trend'>{_trend(s, figures)}</td></tr>")
    out.append("</table></div>")
    return out


def _baseline_table(target: str, members: list, figures: list, baseline: str) -> list:
    base = next(s for s in members if s.name == baseline).latest[1]
    keys = [(f.key, f.label) for f in figures] + [("text_total", "text bytes")]
    header = ["build"] + [label for _, label in keys]
    out = [f"<div class='scroll'><table class='against-baseline' data-target='{_e(target)}'>",
           "<tr>" + "".join(f"<th>{_e(h)}</th>" for h in header) + "</tr>"]
    for s in members:
        line = s.latest[1]
        cells = []
        for key, _ in keys:
            old, new = results_series.value(base, key), results_series.value(line, key)
            text, status = results_series.change(base, line, key)
            cells.append(f"<td class='number {status}' data-series='{_e(s.name)}' "
                         f"data-figure='{_e(key)}' data-status='{status or '-'}' "
                         f"data-change='{_e(None if old is None or new is None else new - old)}'>"
                         f"{_e(text)}</td>")
        marker = " (baseline)" if s.name == baseline else ""
        css = " class='baseline'" if s.name == baseline else ""
        out.append(f"<tr{css}>{_build_cell(s, marker)}{''.join(cells)}</tr>")
    out.append("</table></div>")
    return out


def _comparison_chart(result, target: str) -> str:
    """The chart compare draws, of the stored comparison RESULT."""
    entries = []
    for line in result.lines:
        low, high = line.cycles_range or (None, None)
        entries.append(chart.Entry(line.label, line.instructions_per_run,
                                   line.text_sizes.get("kest_1"), line.text_sizes.get("kest_2"),
                                   line.label == result.baseline, line.cycles_per_run, low, high))
    entries.sort(key=lambda e: (e.cycles is None, e.cycles or 0))
    return chart.render(entries, f"Kestralon on {target}: compilers and options",
                        f"result {result.id} of {result.created}; cycles estimated from Arm's "
                        "timing tables (zero-wait TCM)")


def _provenance(s: Series) -> list:
    result, line, _ = s.latest
    made = result.source
    facts = [("result", f"{result.id}, {made.command}, {made.created}"),
             ("target", s.target),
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


def render(results: list, series: list, source: str, chosen: tuple, made: str) -> str:
    """The page for the history's RESULTS (StoredResults), oldest first,
    read from SOURCE, and their SERIES (results_series.series_of(RESULTS));
    CHOSEN names baseline builds, at most one of each target (the others
    take their default)."""
    figures = results_series.figure_keys(series)
    chosen = results_series.baselines(series, chosen)
    grouped = results_series.targets_of(series)
    out = ["<!DOCTYPE html>", "<html lang='en'>", "<head>", "<meta charset='utf-8'>",
           "<meta name='viewport' content='width=device-width, initial-scale=1'>",
           "<title>Kestralon results</title>", f"<style>{STYLE}</style>", "</head>", "<body>",
           "<h1>Kestralon on the Cortex-R5: results</h1>",
           f"<p class='note'>{len(results)} results from {_e(source)}, {len(series)} builds "
           f"for {len(grouped)} target{'s' if len(grouped) != 1 else ''}; made {_e(made)}. "
           "A build is one ELF with one setting of the cycle model; it is named by its "
           "configuration, else by its compiler and flags. Instructions per run are exact; "
           "cycles per run are estimated from Arm's timing tables (zero-wait tightly coupled "
           "memory), with their range over the open timing parameters; measured cycles are a "
           "board's cycle counter; runs per second are the semihosting host's, with the range "
           "the program's whole-second clock allows.</p>"]
    if not series:
        out += ["<p id='empty'>The history holds no results yet: run ./kestralon count, "
                "cycles, run or compare, or add result files with ./kestralon history "
                "import.</p>", "</body>", "</html>"]
        return "\n".join(out) + "\n"
    out += ["<h2>The latest run of each build</h2>"] + _headline(series)
    out += ["<h2>The latest result of each build</h2>"] + _latest_table(series, figures, chosen)
    out += ["<h2>Against the baseline of each target</h2>",
            "<p class='note'>Each build's latest result less its target's baseline's; fewer "
            f"is better. An estimate is marked {results_series.WITHIN_RANGE} where both "
            "estimates lie inside the overlap of their two ranges: the model cannot tell "
            "those builds apart. ./kestralon report --baseline NAME chooses another, once per target.</p>"]
    for target, members in grouped.items():
        out.append(f"<h3>{_e(target)}: against {_e(chosen[target])}</h3>")
        out += _baseline_table(target, members, figures, chosen[target])
    out += ["<h2>Trends</h2>"]
    for target, members in grouped.items():
        rows = sorted((entry[2] for s in members for entry in s.entries),
                      key=lambda row: (row.created, row.id))
        out += [f"<h3>{_e(target)}</h3>", f"<div class='chart' data-target='{_e(target)}'>",
                history_chart.render(rows, f"{target}, from {source}",
                                     f"Kestralon on {target}: results over time"), "</div>"]
    comparisons = results_series.latest_comparisons(results, grouped)
    if comparisons:
        out += ["<h2>The latest comparison of each target</h2>"]
    for target, result in comparisons.items():
        out += [f"<h3>{_e(target)}: result {result.id}, {_e(_when(result))}</h3>",
                f"<div class='chart comparison' data-target='{_e(target)}' "
                f"data-result='{result.id}'>", _comparison_chart(result, target), "</div>"]
    out += ["<h2>Provenance of the latest results</h2>"]
    for s in series:
        out += _provenance(s)
    out += ["</body>", "</html>"]
    return "\n".join(out) + "\n"
