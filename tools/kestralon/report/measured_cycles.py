"""The core's cycle counter in a run's summary and result: measured cycles
per run beside the estimate, their difference, and with the core's clock
(--mhz) the time they take."""
from typing import Optional

from kestralon.report.tables import row as _row

LABEL = "measured cycles per run"
# Under QEMU's -icount the counter advances once per instruction.
INSTRUCTIONS_LABEL = "measured instructions per run"


def percent_from(measured: float, estimated: Optional[float]) -> Optional[float]:
    """How far MEASURED cycles are from ESTIMATED ones, in percent of them."""
    if not estimated:
        return None
    return (measured - estimated) / estimated * 100


def difference_percent(measured: float, estimate) -> Optional[float]:
    """How far MEASURED is from the estimate, in percent of the estimate."""
    return percent_from(measured, estimate.cycles_per_run if estimate is not None else None)


def _against(measured: float, estimate) -> str:
    percent = difference_percent(measured, estimate)
    if percent is None:
        return "no estimate to compare with"
    return f"{percent:+.1f}% against the estimate of {estimate.cycles_per_run:.1f}"


def summary_lines(outcome, estimate, mhz: Optional[float] = None) -> list:
    """The counter's lines in a run's summary. OUTCOME is the measured
    harness.Outcome, ESTIMATE the estimate.CycleResult or None."""
    reading = outcome.counter
    if reading is None or reading.per_run is None:
        lines = [_row(LABEL, f"not measured: {outcome.counter_error}")]
    else:
        per_run = reading.per_run
        if reading.counts == "instructions":
            # Instructions, set against an estimate of cycles, would mislead.
            label = INSTRUCTIONS_LABEL
            what = (f"the core's cycle counter over {reading.runs:,} runs, which counts "
                    "instructions under QEMU's -icount, not cycles")
        else:
            label = LABEL
            what = (f"the core's cycle counter over {reading.runs:,} runs, "
                    f"{reading.cycles:,} cycles; {_against(per_run, estimate)}")
        lines = [_row(label, f"{per_run:.1f} ({what})")]
        if mhz is not None:
            lines.append(_row(f"at {mhz:g} MHz", f"{per_run / mhz:.4g} microseconds per run, "
                                                 f"{mhz * 1e6 / per_run:,.1f} runs per second "
                                                 "(from the measured cycles)"))
    if mhz is not None and estimate is not None:
        lines.append(_row(f"estimate at {mhz:g} MHz",
                          f"{estimate.cycles_per_run / mhz:.4g} microseconds per run, "
                          f"{estimate.runs_per_second_per_mhz * mhz:,.1f} runs per second"))
    return lines


def fields(outcome, estimate, mhz: Optional[float] = None) -> dict:
    """The counter's fields in a run's result."""
    reading = outcome.counter
    if reading is None or reading.per_run is None:
        return {"measured_cycles_per_run": None, "cycle_counter": None,
                "cycle_counter_error": outcome.counter_error}
    per_run = reading.per_run
    percent = (difference_percent(per_run, estimate) if reading.counts == "cycles" else None)
    section = {
        "cycles": reading.cycles,
        "runs": reading.runs,
        "per_run": round(per_run, 3),
        "counts": reading.counts,
        "difference_from_estimate_percent": round(percent, 3) if percent is not None else None,
        "mhz": mhz,
        "microseconds_per_run": round(per_run / mhz, 6) if mhz else None,
        "runs_per_second": round(mhz * 1e6 / per_run, 3) if mhz else None,
    }
    return {"measured_cycles_per_run": round(per_run, 3), "cycle_counter": section,
            "cycle_counter_error": None}


def measured_run_lines(outcome, estimate) -> list:
    """The lines of ./kestralon cycles' measured run on a board (a
    harness.Outcome, or None where nothing was run) beside the estimate."""
    if outcome is None:
        return []
    if not outcome.ok:
        return [_row(LABEL, f"not measured: the measured run of {outcome.runs:,} "
                            f"runs is not valid ({outcome.line()})")]
    return summary_lines(outcome, estimate)


def measured_run_fields(outcome, estimate, mhz: Optional[float]) -> dict:
    """The measured run's fields in the cycles result."""
    if outcome is None:
        return {}
    out = fields(outcome, estimate, mhz)
    out["measured_run"] = {"runs": outcome.runs, "valid": outcome.ok, "verdict": outcome.line()}
    if not outcome.ok:
        out.update(measured_cycles_per_run=None, cycle_counter=None,
                   cycle_counter_error=f"the measured run is not valid: {outcome.line()}")
    return out
