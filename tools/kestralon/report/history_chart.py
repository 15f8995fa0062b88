"""An SVG chart of the history: instructions per run, estimated cycles per
run and, where a board's counter gave them, measured cycles per run over
time, a line per series (one build with one setting of the cycle model).

The panels stand one above the other, each with its own legend beside it,
naming only the series it draws. Each value axis is scaled to its data, so
a change of one instruction shows; values far from the others (the -Os
build among the -O3 ones, or one result that jumped) get a band of the
axis of their own, scaled to them, with a break between the bands, so that
they flatten nothing else. The time axis has ticks at round times; every
series has a colour and a marker of its own."""
import colorsys
import datetime
import math
from dataclasses import dataclass
from xml.sax.saxutils import escape

from kestralon.report import svg
from kestralon.report.svg import text as _text

WIDTH = 1100
TOP = 70  # the first panel's title
PANEL_LEFT, PANEL_WIDTH = 90, 620
PANEL_HEIGHT = 220  # the plot of a panel of one band
# A broken axis: its bands share BANDS_HEIGHT by the series each draws, none
# under BAND_HEIGHT, with a break of BAND_GAP between them.
BANDS_HEIGHT, BAND_HEIGHT, BAND_GAP = 300, 70, 22
PANEL_GAP = 95  # from one plot's foot (its time labels) to the next panel's plot
LEGEND_LEFT, LEGEND_ROW, LEGEND_CHARACTERS = PANEL_LEFT + PANEL_WIDTH + 40, 18, 42
# Values further apart than this share of the larger are drawn in bands of
# their own; at most MAX_BANDS, the widest gaps first.
BREAK_FRACTION, MAX_BANDS = 0.1, 3
# Ten colours that are told apart easily. Past ten, each round takes the
# ten again, darker or lighter, with a marker of its own, so that no two
# series look alike.
PALETTE = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
           "#7f7f7f", "#bcbd22", "#17becf")
SHADES = (1.0, 0.6, 1.35, 0.4)
MARKERS = ("circle", "square", "triangle", "diamond")
# (key, title, smallest tick step): counts tick at whole numbers.
# Optional panels are left out when no series has a value for them.
PANELS = (("instructions_per_run", "Instructions per run", 1, False),
          ("cycles_per_run", "Estimated cycles per run", 0, False),
          ("measured_cycles_per_run", "Measured cycles per run (a board's cycle counter)", 0,
           True))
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


def bands(values: list) -> list:
    """(low, high) of each band of VALUES, highest first: values more than
    BREAK_FRACTION of the larger apart from the next are split, at most
    MAX_BANDS bands, at the widest gaps."""
    ordered = sorted(set(values))
    gaps = [(high - low, index) for index, (low, high) in enumerate(zip(ordered, ordered[1:]))
            if high - low > BREAK_FRACTION * abs(high)]
    cuts = sorted(index for _, index in sorted(gaps, reverse=True)[:MAX_BANDS - 1])
    found, start = [], 0
    for cut in cuts + [len(ordered) - 1]:
        found.append((ordered[start], ordered[cut]))
        start = cut + 1
    return list(reversed(found))


@dataclass(frozen=True)
class Band:
    """One band of a value axis: the values from FIRST to LAST, on an axis
    from LOW to HIGH drawn from TOP to TOP + HEIGHT."""
    first: float
    last: float
    low: float
    high: float
    step: float
    top: float
    height: float

    def y(self, value: float) -> float:
        return self.top + self.height - (value - self.low) / (self.high - self.low) * self.height

    def holds(self, value: float) -> bool:
        return self.first <= value <= self.last


def _band_heights(found: list, series: dict) -> list:
    """The height of each of the bands FOUND: BANDS_HEIGHT shared by the
    series each draws, so the band of the many builds is the tall one and
    an outlier's is short, each at least BAND_HEIGHT."""
    drawn = [sum(any(low <= value <= high for _, value in points) for points in series.values())
             for low, high in found]
    spare = BANDS_HEIGHT - BAND_HEIGHT * len(found)
    return [BAND_HEIGHT + spare * count / sum(drawn) for count in drawn]


def _legend_lines(name: str) -> list:
    """NAME in lines of at most LEGEND_CHARACTERS, broken at spaces where it can be."""
    lines, line = [], ""
    for word in name.split(" "):
        while len(word) > LEGEND_CHARACTERS:
            if line:
                lines.append(line)
                line = ""
            lines.append(word[:LEGEND_CHARACTERS])
            word = word[LEGEND_CHARACTERS:]
        if line and len(line) + 1 + len(word) > LEGEND_CHARACTERS:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    return lines + ([line] if line else [])


def _legend(key: str, top: float, names: list, styles: dict) -> tuple:
    """The legend of one panel, beside it: (SVG lines, its height)."""
    out = [f"<g class='legend' data-panel='{key}'>"]
    y = top + 12
    for name in names:
        fill, shape = styles[name]
        out.append(f"<line x1='{LEGEND_LEFT}' y1='{y - 4}' x2='{LEGEND_LEFT + 22}' "
                   f"y2='{y - 4}' stroke='{fill}' stroke-width='2'/>")
        out.append(_marker(shape, LEGEND_LEFT + 11, y - 4, fill, name))
        lines = _legend_lines(name)
        spans = "".join(f"<tspan x='{LEGEND_LEFT + 30}' dy='{0 if index == 0 else 14}'>"
                        f"{escape(line)}</tspan>" for index, line in enumerate(lines))
        out.append(f"<text x='{LEGEND_LEFT + 30}' y='{y}' font-size='12' text-anchor='start' "
                   f"{svg.FONT} class='legend' data-name='{escape(name, {chr(39): '&#39;'})}'>"
                   f"{spans}</text>")
        y += LEGEND_ROW + 14 * (len(lines) - 1)
    out.append("</g>")
    return out, y - top


