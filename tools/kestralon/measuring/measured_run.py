"""The estimate held against the core: where the host's counter counts
cycles (a board through its debug server), ./kestralon cycles also runs the
program once on it, validated, and sets the measured cycles per run beside
the estimate. Under QEMU the counter counts instructions, and nothing is
run: the estimate stands alone, as before."""
from typing import Optional

from kestralon.measuring import harness
from kestralon.report import measured_cycles
from kestralon.report.tables import row

# Runs of the measured run: a fraction of a second of a Cortex-R5 at a few
# hundred MHz, and the few dozen cycles of the clock calls around them
# under 0.001 cycles per run.
RUNS = 100_000


def on_board(program, host, timeout: float, runs: int = RUNS) -> Optional[harness.Outcome]:
    """The measured run of PROGRAM under HOST when its counter counts cycles,
    limited to TIMEOUT seconds; None under an emulator."""
    if getattr(host, "COUNTER_COUNTS", "cycles") != "cycles":
        return None
    outcome = harness.run_validated(program.path, runs, timeout, host)
    if outcome.counter is not None and outcome.counter.counts != "cycles":
        return None  # the server turned out to front an emulator
    return outcome


def ok(outcome: Optional[harness.Outcome]) -> bool:
    """Whether the measured run, if there was one, was valid."""
    return outcome is None or outcome.ok


def lines(outcome: Optional[harness.Outcome], estimate) -> list:
    """The measured run's line beside the estimate (estimate.CycleResult)."""
    if outcome is None:
        return []
    if not outcome.ok:
        return [row(measured_cycles.LABEL, f"not measured: the measured run of {outcome.runs:,} "
                                           f"runs is not valid ({outcome.line()})")]
    return measured_cycles.summary_lines(outcome, estimate)


def fields(outcome: Optional[harness.Outcome], estimate, mhz: Optional[float]) -> dict:
    """The measured run's fields in the cycles result."""
    if outcome is None:
        return {}
    out = measured_cycles.fields(outcome, estimate, mhz)
    out["measured_run"] = {"runs": outcome.runs, "valid": outcome.ok, "verdict": outcome.line()}
    if not outcome.ok:
        out.update(measured_cycles_per_run=None, cycle_counter=None,
                   cycle_counter_error=f"the measured run is not valid: {outcome.line()}")
    return out
