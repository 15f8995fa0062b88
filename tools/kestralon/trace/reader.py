"""The routines of a program by address, and the profile of one traced
execution: instruction counts per routine and call counts per (caller,
callee), which instructions.profile_of() makes of the trace engine's
executions."""
import bisect
from collections import Counter
from dataclasses import dataclass, field

from kestralon.program import modules
from kestralon.program.elf import Elf
from kestralon.trace import faithful, source_lines

UNKNOWN = "(unknown)"
NO_SOURCE = "-"  # the module of a routine the debug information does not place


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
        # The ELF of a program that is not the benchmark, whose routines'
        # modules are their source files (read when first asked for); None
        # for the benchmark, whose modules are its own.
        self.foreign = None
        self._sources = None

    @classmethod
    def from_elf(cls, elf: Elf) -> "RoutineMap":
        routines = cls(elf.functions())
        if not modules.is_benchmark(elf):
            routines.foreign = elf.path
        return routines

    def module_of(self, name: str) -> str:
        """The module of routine NAME: the benchmark's (kest_1, kest_2,
        library), or in another program the source file its debug
        information names ('-' without it)."""
        if self.foreign is None:
            return faithful.module_of(name)
        if self._sources is None:
            self._sources = _sources(self.foreign, self)
        return self._sources.get(name, NO_SOURCE)

    def routine(self, address: int) -> str:
        index = bisect.bisect_right(self.starts, address) - 1
        if index >= 0 and address < self.ends[index]:
            return self.names[index]
        return UNKNOWN

    def entry(self, address: int):
        """The routine that starts at ADDRESS, or None."""
        return self.entry_names.get(address)


def _sources(path: str, routines: RoutineMap) -> dict:
    """Routine name -> the source file of the unit that holds its first
    instruction, from the debug information of the ELF at PATH."""
    files = source_lines.unit_files(path, routines.starts)
    return {name: files[start] for start, name in zip(routines.starts, routines.names)
            if start in files}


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
