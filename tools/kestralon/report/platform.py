"""Where a run was made, in its summary: the target or board, where the
program's code, data and stack sit, and the debug server (the result's
platform section, results/record.platform_section)."""
from kestralon.program import placement as placing
from kestralon.report.tables import row as _row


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
