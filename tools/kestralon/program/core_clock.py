"""The core's clock as a board run shows it: the cycles the core's counter
counted between the program's two clock readings, over the time the
program's clock measured between them, set beside the clock the user gave
(--mhz) and the one the debug server reports, where it reports one.

The program's clock counts whole seconds, so a run it measures as S seconds
took between S - 1 and S + 1; the counter's rate is known to that range.
A clock outside it contradicts the counter: one of the two is not what it
claims (a wrong --mhz, a counter that does not count the core's cycles,
a clock that is not the host's), and the counter's cycles are then not the
core's cycles at that clock.

Over a debug server the program's clock also spans what the link costs at
its clock readings: the core halts at each (a breakpoint, a semihosting
call) and the counter stops with it while the packets go back and forth.
The counter's time is then up to that delay shorter than the program's
measured time, never longer: a short program's host time between its two
clock readings, less the time its own counted cycles take, measures it
(link_delay), and the check's upper bound allows for it."""
from dataclasses import dataclass
from typing import Optional

# Below this the program prints no rates: its clock's second is too coarse.
LEAST_SECONDS = 2


@dataclass(frozen=True)
class ClockCheck:
    """The counter's rate against the clocks a run names."""
    implied_mhz: Optional[float]  # the counter's cycles over the program's measured time
    low_mhz: Optional[float]  # what the whole-second clock allows it to be
    high_mhz: Optional[float]
    given_mhz: Optional[float]  # --mhz
    server_mhz: Optional[float]  # the debug server's own report of the core's clock
    contradicted: tuple = ()  # ("--mhz 500", ...): the clocks outside the range
    why_not: Optional[str] = None  # why there is no implied clock
    link_seconds: Optional[float] = None  # the link's delay allowed for, when measured

    @property
    def agrees(self) -> Optional[bool]:
        """False when a clock the run names contradicts the counter, True when
        one was compared and none does, None when nothing was compared."""
        if self.contradicted:
            return False
        if self.implied_mhz is None or (self.given_mhz is None and self.server_mhz is None):
            return None
        return True

    def _range(self) -> str:
        high = f"{_mhz(self.high_mhz)} MHz" if self.high_mhz is not None else "any higher clock"
        allowed = (f", allowing {self.link_seconds:.2f} s of the link's delay at the clock "
                   "readings" if self.link_seconds and self.link_seconds >= 0.005 else "")
        return f"{_mhz(self.low_mhz)} to {high}{allowed}"

    @property
    def line(self) -> str:
        """The verdict, in one line."""
        if self.implied_mhz is None:
            return f"not checked: {self.why_not}"
        rate = (f"{_mhz(self.implied_mhz)} MHz by the core's counter over the program's clock "
                f"({self._range()})")
        if self.contradicted:
            return (f"CONTRADICTS {' and '.join(self.contradicted)}: {rate}; the counter's "
                    "figure is not the core's cycles at that clock and is not quoted as them")
        named = [f"--mhz {self.given_mhz:g}" if self.given_mhz is not None else None,
                 f"the server's {self.server_mhz:g} MHz" if self.server_mhz is not None
                 else None]
        named = [name for name in named if name]
        if named:
            return f"{rate}, as {' and '.join(named)} say{'s' if len(named) == 1 else ''}"
        return f"{rate}; give it with --mhz"

    def to_dict(self) -> dict:
        return {"implied_mhz": _rounded(self.implied_mhz), "low_mhz": _rounded(self.low_mhz),
                "high_mhz": _rounded(self.high_mhz), "given_mhz": self.given_mhz,
                "server_mhz": self.server_mhz, "agrees": self.agrees, "line": self.line}


def _mhz(value: float) -> str:
    return f"{value:,.0f}" if value >= 100 else f"{value:.3g}"


def _rounded(value: Optional[float]) -> Optional[float]:
    return round(value, 3) if value is not None else None


def link_delay(timed_seconds: Optional[float], cycles: Optional[int],
               mhz: Optional[float]) -> Optional[float]:
    """The link's delay at a program's clock readings, from a short program:
    its host time between them (TIMED_SECONDS, harness.Outcome.timed_seconds)
    less what its CYCLES take at MHZ; all of that time without a clock to
    take them at. None when either is not known."""
    if timed_seconds is None or cycles is None:
        return None
    counted = cycles / (mhz * 1e6) if mhz else 0.0
    return max(0.0, timed_seconds - counted)


def check(cycles: int, measured_seconds: Optional[int], given_mhz: Optional[float] = None,
          server_mhz: Optional[float] = None, link_seconds: Optional[float] = None) -> ClockCheck:
    """The check of CYCLES counted between the clock readings that measured
    MEASURED_SECONDS (None: no whole number of seconds) against GIVEN_MHZ
    and SERVER_MHZ, each None when not known, allowing for LINK_SECONDS of
    the link's delay at the clock readings (link_delay(); None: none)."""
    if measured_seconds is None or measured_seconds < LEAST_SECONDS:
        why = (f"the program's clock measured under {LEAST_SECONDS} s, too coarse to time the "
               "counter")
        return ClockCheck(None, None, None, given_mhz, server_mhz, why_not=why)
    implied = cycles / measured_seconds / 1e6
    low = cycles / (measured_seconds + 1) / 1e6
    # The counter ran for at least the measured time less a second and the delay.
    shortest = measured_seconds - 1 - (link_seconds or 0.0)
    high = cycles / shortest / 1e6 if shortest > 0 else None
    named = ((given_mhz, "--mhz {:g}"), (server_mhz, "the server's {:g} MHz"))
    contradicted = tuple(text.format(mhz) for mhz, text in named
                         if mhz is not None and not (low <= mhz and (high is None or mhz <= high)))
    return ClockCheck(implied, low, high, given_mhz, server_mhz, contradicted,
                      link_seconds=link_seconds or None)