def _break_mark(left: float, y: float) -> list:
    """The sign of a broken axis: two short slashes across the y axis."""
    return [f"<line x1='{left - 6}' y1='{y + offset + 3}' x2='{left + 6}' y2='{y + offset - 3}' "
            "stroke='black' stroke-width='1.5'/>" for offset in (-3, 3)]


def _panel(top: float, key: str, title: str, min_step: float, series: dict, styles: dict,
           span: tuple) -> tuple:
    """One panel from TOP: (SVG lines, the height it takes). SERIES: name ->
    [(time, value)], oldest first."""
    left = PANEL_LEFT
    values = [value for points in series.values() for _, value in points]
    found = bands(values) if values else []
    heights = _band_heights(found, series) if len(found) > 1 else [PANEL_HEIGHT]
    plot_top = top + 30
    plot_height = sum(heights) + BAND_GAP * (len(heights) - 1)
    bottom = plot_top + plot_height
    out = [_text(left + PANEL_WIDTH / 2, top + 12, title, 15, extra="font-weight='bold'"),
           f"<g class='panel' data-panel='{key}' data-bands='{len(found)}'>"]
    if not values:
        out += svg.axes(left, plot_top, PANEL_WIDTH, plot_height)
        out += [_text(left + PANEL_WIDTH / 2, plot_top + plot_height / 2, "none recorded", 13,
                      extra="fill='#9a9a9a'"), "</g>"]
        return out, plot_height + 30 + PANEL_GAP
    scaled, band_top = [], plot_top
    for (low_value, high_value), height in zip(found, heights):
        low, high, step = svg.value_axis(low_value, high_value, min_step)
        scaled.append(Band(low_value, high_value, low, high, step, band_top, height))
        out += svg.grid(left, PANEL_WIDTH, band_top + height, height, high, step, low)
        band_top += height + BAND_GAP
    out.append(f"<line x1='{left}' y1='{bottom}' x2='{left + PANEL_WIDTH}' y2='{bottom}' "
               "stroke='black'/>")
    for band in scaled:
        out.append(f"<line x1='{left}' y1='{band.top}' x2='{left}' "
                   f"y2='{band.top + band.height}' stroke='black'/>")
    for upper in scaled[:-1]:
        out += _break_mark(left, upper.top + upper.height + BAND_GAP / 2)
    first, last = span
    # A margin at each end, so the first and last results stand clear of the axes.
    margin = (last - first) * 0.04
    start, width = first - margin, (last - first) + 2 * margin

    def x_of(when: float) -> float:
        return left + (when - start) / width * PANEL_WIDTH if width > 0 else \
            left + PANEL_WIDTH / 2

    def y_of(value: float) -> float:
        return next(band for band in scaled if band.holds(value)).y(value)

    for when, label in time_ticks(first, last):
        x = x_of(when)
        out.append(f"<line x1='{x:.1f}' y1='{bottom}' x2='{x:.1f}' y2='{bottom + 5}' "
                   "stroke='black'/>")
        out.append(_text(x, bottom + 18, label, 11, extra="class='time-tick'"))
    for name, points in series.items():
        fill, shape = styles[name]
        xy = [(x_of(when), y_of(value)) for when, value in points]
        for ((x1, y1), (_, v1)), ((x2, y2), (_, v2)) in zip(zip(xy, points),
                                                            zip(xy[1:], points[1:])):
            # A step from one band to another crosses the break: dashed.
            across = next(b for b in scaled if b.holds(v1)) is not \
                next(b for b in scaled if b.holds(v2))
            dashes = " stroke-dasharray='5,4'" if across else ""
            out.append(f"<line x1='{x1:.1f}' y1='{y1:.1f}' x2='{x2:.1f}' y2='{y2:.1f}' "
                       f"stroke='{fill}' stroke-width='2'{dashes}/>")
        for (x, y), (_, value) in zip(xy, points):
            out.append(_marker(shape, x, y, fill, f"{name}: {value:g}"))
    out.append("</g>")
    legend, legend_height = _legend(key, plot_top, list(series), styles)
    out += legend
    return out, max(plot_height, legend_height) + 30 + PANEL_GAP


def render(rows: list, subtitle: str, title: str = "") -> str:
    """ROWS: history_table.Row, oldest first; a series per Row.configuration.
    TITLE names what is drawn, by default the targets the rows are of."""
    if not title:
        targets = list(dict.fromkeys(row.target for row in rows if row.target))
        title = f"Kestralon on {', '.join(targets) or 'the Cortex-R5'}: results over time"
    names = list(dict.fromkeys(row.configuration for row in rows))
    styles = {name: (colour(index), marker(index)) for index, name in enumerate(names)}
    times = [_time(row.created) for row in rows] or [0.0]
    span = (min(times), max(times))
    parts, top = [], TOP
    for key, panel_title, min_step, optional in PANELS:
        series = {}
        for row in rows:
            value = getattr(row, key)
            if value is not None:
                series.setdefault(row.configuration, []).append((_time(row.created), value))
        if optional and not series:
            continue
        drawn, height = _panel(top, key, panel_title, min_step, series, styles, span)
        parts += drawn
        top += height
    height = top - PANEL_GAP + 50
    out = svg.document(WIDTH, height) + [
        _text(WIDTH / 2, 26, title, 18,
              extra="font-weight='bold'"),
        _text(WIDTH / 2, 46, subtitle, 12, extra="fill='#555555'")] + parts
    out.append("</svg>")
    return "\n".join(out) + "\n"
