"""A plain SVG bar chart of a comparison: estimated Cortex-R5 cycles per run
with their range as error bars, instructions per run and the code size of
the two modules, one bar per configuration."""
from dataclasses import dataclass
from typing import Optional
from xml.sax.saxutils import escape

from kestralon.report import svg
from kestralon.report.svg import text as _text

WIDTH, HEIGHT = 1220, 520
PANEL_TOP, PANEL_HEIGHT = 110, 280
PANEL_WIDTH = 300
PANEL_LEFTS = (90, 490, 890)
COLOURS = {"cycles": "#7a4fa0", "per_run": "#3b6ea8", "module_one": "#d9822b", "module_two": "#5a9e4b",
           "failed": "#9a9a9a"}


@dataclass(frozen=True)
class Entry:
    name: str
    per_run: Optional[int]  # None when not measured
    text_module_one: Optional[int]
    text_module_two: Optional[int]
    baseline: bool = False
    cycles: Optional[float] = None  # estimated cycles per run
    cycles_low: Optional[float] = None
    cycles_high: Optional[float] = None


def _panel(left: int, title: str, axis_label: str, names: list, stacks: list,
           series: list, errors: Optional[list] = None) -> list:
    """One panel: a bar per name, each bar a stack of (series, value) parts;
    an empty stack is drawn as 'not measured'. ERRORS, if given, holds a
    (low, high) error bar or None for each bar."""
    bottom = PANEL_TOP + PANEL_HEIGHT
    errors = errors or [None] * len(names)
    top_value = max([sum(v for _, v in stack) for stack in stacks if stack]
                    + [high for _, high in filter(None, errors)], default=0)
    step, axis_top = svg.axis_top(top_value)
    scale = PANEL_HEIGHT / axis_top
    out = [_text(left + PANEL_WIDTH / 2, PANEL_TOP - 22, title, 16, extra="font-weight='bold'")]
    out += svg.grid(left, PANEL_WIDTH, bottom, PANEL_HEIGHT, axis_top, step)
    out += svg.axes(left, PANEL_TOP, PANEL_WIDTH, PANEL_HEIGHT)
    out.append(_text(left - 62, PANEL_TOP + PANEL_HEIGHT / 2, axis_label, 12,
                     extra=f"transform='rotate(-90 {left - 62} {PANEL_TOP + PANEL_HEIGHT / 2})'"))
    slot = PANEL_WIDTH / max(1, len(names))
    bar = min(60, slot * 0.6)
    for index, (name, stack) in enumerate(zip(names, stacks)):
        x = left + slot * index + (slot - bar) / 2
        centre = x + bar / 2
        if not stack:
            out.append(_text(centre, bottom - 8, "not measured", 11,
                             extra=f"fill='{COLOURS['failed']}'"))
        y = bottom
        for key, value in stack:
            height = value * scale
            y -= height
            out.append(f"<rect x='{x:.1f}' y='{y:.1f}' width='{bar:.1f}' height='{height:.1f}' "
                       f"fill='{COLOURS[key]}'><title>{escape(name)}: {value}</title></rect>")
            if len(stack) > 1 and height >= 16:
                out.append(_text(centre, y + height / 2 + 4, value, 10, extra="fill='white'"))
        error = errors[index]
        if stack and error is not None:
            low, high = error
            y_low, y_high = bottom - low * scale, bottom - high * scale
            out.append(f"<line x1='{centre:.1f}' y1='{y_low:.1f}' x2='{centre:.1f}' "
                       f"y2='{y_high:.1f}' stroke='black' stroke-width='1.5'>"
                       f"<title>{escape(name)}: range {low:g} to {high:g}</title></line>")
            for cap in (y_low, y_high):
                out.append(f"<line x1='{centre - 8:.1f}' y1='{cap:.1f}' x2='{centre + 8:.1f}' "
                           f"y2='{cap:.1f}' stroke='black' stroke-width='1.5'/>")
            y = min(y, y_high)
        if stack:
            out.append(_text(centre, y - 5, f"{sum(v for _, v in stack):g}", 12,
                             extra="font-weight='bold'"))
        label_y = bottom + 16
        out.append(_text(centre, label_y, name, 11, "end",
                         extra=f"transform='rotate(-30 {centre:.1f} {label_y})'"))
    legend_x = left
    for key, label in series:
        out.append(f"<rect x='{legend_x}' y='{PANEL_TOP - 14}' width='12' height='12' "
                   f"fill='{COLOURS[key]}'/>")
        out.append(_text(legend_x + 16, PANEL_TOP - 4, label, 11, "start"))
        legend_x += 22 + 7 * len(label)
    return out


def render(entries: list, title: str, subtitle: str = "") -> str:
    """The SVG document for ENTRIES, in their order."""
    names = [e.name + (" (baseline)" if e.baseline else "") for e in entries]
    per_run = [[("per_run", e.per_run)] if e.per_run is not None else [] for e in entries]
    sizes = [[("module_one", e.text_module_one), ("module_two", e.text_module_two)]
             if e.text_module_one is not None and e.text_module_two is not None else []
             for e in entries]
    parts = svg.document(WIDTH, HEIGHT, title) + [
        _text(WIDTH / 2, 32, title, 20, extra="font-weight='bold'")]
    if subtitle:
        parts.append(_text(WIDTH / 2, 54, subtitle, 12, extra="fill='#555555'"))
    cycles = [[("cycles", e.cycles)] if e.cycles is not None else [] for e in entries]
    ranges = [(e.cycles_low, e.cycles_high) if e.cycles is not None and e.cycles_low is not None
              else None for e in entries]
    parts += _panel(PANEL_LEFTS[0], "Cortex-R5 cycles per run (fewer is better)",
                    "estimated cycles per run", names, cycles,
                    [("cycles", "estimate; bars: range")], ranges)
    parts += _panel(PANEL_LEFTS[1], "Instructions per run (fewer is better)",
                    "instructions executed per run", names, per_run,
                    [("per_run", "instructions per run")])
    parts += _panel(PANEL_LEFTS[2], "Code size (smaller is better)",
                    "text bytes", names, sizes,
                    [("module_one", "module one (kest_1)"), ("module_two", "module two (kest_2)")])
    parts.append("</svg>")
    return "\n".join(parts) + "\n"
