"""The annotated listing of ./kestralon cycles --annotate: one row per
instruction of the measured region with its executions, cycles and stall
cycles by cause, hottest first or in address order."""
from kestralon.report import tables


def _figure(value: float) -> str:
    return f"{value:g}" if float(value).is_integer() else f"{value:.2f}"


def cause_text(cause) -> str:
    if cause.kind in ("interlock", "vfp"):
        unit = " VFP" if cause.kind == "vfp" else ""
        if cause.register is None:
            return f"{_figure(cause.cycles)}{unit} waiting" + (" for the divider" if unit else "")
        made = (f" from {cause.producer:#x} {cause.producer_text or ''}".rstrip()
                if cause.producer is not None else "")
        return f"{_figure(cause.cycles)}{unit} waiting for {cause.register}{made}"
    if cause.kind == "divide":
        return f"{_figure(cause.cycles)} divide latency"
    if cause.kind == "branch":
        return f"{_figure(cause.cycles)} {cause.reason or 'branch'}"
    return f"{_figure(cause.cycles)} load/store-multiple beats"


def lines(annotation, order: str = "hot") -> list:
    rows = annotation.hottest_first() if order == "hot" else annotation.rows
    per = annotation.per
    header = ["address", "instruction", "routine"]
    if annotation.has_source:
        header.append("source")
    header += [f"exec/{per}", "cycles", "stalls", "stall causes"]
    cells = [header]
    for row in rows:
        cell = [f"{row.address:x}", row.text, row.routine]
        if annotation.has_source:
            cell.append(row.source or "-")
        cell += [_figure(row.executions), _figure(row.cycles), _figure(sum(row.stalls)),
                 "; ".join(cause_text(cause) for cause in row.causes) or "-"]
        cells.append(cell)
    text_columns = 4 if annotation.has_source else 3
    # The figures right-aligned; the causes, of any length, last.
    out = tables.aligned(cells, "l" * text_columns + "r" * (len(header) - text_columns - 1)
                         + "-")
    out.append(f"total: {_figure(annotation.cycles)} cycles, "
               f"{_figure(annotation.instructions)} instructions per {per}; "
               f"cycles include the stalls; "
               + ("hottest first" if order == "hot" else "in address order"))
    return out
