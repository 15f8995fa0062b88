"""Where a result was made: the target or board, the core's clock when the
user gave it (--mhz), where the program's code, data and stack sit, the
state of the caches and the MPU, and the debug server: its address and its
version line. The "platform" section of every result, and its lines in a
run's summary."""
from typing import Optional

from kestralon.program import placement as placing
from kestralon.report.tables import row as _row

# What the platform layer does to them on every target: nothing.
UNTOUCHED = "as reset leaves them: the start-up does not change SCTLR"


def section(target, host, program=None, mhz: Optional[float] = None) -> dict:
    """The platform section of a result made for TARGET under HOST, of
    PROGRAM (a program.Program; none for a result of several programs)."""
    board = target.board or {}
    return {
        "target": target.name,
        "description": target.description,
        "core": target.core.name,
        "board": board.get("name"),
        "mhz": mhz,
        "placement": placing.of(program.elf) if program is not None else None,
        "caches": board.get("caches", UNTOUCHED),
        "mpu": board.get("mpu", UNTOUCHED),
        "debug_server": host.debug_server(),
        # The board's debug server (--remote), None without one.
        "remote": host.remote,
    }


def summary_lines(platform: dict) -> list:
    """Where a run was made, for its summary."""
    board = f", {platform['board']}" if platform["board"] else ""
    lines = [_row("target", f"{platform['target']} ({platform['core']}{board})")]
    where = platform["placement"]
    if where is not None:
        stack = where["stack"]
        stack_text = (f"stack {stack['limit']}-{stack['top']}"
                      f"{' (' + stack['memory'] + ')' if stack['memory'] else ''}"
                      if stack["top"] else "stack where the host's heap answer puts it")
        lines.append(_row("placement", f"{placing.text(where)}, {stack_text}"))
    if platform["debug_server"]:
        lines.append(_row("debug server", platform["debug_server"]))
    elif platform.get("remote"):
        lines.append(_row("debug server", f"version unknown (the server at {platform['remote']} "
                                          "gave no answer to monitor version)"))
    return lines
