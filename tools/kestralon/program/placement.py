"""Where a program's code, data and stack sit in the target's memory, from
its sections and symbols: what a result records of where it ran, and what
a reportable line states beside its figure, since the memory they sit in
decides how fast the core runs them. A board target's linker script names
its memories (__kest_atcm_start, ...) and its stack (__kest_stack_limit)."""
import os
import re
from typing import Optional

# A region of a linker script's MEMORY command: NAME (ATTRIBUTES) : ORIGIN = A, LENGTH = N[KM].
_REGION = re.compile(r"^\s*(\w+)\s*\([^)]*\)\s*:\s*ORIGIN\s*=\s*(0x[0-9a-fA-F]+|\d+)\s*,"
                     r"\s*LENGTH\s*=\s*(0x[0-9a-fA-F]+|\d+)([KM]?)\s*$", re.MULTILINE)
_UNIT = {"": 1, "K": 1 << 10, "M": 1 << 20}
MEMORY_SCRIPT = "memory.ld"  # a board target's memories, in its folder

# Where the stack is when the program's link does not fix it.
HEAP_QUERY = "where the host's answer to the heap-and-stack query (SYS_HEAPINFO) puts it"


def _absolute(elf, name: str) -> Optional[int]:
    return next((s.address for s in elf.symbols if s.name == name), None)


def _memories(elf) -> list:
    """The board's memories a board target's linker script names."""
    found = []
    for name in ("atcm", "btcm"):
        start = _absolute(elf, f"__kest_{name}_start")
        end = _absolute(elf, f"__kest_{name}_end")
        if start is not None and end is not None:
            found.append({"name": name.upper(), "start": start, "end": end})
    return found


def target_memories(folder: str) -> Optional[list]:
    """{"name", "start", "end"} of each memory a board target's memory.ld
    (in FOLDER) names; None for a target without one (its memory is
    QEMU's RAM, not a board's)."""
    path = os.path.join(folder, MEMORY_SCRIPT)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    block = re.search(r"MEMORY\s*\{(.*?)\}", text, re.DOTALL)
    found = [{"name": name, "start": int(origin, 0),
              "end": int(origin, 0) + int(length, 0) * _UNIT[unit]}
             for name, origin, length, unit in _REGION.findall(block.group(1) if block else "")]
    return found or None


def memory_text(memories: list) -> str:
    """'ATCM 0x00000000-0x0000ffff, BTCM 0x00080000-0x0008ffff' (inclusive)."""
    return ", ".join(f"{m['name']} {m['start']:#010x}-{m['end'] - 1:#010x}" for m in memories)


def _where(memories: list, start: int, end: int) -> Optional[str]:
    named = [m["name"] for m in memories if m["start"] <= start and end <= m["end"]]
    return named[0] if named else None


def _span(elf, memories: list, executable: bool) -> Optional[dict]:
    sections = [s for s in elf.sections
                if s.allocated and s.size and s.executable == executable]
    if not sections:
        return None
    start = min(s.address for s in sections)
    end = max(s.address + s.size for s in sections)
    return {"start": f"{start:#010x}", "end": f"{end:#010x}",
            "memory": _where(memories, start, end),
            "sections": [s.name for s in sorted(sections, key=lambda s: s.address)]}


def of(elf) -> dict:
    """{"code", "data", "stack", "memories"} of ELF (a program.elf.Elf): the
    lowest and highest address of its loaded sections that hold
    instructions, and of the others; its stack's bounds when its link fixes
    them; and the board's memories it names."""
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


def _address(text) -> Optional[int]:
    try:
        return int(text, 16) if isinstance(text, str) else None
    except ValueError:
        return None


def text(placement: dict) -> str:
    """'code 0x00000000-0x00018e5b, data 0x00019f78-0x0001d773' (inclusive)."""
    parts = []
    for kind in ("code", "data"):
        span = (placement or {}).get(kind)
        start = _address(span.get("start")) if isinstance(span, dict) else None
        end = _address(span.get("end")) if isinstance(span, dict) else None
        if start is not None and end is not None:
            memory = f" ({span['memory']})" if span.get("memory") else ""
            parts.append(f"{kind} {start:#010x}-{max(start, end - 1):#010x}{memory}")
    return ", ".join(parts) or "placement unknown"
