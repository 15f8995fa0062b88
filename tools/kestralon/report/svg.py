"""What the SVG charts share: the document, text in one font, round tick
steps and the horizontal grid with its labels."""
import math
from xml.sax.saxutils import escape

FONT = "font-family='DejaVu Sans, Arial, sans-serif'"


def text(x, y, content, size, anchor="middle", extra="") -> str:
    return (f"<text x='{x:.1f}' y='{y:.1f}' font-size='{size}' text-anchor='{anchor}' "
            f"{FONT} {extra}>{escape(str(content))}</text>")


def document(width: int, height: int, title: str = None) -> list:
    """The opening lines of a chart on a white ground; it ends with '</svg>'."""
    head = [f"<svg xmlns='http://www.w3.org/2000/svg' width='{width}' height='{height}' "
            f"viewBox='0 0 {width} {height}'>"]
    if title is not None:
        head.append(f"<title>{escape(title)}</title>")
    return head + [f"<rect width='{width}' height='{height}' fill='white'/>"]


def nice_step(top: float, ticks: int = 5) -> float:
    """A round tick step (1, 2 or 5 times a power of ten) that covers TOP in
    about TICKS steps."""
    if top <= 0:
        return 1
    raw = top / ticks
    power = 10 ** math.floor(math.log10(raw))
    return next(m * power for m in (1, 2, 5, 10) if m * power >= raw)


def axis_top(top_value: float) -> tuple:
    """(step, top of the axis): round ticks from 0 that cover TOP_VALUE."""
    step = nice_step(top_value)
    return step, step * max(1, math.ceil(top_value / step))


def value_axis(low_value: float, high_value: float, min_step: float = 0) -> tuple:
    """(low, high, step) of an axis scaled to values from LOW_VALUE to
    HIGH_VALUE, not from 0, so that a change of one in a few hundred
    fills the panel: round ticks at least MIN_STEP apart (1 for counts),
    with a margin so no point sits on the edge."""
    span = high_value - low_value
    if span <= 0:
        span = max(abs(high_value) * 0.02, 1)
    margin = span * 0.05
    step = max(nice_step(span + 2 * margin), min_step)
    low = math.floor((low_value - margin) / step) * step
    high = math.ceil((high_value + margin) / step) * step
    return low, high, step


def ticks(low: float, high: float, step: float) -> list:
    """The round values from LOW to HIGH every STEP, without float drift."""
    digits = max(0, -math.floor(math.log10(step))) if step < 1 else 0
    count = int(round((high - low) / step))
    return [round(low + index * step, digits) for index in range(count + 1)]


def grid(left: float, width: float, bottom: float, height: float, top: float,
         step: float, low: float = 0) -> list:
    """Horizontal grid lines from LOW to TOP every STEP, each labelled at the left."""
    out = []
    for tick in ticks(low, top, step):
        y = bottom - (tick - low) / (top - low) * height
        out.append(f"<line x1='{left}' y1='{y:.1f}' x2='{left + width}' y2='{y:.1f}' "
                   "stroke='#dddddd'/>")
        out.append(text(left - 6, y + 4, f"{tick:g}", 11, "end"))
    return out


def axes(left: float, top: float, width: float, height: float) -> list:
    """The y axis and the x axis of a panel."""
    bottom = top + height
    return [f"<line x1='{left}' y1='{top}' x2='{left}' y2='{bottom}' stroke='black'/>",
            f"<line x1='{left}' y1='{bottom}' x2='{left + width}' y2='{bottom}' stroke='black'/>"]
