"""The targets a program is built for: one folder each in platform/targets/,
described by its target.json (the core, the QEMU machine and memory, the
code generation flags, and the CMake files, relative to the folder, so that
a variant can reuse another target's files). The hosts read the core and
machine from here; the builds read the files."""
import json
import os
from dataclasses import dataclass

from kestralon import paths
from kestralon.errors import UserError

TARGETS_DIR = os.path.join(paths.ROOT, "platform", "targets")
DEFAULT = "cortex-r5"
ENVIRONMENT_VARIABLE = "KEST_PLATFORM"
_FIELDS = {"description", "cpu", "qemu_machine", "qemu_memory", "cpu_flags", "toolchain",
           "cmake"}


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
    missing = sorted(_FIELDS - set(entry))
    unknown = sorted(set(entry) - _FIELDS)
    if missing or unknown:
        problem = f'missing field "{missing[0]}"' if missing else f'unknown field "{unknown[0]}"'
        raise UserError(f"{where}: {problem}; fix the target description")
    files = {}
    for field in ("toolchain", "cmake"):
        files[field] = os.path.normpath(os.path.join(folder, entry[field]))
        if not os.path.isfile(files[field]):
            raise UserError(f'{where}: "{field}" file {entry[field]} does not exist; '
                            "fix the target description")
    return Target(name, entry["description"], entry["cpu"], entry["qemu_machine"],
                  entry["qemu_memory"], tuple(entry["cpu_flags"]), files["toolchain"],
                  files["cmake"])
