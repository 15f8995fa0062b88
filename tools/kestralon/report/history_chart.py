"""A plain SVG chart of the history: instructions per run and cycles per run
over time, a line per configuration."""
import datetime
from xml.sax.saxutils import escape

from kestralon.report import svg
from kestralon.report.svg import text as _text

WIDTH, HEIGHT = 1100, 480
PANEL_TOP, PANEL_HEIGHT, PANEL_WIDTH = 90, 300, 420
PANEL_LEFTS = (90, 620)
PALETTE = ("#3b6ea8", "#d9822b", "#5a9e4b", "#b8434b", "#7d5ba6", "#8c6d31", "#3c9ea8",
           "#c75ba1")
PANELS = (("instructions_per_run", "Instructions per run"), ("cycles_per_run", "Cycles per run"))


def _time(created: str) -> float:
    return datetime.datetime.strptime(created, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def _panel(left: int, title: str, series: dict, colours: dict, span: tuple) -> list:
    """SERIES: configuration -> [(time, value)], oldest first."""
    bottom = PANEL_TOP + PANEL_HEIGHT
    out = [_text(left + PANEL_WIDTH / 2, PANEL_TOP - 20, title, 15, extra="font-weight='bold'")]
    out += svg.axes(left, PANEL_TOP, PANEL_WIDTH, PANEL_HEIGHT)
    values = [value for points in series.values() for _, value in points]
    if not values:
        return out + [_text(left + PANEL_WIDTH / 2, bottom - PANEL_HEIGHT / 2,
                            "none recorded", 13, extra="fill='#9a9a9a'")]
    step, axis_top = svg.axis_top(max(values))
    out += svg.grid(left, PANEL_WIDTH, bottom, PANEL_HEIGHT, axis_top, step)
    first, last = span
    for when, anchor in ((first, "start"), (last, "end")):
        x = left if anchor == "start" else left + PANEL_WIDTH
        day = datetime.datetime.fromtimestamp(when, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
        out.append(_text(x, bottom + 18, day, 11, anchor))
    width = max(last - first, 1)
    for name, points in series.items():
        xy = [(left + (when - first) / width * PANEL_WIDTH if last > first
               else left + PANEL_WIDTH / 2, bottom - value / axis_top * PANEL_HEIGHT)
              for when, value in points]
        colour = colours[name]
        if len(xy) > 1:
            path = " ".join(f"{x:.1f},{y:.1f}" for x, y in xy)
            out.append(f"<polyline points='{path}' fill='none' stroke='{colour}' "
                       "stroke-width='2'/>")
        for (x, y), (when, value) in zip(xy, points):
            out.append(f"<circle cx='{x:.1f}' cy='{y:.1f}' r='3.5' fill='{colour}'>"
                       f"<title>{escape(name)}: {value:g}</title></circle>")
    return out


def render(rows: list, subtitle: str) -> str:
    """ROWS: history_table.Row, oldest first."""
    names = list(dict.fromkeys(row.configuration for row in rows))
    colours = {name: PALETTE[index % len(PALETTE)] for index, name in enumerate(names)}
    times = [_time(row.created) for row in rows] or [0.0]
    span = (min(times), max(times))
    out = svg.document(WIDTH, HEIGHT) + [
           _text(WIDTH / 2, 30, "Kestralon on the Cortex-R5: results over time", 18,
                 extra="font-weight='bold'"),
           _text(WIDTH / 2, 52, subtitle, 12, extra="fill='#555555'")]
    for left, (key, title) in zip(PANEL_LEFTS, PANELS):
        series = {}
        for row in rows:
            value = getattr(row, key)
            if value is not None:
                series.setdefault(row.configuration, []).append((_time(row.created), value))
        out.extend(_panel(left, title, series, colours, span))
    legend_y = PANEL_TOP + PANEL_HEIGHT + 50
    for index, name in enumerate(names):
        x = PANEL_LEFTS[0] + (index % 4) * 240
        y = legend_y + (index // 4) * 20
        out.append(f"<rect x='{x}' y='{y - 10}' width='14' height='10' fill='{colours[name]}'/>")
        out.append(_text(x + 20, y, name, 12, "start"))
    out.append("</svg>")
    return "\n".join(out) + "\n"
