"""The one line to quote for a run, as benchmark users quote one: the
figure, the compiler and flags, where code and data sit, and the host.

Made from the run's result object and program section, so every figure a
result holds (the core's measured cycles on a board included) reaches the
line through results/headlines.py, which reads them."""
import re

from kestralon import VERSION
from kestralon.program import placement as placing
from kestralon.results import headlines

_VERSION = re.compile(r"\d+\.\d+(?:\.\d+)?")


def _host(host) -> str:
    found = _VERSION.search(host.version or "")
    return f"{host.name} {found.group(0)}" if found else host.name


def of(result: dict, program_section: dict, host, placement: dict) -> dict:
    """RESULT: run's result object; HOST: a record.HostInfo; PLACEMENT:
    program.placement.of() of the program."""
    line = headlines.of({"command": "run", "result": result, "program": program_section})[0]
    figures = []
    cycles = line.cycles_per_run
    if cycles:
        figures.append(f"{cycles:.1f} estimated cycles/run ({1e6 / cycles:.1f} runs/s per MHz"
                       f"{'; model: ' + ', '.join(line.model) if line.model else ''})")
    # The headlines hold the counter's figure only where it counts cycles:
    # under QEMU it counts instructions.
    measured = line.figures.get("measured_cycles_per_run")
    if measured:
        figures.append(f"{measured:,.1f} measured cycles/run ({1e6 / measured:.1f} runs/s "
                       "per MHz)")
    if not figures:
        figures.append("no cycle figure (the run was not traced)")
    build = f"{line.build} ({line.configuration})" if line.configuration else line.build
    estimate = result.get("cycle_estimate")
    assumes = estimate.get("assumes") if isinstance(estimate, dict) else None
    where = placing.text(placement) + (f"; the estimate assumes {assumes}" if assumes else "")
    status = "" if line.ok else " [INVALID]"
    text = (f"Kestralon {VERSION}: {', '.join(figures)} / {build} / {where} / "
            f"{_host(host)}{status}")
    return {"line": text, "estimated_cycles_per_run": cycles,
            "runs_per_second_per_mhz": round(1e6 / cycles, 3) if cycles else None,
            "measured_cycles_per_run": measured, "build": build, "placement": placement,
            "host": _host(host), "valid": line.ok}
