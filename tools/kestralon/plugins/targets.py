"""The targets a program is built for: one folder each in platform/targets/,
described by its target.json:

- "description": one line;
- "cpu", "qemu_machine", "qemu_memory": QEMU's -cpu, -M and -m;
- "cpu_flags": the code generation flags of every program for it;
- "core_folder": the folder of platform/cores/ with what every target on
  its core shares (toolchain files, start-up, fault handler, counter,
  configurations);
- "toolchain", "cmake": the CMake toolchain file and the CMake file with the
  target's flags and start-up;
- "configs" (optional, default "configs"): the folder of its build
  configurations for ./kestralon compare; these three paths are relative to
  the target's folder or, written core:PATH, to its core's, and stay inside
  that folder: a target reaches no other target's files;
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
import os
import re
from dataclasses import dataclass
from typing import Optional

from kestralon import descriptions, paths
from kestralon.errors import UserError

TARGETS_DIR = os.path.join(paths.ROOT, "platform", "targets")
# The cores' folders are beside the targets' (platform/cores/).
CORES_FOLDER = "cores"
DEFAULT = "cortex-r5"
ENVIRONMENT_VARIABLE = "KEST_PLATFORM"
_REQUIRED = {"description", "cpu", "qemu_machine", "qemu_memory", "cpu_flags", "core_folder",
             "toolchain", "cmake", "core"}
_FIELDS = _REQUIRED | {"configs", "board", "debug_server"}
_CORE_FIELDS = {"name", "arch_profile", "arch", "compatible_cpus", "vectors_at"}
_BOARD_FIELDS = {"name", "caches", "mpu"}
RESET_VARIABLE = "KEST_GDB_RESET"
_HINT = "fix the target description"
# The benchmark is for the Cortex-R5: QEMU's models of it, with and without
# its floating-point unit. Another core's figures would be recorded as if
# they were a Cortex-R5's.
CORES = ("cortex-r5", "cortex-r5f")
# The floating-point unit of each of QEMU's models: the Cortex-R5F's is
# VFPv3-D16 (Tag_FP_arch 4), which also runs VFPv2 code (2); the Cortex-R5
# has none. FPU_TARGET is the target a program built for the unit runs on
# when none is named.
FPU_OF_CORE = {"cortex-r5": None, "cortex-r5f": "VFPv3-D16"}
FP_ARCHITECTURES_RUN = {"cortex-r5": (), "cortex-r5f": (2, 4)}
FPU_TARGET = "cortex-r5f"
# Tag_CPU_arch values of the Arm ELF ABI's build attributes, by name.
ARCHITECTURES = {"v4": 1, "v4T": 2, "v5T": 3, "v5TE": 4, "v5TEJ": 5, "v6": 6, "v6KZ": 7,
                 "v6T2": 8, "v6K": 9, "v7": 10, "v6-M": 11, "v6S-M": 12, "v7E-M": 13,
                 "v8": 14, "v8-R": 15}
# Values that go into QEMU's options as they are: nothing that option syntax
# would read as another option (a comma, an equals sign).
_MACHINE = re.compile(r"[a-z0-9][a-z0-9._-]*")
_MEMORY = re.compile(r"[1-9][0-9]{0,5}[KMG]?")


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
    core_folder: str = ""  # absolute path of its core's folder (platform/cores/NAME)

    def reset_commands(self) -> tuple:
        """The debug server's reset-and-halt commands: the target's, unless
        the environment names others."""
        given = os.environ.get(RESET_VARIABLE)
        if given is None:
            return self.server_reset
        return tuple(command.strip() for command in given.split(";") if command.strip())

    @property
    def fpu(self) -> Optional[str]:
        """The floating-point unit of its core ('VFPv3-D16'), or None."""
        return FPU_OF_CORE[self.cpu]

    @property
    def fp_architectures(self) -> tuple:
        """The Tag_FP_arch values of the programs its core runs."""
        return FP_ARCHITECTURES_RUN[self.cpu]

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


def named(name: Optional[str]) -> bool:
    """Whether the user named a target: NAME given, or $KEST_PLATFORM set."""
    return bool(name or os.environ.get(ENVIRONMENT_VARIABLE))


def _bad(where: str, problem: str) -> UserError:
    return descriptions.DescriptionError(where, problem, _HINT)


def _core(entry, where: str) -> Core:
    if not isinstance(entry, dict):
        raise _bad(where, '"core" must be an object')
    descriptions.check_fields(entry, _CORE_FIELDS, _CORE_FIELDS, where, _HINT, '"core": ')
    name = descriptions.string(entry, "name", where, _HINT)
    profile = descriptions.string(entry, "arch_profile", where, _HINT)
    if profile not in ("A", "R", "M"):
        raise _bad(where, f'"core": "arch_profile" {profile!r} is not A, R or M')
    arch = descriptions.string(entry, "arch", where, _HINT)
    if arch not in ARCHITECTURES:
        raise _bad(where, f'"core": "arch" {arch!r} is none of {", ".join(ARCHITECTURES)}')
    cpus = entry["compatible_cpus"]
    if not isinstance(cpus, list) or not all(isinstance(c, str) and c for c in cpus):
        raise _bad(where, '"core": "compatible_cpus" must be a list of core names')
    vectors = entry["vectors_at"]
    if not isinstance(vectors, int) or isinstance(vectors, bool) or not 0 <= vectors < 1 << 32:
        raise _bad(where, '"core": "vectors_at" must be an address from 0 to 0xffffffff')
    return Core(name, profile, arch, tuple(c.lower() for c in cpus), vectors)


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
    if not isinstance(commands, list) or set(entry) - {"reset"} \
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
    # The tree the targets are in: CMake runs the files they name.
    root = os.path.dirname(os.path.dirname(TARGETS_DIR))
    description_file = os.path.join(folder, "target.json")
    if not descriptions.inside(description_file, root):
        raise _bad(where, "it is outside the source tree (it is "
                          f"{os.path.realpath(description_file)}): "
                          "a target's folder and its files must be the tree's own, in "
                          "platform/targets")
    entry = descriptions.read(description_file, where, _HINT)
    descriptions.check_fields(entry, _REQUIRED, _FIELDS, where, _HINT)
    description = descriptions.string(entry, "description", where, _HINT)
    cpu = descriptions.string(entry, "cpu", where, _HINT)
    if cpu not in CORES:
        raise _bad(where, f'"cpu" {cpu!r} is not a Cortex-R5: Kestralon measures the '
                          f'Cortex-R5, so the core must be one of {", ".join(CORES)}')
    machine = descriptions.string(entry, "qemu_machine", where, _HINT, _MACHINE,
                                  "a-z, 0-9, '.', '_' and '-'")
    memory = descriptions.string(entry, "qemu_memory", where, _HINT, _MEMORY,
                                 "a size such as 64M")
    flags = descriptions.strings(entry, "cpu_flags", where, _HINT)
    core = _core_folder(entry, where, root)
    toolchain = descriptions.tree_file(entry, "toolchain", folder, where, _HINT, root,
                                       core=core, confined=True)
    cmake = descriptions.tree_file(entry, "cmake", folder, where, _HINT, root, core=core,
                                   confined=True)
    configs_dir = os.path.normpath(os.path.join(folder, "configs"))
    if "configs" in entry:
        configs_dir = descriptions.tree_file(entry, "configs", folder, where, _HINT, root,
                                             directory=True, core=core, confined=True)
    return Target(name, description, cpu, machine, memory, flags, toolchain, cmake,
                  configs_dir, _core(entry["core"], where), folder,
                  _board(entry.get("board"), where),
                  _server_reset(entry.get("debug_server"), where), core)


def _core_folder(entry: dict, where: str, root: str) -> str:
    """The absolute path of the core's folder that "core_folder" names."""
    cores = os.path.join(os.path.dirname(TARGETS_DIR), CORES_FOLDER)
    name = descriptions.string(entry, "core_folder", where, _HINT, _MACHINE,
                               "a-z, 0-9, '.', '_' and '-' (a folder of platform/cores)")
    folder = os.path.join(cores, name)
    if not os.path.isdir(folder) or not descriptions.inside(folder, root):
        known = sorted(n for n in os.listdir(cores) if os.path.isdir(os.path.join(cores, n))) \
            if os.path.isdir(cores) else []
        raise _bad(where, f'"core_folder" {name!r} is no folder of platform/cores (there: '
                          f'{", ".join(known) or "none"})')
    return folder
