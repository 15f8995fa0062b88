"""The measured time behind the two printed rates. The program prints no
time: it measures whole seconds and prints the microseconds per run and the
runs per second computed from them, in single precision, with one decimal.
The runs per second keep far more digits than the microseconds (0.3 could be
anything from 0.25 to 0.35), so the seconds are found from them and then
confirmed by recomputing both printed numbers the way the program does."""
import math
import struct
from typing import Optional

LEAST_SECONDS = 2  # below this the program prints no rates


def single(value: float) -> float:
    """VALUE rounded to the nearest single-precision number."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def printed_rates(runs: int, seconds: int) -> tuple:
    """The two numbers as the program prints them after RUNS runs measured
    in SECONDS whole seconds."""
    time_value, count_value = single(seconds), single(runs)
    if count_value == 0:
        microseconds = math.inf
    else:
        microseconds = single(time_value * 1000000.0 / count_value)
    # A double-precision quotient rounded to single is the single quotient.
    per_second = single(count_value / time_value)
    return f"{microseconds:6.1f}", f"{per_second:6.1f}"


def measured_seconds(runs: int, microseconds_text: str, per_second_text: str) -> Optional[int]:
    """The whole seconds that give exactly the printed rates, or None when no
    whole number of seconds does."""
    try:
        per_second, microseconds = float(per_second_text), float(microseconds_text)
    except ValueError:
        return None
    if per_second > 0:
        estimate = runs / per_second
    elif math.isfinite(microseconds):
        estimate = microseconds * runs / 1e6
    else:
        return None  # zero runs: the rates hold no time
    centre = max(LEAST_SECONDS, round(estimate))
    printed = (microseconds_text.strip(), per_second_text.strip())
    for seconds in (centre, centre - 1, centre + 1):
        if seconds >= LEAST_SECONDS and \
                tuple(text.strip() for text in printed_rates(runs, seconds)) == printed:
            return seconds
    return None


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def rate_range(runs, measured_seconds) -> Optional[tuple]:
    """(low, high) runs per second for RUNS measured as MEASURED_SECONDS
    whole seconds, or None below the 2 s the program prints rates from: the
    clock counts whole seconds, so the true time is within a second of it."""
    if not _is_number(runs) or not _is_number(measured_seconds) or runs <= 0 \
            or measured_seconds < LEAST_SECONDS:
        return None
    return runs / (measured_seconds + 1), runs / (measured_seconds - 1)


def uncertainty(runs, measured_seconds) -> Optional[dict]:
    """The ranges the whole-second clock allows for RUNS measured as
    MEASURED_SECONDS; None when the program printed no rates."""
    rates = rate_range(runs, measured_seconds)
    if rates is None:
        return None
    low, high = rates
    return {"measured_seconds": {"low": measured_seconds - 1, "high": measured_seconds + 1},
            "relative": round(1 / measured_seconds, 4),
            "runs_per_second": {"low": round(low, 1), "high": round(high, 1)},
            "microseconds_per_run": {"low": round(1e6 / high, 6), "high": round(1e6 / low, 6)}}


# The program's clock (SYS_TIME) counts whole seconds: two readings of it
# differ from the true time between them by less than a second.
CLOCK_RESOLUTION_SECONDS = 1


def clock_contradiction(measured: Optional[int], host: Optional[float],
                        margin: float) -> Optional[str]:
    """Why the program's MEASURED whole seconds between its clock readings
    contradict the HOST's own seconds for the same span, beyond the clock's
    resolution and MARGIN (what the host's own timing adds: the moment it
    takes its time beside the call); None when they agree or either is
    unknown."""
    if measured is None or host is None:
        return None
    if abs(measured - host) < CLOCK_RESOLUTION_SECONDS + margin:
        return None
    return (f"the program's clock contradicts the host's: it measured {measured} s between its "
            f"clock readings, the host's clock {host:,.3f} s for the same span; the program's "
            "time is not the host's clock, so no rate is computed from it")
