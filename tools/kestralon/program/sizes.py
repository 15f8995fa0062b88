"""Text, data and bss bytes of the program's two modules, from the symbols
of the built program. Text counts the module's functions only (not the
library code they call); data and bss count its global variables."""
from dataclasses import dataclass
from typing import Optional

from kestralon.program import modules
from kestralon.program.elf import SHT_NOBITS, Elf

@dataclass(frozen=True)
class ModuleSize:
    # None when a symbol the figure needs is missing (inlined or stripped):
    # a partial sum would look like a smaller module.
    text: Optional[int]
    data: Optional[int]
    bss: Optional[int]
    missing: tuple = ()  # source names of the symbols not found

    def to_dict(self) -> dict:
        return {"text": self.text, "data": self.data, "bss": self.bss,
                "missing": list(self.missing)}

    def line(self) -> str:
        figures = "  ".join(f"{name} {'missing' if value is None else value}"
                            for name, value in (("text", self.text), ("data", self.data),
                                                ("bss", self.bss)))
        if self.missing:
            figures += f"  (not in the program: {', '.join(self.missing)})"
        return figures


def _module(elf: Elf, functions: tuple, globals_: tuple) -> ModuleSize:
    missing = []
    text = 0
    for name in functions:
        symbol = elf.symbol(name)
        if symbol is None or not symbol.is_function:
            missing.append(name)
        else:
            text += symbol.size
    data = bss = 0
    globals_missing = False
    for name in globals_:
        symbol = elf.symbol(name)
        section = elf.section(symbol.section) if symbol is not None else None
        if symbol is None or not symbol.is_object or section is None:
            missing.append(name)
            globals_missing = True
        elif section.kind == SHT_NOBITS:
            bss += symbol.size
        else:
            data += symbol.size
    functions_missing = any(name in missing for name in functions)
    return ModuleSize(None if functions_missing else text,
                      None if globals_missing else data,
                      None if globals_missing else bss, tuple(missing))


def module_sizes(elf) -> dict:
    """Module name ('kest_1', 'kest_2') -> ModuleSize of ELF (an Elf); empty
    for a program that is not the benchmark."""
    if not modules.is_benchmark(elf):
        return {}
    return {module: _module(elf, functions, modules.GLOBALS[module])
            for module, functions in modules.FUNCTIONS.items()}
