"""The rates with the precision they have. The program's clock counts whole
seconds, so a run it measures as S seconds took between S - 1 and S + 1:
an 11 s run is good to about 9%. The summary shows each rate to three
significant digits with that range; the program's own lines stay as it
printed them. The summary shares standard output with the program's
bytes, so it stays ASCII ("+/-")."""
import math
from typing import Optional

from kestralon.program import rates


def significant(value: float, digits: int = 3) -> str:
    """VALUE to DIGITS significant digits, thousands grouped: 2,870,000; 0.348."""
    if value == 0 or not math.isfinite(value):
        return f"{value:g}"
    places = digits - 1 - math.floor(math.log10(abs(value)))
    return f"{round(value, places):,.{max(0, places)}f}"


def rows(runs, measured_seconds) -> Optional[tuple]:
    """(measured time, microseconds per run, runs per second) as the summary
    shows them, or None without the uncertainty to show. The middle values
    are the program's own division, before it rounds them to print."""
    known = rates.uncertainty(runs, measured_seconds)
    if known is None:
        return None
    seconds, fast, slow = (known["measured_seconds"], known["microseconds_per_run"],
                           known["runs_per_second"])
    return (f"{measured_seconds} s by the program's whole-second clock: "
            f"{seconds['low']} to {seconds['high']} s, +/-{known['relative']:.1%}",
            f"{significant(1e6 * measured_seconds / runs)} ({significant(fast['low'])} to "
            f"{significant(fast['high'])})",
            f"{significant(runs / measured_seconds)} ({significant(slow['low'])} to "
            f"{significant(slow['high'])})")
