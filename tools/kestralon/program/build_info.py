"""How a target program was built, from the NAME.build.json that the CMake
build writes beside NAME.elf after each link (platform/cores/cortex-r5/target.cmake):
compiler, compile and link flags, the configuration or preset. The ELF holds
the compiler's switches but not the link flags, so without this file the
link flags are unknown."""
import json
import os
from dataclasses import dataclass
from typing import Optional

SCHEMA = "kestralon-build/1"


@dataclass(frozen=True)
class BuildInfo:
    path: str
    configuration: Optional[str]
    preset: Optional[str]
    toolchain_file: Optional[str]
    compiler: Optional[str]  # the compiler's path as CMake found it
    compiler_id: Optional[str]
    compiler_version: Optional[str]
    compile_flags: list
    link_flags: list

    @property
    def compiler_text(self) -> Optional[str]:
        """E.g. 'GNU 12.2.1 (/usr/bin/arm-none-eabi-g++)'."""
        named = " ".join(part for part in (self.compiler_id, self.compiler_version) if part)
        if named and self.compiler:
            return f"{named} ({self.compiler})"
        return named or self.compiler


def path_for(elf: str) -> str:
    return os.path.splitext(elf)[0] + ".build.json"


def _text(entry: dict, key: str) -> Optional[str]:
    value = entry.get(key)
    return value if isinstance(value, str) and value else None


def _flags(entry: dict, key: str) -> Optional[list]:
    value = entry.get(key)
    if isinstance(value, list) and all(isinstance(flag, str) for flag in value):
        return value
    return None


def read(elf: str) -> tuple:
    """(BuildInfo or None, why there is none or None). A file that belongs
    to another program, or that cannot be read, is not used."""
    path = path_for(elf)
    if not os.path.isfile(path):
        return None, f"no {os.path.basename(path)} beside the program"
    try:
        if os.path.getmtime(path) < os.path.getmtime(elf):
            # Written after each link: an older one is from an earlier build.
            return None, f"{path} is older than the program"
        with open(path, encoding="utf-8") as f:
            entry = json.load(f)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
        return None, f"{path} cannot be read: {error}"
    if not isinstance(entry, dict) or entry.get("schema") != SCHEMA:
        return None, f"{path} is not a {SCHEMA} file"
    if entry.get("program") != os.path.basename(elf):
        return None, f"{path} describes {entry.get('program')!r}, not {os.path.basename(elf)}"
    compile_flags, link_flags = _flags(entry, "compile_flags"), _flags(entry, "link_flags")
    if compile_flags is None or link_flags is None:
        return None, f"{path} has no lists of compile and link flags"
    return BuildInfo(path, _text(entry, "configuration"), _text(entry, "preset"),
                     _text(entry, "toolchain_file"), _text(entry, "compiler"),
                     _text(entry, "compiler_id"), _text(entry, "compiler_version"),
                     compile_flags, link_flags), None
