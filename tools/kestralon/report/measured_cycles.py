"""The core's cycle counter in a run's summary and result: measured cycles
per run beside the estimate, their difference, the core's clock they imply
over the program's clock against the one the run names (--mhz, the
server's), and with --mhz the time they take. A counter that contradicts
the clock named is shown, but its figure is not the result's measured
cycles: nothing quotes or gates on it as the core's. The counter's fields in
the result, and its check against the clock, are
measuring/command_results.py's."""
from typing import Optional

from kestralon.measuring.command_results import (below_model, clock, difference_percent,
                                                 quoted as _quoted)
from kestralon.report.tables import row as _row

LABEL = "measured cycles per run"
# Under QEMU's -icount the counter advances once per instruction.
INSTRUCTIONS_LABEL = "measured instructions per run"
CLOCK_LABEL = "core clock"


def _against(measured: float, estimate) -> str:
    percent = difference_percent(measured, estimate)
    if percent is None:
        return "no estimate to compare with"
    return f"{percent:+.1f}% against the estimate of {estimate.cycles_per_run:.1f}"


def summary_lines(outcome, estimate, mhz: Optional[float] = None, check=None) -> list:
    """The counter's lines in a run's summary. OUTCOME is the measured
    harness.Outcome, ESTIMATE the estimate.CycleResult or None, CHECK its
    clock() or None."""
    reading = outcome.counter
    too_fast = below_model(outcome, estimate)
    if reading is None or reading.per_run is None:
        lines = [_row(LABEL, f"not measured: {outcome.counter_error}")]
    elif too_fast is not None:
        lines = [_row(LABEL, f"not quoted: {too_fast} (the core's cycle counter over "
                             f"{reading.runs:,} runs, {reading.cycles:,} cycles)")]
    else:
        per_run = reading.per_run
        if reading.counts == "instructions":
            # Instructions, set against an estimate of cycles, would mislead.
            label = INSTRUCTIONS_LABEL
            what = (f"the core's cycle counter over {reading.runs:,} runs, which counts "
                    "instructions under QEMU's -icount, not cycles")
        else:
            label = LABEL
            against = (_against(per_run, estimate) if _quoted(check) else
                       f"not set against the estimate: see {CLOCK_LABEL}")
            what = (f"the core's cycle counter over {reading.runs:,} runs, "
                    f"{reading.cycles:,} cycles; {against}")
        lines = [_row(label, f"{per_run:.1f} ({what})")]
        if check is not None:
            lines.append(_row(CLOCK_LABEL, check.line))
        if mhz is not None and _quoted(check):
            lines.append(_row(f"at {mhz:g} MHz", f"{per_run / mhz:.4g} microseconds per run, "
                                                 f"{mhz * 1e6 / per_run:,.1f} runs per second "
                                                 "(from the measured cycles)"))
    if mhz is not None and estimate is not None:
        lines.append(_row(f"estimate at {mhz:g} MHz",
                          f"{estimate.cycles_per_run / mhz:.4g} microseconds per run, "
                          f"{estimate.runs_per_second_per_mhz * mhz:,.1f} runs per second"))
    return lines


def measured_run_lines(outcome, estimate, mhz: Optional[float] = None) -> list:
    """The lines of ./kestralon cycles' measured run on a board (a
    harness.Outcome, or None where nothing was run) beside the estimate, its
    counter checked against MHZ."""
    if outcome is None:
        return []
    if not outcome.ok:
        return [_row(LABEL, f"not measured: the measured run of {outcome.runs:,} "
                            f"runs is not valid ({outcome.line()})")]
    return summary_lines(outcome, estimate, check=clock(outcome, mhz))
