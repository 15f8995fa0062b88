"""The targets a program is built for: one folder each in platform/targets/,
described by its target.json:

- "description": one line;
- "cpu", "qemu_machine", "qemu_memory": QEMU's -cpu, -M and -m;
- "cpu_flags": the code generation flags of every program for it;
- "toolchain", "cmake": the CMake toolchain file and the CMake file with the
  target's flags and start-up, relative to the folder, so that a variant can
  reuse another target's files;
- "configs" (optional, default "configs"): the folder of its build
  configurations for ./kestralon compare, relative to the folder;
- "core": what a program built for it shows in its ELF: the core's "name",
  its build attributes "arch_profile" (e.g. "R") and "arch" (e.g. "v7"),
  the "compatible_cpus" a build may name (Tag_CPU_name), and "vectors_at",
  the address of the exception vectors the core starts from;
- "board" (optional, a board's target): the board's "name" and the state
  its program leaves the "caches" and the "mpu" in, for the record of where
  a result was made;
- "debug_server" (optional): "reset", the GDB commands that reset and halt
  the core through the board's debug server, sent before each run (the
  environment variable KEST_GDB_RESET, commands separated by ";", overrides
  them; empty for none).

The hosts read the core and machine from here, the builds the files, and
the program check the core."""
import json
import os
from dataclasses import dataclass
from typing import Optional

from kestralon import paths
from kestralon.errors import UserError

TARGETS_DIR = os.path.join(paths.ROOT, "platform", "targets")
DEFAULT = "cortex-r5"
ENVIRONMENT_VARIABLE = "KEST_PLATFORM"
_REQUIRED = {"description", "cpu", "qemu_machine", "qemu_memory", "cpu_flags", "toolchain",
             "cmake", "core"}
_FIELDS = _REQUIRED | {"configs", "board", "debug_server"}
_CORE_FIELDS = {"name", "arch_profile", "arch", "compatible_cpus", "vectors_at"}
_BOARD_FIELDS = {"name", "caches", "mpu"}
RESET_VARIABLE = "KEST_GDB_RESET"


@dataclass(frozen=True)
class Core:
    """The core a target's programs run on, as their ELF files show it."""
    name: str  # for people: 'Cortex-R5'
    arch_profile: str  # Tag_CPU_arch_profile: 'R'
    arch: str  # Tag_CPU_arch: 'v7'
    compatible_cpus: tuple  # Tag_CPU_name values a build for this core may carry
    vectors_at: int  # where the exception vectors must be


@dataclass(frozen=True)
class Target:
    name: str
    description: str
    cpu: str  # QEMU's -cpu
    qemu_machine: str  # QEMU's -M
    qemu_memory: str  # QEMU's -m
    cpu_flags: tuple
    toolchain: str  # absolute path of the CMake toolchain file
    cmake: str  # absolute path of the CMake file with the target's flags and start-up
    configs_dir: str  # absolute path of its configurations' folder
    core: Core
    folder: str = ""  # absolute path of its folder
    board: Optional[dict] = None  # name, caches, mpu: a board's facts
    server_reset: tuple = ()  # GDB commands that reset and halt the core

    def reset_commands(self) -> tuple:
        """The debug server's reset-and-halt commands: the target's, unless
        the environment names others."""
        given = os.environ.get(RESET_VARIABLE)
        if given is None:
            return self.server_reset
        return tuple(command.strip() for command in given.split(";") if command.strip())

    @property
    def build_dir(self) -> str:
        return os.path.join(paths.BUILD, self.name)

    @property
    def elf(self) -> str:
        return os.path.join(self.build_dir, "kestralon.elf")


def known() -> list:
    return sorted(name for name in os.listdir(TARGETS_DIR)
                  if os.path.isfile(os.path.join(TARGETS_DIR, name, "target.json")))


def default_name() -> str:
    return os.environ.get(ENVIRONMENT_VARIABLE) or DEFAULT


def _bad(where: str, problem: str) -> UserError:
    return UserError(f"{where}: {problem}; fix the target description")


def _core(entry, where: str) -> Core:
    if not isinstance(entry, dict):
        raise _bad(where, '"core" must be an object')
    missing = sorted(_CORE_FIELDS - set(entry))
    unknown = sorted(set(entry) - _CORE_FIELDS)
    if missing or unknown:
        problem = (f'"core" lacks "{missing[0]}"' if missing
                   else f'"core" has an unknown field "{unknown[0]}"')
        raise _bad(where, problem)
    return Core(entry["name"], entry["arch_profile"], entry["arch"],
                tuple(entry["compatible_cpus"]), entry["vectors_at"])


def _board(entry, where: str) -> Optional[dict]:
    if entry is None:
        return None
    if not isinstance(entry, dict) or set(entry) != _BOARD_FIELDS \
            or not all(isinstance(value, str) and value for value in entry.values()):
        raise _bad(where, f'"board" must be an object of the texts {", ".join(sorted(_BOARD_FIELDS))}')
    return dict(entry)


def _server_reset(entry, where: str) -> tuple:
    if entry is None:
        return ()
    commands = entry.get("reset", []) if isinstance(entry, dict) else None
    if set(entry or {}) - {"reset"} or not isinstance(commands, list) \
            or not all(isinstance(c, str) and c.strip() for c in commands):
        raise _bad(where, '"debug_server" must be {"reset": [GDB commands]}')
    return tuple(commands)


def load(name: str = None) -> Target:
    """The target NAME (default: $KEST_PLATFORM, else cortex-r5)."""
    name = name or default_name()
    if name not in known():
        raise UserError(f"no target named {name!r} in platform/targets; choose from: "
                        f"{', '.join(known())}")
    folder = os.path.join(TARGETS_DIR, name)
    where = os.path.relpath(os.path.join(folder, "target.json"), paths.ROOT)
    try:
        with open(os.path.join(folder, "target.json"), encoding="utf-8") as f:
            entry = json.load(f)
    except (OSError, json.JSONDecodeError) as error:
        raise UserError(f"cannot read {where} ({error}); fix the target description") from None
    missing = sorted(_REQUIRED - set(entry))
    unknown = sorted(set(entry) - _FIELDS)
    if missing or unknown:
        problem = f'missing field "{missing[0]}"' if missing else f'unknown field "{unknown[0]}"'
        raise _bad(where, problem)
    files = {}
    for field in ("toolchain", "cmake"):
        files[field] = os.path.normpath(os.path.join(folder, entry[field]))
        if not os.path.isfile(files[field]):
            raise _bad(where, f'"{field}" file {entry[field]} does not exist')
    configs_dir = os.path.normpath(os.path.join(folder, entry.get("configs", "configs")))
    return Target(name, entry["description"], entry["cpu"], entry["qemu_machine"],
                  entry["qemu_memory"], tuple(entry["cpu_flags"]), files["toolchain"],
                  files["cmake"], configs_dir, _core(entry["core"], where), folder,
                  _board(entry.get("board"), where),
                  _server_reset(entry.get("debug_server"), where))
