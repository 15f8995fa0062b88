"""Where a program's code and data sit in the target's memory, from its
sections: what a reportable result states beside its figure, since the
memory they sit in decides how fast the core runs them."""
from typing import Optional

SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 0x1, 0x2, 0x4


def _span(sections: list) -> Optional[dict]:
    if not sections:
        return None
    start = min(s.address for s in sections)
    end = max(s.address + s.size for s in sections)
    return {"start": start, "end": end, "bytes": sum(s.size for s in sections),
            "sections": [s.name for s in sections]}


def of(elf) -> dict:
    """{"code": span, "data": span}: the lowest and highest address of the
    program's loaded sections that hold instructions, and of those that
    are written (initialised data and bss); None for a kind it lacks."""
    loaded = [s for s in elf.sections if s.flags & SHF_ALLOC and s.size]
    return {"code": _span([s for s in loaded if s.flags & SHF_EXECINSTR]),
            "data": _span([s for s in loaded if s.flags & SHF_WRITE])}


def text(placement: dict) -> str:
    """'code 0x00000000-0x00018e5b, data 0x00019f78-0x0001d773'."""
    parts = []
    for kind in ("code", "data"):
        span = (placement or {}).get(kind)
        if isinstance(span, dict) and isinstance(span.get("start"), int) \
                and isinstance(span.get("end"), int):
            parts.append(f"{kind} {span['start']:#010x}-{max(span['start'], span['end'] - 1):#010x}")
    return ", ".join(parts) or "placement unknown"
