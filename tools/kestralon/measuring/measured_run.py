"""The estimate held against the core: where the host's counter counts
cycles (a board through its debug server), ./kestralon cycles also runs the
program once on it, validated, and sets the measured cycles per run beside
the estimate. Under QEMU the counter counts instructions, and nothing is
run: the estimate stands alone."""
from typing import Optional

from kestralon.measuring import harness

# Runs of the measured run: a fraction of a second of a Cortex-R5 at a few
# hundred MHz, and the few dozen cycles of the clock calls around them
# under 0.001 cycles per run.
RUNS = 100_000


def on_board(program, host, timeout: float, runs: int = RUNS) -> Optional[harness.Outcome]:
    """The measured run of PROGRAM under HOST when its counter counts cycles,
    limited to TIMEOUT seconds; None under an emulator."""
    if host.COUNTER_COUNTS != "cycles":
        return None
    outcome = harness.run_validated(program.path, runs, timeout, host)
    if outcome.counter is not None and outcome.counter.counts != "cycles":
        return None  # the server turned out to front an emulator
    return outcome


def ok(outcome: Optional[harness.Outcome]) -> bool:
    """Whether the measured run, if there was one, was valid."""
    return outcome is None or outcome.ok
