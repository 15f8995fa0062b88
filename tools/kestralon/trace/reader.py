"""Reads a QEMU instruction trace (-d exec,nochain with -singlestep) into
instruction counts per routine and call counts per (caller, callee).

Each executed instruction is one log line such as
    Trace 0: 0x7fc12c000240 [00800400/0000888e/00000120/ff000201] _mainCRTStartup
whose second bracketed field is the guest PC.
"""
import bisect
import itertools
import re
from collections import Counter
from dataclasses import dataclass, field

from kestralon.program.elf import Elf

UNKNOWN = "(unknown)"

# The guest PC of one trace line. Newer QEMU versions print it wider, so the
# width is not fixed.
_TRACE_PC = re.compile(rb"^Trace [^\[\n]*\[[0-9a-fA-F]+/([0-9a-fA-F]+)/", re.MULTILINE)

# Big enough that the per-chunk work is done in C, small enough to stream.
_CHUNK_BYTES = 8 << 20


class TraceError(ValueError):
    """The trace cannot be read or holds no instructions."""


class RoutineMap:
    """Finds the routine (function symbol) that contains an address."""

    def __init__(self, functions: list):
        by_address = {}
        for symbol in functions:
            by_address.setdefault(symbol.address, []).append(symbol)
        self.starts = sorted(by_address)
        self.names = []
        self.ends = []
        for index, start in enumerate(self.starts):
            aliases = by_address[start]
            self.names.append(_preferred_name(aliases))
            size = max(s.size for s in aliases)
            if size == 0:
                # Hand-written assembly often has no size: it runs up to the
                # next routine.
                size = (self.starts[index + 1] - start) if index + 1 < len(self.starts) else 4
            self.ends.append(start + size)
        self.entry_names = dict(zip(self.starts, self.names))

    @classmethod
    def from_elf(cls, elf: Elf) -> "RoutineMap":
        return cls(elf.functions())

    def routine(self, address: int) -> str:
        index = bisect.bisect_right(self.starts, address) - 1
        if index >= 0 and address < self.ends[index]:
            return self.names[index]
        return UNKNOWN

    def entry(self, address: int):
        """The routine that starts at ADDRESS, or None."""
        return self.entry_names.get(address)


def _preferred_name(aliases: list) -> str:
    # Several names for one address (strcmp and __strcmp_arm, say): show the
    # one a reader knows, the source name without leading underscores.
    return min((s.plain_name for s in aliases),
               key=lambda name: (name.startswith("_"), len(name), name))


@dataclass
class Profile:
    """What one traced execution ran."""
    instructions: int = 0
    by_routine: Counter = field(default_factory=Counter)
    # (caller routine, callee routine) -> entries into the callee
    calls: Counter = field(default_factory=Counter)


def pieces(path: str, boundary: bytes = b"\n", size: int = None):
    """The log at PATH in pieces of about SIZE bytes, each cut just after
    the first byte of a BOUNDARY, so that no entry is split between two:
    a regular expression then matches a whole piece at C speed."""
    size = size or _CHUNK_BYTES
    with open(path, "rb") as log:
        rest = b""
        while True:
            chunk = log.read(size)
            if not chunk:
                break
            data = rest + chunk
            cut = data.rfind(boundary) + 1
            rest = data[cut:]
            yield data[:cut]
        if rest:
            yield rest


def _pcs(path: str):
    """Every traced guest PC in order, as the raw hex text of the log."""
    for piece in pieces(path):
        yield from _TRACE_PC.findall(piece)


def executions(path: str) -> Counter:
    """How often the trace at PATH executed each address."""
    return Counter({int(pc, 16): times for pc, times in Counter(_pcs(path)).items()})


def read(path: str, routines: RoutineMap) -> Profile:
    """Count the instructions and calls of the trace at PATH.

    A call is an entry at a routine's first instruction from an instruction
    of another routine; the caller is the routine of the instruction executed
    just before. A branch back to the first instruction from inside the same
    routine is a loop, not a call.
    """
    # Consecutive pairs of PCs keep both the per-address counts and the
    # transitions, and Counter does the counting at C speed.
    pcs = _pcs(path)
    first = next(pcs, None)
    if first is None:
        raise TraceError(f"the trace {path} holds no executed instructions")
    pairs = Counter(itertools.pairwise(itertools.chain((first,), pcs)))

    address_of = {}

    def address(text: bytes) -> int:
        value = address_of.get(text)
        if value is None:
            value = address_of[text] = int(text, 16)
        return value

    profile = Profile()
    profile.by_routine[routines.routine(address(first))] += 1
    profile.instructions = 1
    for (before, pc), times in pairs.items():
        target = address(pc)
        routine = routines.routine(target)
        profile.by_routine[routine] += times
        profile.instructions += times
        callee = routines.entry(target)
        if callee is not None:
            caller = routines.routine(address(before))
            if caller != callee:
                profile.calls[(caller, callee)] += times
    return profile
