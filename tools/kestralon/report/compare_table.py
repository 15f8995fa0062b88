"""The console table of a comparison, with each figure's ratio against the
baseline configuration in the column after it."""
from typing import Optional

from kestralon.measuring.command_results import ranked, ratio
from kestralon.report.tables import aligned


def _number(value, digits: int = 0) -> str:
    if value is None:
        return "-"
    return f"{value:,.{digits}f}"


def _ratio(value: Optional[float]) -> str:
    return "-" if value is None else f"{value:.2f}x"


def _range(r) -> str:
    if r.cycles_low is None:
        return "-"
    return f"{r.cycles_low:.1f}-{r.cycles_high:.1f}"


def rows(results: list, baseline, rates: bool = True) -> list:
    """One list of cells per result, the header first."""
    header = ["config", "values", "cycles/run", "range", "ratio", "instr/run", "ratio",
              "faithful", "text kest_1", "text kest_2", "text total", "ratio"]
    if rates:
        header += ["runs/s", "ratio"]
    header.append("status")
    table = [header]
    for r in results:
        row = [
            r.config.name + (" *" if r.config.baseline else ""),
            {True: "valid", False: "WRONG", None: "-"}[r.values_valid],
            _number(r.cycles_per_run, 1),
            _range(r),
            _ratio(ratio(r.cycles_per_run, baseline.cycles_per_run)),
            _number(r.per_run),
            _ratio(ratio(r.per_run, baseline.per_run)),
            {True: "yes", False: "NO", None: "-"}[r.faithful],
            _number(r.text_module_one),
            _number(r.text_module_two),
            _number(r.text_total),
            _ratio(ratio(r.text_total, baseline.text_total)),
        ]
        if rates:
            row += [_number(r.runs_per_second, 1),
                    _ratio(ratio(r.runs_per_second, baseline.runs_per_second))]
        row.append(_status(r))
        table.append(row)
    return table


def _status(r) -> str:
    if not r.ok:
        return "; ".join(r.problems)
    # The estimate is a figure, not part of the verdict: its absence is told.
    return f"ok (cycles not estimated: {r.cycles_error})" if r.cycles_error else "ok"


def render(results: list, baseline, rates: bool = True) -> str:
    """The table, ranked by estimated cycles per run."""
    table = rows(ranked(results), baseline, rates)
    # The figures are right-aligned; the status, of any length, comes last.
    lines = aligned(table, "l" + "r" * (len(table[0]) - 2) + "-", rule=True)
    lines.append(f"* baseline {baseline.config.name}: {baseline.config.description}. "
                 "Each ratio is the figure to its left over the baseline's.")
    lines.append("cycles/run: estimated Cortex-R5 cycles of one run (zero-wait tightly coupled "
                 "memory; ./kestralon cycles), with its range over the open timing parameters; "
                 "fewest first." + ("" if rates else " Emulator rates: --rates."))
    return "\n".join(lines) + "\n"
