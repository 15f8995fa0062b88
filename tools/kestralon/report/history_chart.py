"""An SVG chart of the history: instructions per run and cycles per run over
time, a line per series (one build with one setting of the cycle model).
Each value axis is scaled to its data, so a change of one instruction
shows; the time axis has ticks at round times; the legend grows with the
series, each with a colour and a marker of its own."""
import colorsys
import datetime
import math
from xml.sax.saxutils import escape

from kestralon.report import svg
from kestralon.report.svg import text as _text

WIDTH = 1100
PANEL_TOP, PANEL_HEIGHT, PANEL_WIDTH = 90, 300, 420
PANEL_LEFTS = (90, 620)
LEGEND_COLUMNS, LEGEND_COLUMN_WIDTH, LEGEND_ROW = 2, 500, 22
# Ten colours that are told apart easily. Past ten, each round takes the
# ten again, darker or lighter, with a marker of its own, so that no two
# series look alike.
PALETTE = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
           "#7f7f7f", "#bcbd22", "#17becf")
SHADES = (1.0, 0.6, 1.35, 0.4)
MARKERS = ("circle", "square", "triangle", "diamond")
# (key, title, smallest tick step): counts tick at whole numbers.
PANELS = (("instructions_per_run", "Instructions per run", 1),
          ("cycles_per_run", "Estimated cycles per run", 0))
# Tick steps of the time axis, in seconds.
TIME_STEPS = (60, 300, 900, 1800, 3600, 3 * 3600, 6 * 3600, 12 * 3600, 86400, 2 * 86400,
              7 * 86400, 14 * 86400, 30 * 86400, 91 * 86400, 365 * 86400)
TIME_TICKS = 5


