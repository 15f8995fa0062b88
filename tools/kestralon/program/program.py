"""A built target program, read once: its path, the ELF, its sha256, how it
was built and its module sizes. Every command reads its program through
read() and hands the Program on; nothing reads the file again."""
import hashlib
from dataclasses import dataclass
from typing import Optional

from kestralon.program import build_info, sizes
from kestralon.program.elf import Elf
from kestralon.program.target_check import check_target_program


@dataclass(frozen=True)
class Program:
    path: str
    elf: Elf
    sha256: str  # of the bytes that were read
    build: Optional[build_info.BuildInfo]  # from NAME.build.json beside it
    build_missing: Optional[str]  # why there is no build information
    sizes: dict  # module -> sizes.ModuleSize

    @property
    def compilers(self) -> list:
        return self.elf.compilers()

    @property
    def command_lines(self) -> list:
        return self.elf.command_lines()


def read(path: str, target=None) -> Program:
    """The program at PATH, checked to be built for TARGET (a
    targets.Target; the default target when None); an ElfError otherwise."""
    elf = check_target_program(path, target)
    info, missing = build_info.read(path)
    return Program(path, elf, hashlib.sha256(elf.data).hexdigest(), info, missing,
                   sizes.module_sizes(elf))
