"""Where a result was made: the target or board, the core's clock when the
user gave it (--mhz), where the program's code, data and stack sit, the
state of the caches and the MPU, and the debug server's version line. The
"platform" section of every result, and its lines in a run's summary."""
from typing import Optional

from kestralon.program.elf import Elf, ElfError

LABEL_WIDTH = 22  # as in the summary of ./kestralon run
SHF_WRITE, SHF_EXECINSTR = 0x1, 0x4
# What the platform layer does to them on every target: nothing.
UNTOUCHED = "as reset leaves them: the start-up does not change SCTLR"
HEAP_QUERY = "where the host's answer to the heap-and-stack query (SYS_HEAPINFO) puts it"


def _memories(elf: Elf) -> list:
    """The board's memories a board target's linker script names."""
    found = []
    for name in ("atcm", "btcm"):
        start = _absolute(elf, f"__kest_{name}_start")
        end = _absolute(elf, f"__kest_{name}_end")
        if start is not None and end is not None:
            found.append({"name": name.upper(), "start": start, "end": end})
    return found


def _absolute(elf: Elf, name: str) -> Optional[int]:
    return next((s.address for s in elf.symbols if s.name == name), None)


def _where(memories: list, start: int, end: int) -> Optional[str]:
    named = [m["name"] for m in memories if m["start"] <= start and end <= m["end"]]
    return named[0] if named else None


def _span(elf: Elf, memories: list, executable: bool) -> Optional[dict]:
    sections = [s for s in elf.sections if s.allocated and s.size
                and bool(s.flags & SHF_EXECINSTR) == executable]
    if not sections:
        return None
    start = min(s.address for s in sections)
    end = max(s.address + s.size for s in sections)
    return {"start": f"{start:#010x}", "end": f"{end:#010x}",
            "memory": _where(memories, start, end),
            "sections": [s.name for s in sorted(sections, key=lambda s: s.address)]}


def placement(elf_path: Optional[str]) -> Optional[dict]:
    """Where ELF_PATH's code, data and stack sit (None without a program)."""
    if elf_path is None:
        return None
    try:
        elf = Elf(elf_path)
    except (ElfError, OSError):
        return None
    memories = _memories(elf)
    top, limit = _absolute(elf, "__stack"), _absolute(elf, "__kest_stack_limit")
    if top and limit is not None:
        stack = {"top": f"{top:#010x}", "limit": f"{limit:#010x}",
                 "memory": _where(memories, limit, top), "from": "the program's link"}
    else:
        stack = {"top": None, "limit": None, "memory": None, "from": HEAP_QUERY}
    return {"code": _span(elf, memories, True), "data": _span(elf, memories, False),
            "stack": stack,
            "memories": [{"name": m["name"], "start": f"{m['start']:#010x}",
                          "end": f"{m['end']:#010x}"} for m in memories]}


def section(target, host, elf_path: Optional[str] = None, mhz: Optional[float] = None) -> dict:
    """The platform section of a result made for TARGET under HOST."""
    board = target.board or {}
    server = getattr(host, "debug_server", None)
    return {
        "target": target.name,
        "description": target.description,
        "core": target.core.name,
        "board": board.get("name"),
        "mhz": mhz,
        "placement": placement(elf_path),
        "caches": board.get("caches", UNTOUCHED),
        "mpu": board.get("mpu", UNTOUCHED),
        "debug_server": server() if callable(server) else None,
    }


def _row(label: str, value: str) -> str:
    return f"{label + ':':<{LABEL_WIDTH}}{value}"


def _place(part: Optional[dict]) -> str:
    if part is None:
        return "-"
    memory = f" ({part['memory']})" if part.get("memory") else ""
    return f"{part['start']}-{part['end']}{memory}"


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
        lines.append(_row("placement", f"code {_place(where['code'])}, data "
                                       f"{_place(where['data'])}, {stack_text}"))
    if platform["debug_server"]:
        lines.append(_row("debug server", platform["debug_server"]))
    return lines
