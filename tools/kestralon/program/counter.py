"""The core's cycle counter as the program's platform layer reports it: one
line on the program's error stream after it ends (platform/targets/
cortex-r5/counter.c), outside the transcript that is validated:

    kestralon: cycle counter: N cycles between the clock readings

N is the whole 64-bit count between the program's two clock readings, so
the runs and a few instructions around them. Past 2^38 cycles the counter's
wraps cannot be told apart, and the line says it overflowed instead."""
import re
from dataclasses import dataclass
from typing import Optional

PREFIX = "kestralon: cycle counter: "
_LINE = re.compile(r"^kestralon: cycle counter: ([0-9]+) cycles between the clock readings$",
                   re.MULTILINE)
_OVERFLOW = re.compile(r"^kestralon: cycle counter: overflowed", re.MULTILINE)


def parse(stderr_text: str) -> Optional[int]:
    """N from the counter's line in STDERR_TEXT; None when there is none."""
    found = _LINE.findall(stderr_text or "")
    return int(found[-1]) if found else None


def overflowed(stderr_text: str) -> bool:
    return bool(_OVERFLOW.search(stderr_text or ""))


def is_counter_line(line: str) -> bool:
    return line.startswith(PREFIX)


def without(stderr_text: str) -> str:
    """STDERR_TEXT without the counter's report, which the harness reads and
    the summary shows."""
    return "".join(line for line in (stderr_text or "").splitlines(keepends=True)
                   if not is_counter_line(line))


@dataclass(frozen=True)
class Reading:
    """The counter over one measured run of the benchmark."""
    cycles: int  # between the clock readings
    runs: int
    counts: str  # 'cycles' on silicon, 'instructions' under QEMU

    @property
    def per_run(self) -> Optional[float]:
        return self.cycles / self.runs if self.runs > 0 else None


def reading(stderr_text: str, runs: Optional[int], counts: str) -> tuple:
    """(Reading, None), or (None, why there is no figure per run)."""
    if overflowed(stderr_text):
        return None, ("the cycle counter overflowed: more than 2^38 cycles between the clock "
                      "readings; give fewer runs")
    cycles = parse(stderr_text)
    if cycles is None:
        return None, ("the program reported no cycle counter (built without "
                      "KEST_CYCLE_COUNTER, or it ended before its second clock reading)")
    if not runs or runs <= 0:
        return None, "no runs between the clock readings"
    return Reading(cycles, runs, counts), None
