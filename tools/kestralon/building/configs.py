"""Build configurations for ./kestralon compare: one JSON file each in the
target's configs folder (platform/targets/NAME/configs/), naming the flags to
build the program with. A configuration takes the target's toolchain file
and CPU flags unless it names its own: "toolchain", relative to its own
folder, and "cpu_flags"."""
import json
import os
import re
from dataclasses import dataclass

from kestralon import paths
from kestralon.errors import UserError

# A name becomes a build directory and a column label.
_NAME = re.compile(r"[a-z0-9][a-z0-9._-]*")
_FIELDS = {"name", "description", "toolchain", "cpu_flags", "opt_flags", "baseline"}
_REQUIRED = {"name", "description", "opt_flags"}


@dataclass(frozen=True)
class Config:
    name: str
    description: str
    toolchain: str  # absolute path of the CMake toolchain file
    cpu_flags: tuple
    opt_flags: tuple
    baseline: bool
    source: str  # the file it came from

    def to_dict(self) -> dict:
        return {"name": self.name, "description": self.description,
                "toolchain": _shown(self.toolchain), "cpu_flags": list(self.cpu_flags),
                "opt_flags": list(self.opt_flags), "baseline": self.baseline}


def _shown(path: str) -> str:
    """PATH relative to the source tree when inside it."""
    relative = os.path.relpath(path, paths.ROOT)
    return path if relative.startswith("..") else relative


def _bad(where: str, problem: str) -> UserError:
    return UserError(f"{where}: {problem}; fix the configuration file")


def _flags(entry: dict, field: str, where: str) -> tuple:
    value = entry[field]
    if not isinstance(value, list) or not all(isinstance(f, str) and f.strip() for f in value):
        raise _bad(where, f'"{field}" must be a list of non-empty strings')
    # CMake receives the flags as a ;-separated list.
    if any(";" in f or f != f.strip() for f in value):
        raise _bad(where, f'"{field}" has a flag with a ";" or surrounding spaces')
    return tuple(value)


def parse(text: str, where: str, target, folder: str) -> Config:
    """The configuration in TEXT, of TARGET (a targets.Target), from a file
    in FOLDER; WHERE names it in error messages."""
    try:
        entry = json.loads(text)
    except json.JSONDecodeError as error:
        raise _bad(where, f"not valid JSON ({error.msg} at line {error.lineno})") from None
    if not isinstance(entry, dict):
        raise _bad(where, "must hold one JSON object")
    missing = sorted(_REQUIRED - entry.keys())
    if missing:
        raise _bad(where, f'missing field "{missing[0]}"')
    unknown = sorted(entry.keys() - _FIELDS)
    if unknown:
        raise _bad(where, f'unknown field "{unknown[0]}" (known: {", ".join(sorted(_FIELDS))})')
    for field in ("name", "description", "toolchain"):
        if field in entry and (not isinstance(entry[field], str) or not entry[field].strip()):
            raise _bad(where, f'"{field}" must be a non-empty string')
    if not _NAME.fullmatch(entry["name"]):
        raise _bad(where, f'"name" {entry["name"]!r} may hold only a-z, 0-9, ".", "_" and "-"')
    toolchain = target.toolchain
    if "toolchain" in entry:
        toolchain = os.path.normpath(os.path.join(folder, entry["toolchain"]))
        if os.path.isabs(entry["toolchain"]) or not os.path.isfile(toolchain):
            raise _bad(where, f'toolchain file "{entry["toolchain"]}" does not exist beside '
                              "the configurations")
        # CMake runs the file: it must be one of the source tree's own.
        inside = os.path.realpath(toolchain).startswith(os.path.realpath(paths.ROOT) + os.sep)
        if not inside:
            raise _bad(where, f'toolchain file "{entry["toolchain"]}" is outside the source '
                              "tree")
    cpu_flags = _flags(entry, "cpu_flags", where) if "cpu_flags" in entry else target.cpu_flags
    baseline = entry.get("baseline", False)
    if not isinstance(baseline, bool):
        raise _bad(where, '"baseline" must be true or false')
    return Config(entry["name"], entry["description"].strip(), toolchain, cpu_flags,
                  _flags(entry, "opt_flags", where), baseline, where)


def load_all(target, directory: str = None) -> list:
    """Every configuration of TARGET (a targets.Target), from its configs
    folder or DIRECTORY, the baseline first, then by name."""
    directory = directory or target.configs_dir
    try:
        files = sorted(f for f in os.listdir(directory) if f.endswith(".json"))
    except OSError as error:
        raise UserError(f"cannot read the configurations in {directory}: {error.strerror}")
    if not files:
        raise UserError(f"no configurations (*.json) in {directory}; add one")
    configs = []
    for file in files:
        where = _shown(os.path.join(directory, file))
        try:
            with open(os.path.join(directory, file), encoding="utf-8") as f:
                text = f.read()
        except UnicodeDecodeError:
            raise _bad(where, "is not UTF-8 text") from None
        except OSError as error:
            raise _bad(where, f"cannot be read ({error.strerror})") from None
        config = parse(text, where, target, directory)
        if config.name != file[:-len(".json")]:
            raise _bad(where, f'"name" is {config.name!r} but the file is {file}: make them agree')
        configs.append(config)
    baselines = [c for c in configs if c.baseline]
    if len(baselines) != 1:
        listed = ", ".join(c.source for c in baselines) or "none"
        raise UserError(f"exactly one configuration in {_shown(directory)} "
                        f'must have "baseline": true (found {listed}); fix the files')
    return sorted(configs, key=lambda c: (not c.baseline, c.name))


def select(configs: list, names: list) -> list:
    """The configurations NAMES (all when empty), always with the baseline,
    which the ratios are relative to."""
    if not names:
        return configs
    by_name = {c.name: c for c in configs}
    unknown = [n for n in names if n not in by_name]
    if unknown:
        raise UserError(f"no configuration named {unknown[0]!r}; "
                        f"choose from: {', '.join(by_name)}")
    chosen = [c for c in configs if c.baseline or c.name in names]
    return chosen
