"""The one line to quote for a run, as benchmark users quote one: the
figure, the compiler and flags, where code and data sit, and the host; for
a run through a board's debug server, also the board, its clock and the
server.

Printed from what the run's typed result quotes
(measuring/command_results.RunResult.quoted: its figures, build and what
the estimate assumes)."""
import re

from kestralon import VERSION
from kestralon.program import placement as placing

_VERSION = re.compile(r"\d+\.\d+(?:\.\d+)?")
# A server's name and version from its version line, up to the version:
# "Open On-Chip Debugger 0.12.0", "SEGGER J-Link GDB Server V7.88c".
_SERVER = re.compile(r"^(.*?\bV?\d+(?:\.\d+)+[\w.+-]*)")
UNKNOWN_SERVER = "debug server version unknown"
SERVER_TEXT_MOST = 60


def _host(host) -> str:
    found = _VERSION.search(host.version or "")
    return f"{host.name} {found.group(0)}" if found else host.name


def server_text(version_line) -> str:
    """The server's name and version from its VERSION_LINE (None: it gave
    none)."""
    if not version_line:
        return UNKNOWN_SERVER
    found = _SERVER.match(version_line)
    text = found.group(1) if found else version_line
    return text if len(text) <= SERVER_TEXT_MOST else text[:SERVER_TEXT_MOST - 3] + "..."


def _clock_text(where: dict, clock) -> str:
    if where.get("mhz") is not None:
        return f"at {where['mhz']:g} MHz"
    if clock is not None and clock.implied_mhz is not None:
        return f"at about {clock.implied_mhz:,.0f} MHz by its counter (no --mhz)"
    return "at a clock not given"


def board_text(where: dict, clock=None) -> str:
    """The board, its clock and the server of a run through a debug server,
    with the server's address (WHERE: the result's platform section; CLOCK:
    measured_cycles.clock())."""
    at = f" at {where['remote']}" if where.get("remote") else ""
    return (f"{where['target']} {_clock_text(where, clock)}, "
            f"{server_text(where.get('debug_server'))}{at}")


def of(result, program_section: dict, host, placement: dict, platform: dict = None,
       clock=None) -> dict:
    """RESULT: a command_results.RunResult; HOST: a record.HostInfo;
    PLACEMENT: program.placement.of() of the program; PLATFORM: the
    result's platform section (results/record.platform_section), which says whether the
    run went through a debug server; CLOCK: the counter's check against the
    clock (command_results.clock()), None without one."""
    quoted = result.quoted(program_section)
    model = quoted.model
    figures = []
    # The counter's figure only where it counts cycles: under QEMU it counts
    # instructions. A measurement leads: the estimate follows it.
    measured = quoted.measured_cycles_per_run
    if measured:
        figures.append(f"{measured:,.1f} measured cycles/run ({1e6 / measured:.1f} runs/s "
                       "per MHz)")
    cycles = quoted.estimated_cycles_per_run
    if cycles:
        figures.append(f"{cycles:.1f} estimated cycles/run ({1e6 / cycles:.1f} runs/s per MHz"
                       f"{'; model: ' + ', '.join(model) if model else ''})")
    if not measured and clock is not None and clock.agrees is False:
        figures.append(f"no measured cycles quoted (the counter ran at "
                       f"{clock.implied_mhz:,.0f} MHz by the program's clock, against "
                       f"{' and '.join(clock.contradicted)})")
    if not figures:
        figures.append("no cycle figure (the run was not traced)")
    build, assumes = quoted.build, quoted.assumes
    where = placing.text(placement) + (f"; the estimate assumes {assumes}" if assumes else "")
    status = "" if quoted.valid else " [INVALID]"
    board = board_text(platform, clock) if platform and platform.get("remote") else None
    text = (f"Kestralon {VERSION}: {', '.join(figures)} / {build} / {where} / "
            f"{board + ' / ' if board else ''}{_host(host)}{status}")
    out = {"line": text, "estimated_cycles_per_run": cycles,
           "runs_per_second_per_mhz": round(1e6 / cycles, 3) if cycles else None,
           "measured_cycles_per_run": measured, "build": build, "placement": placement,
           "host": _host(host), "valid": quoted.valid}
    if board:
        out["board"] = {"target": platform["target"], "mhz": platform.get("mhz"),
                        "debug_server": server_text(platform.get("debug_server")),
                        "remote": platform.get("remote")}
    return out
