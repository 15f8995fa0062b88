"""The core's clock as a board run shows it: the cycles the core's counter
counted between the program's two clock readings, over the time the
program's clock measured between them, set beside the clock the user gave
(--mhz) and the one the debug server reports, where it reports one.

The program's clock counts whole seconds, so a run it measures as S seconds
took between S - 1 and S + 1; the counter's rate is known to that range.
A clock outside it contradicts the counter: one of the two is not what it
claims (a wrong --mhz, a counter that does not count the core's cycles,
a clock that is not the host's), and the counter's cycles are then not the
core's cycles at that clock."""
from dataclasses import dataclass
from typing import Optional

# Below this the program prints no rates: its clock's second is too coarse.
LEAST_SECONDS = 2


@dataclass(frozen=True)
class Check:
    """The counter's rate against the clocks a run names."""
    implied_mhz: Optional[float]  # the counter's cycles over the program's measured time
    low_mhz: Optional[float]  # what the whole-second clock allows it to be
    high_mhz: Optional[float]
    given_mhz: Optional[float]  # --mhz
    server_mhz: Optional[float]  # the debug server's own report of the core's clock
    contradicted: tuple = ()  # ("--mhz 500", ...): the clocks outside the range
    why_not: Optional[str] = None  # why there is no implied clock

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
        return f"{_mhz(self.low_mhz)} to {_mhz(self.high_mhz)} MHz"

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


def check(cycles: int, measured_seconds: Optional[int], given_mhz: Optional[float] = None,
          server_mhz: Optional[float] = None) -> Check:
    """The check of CYCLES counted between the clock readings that measured
    MEASURED_SECONDS (None: no whole number of seconds) against GIVEN_MHZ
    and SERVER_MHZ, each None when not known."""
    if measured_seconds is None or measured_seconds < LEAST_SECONDS:
        why = (f"the program's clock measured under {LEAST_SECONDS} s, too coarse to time the "
               "counter")
        return Check(None, None, None, given_mhz, server_mhz, why_not=why)
    implied = cycles / measured_seconds / 1e6
    low = cycles / (measured_seconds + 1) / 1e6
    high = cycles / (measured_seconds - 1) / 1e6
    named = ((given_mhz, "--mhz {:g}"), (server_mhz, "the server's {:g} MHz"))
    contradicted = tuple(text.format(mhz) for mhz, text in named
                         if mhz is not None and not low <= mhz <= high)
    return Check(implied, low, high, given_mhz, server_mhz, contradicted)
