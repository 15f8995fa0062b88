"""The core's cycle counter as the program's platform layer reports it: one
line on the program's error stream after it ends (platform/cores/
cortex-r5/counter.c), outside the transcript that is validated:

    kestralon: cycle counter: fine 0x0004420b coarse 0x00001108 overflow 0x00000000

FINE is the difference between the program's two clock readings of a
counter of every cycle, COARSE that of the cycle counter, which counts every
64th cycle; both are 32 bits and wrap. The coarse count fixes how often the
fine one wrapped, so the cycles between the readings (the runs and a few
instructions around them) are exact up to 2^38. Past that, the cycle
counter's overflow flag is set and the wraps cannot be told apart."""
import re
from dataclasses import dataclass
from typing import Optional

from kestralon.plugins import processes

PREFIX = processes.COUNTER_REPORT.decode()
_LINE = re.compile(r"^kestralon: cycle counter: fine 0x([0-9a-f]{8}) coarse 0x([0-9a-f]{8}) "
                   r"overflow 0x([0-9a-f]{8})$", re.MULTILINE)
DIVIDER = 64  # the cycle counter counts every 64th cycle (PMCR.D)
WRAP = 1 << 32
MOST_CYCLES = DIVIDER * WRAP  # what the coarse count can hold


def cycles_between(fine: int, coarse: int) -> int:
    """The cycles between two readings, from the differences modulo 2^32 of
    a counter of every cycle (FINE) and of one of every 64th (COARSE). The
    coarse count is within a tick, and the few cycles between reading the
    two counters, of the true one; the fine one's wraps are the whole number
    of 2^32 nearest to their difference."""
    nearest = coarse * DIVIDER + WRAP // 2
    wraps = (nearest - fine) // WRAP if nearest >= fine else 0
    return wraps * WRAP + fine


def _found(stderr_text: str):
    """The one report's words; None when there is none, or more than one
    (which of them to believe?)."""
    found = _LINE.findall(stderr_text or "")
    return tuple(int(word, 16) for word in found[0]) if len(found) == 1 else None


def lines(stderr_text: str) -> int:
    """How many lines of STDERR_TEXT are the counter's report, in its form
    or not."""
    return sum(1 for line in (stderr_text or "").splitlines() if is_counter_line(line))


def parse(stderr_text: str) -> Optional[int]:
    """The cycles the counter's line in STDERR_TEXT gives; None when there is
    none, or when the counter overflowed."""
    found = _found(stderr_text)
    if found is None or found[2]:
        return None
    return cycles_between(found[0], found[1])


def overflowed(stderr_text: str) -> bool:
    found = _found(stderr_text)
    return found is not None and found[2] != 0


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
    several = lines(stderr_text)
    if several > 1:
        return None, (f"the program printed {several} cycle counter reports where a run prints "
                      "one, so none of them can be believed")
    if overflowed(stderr_text):
        return None, (f"the cycle counter overflowed: more than {MOST_CYCLES:,} cycles between "
                      "the clock readings; give fewer runs")
    cycles = parse(stderr_text)
    if cycles is None:
        return None, ("the program reported no cycle counter (built without "
                      "KEST_CYCLE_COUNTER, or it ended before its second clock reading)")
    if not runs or runs <= 0:
        return None, "no runs between the clock readings"
    return Reading(cycles, runs, counts), None


# How far the program's report may be from the debugger's reading of the
# same counter: the debugger reads the cycle counter, which counts every
# 64th cycle, from its start a few instructions before the program's first
# reading, a few instructions after the program's second; and the core
# halts there a moment after the program's reading, which a counter that
# runs on while the server stops the core counts too (behind an emulator
# on the host's clock on a loaded machine, milliseconds at 1 GHz): four
# million cycles and a thousandth.
DEBUGGER_SLACK_CYCLES = 4_000_000
DEBUGGER_SLACK_FRACTION = 1e-3
NOT_VERIFIED = "counter as reported by the program, not verified"


@dataclass(frozen=True)
class Held:
    """The counter of a run as the host read it, or as the program reported
    it where the host could not read it."""
    reading: Optional[Reading]
    error: Optional[str]
    source: Optional[str]  # 'debugger', 'program', or None: no figure
    unverified: Optional[str] = None  # why the debugger did not read it
    contradiction: Optional[str] = None  # the program's report against the debugger's


def held_to_host(reading: Optional[Reading], error: Optional[str], core: Optional[dict],
                 runs: Optional[int], counts: str) -> Held:
    """The program's READING (or ERROR, why none) held to CORE, the host's
    own reading of the counter (hosts.Result.core_counter: None where the
    host does not read it). The program's report stands only where it agrees
    with the host's reading; without a report the host's reading is the
    figure."""
    source = "program" if reading is not None else None
    if core is None:
        return Held(reading, error, source)
    if "error" in core:
        return Held(reading, error, source, unverified=core["error"])
    cycles = core["cycles"]
    said = None
    slack = DEBUGGER_SLACK_CYCLES + cycles * DEBUGGER_SLACK_FRACTION
    if reading is not None and abs(reading.cycles - cycles) > slack:
        said = f"it says {reading.cycles:,} {counts}"
    elif reading is None and error is not None and "overflowed" in error \
            and cycles < MOST_CYCLES:
        said = "it says the counter overflowed"
    if said is not None:
        why = (f"the program's cycle counter report contradicts the core's counter as the "
               f"debugger read it: {said} between the clock readings, the debugger read "
               f"{cycles:,} {counts}; the report is not the core's")
        return Held(None, why, None, contradiction=why)
    if reading is not None:
        # Agreeing, the report keeps its precision (every cycle, where the
        # debugger's reading counts every 64th).
        return Held(reading, None, "debugger")
    if not runs or runs <= 0:
        return Held(None, "no runs between the clock readings", None)
    return Held(Reading(cycles, runs, counts), None, "debugger")
