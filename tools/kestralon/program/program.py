"""A built target program, read once: its path, the ELF, its sha256, how it
was built and its module sizes. Every command reads its program through
read() and hands the Program on; nothing reads the file again."""
import hashlib
from dataclasses import dataclass
from typing import Optional

from kestralon.errors import INVALID, UserError
from kestralon.plugins import targets
from kestralon.program import build_info, sizes, target_check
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
    warnings: tuple = ()  # what the user should know before it runs

    def check_unchanged(self) -> None:
        """That the file still holds the bytes read: a result must not mix
        the figures of two programs (a rebuild, or another file moved in
        its place, while it was measured)."""
        try:
            now = _digest_of(self.path)
        except OSError as error:
            now = f"unreadable ({error.strerror})"
        if now != self.sha256:
            raise UserError(f"{self.path} changed while it was measured (sha256 {self.sha256[:12]} "
                            f"when read, {now[:12]} now), so the figures would mix two programs "
                            "and nothing was recorded; measure it again while nothing rebuilds "
                            "or replaces it", INVALID)

    @property
    def compilers(self) -> list:
        return self.elf.compilers()

    @property
    def command_lines(self) -> list:
        return self.elf.command_lines()


def _digest_of(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def read(path: str, target=None) -> Program:
    """The program at PATH, checked to be built for TARGET (a
    targets.Target; the default target when None); an ElfError otherwise."""
    target = target or targets.load()
    elf = check_target_program(path, target)
    info, missing = build_info.read(path)
    return Program(path, elf, hashlib.sha256(elf.data).hexdigest(), info, missing,
                   sizes.module_sizes(elf), tuple(target_check.warnings(elf, target)))
