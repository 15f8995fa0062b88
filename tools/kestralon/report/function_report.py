"""What ./kestralon cycles --function prints: cycles and instructions per
call of one routine, their spread over the calls, and the routines a call
runs."""
import json

from kestralon.report import tables
from kestralon.safe_text import printable
from kestralon.model import engine

LABEL_WIDTH = 25  # the longest label here, 'instructions over calls:', and a space


def _row(label: str, value: str) -> str:
    return tables.row(label, value, LABEL_WIDTH)


def parameters_line(record) -> str:
    """The line that names the parameters file in a run's estimate."""
    return tables.row("parameters", parameters_text(record))


def defaults_line(left_out: list) -> str:
    """The line of the open parameters, (name, default) in LEFT_OUT, that a
    parameters file does not name, so they keep their defaults."""
    shown = ", ".join(f"{name}={json.dumps(value)}" for name, value in left_out)
    keep = "s keep their defaults" if len(left_out) > 1 else " keeps its default"
    return tables.row("not in the file", f"{len(left_out)} parameter{keep}: {shown}")


def settled_line(settled: list, left: dict, width: int = tables.LABEL_WIDTH) -> str:
    """The parameters a file settles (SETTLED, names) and those it leaves
    between values (LEFT: name -> values, of those it names); the range
    varies only those, and the ones it does not name."""
    between = [f"{name} ({' or '.join(str(v) for v in values)})"
               for name, values in left.items() if len(values) > 1]
    said = f"{len(settled)} by the file" + (f": {', '.join(settled)}" if settled else "")
    if between:
        said += f"; left open between values: {', '.join(between)}"
    return tables.row("settled", said, width)


def _number(value) -> str:
    whole = isinstance(value, int) or float(value).is_integer()
    return f"{int(value)}" if whole else f"{value:.1f}"


def _plural(per: str) -> str:
    return {"call": "calls", "pass": "passes"}[per]


def headline_lines(result, parameters_record) -> list:
    per, plural = result.per, _plural(result.per)
    of = "of" if per == "call" else "from"
    lines = [f"cycles per {per} {of} {result.name}: {result.cycles_per_call:.1f}",
             _row("range", f"{result.low:.1f} to {result.high:.1f} over the open timing "
                           "parameters"),
             _row(f"instructions per {per}", _number(result.instructions_per_call)),
             _row(plural, f"{result.calls}" + (f" (and {result.nested_calls} recursive calls "
                                               "inside them, counted in theirs)"
                                               if result.nested_calls else ""))]
    if result.calls_differ:
        for what, values in (("cycles", result.cycles), ("instructions", result.instructions)):
            spread = result.distribution(values)
            lines.append(_row(f"{what} over {plural}", f"min {_number(spread['min'])}, median "
                                                      f"{_number(spread['median'])}, max "
                                                      f"{_number(spread['max'])}"))
    lines.append(_row("assumes", f"zero-wait tightly coupled memory, the predictor as the "
                                 f"{plural} before left it, dual issue "
                                 f"{'on' if result.settings.dual_issue else 'off'}"))
    lines.append(_row("parameters", parameters_text(parameters_record)))
    return lines


def parameters_text(record) -> str:
    if isinstance(record, dict):
        return f"{printable(str(record['path']))} (sha256 {record['sha256'][:12]})"
    return "the defaults (docs/cycle-model.md)"


def callee_lines(result) -> list:
    header = ("routine", f"cycles/{result.per}", f"instr/{result.per}") + tuple(engine.CAUSES)
    cells = [header] + [(row.name, f"{row.cycles_per_call:.1f}",
                         _number(row.instructions_per_call),
                         *(f"{value:.1f}" for value in row.stalls_per_call))
                        for row in result.callees]
    return (tables.aligned(cells, "l" + "r" * (len(header) - 1))
            + [(f"per call of {result.name}, its own instructions and each routine it runs"
                if result.per == "call" else f"per pass from {result.name}, each routine it runs")
               + "; stall cycles by cause, included in the cycles"])


def clock_line(result, mhz: float) -> str:
    return _row(f"at {mhz:g} MHz",
                f"{result.cycles_per_call / mhz:.4g} microseconds per {result.per}")