def colour(index: int) -> str:
    base = PALETTE[index % len(PALETTE)]
    shade = SHADES[(index // len(PALETTE)) % len(SHADES)]
    red, green, blue = (int(base[i:i + 2], 16) / 255 for i in (1, 3, 5))
    hue, lightness, saturation = colorsys.rgb_to_hls(red, green, blue)
    lightness = min(0.85, lightness * shade)
    red, green, blue = colorsys.hls_to_rgb(hue, lightness, saturation)
    return f"#{round(red * 255):02x}{round(green * 255):02x}{round(blue * 255):02x}"


def marker(index: int) -> str:
    return MARKERS[(index // len(PALETTE)) % len(MARKERS)]


def _time(created: str) -> float:
    return datetime.datetime.strptime(created, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def time_ticks(first: float, last: float) -> list:
    """(time, label) at round times across FIRST to LAST, at most TIME_TICKS
    of them; the one time itself when all results are of the same second."""
    span = last - first
    if span <= 0:
        return [(first, _when(first, 60))]
    step = next((s for s in TIME_STEPS if span / s <= TIME_TICKS), None)
    if step is None:
        step = TIME_STEPS[-1] * math.ceil(span / TIME_STEPS[-1] / TIME_TICKS)
    tick = math.ceil(first / step) * step
    out = []
    while tick <= last:
        out.append((tick, _when(tick, step)))
        tick += step
    return out or [(first, _when(first, step))]


def _when(moment: float, step: float) -> str:
    day = datetime.datetime.fromtimestamp(moment, datetime.timezone.utc)
    return day.strftime("%Y-%m-%d" if step >= 86400 else "%m-%d %H:%M")


def _marker(shape: str, x: float, y: float, fill: str, title: str) -> str:
    inner = f"<title>{escape(title)}</title>"
    if shape == "square":
        return (f"<rect x='{x - 3.5:.1f}' y='{y - 3.5:.1f}' width='7' height='7' "
                f"fill='{fill}'>{inner}</rect>")
    if shape == "triangle":
        points = f"{x:.1f},{y - 4.5:.1f} {x + 4.5:.1f},{y + 3.5:.1f} {x - 4.5:.1f},{y + 3.5:.1f}"
        return f"<polygon points='{points}' fill='{fill}'>{inner}</polygon>"
    if shape == "diamond":
        points = f"{x:.1f},{y - 5:.1f} {x + 5:.1f},{y:.1f} {x:.1f},{y + 5:.1f} {x - 5:.1f},{y:.1f}"
        return f"<polygon points='{points}' fill='{fill}'>{inner}</polygon>"
    return f"<circle cx='{x:.1f}' cy='{y:.1f}' r='3.5' fill='{fill}'>{inner}</circle>"


def _panel(left: int, title: str, min_step: float, series: dict, styles: dict,
           span: tuple) -> list:
    """SERIES: name -> [(time, value)], oldest first."""
    bottom = PANEL_TOP + PANEL_HEIGHT
    out = [_text(left + PANEL_WIDTH / 2, PANEL_TOP - 20, title, 15, extra="font-weight='bold'")]
    out += svg.axes(left, PANEL_TOP, PANEL_WIDTH, PANEL_HEIGHT)
    values = [value for points in series.values() for _, value in points]
    if not values:
        return out + [_text(left + PANEL_WIDTH / 2, bottom - PANEL_HEIGHT / 2,
                            "none recorded", 13, extra="fill='#9a9a9a'")]
    low, high, step = svg.value_axis(min(values), max(values), min_step)
    out += svg.grid(left, PANEL_WIDTH, bottom, PANEL_HEIGHT, high, step, low)
    first, last = span
    # A margin at each end, so the first and last results stand clear of the axes.
    margin = (last - first) * 0.04
    start, width = first - margin, (last - first) + 2 * margin

    def x_of(when: float) -> float:
        return left + (when - start) / width * PANEL_WIDTH if width > 0 else \
            left + PANEL_WIDTH / 2

    for when, label in time_ticks(first, last):
        x = x_of(when)
        out.append(f"<line x1='{x:.1f}' y1='{bottom}' x2='{x:.1f}' y2='{bottom + 5}' "
                   "stroke='black'/>")
        out.append(_text(x, bottom + 18, label, 11, extra="class='time-tick'"))
    for name, points in series.items():
        fill, shape = styles[name]
        xy = [(x_of(when), bottom - (value - low) / (high - low) * PANEL_HEIGHT)
              for when, value in points]
        if len(xy) > 1:
            path = " ".join(f"{x:.1f},{y:.1f}" for x, y in xy)
            out.append(f"<polyline points='{path}' fill='none' stroke='{fill}' "
                       "stroke-width='2'/>")
        for (x, y), (_, value) in zip(xy, points):
            out.append(_marker(shape, x, y, fill, f"{name}: {value:g}"))
    return out


def render(rows: list, subtitle: str) -> str:
    """ROWS: history_table.Row, oldest first; a series per Row.configuration."""
    names = list(dict.fromkeys(row.configuration for row in rows))
    styles = {name: (colour(index), marker(index)) for index, name in enumerate(names)}
    times = [_time(row.created) for row in rows] or [0.0]
    span = (min(times), max(times))
    legend_top = PANEL_TOP + PANEL_HEIGHT + 50
    height = legend_top + LEGEND_ROW * math.ceil(len(names) / LEGEND_COLUMNS) + 10
    out = svg.document(WIDTH, height) + [
           _text(WIDTH / 2, 30, "Kestralon on the Cortex-R5: results over time", 18,
                 extra="font-weight='bold'"),
           _text(WIDTH / 2, 52, subtitle, 12, extra="fill='#555555'")]
    for left, (key, title, min_step) in zip(PANEL_LEFTS, PANELS):
        series = {}
        for row in rows:
            value = getattr(row, key)
            if value is not None:
                series.setdefault(row.configuration, []).append((_time(row.created), value))
        out.extend(_panel(left, title, min_step, series, styles, span))
    for index, name in enumerate(names):
        x = PANEL_LEFTS[0] + (index % LEGEND_COLUMNS) * LEGEND_COLUMN_WIDTH
        y = legend_top + (index // LEGEND_COLUMNS) * LEGEND_ROW
        fill, shape = styles[name]
        out.append(f"<line x1='{x}' y1='{y - 4}' x2='{x + 22}' y2='{y - 4}' stroke='{fill}' "
                   "stroke-width='2'/>")
        out.append(_marker(shape, x + 11, y - 4, fill, name))
        out.append(_text(x + 30, y, name, 12, "start", extra="class='legend'"))
    out.append("</svg>")
    return "\n".join(out) + "\n"
